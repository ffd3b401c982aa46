#include "mirvok_radar_retrieve/sweep/texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace {

using namespace testing;
using P = DerivedSweepProduct;

// One gate per ray; rays listed in `set` hold the given values, the rest NaN.
Field sparse_rays(size_t rays, std::vector<std::pair<size_t, float>> set) {
  std::vector<float> v(rays, NaN);
  for (auto [r, x] : set) v[r] = x;
  return f32_field("DBZH", 1, std::move(v));
}

TEST(Texture, ClosedCircleWrapsSectorDoesNot) {
  const TextureWindow w{1, 2, 2};
  Sweep full = regular_sweep(360, 1, 250.0);
  const auto a = values_of(texture_field(full, sparse_rays(360, {{359, 1}, {0, 2}, {1, 3}}), P::RefTex, w,
                                         TextureMode::Linear, NaN));
  EXPECT_NEAR(a[0], std::sqrt(2.0f / 3.0f), 1e-6);
  Sweep sector = regular_sweep(120, 1, 250.0);
  const auto b = values_of(texture_field(sector, sparse_rays(120, {{119, 1}, {0, 2}, {1, 3}}), P::RefTex, w,
                                         TextureMode::Linear, NaN));
  EXPECT_NEAR(b[0], 0.5f, 1e-6);  // itself and its right neighbour only
}

TEST(Texture, MinimumCountAndConstantInput) {
  const TextureWindow w{1, 2, 5};
  Sweep s = regular_sweep(3, 5, 250.0);
  std::vector<float> v(15, NaN);
  for (int i : {0, 1, 2, 3}) v[5 + i] = static_cast<float>(i);
  EXPECT_TRUE(std::isnan(values_of(texture_field(s, f32_field("DBZH", 5, v), P::RefTex, w, TextureMode::Linear, NaN))[7]));
  v[9] = 4.0f;
  EXPECT_NEAR(values_of(texture_field(s, f32_field("DBZH", 5, v), P::RefTex, w, TextureMode::Linear, NaN))[7],
              std::sqrt(2.0f), 1e-6);
  const auto flat = values_of(texture_field(s, f32_field("DBZH", 5, std::vector<float>(15, 0.1f)), P::RefTex, w,
                                            TextureMode::Linear, NaN));
  for (float x : flat) EXPECT_EQ(x, 0.0f);
}

TEST(Texture, CircularPhase) {
  const TextureWindow w{1, 2, 3};
  Sweep s = regular_sweep(3, 1, 250.0);
  const auto t = values_of(texture_field(s, f32_field("PHIDP", 1, {-179.0f, 179.0f, 178.0f}), P::PhiTex, w,
                                         TextureMode::FixedPeriod, 360.0f));
  EXPECT_NEAR(t[1], 1.247f, 1e-3);
}

TEST(Texture, NyquistPeriodPerRay) {
  const TextureWindow w{1, 2, 3};
  Sweep s = regular_sweep(3, 1, 250.0);
  s.ray_variables.nyquist_velocity = std::vector<float>{10.0f, 10.0f, 10.0f};
  const Field vel = f32_field("VRADH", 1, {-9.5f, 9.5f, 9.0f});
  EXPECT_LT(values_of(texture_field(s, vel, P::VelTex, w, TextureMode::NyquistPeriod, NaN))[1], 1.0f);
  // Without a Nyquist list, or a list shorter than the rows, the values stay as they are.
  s.ray_variables.nyquist_velocity = std::vector<float>{10.0f};
  EXPECT_GT(values_of(texture_field(s, vel, P::VelTex, w, TextureMode::NyquistPeriod, NaN))[1], 8.0f);
  s.ray_variables.nyquist_velocity.reset();
  EXPECT_GT(values_of(texture_field(s, vel, P::VelTex, w, TextureMode::NyquistPeriod, NaN))[1], 8.0f);
}

TEST(Texture, RowsWithoutAzimuthGetNone) {
  const TextureWindow w{1, 2, 1};
  Sweep none = regular_sweep(0, 2, 250.0);
  for (float x : values_of(texture_field(none, f32_field("DBZH", 2, std::vector<float>(8, 1.0f)), P::RefTex, w,
                                         TextureMode::Linear, NaN))) {
    EXPECT_TRUE(std::isnan(x));
  }
  Sweep short_list = regular_sweep(2, 2, 250.0);  // 2 azimuths, 4 rows
  const auto t = values_of(texture_field(short_list, f32_field("DBZH", 2, std::vector<float>(8, 1.0f)), P::RefTex, w,
                                         TextureMode::Linear, NaN));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t[i], 0.0f) << i;
  for (size_t i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(t[i])) << i;
}

}  // namespace
}  // namespace mirvok_radar_retrieve::sweep
