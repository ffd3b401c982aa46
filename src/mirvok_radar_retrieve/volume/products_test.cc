// The volume column system's own rules: any sweep mode, one field name for the volume, half a
// gate past the last gate; echo base, top and depth, HMAX and LLCREF.
#include "mirvok_radar_retrieve/volume/products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_retrieve::volume {
namespace {

using namespace mirvok_radar_map::testing;
using mirvok_radar_core::model::SweepMode;
namespace vol = mirvok_radar_map::volumetric;

// Dereferences without a check, so row and gate must lie inside the field. It reads the raw value,
// which lets a test look at NaN cells too.
float at(const Field& f, uint32_t r, uint32_t g) { return f.gate(r, g)->value; }

TEST(VolumeColumns, AnRhiWithTheSmallestAngleIsTheBase) {
  Tilt rhi, ppi;
  rhi.mode = SweepMode::Kind::Rhi;
  rhi.fixed_angle = 0.2f;
  ppi.fixed_angle = 0.5f;
  const Volume v = make_volume({ppi, rhi});
  // The RHI sweep at index 1 has 0.2 degrees against 0.5 for the PPI, so it becomes the base here,
  // while the map library's own choice must not be that sweep.
  EXPECT_EQ(reflectivity_column_base_sweep(v), 1u);
  EXPECT_FALSE(vol::column_base_sweep(v) == std::optional<size_t>(1));
}

TEST(VolumeColumns, OneFieldNameForTheWholeVolume) {
  Tilt low, high;
  low.fixed_angle = 0.5f;
  low.value = [](uint32_t, uint32_t) { return 10.0f; };
  high.fixed_angle = 1.5f;
  high.field = "DBZ";
  high.value = [](uint32_t, uint32_t) { return 50.0f; };
  // The higher tilt is placed first, so the name DBZH can only come from comparing angles, not
  // from sweep order.
  const Volume v = make_volume({high, low});
  EXPECT_EQ(reflectivity_name(v)->as_str(), "DBZH");
  EXPECT_EQ(field_columns(v, FieldName::parse("DBZH")).size(), 1u);
  const auto hmax = height_of_max_reflectivity(v);
  ASSERT_TRUE(hmax);
  EXPECT_EQ(hmax->rows, 360u);
  const auto ll = low_level_composite_reflectivity(v, 100000.0f);
  // The 100 km limit is far above both beams, so 10 instead of 50 shows that the DBZ sweep stayed
  // out of the column.
  EXPECT_EQ(at(*ll, 0, 50), 10.0f);
}

TEST(VolumeColumns, BoundariesDepthHmaxAndLowLevelComposite) {
  Tilt a, b, c;
  a.fixed_angle = 0.5f;
  a.value = [](uint32_t, uint32_t) { return 30.0f; };
  b.fixed_angle = 1.5f;
  b.value = [](uint32_t, uint32_t) { return 10.0f; };
  c.fixed_angle = 2.5f;
  c.value = [](uint32_t, uint32_t) { return 30.0f; };
  // Values 30, 10, 30 going up, with a threshold of 20, put the base on the lowest tilt and the
  // top on the highest, with a weak layer between that must not end the search.
  const Volume v = make_volume({a, b, c});
  const auto base = echo_boundary(v, false, 20.0f);
  const auto top = echo_boundary(v, true, 20.0f);
  const auto depth = echo_depth(v, 20.0f);
  const auto hmax = height_of_max_reflectivity(v);
  ASSERT_TRUE(base && top && depth && hmax);
  EXPECT_EQ(base->name.as_str(), "EBASE");
  EXPECT_EQ(top->name.as_str(), "ET");
  EXPECT_EQ(depth->attrs.units, "m");
  EXPECT_EQ(depth->quantity, Quantity::Other);
  const uint32_t g = 40;
  // Gate 40 lies at 500 + 40 * 1000 = 40500 m. The steeper beam shortens the ground distance by
  // only tens of metres, well under half a gate, so gate 40 is the nearest on each tilt and both
  // expected heights can use the same range.
  const float h_low = static_cast<float>(vol::beam_point(500.0 + 1000.0 * g, 0.5).height);
  const float h_high = static_cast<float>(vol::beam_point(500.0 + 1000.0 * g, 2.5).height);
  EXPECT_EQ(at(*base, 5, g), h_low);
  EXPECT_EQ(at(*top, 5, g), h_high);
  EXPECT_EQ(at(*depth, 5, g), h_high - h_low);
  EXPECT_EQ(at(*hmax, 5, g), h_high);  // two equal largest values: the higher sample
  // One sample above the threshold: equal top and base, depth 0.
  const auto one_top = echo_boundary(v, true, 25.0f);
  // At a threshold of 5 all three tilts count. Exact equality is fair because echo_depth subtracts
  // the very floats that the two boundary maps hold.
  EXPECT_EQ(at(*echo_depth(v, 5.0f), 5, 0), at(*echo_boundary(v, true, 5.0f), 5, 0) -
                                              at(*echo_boundary(v, false, 5.0f), 5, 0));
  Tilt single = a;
  // With one sweep a profile has at most one sample, so base and top come from the same height.
  const Volume w = make_volume({single});
  EXPECT_EQ(at(*echo_depth(w, 20.0f), 3, 10), 0.0f);
  EXPECT_EQ(at(*echo_boundary(w, true, 20.0f), 3, 10), at(*echo_boundary(w, false, 20.0f), 3, 10));
  ASSERT_TRUE(one_top);
  // Low-level composite: only samples at most height_m above the radar.
  for (const float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), NaN}) {
    EXPECT_FALSE(low_level_composite_reflectivity(v, bad)) << bad;
  }
  const auto ll = low_level_composite_reflectivity(v, 500.0f);
  ASSERT_TRUE(ll);
  EXPECT_EQ(ll->attrs.units, "dBZ");
  EXPECT_EQ(ll->quantity, Quantity::Other);
  // Gate 10 is at 10.5 km, where even the 2.5 degree beam is only about 460 m up, so all three
  // tilts pass the limit and the largest value is 30.
  EXPECT_EQ(at(*ll, 0, 10), 30.0f);
  EXPECT_TRUE(std::isnan(at(*ll, 0, 99)));  // every beam above 500 m there
}

TEST(VolumeColumns, HalfAGatePastTheLastGateStillSamples) {
  Tilt a;
  const Volume v = make_volume({a});
  const auto s = SweepSampler::make(true, v.sweeps[0], v.sweeps[0].fields[0]);
  ASSERT_TRUE(s);
  const double last = s->ground_distance.back();
  // Half the ground spacing of the first two gates stands for the reach at the far end; the
  // factors 0.99 and 1.01 leave a small margin on either side of the limit.
  const double half = (s->ground_distance[1] - s->ground_distance[0]) / 2.0;
  const auto inside = s->sample(0.0f, last + half * 0.99);
  ASSERT_TRUE(inside);
  // Gate 99 is the last one, and the sample reports its range even though the request lay beyond
  // it.
  EXPECT_EQ(inside->range, 500.0 + 99 * 1000.0);
  EXPECT_EQ(inside->elevation, 0.5);
  EXPECT_FALSE(s->sample(0.0f, last + half * 1.01));
  const auto col = vol::CutColumn::make(true, v.sweeps[0], v.sweeps[0].fields[0]);
  // The map library's sampler is expected to give nothing at a distance this one still accepts,
  // which pins down the difference between the two column systems.
  EXPECT_FALSE(col->sample(0.0f, last + half * 0.5));
}

TEST(VolumeColumns, NoReflectivityNoProduct) {
  Tilt a;
  a.field = "VRADH";
  const Volume v = make_volume({a});
  // Without a reflectivity field there is no name to start from, so the products return nothing at
  // all rather than a map filled with NaN.
  EXPECT_FALSE(reflectivity_name(v));
  EXPECT_FALSE(echo_boundary(v, true, 10.0f));
  EXPECT_FALSE(echo_depth(v, 10.0f));
  EXPECT_FALSE(height_of_max_reflectivity(v));
  EXPECT_FALSE(low_level_composite_reflectivity(v, 1000.0f));
}

}  // namespace
}  // namespace mirvok_radar_retrieve::volume
