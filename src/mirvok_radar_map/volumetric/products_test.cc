// Composite reflectivity, echo top, VIL, VILD, POH and the hail trio: profile rules as tables,
// then whole volumes of stacked tilts of known reflectivity.
#include "mirvok_radar_map/volumetric/products.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_map::volumetric {
namespace {

using namespace mirvok_radar_map::testing;
using Profile = std::vector<ProfilePoint>;

TEST(ColumnRules, VilTable) {
  // Expected values repeat the exponent and multiplication order of vil_of because the comparison
  // is exact. The 60 dBZ case uses z56 because of the cap. A lone sample at or below height 0 has
  // no layer under it and gives none; a first sample at 0 followed by one at 1000 m counts only
  // the 1000 m between them.
  const double z30 = std::pow(std::pow(10.0, 3.0), 0.5714285714285714);
  const double z56 = std::pow(std::pow(10.0, 5.6), 0.5714285714285714);
  struct Case {
    Profile p;
    float expect;
  };
  for (const Case& c : {
           Case{{{0.0, 30.0f}}, NaN},
           Case{{{-5.0, 30.0f}}, NaN},
           Case{{}, NaN},
           Case{{{2000.0, 30.0f}}, static_cast<float>(3.44e-6 * z30 * 2000.0)},
           Case{{{2000.0, 60.0f}}, static_cast<float>(3.44e-6 * z56 * 2000.0)},
           Case{{{0.0, 30.0f}, {1000.0, 30.0f}}, static_cast<float>(3.44e-6 * z30 * 1000.0)},
       }) {
    const auto v = vil_of(c.p);
    if (std::isnan(c.expect)) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, c.expect);
    }
  }
}

// The strongest sample sits in the middle, so neither the first nor the last can pass for the
// maximum. Thresholds are inclusive: 18.3 matches at 3000 m, while 18.0 at 6000 m falls short.
TEST(ColumnRules, CompositeAndEchoTop) {
  const Profile p{{500.0, 10.0f}, {1500.0, 40.0f}, {3000.0, 18.3f}, {6000.0, 18.0f}};
  EXPECT_EQ(*composite_of(p), 40.0f);
  EXPECT_EQ(*echo_top_of(p, 18.3f), 3000.0f);
  EXPECT_EQ(*echo_top_of(p, 40.0f), 1500.0f);
  EXPECT_FALSE(echo_top_of(p, 41.0f));
  EXPECT_FALSE(composite_of(Profile{}));
}

TEST(ColumnRules, PohTable) {
  struct Case {
    float et45, freezing, expect;
  };
  // A top of 1650 m over a level of 0 is exactly 1.65 km and still gives none, as the lower bound
  // is strict. The level of −500 m counts as 0, so 1800 m gives 10; unclamped, 2.3 km would give
  // about 35.7. The tolerance is needed because 4.8 − 3.0 isn't exactly 1.8 in binary.
  for (const Case c : {Case{4600.0f, 3000.0f, NaN}, Case{1650.0f, 0.0f, NaN}, Case{4800.0f, 3000.0f, 10.0f}, Case{8800.0f, 3000.0f, 100.0f},
                       Case{9000.0f, 3000.0f, 100.0f}, Case{1800.0f, -500.0f, 10.0f},
                       Case{2070.0f, 0.0f, 25.0f}}) {
    const auto v = poh_of(c.et45, c.freezing);
    if (std::isnan(c.expect)) {
      EXPECT_FALSE(v) << c.et45;
    } else {
      ASSERT_TRUE(v) << c.et45;
      EXPECT_NEAR(*v, c.expect, 1e-4) << c.et45;
    }
  }
}

TEST(ColumnRules, HailSetupAndTable) {
  const HailSetup s = HailSetup::make(4000.0f, 6000.0f);
  // 57.5 × 4 − 121 = 109. With the level clamped to 0 below, the formula gives −121 and the floor
  // of 20 applies.
  EXPECT_EQ(s.wt, 109.0);
  const HailSetup neg = HailSetup::make(-500.0f, -1000.0f);
  EXPECT_EQ(neg.h0, 0.0);
  EXPECT_EQ(neg.h20, -499.0);
  EXPECT_EQ(neg.wt, 20.0);
  // Reflectivity at or below 40 dBZ, or layers below the freezing level, give nothing.
  EXPECT_FALSE(hail_of(Profile{{5000.0, 40.0f}, {8000.0, 40.0f}}, s));
  EXPECT_FALSE(hail_of(Profile{{1000.0, 60.0f}, {3900.0, 60.0f}}, s));
  EXPECT_FALSE(hail_of(Profile{{5000.0, 60.0f}}, s));
  // A layer fully above the −20 °C level: sum = Δh × E(Z).
  const Profile p{{7000.0, 60.0f}, {9000.0, 60.0f}};
  // The midpoint, 8000 m, lies above 6000 m, so the height weight is 1, and 60 dBZ gets full
  // energy weight. That makes e about 0.548, the index about 109.7, MESH about 26.6 and POSH just
  // over 50.
  const double e = 5e-6 * std::pow(10.0, 0.084 * 60.0);
  const double shi = 0.1 * 2000.0 * e;
  const auto c = hail_of(p, s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shi, static_cast<float>(shi));
  EXPECT_EQ(c->mesh, static_cast<float>(2.54 * std::sqrt(shi)));
  EXPECT_EQ(c->posh, static_cast<float>(std::clamp(29.0 * std::log(shi / 109.0) + 50.0, 0.0, 100.0)));
  // SHI equal to WT gives POSH 50; SHI of exactly 1 writes nothing.
  const double dh_wt = 109.0 / (0.1 * e);
  EXPECT_NEAR(hail_of(Profile{{7000.0, 60.0f}, {7000.0 + dh_wt, 60.0f}}, s)->posh, 50.0f, 1e-3);
  const double dh_one = 1.0 / (0.1 * e);
  const auto one = hail_of(Profile{{7000.0, 60.0f}, {7000.0 + dh_one, 60.0f}}, s);
  // Adding the thickness to 7000 and subtracting again rounds, so the index may land on either
  // side of 1; the test therefore allows for no cell.
  EXPECT_TRUE(!one || one->shi > 1.0f);
  const auto above = hail_of(Profile{{7000.0, 60.0f}, {7000.0 + dh_one * 1.01, 60.0f}}, s);
  ASSERT_TRUE(above);
  EXPECT_NEAR(above->mesh, 2.54f, 0.02f);
  EXPECT_TRUE(std::isnan(above->posh));  // 29 ln(1.01 / 109) + 50 < 0
}

// Three tilts of 10, 40 and 20 dBZ at 0.5°, 1.5° and 3.5°.
Volume stacked() {
  Tilt a, b, c;
  a.fixed_angle = 0.5f;
  a.value = [](uint32_t, uint32_t) { return 10.0f; };
  b.fixed_angle = 1.5f;
  b.value = [](uint32_t, uint32_t g) { return g < 50 ? 40.0f : 30.0f; };
  c.fixed_angle = 3.5f;
  c.value = [](uint32_t, uint32_t) { return 20.0f; };
  // The lowest tilt is placed second, so the base sweep is index 1 and not simply the first one.
  // The 10 dBZ base is weaker than the tilts above it, so a product that read only the base would
  // show.
  Volume v = make_volume({c, a, b});
  v.sweeps[1].azimuth[7] = NaN;  // the base sweep's ray 7 has no azimuth
  return v;
}

TEST(ColumnProducts, StackedTiltsOfKnownReflectivity) {
  const Volume v = stacked();
  const auto cref = composite_reflectivity(v);
  const auto et = echo_top(v, 18.3f);
  const auto vil_f = vil(v);
  ASSERT_TRUE(cref && et && vil_f);
  EXPECT_EQ(cref->name.as_str(), "CREF");
  EXPECT_EQ(cref->quantity, Quantity::Reflectivity);
  EXPECT_EQ(cref->rows, 360u);
  const auto at = [](const Field& f, uint32_t r, uint32_t g) { return f.gate(r, g)->value; };
  EXPECT_EQ(at(*cref, 3, 10), 40.0f);
  EXPECT_EQ(at(*cref, 3, 60), 30.0f);
  // The 3.5° tilt is the highest with at least 18.3 dBZ. At gate 20 its ground distance is only
  // some 40 m short of the base tilt's, far less than half of the 1000 m gate spacing, so the same
  // gate number is sampled.
  const auto top = beam_point(500.0 + 1000.0 * 20, 3.5);
  EXPECT_EQ(at(*et, 3, 20), static_cast<float>(top.height));
  for (const Field* f : {&*cref, &*et, &*vil_f}) {
    for (uint32_t g = 0; g < f->gates; ++g) EXPECT_TRUE(std::isnan(at(*f, 7, g)));
  }
  const auto hail_f = hail(v, 0.0f, 1000.0f);
  ASSERT_TRUE(hail_f);
  EXPECT_EQ(hail_f->shi.name.as_str(), "SHI");
  EXPECT_EQ(hail_f->posh.attrs.units, "percent");
  const auto vild = vil_density(v);
  const auto poh_f = poh(v, 0.0f);
  ASSERT_TRUE(vild && poh_f);
  // Near the radar the 18.3 dBZ echo top is below 1500 m: no density.
  EXPECT_TRUE(std::isnan(at(*vild, 3, 5)));
  const float et90 = at(*et, 3, 90);
  ASSERT_GT(et90, 1500.0f);
  // The expression repeats the float operations of vil_density in the same order, which lets the
  // comparison be exact.
  EXPECT_EQ(at(*vild, 3, 90), 1000.0f * at(*vil_f, 3, 90) / et90);
}

TEST(ColumnProducts, SameBytesAtAnyThreadCount) {
  Volume v = stacked();
  // Replaces the constant 1.5° tilt with whole values from 0 to 69 that jump by 37 modulo 70 from
  // gate to gate, so neighbouring cells fall on different sides of the 18.3 and 45 dBZ thresholds.
  v.sweeps[2].fields[0] = Field::make(FieldName::parse("DBZH"), 0, 1, 100, FieldData(FloatData<float>{[] {
    std::vector<float> x(360 * 100);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 70);
    return x;
  }(), {}}));
  const auto at = [&](int threads) {
    // The arena limits the threads of the parallel loops started inside execute, so the products
    // must be computed within that call.
    tbb::task_arena arena(threads);
    std::vector<float> out;
    arena.execute([&] {
      for (const auto& f : {composite_reflectivity(v), vil(v), echo_top(v, 18.3f), poh(v, 0.0f)}) {
        for (uint32_t r = 0; r < f->rows; ++r) {
          for (uint32_t g = 0; g < f->gates; ++g) out.push_back(f->gate(r, g)->value);
        }
      }
      const auto h = hail(v, 0.0f, 2000.0f);
      for (uint32_t r = 0; r < h->shi.rows; ++r) {
        for (uint32_t g = 0; g < h->shi.gates; ++g) out.push_back(h->posh.gate(r, g)->value);
      }
    });
    return out;
  };
  const auto one = at(1);
  for (const int t : {2, 8}) {
    const auto other = at(t);
    ASSERT_EQ(one.size(), other.size());
    // Bytes are compared because empty cells hold NaN, which never equals itself as a float. The
    // size check before it keeps memcmp within both buffers.
    EXPECT_EQ(0, std::memcmp(one.data(), other.data(), one.size() * sizeof(float))) << t;
  }
}

// An RHI can't be a base sweep, so no grid is built. VIL density and POH return none through the
// products they start from.
TEST(ColumnProducts, NoBaseSweepNoProduct) {
  Tilt r;
  r.mode = SweepMode::Kind::Rhi;
  const Volume v = make_volume({r});
  EXPECT_FALSE(composite_reflectivity(v));
  EXPECT_FALSE(echo_top(v, 18.3f));
  EXPECT_FALSE(vil(v));
  EXPECT_FALSE(vil_density(v));
  EXPECT_FALSE(poh(v, 0.0f));
  EXPECT_FALSE(hail(v, 0.0f, 0.0f));
}

}  // namespace
}  // namespace mirvok_radar_map::volumetric
