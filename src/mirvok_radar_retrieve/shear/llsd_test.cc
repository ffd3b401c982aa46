/*
 * Checks the velocity fits on small sweeps whose slopes can be worked out by hand: a ramp along
 * range, a rotation across north, and gates left with too few points or no geometry. Flat indexes
 * into the results are row times gate count plus gate.
 */
#include "mirvok_radar_retrieve/shear/llsd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::shear {
namespace {

using namespace mirvok_radar_retrieve::testing;

// Velocity climbs 1 m/s per 250 m gate, so the slope is 1 / 250 = 0.004 per second, or 4 in the
// output unit. Edge gates agree because a one-sided fit of a straight ramp has the same slope.
TEST(Shear, DivergenceOfARangeRamp) {
  Sweep s = regular_sweep(5, 10, 250.0);
  std::vector<float> v(50);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 10);
  const Field vel = f32_field("VRADH", 10, v);
  const auto div = values_of(llsd_velocity_derivative(s, vel, true));
  const auto az = values_of(llsd_velocity_derivative(s, vel, false));
  for (size_t g = 0; g < 10; ++g) EXPECT_NEAR(div[20 + g], 4.0f, 1e-4) << g;
  EXPECT_NEAR(az[25], 0.0f, 1e-6);
  const Field f = llsd_velocity_derivative(s, vel, true);
  EXPECT_EQ(f.name.as_str(), "DIVSHEAR");
  EXPECT_EQ(f.attrs.units, "10^-3 s^-1");
  EXPECT_EQ(llsd_velocity_derivative(s, vel, false).attrs.long_name, "Azimuthal shear");
}

TEST(Shear, SolidBodyRotationAndWrappedAzimuths) {
  // Gate 1 of a 3-gate axis of 5 km gates sits at 10 km (first centre 5 km).
  Sweep s = regular_sweep(3, 3, 5000.0, {359.0f, 0.0f, 1.0f});
  s.range = UniformRange{3, 5000.0, 5000.0};
  const Field vel = f32_field("VRADH", 3, {-1, -1, -1, 0, 0, 0, 1, 1, 1});
  const auto az = values_of(llsd_velocity_derivative(s, vel, false));
  // One degree at 10 km is an arc of 174.5 m for 1 m/s, which gives about 5.73; the ray at 359
  // degrees must count as one degree before north.
  EXPECT_NEAR(az[4], 1.0f / (0.0174533f * 10000.0f) * 1000.0f, 1e-3);
  Sweep half = regular_sweep(3, 3, 5000.0, {359.5f, 0.0f, 0.5f});
  half.range = UniformRange{3, 5000.0, 5000.0};
  EXPECT_NEAR(values_of(llsd_velocity_derivative(half, vel, false))[4], 2.0f * az[4], 1e-2);
}

TEST(Shear, CornersRangeZeroAndMissingAzimuths) {
  Sweep s = regular_sweep(3, 3, 250.0);
  std::vector<float> v = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  const auto div = values_of(llsd_velocity_derivative(s, f32_field("VRADH", 3, v), true));
  EXPECT_NEAR(div[0], 4.0f, 1e-4);  // a corner has 4 points
  v[4] = NaN;
  const auto three = values_of(llsd_velocity_derivative(s, f32_field("VRADH", 3, v), true));
  EXPECT_TRUE(std::isnan(three[0]));  // gates (0,0), (0,1), (1,0): 3 points
  s.range = UniformRange{3, 0.0, 250.0};  // gate 0 at range 0
  EXPECT_TRUE(std::isnan(values_of(llsd_velocity_derivative(s, f32_field("VRADH", 3, v), true))[0]));
  Sweep few = regular_sweep(1, 3, 250.0);  // one azimuth, three rows
  const auto f = values_of(llsd_velocity_derivative(few, f32_field("VRADH", 3, {0, 1, 2, 0, 1, 2, 0, 1, 2}), true));
  // Rows 1 and 2 have no azimuth, so they give no result and add no points to row 0.
  EXPECT_TRUE(std::isnan(f[4]) && std::isnan(f[7]));
  EXPECT_TRUE(std::isnan(f[1]));  // row 0 alone: 3 points
  s.range = mirvok_radar_core::model::ExplicitRange{{100.0f, 200.0f}};
  Field late = f32_field("VRADH", 3, {0, 1, 2, 0, 1, 2, 0, 1, 2}, 5);
  // Two listed ranges cannot place a field that starts at gate 5, so no gate has a range.
  for (float x : values_of(llsd_velocity_derivative(s, late, true))) EXPECT_TRUE(std::isnan(x));
}

}  // namespace
}  // namespace mirvok_radar_retrieve::shear
