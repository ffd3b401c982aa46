// Tilt eligibility, the base sweep, and sampling one tilt by azimuth and ground distance.
#include "mirvok_radar_map/volumetric/column.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_map/rhi/rhi.h"
#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_map::volumetric {
namespace {

using namespace mirvok_radar_map::testing;

// Elevations climb evenly from 0° to 12° while the azimuth stays within 1° of 45°; 8 rays step by
// 0.125° up to 45.875°. The elevation step divides by rays − 1, so at least two rays are needed.
Tilt rhi_like(size_t rays) {
  Tilt t;
  t.mode = SweepMode::Kind::Other;
  t.azimuth = azimuths(rays, 45.0f, 1.0f / static_cast<float>(rays));
  t.elevation.clear();
  for (size_t i = 0; i < rays; ++i) t.elevation.push_back(12.0f * static_cast<float>(i) / static_cast<float>(rays - 1));
  return t;
}

// The steep, narrow geometry is the same in every case, so only mode and ray count decide. In mode
// Other, eight rays are refused and seven accepted, which pins the count from which shape alone
// marks an RHI. The Rhi, ManualRhi and ElevationSurveillance modes are refused even at seven rays,
// while Sector passes at eight.
TEST(ColumnTilt, ModesAndTheRhiGeometryTest) {
  struct Case {
    SweepMode::Kind mode;
    size_t rays;
    bool tilt;
  };
  for (const Case c : {Case{SweepMode::Kind::Other, 8, false}, Case{SweepMode::Kind::Other, 7, true},
                       Case{SweepMode::Kind::Rhi, 7, false}, Case{SweepMode::Kind::ManualRhi, 7, false},
                       Case{SweepMode::Kind::ElevationSurveillance, 7, false},
                       Case{SweepMode::Kind::Sector, 8, true}}) {
    Tilt t = rhi_like(c.rays);
    t.mode = c.mode;
    const Sweep s = make_sweep(t);
    EXPECT_EQ(is_column_tilt(s), c.tilt) << s.sweep_mode.as_str() << " " << c.rays;
  }
  // A full circle with a large elevation span is no RHI.
  Tilt t;
  t.mode = SweepMode::Kind::Other;
  t.elevation = std::vector<float>(360, 1.0f);
  t.elevation[10] = 20.0f;
  EXPECT_FALSE(rhi::sweep_looks_like_rhi(make_sweep(t)));
}

TEST(ColumnBase, LowestTiltEarlierOnTiesRhisSkippedLevel2FirstRay) {
  Tilt a, b, c;
  a.fixed_angle = 1.5f;
  b.fixed_angle = 0.5f;
  c.fixed_angle = 0.5f;
  EXPECT_EQ(column_base_sweep(make_volume({a, b, c})), 1u);

  Tilt r = rhi_like(20);
  r.mode = SweepMode::Kind::Rhi;
  EXPECT_FALSE(column_base_sweep(make_volume({r, r})).has_value());
  EXPECT_TRUE(reflectivity_columns(make_volume({r})).empty());

  Tilt l;
  l.fixed_angle = 0.5f;
  l.elevation = std::vector<float>(360, 0.48f);
  // The first ray points at 0.48° and the fixed angle says 0.5°, so the resulting elevation
  // reveals which source was used. Geometry is compared exactly with beam_point at 500 m, the
  // slant range of gate 0, so the same float angle has to be widened to double.
  for (const auto& [format, angle] : {std::pair{SourceFormat::NexradLevel2, 0.48f}, std::pair{SourceFormat::OdimH5, 0.5f}}) {
    const Volume v = make_volume({l}, format);
    const auto col = CutColumn::make(uses_fixed_angle(v), v.sweeps[0], v.sweeps[0].fields[0]);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->elevation, angle);
    const auto p = beam_point(500.0, double{angle});
    EXPECT_EQ(col->beam_height[0], p.height);
    EXPECT_EQ(col->ground_distance[0], p.ground);
  }
}

// The azimuths are unsorted and −10° must become 350°, giving 10, 90, 100, 180, 270, 350, 359.9.
// Values are ray × 1000 + gate in the original ray numbering, so 2000 means ray 2 (359.9°), gate
// 0. The median spacing is 80° and the reach 120°, so reach rejects none of these azimuths.
TEST(ColumnSampling, RaysAndGates) {
  Tilt t;
  t.azimuth = {-10.0f, 10.0f, 359.9f, 90.0f, 100.0f, 180.0f, 270.0f};
  t.value = [](uint32_t r, uint32_t g) { return static_cast<float>(r * 1000 + g); };
  const Volume v = make_volume({t});
  const auto col = CutColumn::make(true, v.sweeps[0], v.sweeps[0].fields[0]);
  ASSERT_TRUE(col);
  EXPECT_EQ(col->rays_by_azimuth().front().azimuth, 10.0f);
  EXPECT_EQ(col->rays_by_azimuth()[4].azimuth, 270.0f);
  EXPECT_EQ(col->rays_by_azimuth()[5].azimuth, 350.0f);
  const double g0 = col->ground_distance[0];
  const double g1 = col->ground_distance[1];
  const double last = col->ground_distance.back();
  struct Case {
    float az;
    double x;
    float expect;  // NaN: no sample
  };
  // The distance limits are uneven: exactly half a gate before gate 0 still reads gate 0, 1/1.9 ≈
  // 0.53 of a gate before it reads nothing, and so does a single metre beyond the last gate, 99.
  for (const Case c : {
           Case{0.05f, g0, 2000.0f},                 // 359.9 is 0.15° away, 10 is 9.95° away
           Case{95.0f, g0, 3000.0f},                 // halfway: the ray before it in azimuth
           Case{90.0f, (g0 + g1) / 2.0, 3000.0f},    // halfway between gates: the nearer one
           Case{90.0f, g0 - (g1 - g0) / 2.0, 3000.0f},
           Case{90.0f, g0 - (g1 - g0) / 1.9, NaN},
           Case{90.0f, last, 3099.0f},
           Case{90.0f, last + 1.0, NaN},
       }) {
    const auto s = col->sample(c.az, c.x);
    if (std::isnan(c.expect)) {
      EXPECT_FALSE(s) << c.az << " " << c.x;
    } else {
      ASSERT_TRUE(s) << c.az << " " << c.x;
      EXPECT_EQ(s->value, c.expect) << c.az << " " << c.x;
    }
  }
}

TEST(ColumnSampling, SectorEdgesLendNothingFarAwayAndNaNAzimuthsAreLeftOut) {
  Tilt t;
  t.azimuth = azimuths(91, 0.0f, 1.0f);  // a 0..90° sector at 1°
  t.azimuth[40] = NaN;
  t.value = [](uint32_t r, uint32_t) { return static_cast<float>(r); };
  const Volume v = make_volume({t});
  const auto col = CutColumn::make(true, v.sweeps[0], v.sweeps[0].fields[0]);
  ASSERT_TRUE(col);
  EXPECT_EQ(col->rays_by_azimuth().size(), 90u);
  // The missing ray leaves one 2° gap among 1° gaps, so the median stays 1° and the reach is 1.5 ×
  // 1°. The limit is inclusive: 91.5° still reads the 90° ray, 91.6° doesn't. 358° is 2° from ray
  // 0 across north, also out of reach.
  EXPECT_FLOAT_EQ(col->azimuths.reach_deg, 1.5f);
  const double x = col->ground_distance[10];
  EXPECT_EQ(col->sample(90.4f, x)->value, 90.0f);
  EXPECT_EQ(col->sample(91.5f, x)->value, 90.0f);
  EXPECT_FALSE(col->sample(91.6f, x));
  EXPECT_FALSE(col->sample(180.0f, x));
  EXPECT_FALSE(col->sample(358.0f, x));
  EXPECT_EQ(col->sample(39.9f, x)->value, 39.0f);  // the NaN ray's neighbours serve it
  EXPECT_EQ(col->sample(40.6f, x)->value, 41.0f);

  // A full circle keeps every point covered, even across one missing ray.
  Tilt full;
  full.azimuth = azimuths(360, 0.5f, 1.0f);
  // Without the ray at 100.5°, the worst point is 100.5° itself, 1° from both neighbours and
  // inside the 1.5° reach. Steps of 0.25° are exact in float, so the loop lands on it.
  full.azimuth.erase(full.azimuth.begin() + 100);
  const Volume w = make_volume({full});
  const auto circle = CutColumn::make(true, w.sweeps[0], w.sweeps[0].fields[0]);
  for (float a = 0.0f; a < 360.0f; a += 0.25f) EXPECT_TRUE(circle->sample(a, x)) << a;
}

TEST(ColumnSampling, OnlyFiniteValuesGiveSamples) {
  Tilt t;
  t.value = [](uint32_t r, uint32_t) {
    return r == 0 ? NaN : r == 1 ? std::numeric_limits<float>::infinity() : 5.0f;
  };
  const Volume v = make_volume({t});
  const auto col = CutColumn::make(true, v.sweeps[0], v.sweeps[0].fields[0]);
  // The nearest ray decides alone: its NaN or infinite gate gives no sample, although ray 2, next
  // to ray 1, holds a finite 5.
  EXPECT_FALSE(col->sample(0.0f, col->ground_distance[3]));
  EXPECT_FALSE(col->sample(1.0f, col->ground_distance[3]));
  EXPECT_TRUE(col->sample(2.0f, col->ground_distance[3]));
}

TEST(ColumnProfile, SortedByHeight) {
  Tilt a, b, c;
  a.fixed_angle = 3.0f;
  a.value = [](uint32_t, uint32_t) { return 30.0f; };
  b.fixed_angle = 0.5f;
  b.value = [](uint32_t, uint32_t) { return 10.0f; };
  c.fixed_angle = 1.5f;
  c.value = [](uint32_t, uint32_t) { return 20.0f; };
  // Neither the order given (3°, 0.5°, 1.5°) nor its reverse is ascending, so the profile can't
  // come out right without sorting.
  const Volume v = make_volume({a, b, c});
  const auto cols = reflectivity_columns(v);
  ASSERT_EQ(cols.size(), 3u);
  const auto p = column_profile(cols, 12.0f, 20000.0);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].value, 10.0f);
  EXPECT_EQ(p[2].value, 30.0f);
  EXPECT_LT(p[0].height, p[1].height);
}

TEST(F32FieldLike, CopiesLayoutAndSetsUnits) {
  Tilt t;
  Volume v = make_volume({t});
  Field& f = v.sweeps[0].fields[0];
  f.absent_rows = {3};
  f.first_gate = 2;
  const Field g = f32_field_like(f, "ET", Quantity::Other, "m", std::vector<float>(size_t{f.rows} * f.gates, 1.0f));
  EXPECT_EQ(g.name.as_str(), "ET");
  EXPECT_EQ(g.rows, f.rows);
  EXPECT_EQ(g.gates, f.gates);
  EXPECT_EQ(g.first_gate, 2u);
  EXPECT_EQ(g.absent_rows, f.absent_rows);
  EXPECT_EQ(g.attrs.units, "m");
  EXPECT_FALSE(g.attrs.long_name);
  EXPECT_EQ(g.polarization, Polarization::Unspecified);
  EXPECT_EQ(g.quantity, Quantity::Other);
}

}  // namespace
}  // namespace mirvok_radar_map::volumetric
