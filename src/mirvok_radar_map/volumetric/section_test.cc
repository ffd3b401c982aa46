// Vertical sections between tilts, their reach above and below the beams, smoothing, and RHI
// panels.
#include "mirvok_radar_map/volumetric/section.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_map/rhi/rhi.h"
#include "mirvok_radar_map/volumetric/test_volume.h"

namespace mirvok_radar_map::volumetric {
namespace {

using namespace mirvok_radar_map::testing;

// The section code's value at height H: one panel column of one profile, through the public
// path (a two-tilt volume sampled straight north).
Volume two_tilts(float low, float high, float low_deg = 0.5f, float high_deg = 1.5f) {
  const std::string name = "DBZH";
  Tilt a, b;
  a.fixed_angle = low_deg;
  a.field = name;
  a.value = [low](uint32_t, uint32_t) { return low; };
  b.fixed_angle = high_deg;
  b.field = name;
  b.value = [high](uint32_t, uint32_t) { return high; };
  b.spacing_m = a.spacing_m = 100.0;
  b.first_m = a.first_m = 50.0;
  b.gates = a.gates = 600;
  return make_volume({a, b});
}

// Height of elevation `el_deg` at ground distance g on the 4/3-earth model.
double height_at(double g, double el_deg) {
  const double t = g / EARTH_R;
  const double el = el_deg * DEG;
  return EARTH_R * std::cos(el) / std::cos(el + t) - EARTH_R;
}

TEST(Section, InterpolatesByElevationAndKeepsTheNearerTiltForFarApartVelocities) {
  const double g = 30000.0;
  const double h = static_cast<float>(height_at(g, 1.0));
  struct Case {
    float low, high;
    ValueClass cls;
    float expect;
  };
  for (const Case c : {Case{10.0f, 30.0f, ValueClass::Continuous, 20.0f}, Case{-20.0f, 15.0f, ValueClass::Velocity, NaN},
                       Case{-20.0f, -5.0f, ValueClass::Velocity, -12.5f},
                       Case{0.95f, 0.99f, ValueClass::Correlation, NaN}}) {
    const Volume v = two_tilts(c.low, c.high);
    const auto panel = field_section_with_smoothing(v, FieldName::parse("DBZH"), c.cls, 2, 2, {0.0f, 30.0f},
                                                    {0.0f, 30.0f}, static_cast<float>(h), false);
    ASSERT_TRUE(panel);
    const float got = panel->values[0];
    if (std::isnan(c.expect)) {
      // Far-apart values take the tilt nearer in height.
      const double h05 = height_at(g, 0.5), h15 = height_at(g, 1.5);
      EXPECT_EQ(got, (h15 - h) >= (h - h05) ? c.low : c.high);
    } else {
      EXPECT_NEAR(got, c.expect, 0.02f);
    }
  }
}

TEST(Section, ReachBelowTheLowestAndAboveTheHighestBeam) {
  const Volume v = two_tilts(10.0f, 30.0f, 4.0f, 5.0f);
  const auto cols = field_columns(v, FieldName::parse("DBZH"));
  const auto prof = column_profile_xs(cols, 0.0f, 10000.0);
  ASSERT_EQ(prof.size(), 2u);
  EXPECT_NEAR(prof[0].slant_range, 10000.0, 60.0);
  const auto panel_at = [&](float top) {
    return field_section_with_smoothing(v, FieldName::parse("DBZH"), ValueClass::Continuous, 2, 2, {0.0f, 10.0f},
                                        {0.0f, 10.0f}, top, false)
        ->values[0];
  };
  EXPECT_EQ(panel_at(static_cast<float>(prof[0].height - 200.0)), 10.0f);
  EXPECT_TRUE(std::isnan(panel_at(static_cast<float>(prof[0].height - 400.0))));
  EXPECT_EQ(panel_at(static_cast<float>(prof[1].height + 80.0)), 30.0f);
  EXPECT_TRUE(std::isnan(panel_at(static_cast<float>(prof[1].height + 100.0))));
}

TEST(Section, OnlyRhisHoldTheFieldSoNoSection) {
  Tilt r;
  r.mode = SweepMode::Kind::Rhi;
  EXPECT_FALSE(field_section_with_smoothing(make_volume({r}), FieldName::parse("DBZH"), ValueClass::Continuous, 4, 4,
                                            {0.0f, 0.0f}, {10.0f, 0.0f}, 5000.0f, false));
  EXPECT_FALSE(field_section_with_smoothing(make_volume({Tilt{}}), FieldName::parse("DBZH"), ValueClass::Continuous,
                                            4, 4, {0.0f, 0.0f}, {10.0f, 0.0f}, 0.0f, false));
}

TEST(Section, SmoothingFillsGapsThenAverages) {
  struct Case {
    std::vector<float> row, expect;
  };
  for (const Case& c : {
           Case{{1, NaN, 3, 5, 7}, {2, 7.0f / 3.0f, 11.0f / 3.0f, 5, 6}},
           Case{{NaN, 2, 4, 6, 8}, {2.5f, 3, 4, 6, 7}},
           Case{{NaN, 2, NaN, NaN, NaN}, {NaN, 2, NaN, NaN, NaN}},
       }) {
    std::vector<float> v = c.row;
    smooth_rows(v, 5, 1);
    for (size_t j = 0; j < 5; ++j) {
      if (std::isnan(c.expect[j])) {
        EXPECT_TRUE(std::isnan(v[j])) << j;
      } else {
        EXPECT_FLOAT_EQ(v[j], c.expect[j]) << j;
      }
    }
  }
}

Sweep rhi_sweep(size_t rays, float top_deg) {
  Tilt t;
  t.mode = SweepMode::Kind::Rhi;
  t.azimuth = std::vector<float>(rays, 90.0f);
  t.elevation.clear();
  for (size_t i = 0; i < rays; ++i) t.elevation.push_back(top_deg * static_cast<float>(i) / static_cast<float>(rays - 1));
  t.first_m = 50.0;
  t.spacing_m = 100.0;
  t.gates = 200;
  t.value = [](uint32_t r, uint32_t) { return static_cast<float>(r); };
  return make_sweep(t);
}

TEST(RhiPanel, TopRayBoundsTheWedgeAndLastGateBoundsTheRange) {
  const Sweep s = rhi_sweep(31, 30.0f);  // one ray per degree
  EXPECT_TRUE(rhi::sweep_looks_like_rhi(s));
  const auto p = rhi::rhi_panel(s, s.fields[0], 101, 101, 20000.0f, 25000.0f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->extent_m, 25000.0f);
  for (uint32_t i = 0; i < p->height; ++i) {
    for (uint32_t j = 1; j < p->width; ++j) {
      const double z = (1.0 - i / 100.0) * 20000.0;
      const double d = j * 250.0;
      const double el = std::atan2(z, d) / DEG;  // near enough for the test's margins
      const double rng = std::hypot(z, d);
      const float v = p->values[size_t{i} * p->width + j];
      if (el > 31.5 || rng > 20000.0 + 100.0) {
        EXPECT_TRUE(std::isnan(v)) << i << " " << j;
      } else if (el < 30.5 && rng < 19900.0 && el > 0.5) {
        EXPECT_FALSE(std::isnan(v)) << i << " " << j;
      }
    }
  }
  EXPECT_FALSE(rhi::rhi_panel(s, s.fields[0], 4, 4, 0.0f, 1000.0f));
  EXPECT_FALSE(rhi::rhi_panel(s, s.fields[0], 4, 4, 1000.0f, -1.0f));
}

TEST(RhiPanel, HalfwayBetweenRaysTakesTheLowerRay) {
  Sweep s = rhi_sweep(9, 16.0f);  // rays every 2°
  // The panel cell at ground distance d and height z with elevation exactly 3° lies between the
  // rays of 2° and 4°; a point on the radar's level row has elevation 0.
  const auto p = rhi::rhi_panel(s, s.fields[0], 2, 2, 1000.0f, 10000.0f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->values[2 * 2 - 1], 0.0f);  // bottom row, far column: elevation below 0° → ray 0
  const double e = 3.0 * DEG;
  // Choose top so that (10 km, top) sits at 3.0° on the 4/3 earth: tan-based, then checked.
  const double p_len = EARTH_R * std::cos(e) / std::cos(e + 10000.0 / EARTH_R);
  const float top = static_cast<float>(p_len - EARTH_R);
  const auto q = rhi::rhi_panel(s, s.fields[0], 2, 2, top, 10000.0f);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->values[1], 1.0f);  // ray 1 (2°), not ray 2 (4°)
}

}  // namespace
}  // namespace mirvok_radar_map::volumetric
