// A KLBB section through a storm and the DOW8 RHI panel, against the NumPy references in
// testdata/map/sections_ref.py. Set MIRVOK_MAP_IMAGES to a folder to keep the panels as PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "mirvok_radar_map/rhi/rhi.h"
#include "mirvok_radar_map/testing/oracle_test_util.h"
#include "mirvok_radar_map/volumetric/products.h"
#include "mirvok_radar_map/volumetric/section.h"

namespace mirvok_radar_map::volumetric {
namespace {

using namespace mirvok_radar_map::testing;

// Both tests fill `dir` with the dumped volume and `out_panel.f32` before calling this. A failed
// ASSERT here leaves only this helper, so the calling test carries on.
void expect_panel_matches(const OracleDir& dir, const std::string& args, const std::string& image) {
  const std::string out = dir.run("/usr/bin/python3", "sections_ref.py", args);
  const auto c = comparisons(out);
  ASSERT_EQ(c.size(), 1u) << out;
  EXPECT_EQ(c[0].nan_mismatch, 0u) << out;
  EXPECT_EQ(c[0].value_mismatch, 0u) << out;
  // Matching NaN cells alone must not pass: more than a twentieth of the compared cells have to
  // hold values.
  EXPECT_GT(c[0].values, c[0].cells / 20) << out;
  if (const char* keep = std::getenv("MIRVOK_MAP_IMAGES")) {
    // Reached even after a failed EXPECT, so the picture of a mismatch is kept too. The folder
    // must already exist, as nothing here creates it.
    std::filesystem::copy_file(dir.path() / "panel.png", std::filesystem::path(keep) / image,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

TEST(RealSections, KlbbSectionThroughTheStrongestEcho) {
  const auto v = read_shared("nexrad_l2/KLBB20160601_150025_V06");
  if (!v) GTEST_SKIP() << "no shared data";
  // The storm: the cell of largest VIL within 150 km.
  const auto cref = vil(*v);
  ASSERT_TRUE(cref);
  // Row r and gate g of the VIL grid are looked up below as ray r and gate g of this base sweep.
  const auto base = column_base_sweep(*v);
  const Sweep& s = v->sweeps[*base];
  const auto col = CutColumn::make(false, s, *s.find(Quantity::Reflectivity));
  float best = -1e9f;
  float az = 0.0f;
  double ground = 0.0;
  for (uint32_t r = 0; r < cref->rows; ++r) {
    // Stopping at the first gate past 150 km relies on ground distance growing with the gate
    // index.
    for (uint32_t g = 0; g < cref->gates && col->ground_distance[g] < 150000.0; ++g) {
      const auto x = cref->gate(r, g);
      if (x && x->is_value() && x->value > best) {
        best = x->value;
        az = s.azimuth[r];
        ground = col->ground_distance[g];
      }
    }
  }
  // Azimuth runs clockwise from north, so sine gives east and cosine north. For azimuth 90° and 50
  // km the centre is (50, 0), and the line runs from (50, 40) to (50, -40).
  const float cx = static_cast<float>(ground / 1000.0 * std::sin(double{az} * DEG));
  const float cy = static_cast<float>(ground / 1000.0 * std::cos(double{az} * DEG));
  // 80 km across the storm, perpendicular to the radial.
  const float px = static_cast<float>(std::cos(double{az} * DEG)) * 40.0f;
  const float py = static_cast<float>(-std::sin(double{az} * DEG)) * 40.0f;
  for (const bool smooth : {false, true}) {
    // 241 columns over 80 km are a third of a kilometre apart; 81 rows over 15 km are 187.5 m
    // apart.
    const auto panel = field_section_with_smoothing(*v, FieldName::parse("DBZH"), ValueClass::Continuous, 241, 81,
                                                    {cx - px, cy - py}, {cx + px, cy + py}, 15000.0f, smooth);
    ASSERT_TRUE(panel);
    OracleDir dir;
    dir.dump_volume(*v, "DBZH");
    dir.write("out_panel.f32", panel->values);
    std::ostringstream args;
    // Nine significant digits carry a float through text unchanged, so the reference gets exactly
    // the end points used here.
    args.precision(9);
    args << "section DBZH continuous 241 81 " << cx - px << " " << cy - py << " " << cx + px << " " << cy + py
         << " 15000 " << (smooth ? 1 : 0);
    expect_panel_matches(dir, args.str(), smooth ? "klbb_section_smooth.png" : "klbb_section.png");
  }
}

TEST(RealSections, Dow8RhiPanel) {
  const auto v = read_shared("cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc");
  if (!v) GTEST_SKIP() << "no shared data";
  ASSERT_FALSE(v->sweeps.empty());
  const Sweep& s = v->sweeps[0];
  EXPECT_TRUE(rhi::sweep_looks_like_rhi(s));
  // An RHI sweep must not also pass as a tilt for column products.
  EXPECT_FALSE(is_column_tilt(s));
  const Field* f = s.find(Quantity::Reflectivity);
  ASSERT_NE(f, nullptr);
  // 301 columns over 30 km and 121 rows over 12 km both give steps of 100 m.
  const auto panel = rhi::rhi_panel(s, *f, 301, 121, 12000.0f, 30000.0f);
  ASSERT_TRUE(panel);
  OracleDir dir;
  // The field was found by quantity, so the dump takes whatever name the file gave it.
  dir.dump_volume(*v, std::string(f->name.as_str()));
  dir.write("out_panel.f32", panel->values);
  expect_panel_matches(dir, "rhi 0 301 121 12000 30000", "dow8_rhi.png");
}

}  // namespace
}  // namespace mirvok_radar_map::volumetric
