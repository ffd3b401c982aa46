// Every product over damaged sweeps (short per-ray lists, no gates, all-NaN fields, a first gate
// past an explicit range list, zero or NaN spacing) and over a real dual-pol volume at several
// thread counts.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_retrieve/shear/llsd.h"
#include "mirvok_radar_retrieve/sweep/derive.h"
#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace {

using namespace testing;
using mirvok_radar_core::model::ExplicitRange;
using mirvok_radar_core::model::Volume;

// The default is a known band, so no product is dropped for want of band coefficients and each one
// reaches its own input checks.
DerivationConfig every_product(RadarBand band = RadarBand::S) {
  const std::vector<DerivedSweepProduct> all(all_products().begin(), all_products().end());
  return DerivationConfig::with_products(all, band);
}

// Builds an undamaged sweep with the six input moments, each filled with one constant value, which
// the cases below then damage. Passing NaN gives fields that exist but hold no data.
Sweep full_sweep(size_t rays, uint32_t gates, float value) {
  Sweep s = regular_sweep(rays, gates, 250.0);
  s.ray_variables.nyquist_velocity = std::vector<float>(rays, 20.0f);
  struct In {
    std::string_view name;
    Quantity q;
  };
  // The order matters: the damage test takes the velocity as field 1.
  for (const In& in : std::vector<In>{{"DBZH", Quantity::Reflectivity},
                                      {"VRADH", Quantity::RadialVelocity},
                                      {"WRADH", Quantity::SpectrumWidth},
                                      {"ZDR", Quantity::DifferentialReflectivity},
                                      {"RHOHV", Quantity::CorrelationCoefficient},
                                      {"PHIDP", Quantity::DifferentialPhase}}) {
    (void)s.add_field(with(f32_field(in.name, gates, std::vector<float>(rays * gates, value)), in.q, Polarization::H));
  }
  return s;
}

// A field without values also counts as all NaN, so callers that need gates must make sure there
// are some.
bool all_nan(const Field& f) {
  for (float v : values_of(f)) {
    if (!std::isnan(v)) return false;
  }
  return true;
}

// Each kind of damage must leave the derivation with a complete account of its products, and the
// shear derivative with a full-sized field. The checks after the loop pick cases by index, so new
// cases belong at the end.
TEST(Damaged, ShortListsNoGatesAndNaN) {
  struct Case {
    std::string what;
    Sweep sweep;
  };
  std::vector<Case> cases;
  {
    // The fields keep 6 rows while only 2 azimuths and 1 Nyquist velocity remain, so code indexing
    // these lists by row would run past their end.
    Sweep s = full_sweep(6, 30, 1.0f);
    s.azimuth.resize(2);
    s.ray_variables.nyquist_velocity->resize(1);
    cases.push_back({"short per-ray lists", std::move(s)});
  }
  {
    Sweep s = full_sweep(6, 30, 1.0f);
    s.azimuth.clear();
    s.ray_variables.nyquist_velocity.reset();
    cases.push_back({"no azimuths, no Nyquist", std::move(s)});
  }
  cases.push_back({"zero gates", full_sweep(6, 0, 1.0f)});
  cases.push_back({"all NaN", full_sweep(6, 30, NaN)});
  {
    Sweep s = full_sweep(6, 30, 1.0f);
    s.range = ExplicitRange{{100.0f, 200.0f}};
    // The list has two ranges, so a field starting at gate 5 has no gate with a known range.
    for (auto& f : s.fields) f.first_gate = 5;
    cases.push_back({"first gate past the explicit list", std::move(s)});
  }
  {
    // A single range leaves no neighbour from which a gate spacing could be taken.
    Sweep s = full_sweep(6, 30, 1.0f);
    s.range = ExplicitRange{{100.0f}};
    cases.push_back({"one explicit range", std::move(s)});
  }
  // These two become cases 6 and 7, which the last loop of the test relies on.
  for (double spacing : {0.0, static_cast<double>(NaN)}) {
    Sweep s = full_sweep(6, 30, 1.0f);
    s.range = UniformRange{30, 125.0, spacing};
    cases.push_back({"spacing " + std::to_string(spacing), std::move(s)});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.sweep.fields.size();
    // A clone, because the derivation appends to the sweep's fields and may reallocate them, which
    // would invalidate a reference.
    const Field vel = c.sweep.fields[1].clone();
    const auto o = derive_sweep_in_place(c.sweep, every_product());
    // Each product ends up in exactly one of the three lists, so their sizes add up to the whole
    // catalogue.
    EXPECT_EQ(o.inserted.size() + o.unavailable.size() + o.skipped_existing.size(), 30u);
    // Overwriting is off, so inserted fields are appended and none replaces an existing one.
    EXPECT_EQ(c.sweep.fields.size(), before + o.inserted.size());
    for (const bool div : {false, true}) {
      const Field f = shear::llsd_velocity_derivative(c.sweep, vel, div);
      EXPECT_EQ(values_of(f).size(), static_cast<size_t>(vel.rows) * vel.gates);
    }
  }
  // Texture rows without an azimuth stay missing.
  const Field* tex = cases[0].sweep.field("DBZH_TEX");
  ASSERT_NE(tex, nullptr);
  // Only rays 0 and 1 kept an azimuth, so values 60 to 179, the gates of rays 2 to 5, must be
  // missing.
  for (size_t i = 2 * 30; i < 6 * 30; ++i) EXPECT_TRUE(std::isnan(values_of(*tex)[i]));
  EXPECT_TRUE(all_nan(*cases[1].sweep.field("VRADH_TEX")));
  // Without a usable spacing there is no phase step.
  for (size_t k : {6u, 7u}) {
    // The two results differ: KDP is not made at all, while the gradient field is inserted with
    // only missing values.
    EXPECT_EQ(cases[k].sweep.field("KDP"), nullptr);
    EXPECT_TRUE(all_nan(*cases[k].sweep.field("DBZH_GRAD_R")));
  }
}

// Returns nothing both when the file is absent and when it cannot be decoded; the caller skips in
// either case.
std::optional<Volume> read_shared(const std::string& name) {
  const auto p = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2" / name;
  if (!std::filesystem::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vol = mirvok_radar_io_nexrad::read_volume_from_bytes(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(d.data()), d.size()));
  if (!vol) return std::nullopt;
  return std::move(*vol);
}

// Under the sanitizers, where a real sweep costs about ten times as much, at one and eight threads.
TEST(RealData, SameBytesAtOneTwoAndEightThreads) {
  const auto vol = read_shared("KLBB20160601_150025_V06");
  if (!vol) GTEST_SKIP() << "no shared data";
  const Sweep& base = vol->sweeps.at(0);
  // Without differential phase the phase step would not run and the comparison would miss it.
  ASSERT_NE(base.find(Quantity::DifferentialPhase), nullptr);
  std::vector<std::vector<std::vector<float>>> runs;
  for (int threads : {1, 2, 8}) {
    if (mirvok_radar_base::testing::SAMPLED && threads == 2) continue;
    // The arena limits how many threads the parallel loops started inside `execute` may use.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // Each run starts from a fresh copy; on an already derived sweep the products would be
      // skipped as existing.
      Sweep s = base.clone();
      const auto o = derive_sweep_in_place(s, every_product());
      // The surveillance cut holds no velocity or width.
      EXPECT_EQ(o.unavailable, (std::vector<std::string_view>{"VEL_TEX", "SW_TEX", "VEL_GRAD_R", "TURB"}));
      std::vector<std::vector<float>> fields;
      // New fields follow the original ones in catalogue order, so the same index means the same
      // product in each run.
      for (size_t i = base.fields.size(); i < s.fields.size(); ++i) fields.push_back(values_of(s.fields[i]));
      runs.push_back(std::move(fields));
    });
  }
  // Run 0 is the single-threaded result, the reference for the others.
  for (size_t k = 1; k < runs.size(); ++k) {
    ASSERT_EQ(runs[k].size(), runs[0].size());
    for (size_t f = 0; f < runs[0].size(); ++f) {
      ASSERT_EQ(runs[k][f].size(), runs[0][f].size());
      // Bytes are compared because NaN never equals NaN, so a float comparison would fail on
      // matching missing gates.
      EXPECT_EQ(std::memcmp(runs[k][f].data(), runs[0][f].data(), runs[0][f].size() * sizeof(float)), 0) << f;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_retrieve::sweep
