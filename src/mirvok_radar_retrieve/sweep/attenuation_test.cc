/*
 * Checks the attenuation and rain-rate builders against values worked out from the band settings
 * in DerivationConfig. One-gate fields exercise the formulas, their clamps and their NaN handling;
 * longer rays exercise the running sum, its cap and its behaviour across a gap.
 */
#include "mirvok_radar_retrieve/sweep/attenuation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace {

using namespace testing;
using P = DerivedSweepProduct;

// Reads the first gate; at() throws on an empty result instead of reading past it.
float one(const Field& f) { return values_of(f).at(0); }

TEST(Attenuation, LinearInKdp) {
  const auto c = DerivationConfig::with_products({}, RadarBand::C);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float kdp, ah, adp;
  };
  // C band uses 0.08 and 0.03 dB per degree, so 2 deg/km gives 0.16 and 0.06 dB/km. The negative
  // KDP clamps to zero, and the infinite cap leaves the products uncut.
  for (const Case& k : std::vector<Case>{{-0.5f, 0.0f, 0.0f}, {2.0f, 0.16f, 0.06f}, {NaN, NaN, NaN}}) {
    const Field kdp = f32_field("KDP", 1, {k.kdp});
    const Field ah = scale_positive_field(kdp, P::Ah, c.attenuation_alpha, inf);
    const Field adp = scale_positive_field(kdp, P::Adp, c.attenuation_beta, inf);
    EXPECT_EQ(ah.name.as_str(), "AH");
    if (std::isnan(k.ah)) {
      EXPECT_TRUE(std::isnan(one(ah)));
    } else {
      EXPECT_NEAR(one(ah), k.ah, 1e-6);
      EXPECT_NEAR(one(adp), k.adp, 1e-6);
    }
  }
  // A NaN factor loses to the cap.
  EXPECT_EQ(one(scale_positive_field(f32_field("KDP", 1, {1.0f}), P::Pia, NaN, 20.0f)), 20.0f);
}

TEST(Attenuation, IntegratedKdpAlongRays) {
  const auto c = DerivationConfig::with_products({}, RadarBand::C);
  Sweep s = regular_sweep(1, 200, 1000.0);
  const Field kdp = f32_field("KDP", 200, std::vector<float>(200, 1.0f));
  // Each gate adds 2 × 0.08 × 1 × 1 km = 0.16 dB: 16 dB after 100 gates, while the 32 dB after 200
  // would pass the cap of 20.
  const auto pia = values_of(integrate_kdp(s, kdp, P::Pia, c.attenuation_alpha, c.max_pia_db));
  EXPECT_NEAR(pia[99], 16.0f, 1e-4);   // 100 gates of 1 km
  EXPECT_EQ(pia[199], 20.0f);          // capped
  std::vector<float> v(10, 1.0f);
  v[4] = NaN;
  v[5] = 3.0f;
  const auto p2 = values_of(integrate_kdp(s, f32_field("KDP", 10, v), P::Pia, 0.5f, 100.0f));
  EXPECT_NEAR(p2[3], 4.0f, 1e-6);
  EXPECT_TRUE(std::isnan(p2[4]));
  EXPECT_NEAR(p2[5], 7.0f, 1e-6);  // restarts without the trapezoid: + 2 × 0.5 × 3 × 1
  EXPECT_NEAR(p2[6], 9.0f, 1e-6);  // trapezoid (3 + 1) / 2
  // No spacing: the sum stays NaN rather than jumping to the cap.
  Sweep bad = regular_sweep(1, 10, NaN);
  const auto p3 = values_of(integrate_kdp(bad, f32_field("KDP", 10, v), P::Pia, 0.5f, 100.0f));
  EXPECT_TRUE(std::isnan(p3[0]));
}

TEST(RainRate, FromKdpAndReflectivity) {
  const auto rain = DerivationConfig::with_products({}, RadarBand::S).rain();
  struct Case {
    float kdp, r;
  };
  // At 1 deg/km the power term is 1 and the rate equals the S-band factor 50.7; a million deg/km
  // runs into the 300 mm/h cap.
  for (const Case& k : std::vector<Case>{{1.0f, 50.7f}, {-1.0f, 0.0f}, {1e6f, 300.0f}}) {
    EXPECT_NEAR(one(rain_rate_kdp_field(f32_field("KDP", 1, {k.kdp}), P::RateKdp, rain)), k.r, 1e-4);
  }
  EXPECT_NEAR(one(rain_rate_z_field(f32_field("DBZH", 1, {40.0f}), P::RateZ, rain)), 12.2f, 0.05);
  // Uncapped, 70 dBZ would give about 1700 mm/h.
  EXPECT_EQ(one(rain_rate_z_field(f32_field("DBZH", 1, {70.0f}), P::RateZ, rain)), 300.0f);
  EXPECT_TRUE(std::isnan(one(rain_rate_z_field(f32_field("DBZH", 1, {NaN}), P::RateZ, rain))));
  const Field z = rain_rate_z_field(f32_field("DBZH", 1, {40.0f}), P::RateZ, rain);
  EXPECT_EQ(z.name.as_str(), "RR_Z");
  EXPECT_EQ(z.attrs.units, "mm/h");
}

}  // namespace
}  // namespace mirvok_radar_retrieve::sweep
