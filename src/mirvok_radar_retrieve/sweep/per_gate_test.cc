/*
 * Checks the gate-by-gate products on tiny synthetic sweeps, mostly a single gate, whose expected
 * values can be worked out by hand. The cases concentrate on the edges of the formulas: ends of
 * the correction path, clamps, thresholds, missing neighbours and absent optional fields. A shared
 * constant configuration supplies the thresholds, so a change to its defaults can move the
 * expected scores, rain rates and masks.
 */
#include "mirvok_radar_retrieve/sweep/per_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"
#include "mirvok_radar_retrieve/sweep/texture.h"

namespace mirvok_radar_retrieve::sweep {
namespace per_gate_test {

using namespace testing;
using P = DerivedSweepProduct;

// Reads the first gate, which is the whole result in the single-gate tests.
float one(const Field& f) { return values_of(f).at(0); }
// Built once on first use and shared by the tests, which can only read it.
const DerivationConfig& cfg() {
  static const auto c = DerivationConfig::with_products({}, RadarBand::S);
  return c;
}

TEST(PerGate, CorrectionMatchesCoarserField) {
  // Reflectivity on 250 m gates, PIA on 1 km gates (stride 4).
  Sweep s = regular_sweep(1, 8, 250.0);
  const Field dbz = f32_field("DBZH", 8, std::vector<float>(8, 30.0f));
  // The last two arguments are the first gate and the stride in sweep gates, so these two values
  // cover 1 km each.
  const Field pia = f32_field("PIA", 2, {1.0f, NaN}, 0, 4);
  const auto v = values_of(corrected_field(s, dbz, pia, P::Refc));
  // Gate centres 125 … 1875 m; PIA centres 500 and 1500 m: gates 0..3 → PIA gate 0 (|x| ≤ 0.55 at 0.375 off).
  EXPECT_FLOAT_EQ(v[0], 31.0f);
  EXPECT_FLOAT_EQ(v[3], 31.0f);
  // Gate 4 lies at 1125 m, 0.375 of a PIA gate before the centre of gate 1, so it takes that
  // gate's NaN and its own 30 dBZ is dropped.
  EXPECT_TRUE(std::isnan(v[4]));  // PIA NaN
  EXPECT_TRUE(std::isnan(v[7]));
}

TEST(PerGate, CorrectionBeforeAndPastThePath) {
  // Reflectivity over gates 0..9, the path quantity over gates 3..6: before its first gate
  // nothing is attenuated yet, past its last gate the path keeps its last value.
  Sweep s = regular_sweep(1, 10, 250.0);
  const Field dbz = f32_field("DBZH", 10, std::vector<float>(10, 30.0f));
  // Starting at gate 3 leaves three gates before the path and three after it.
  const Field pia = f32_field("PIA", 4, {0.5f, 1.0f, 1.5f, 2.0f}, 3);
  const auto v = values_of(corrected_field(s, dbz, pia, P::Refc));
  const std::vector<float> want = {30, 30, 30, 30.5f, 31, 31.5f, 32, 32, 32, 32};
  for (size_t g = 0; g < want.size(); ++g) EXPECT_FLOAT_EQ(v[g], want[g]) << g;
}

TEST(PerGate, HybridRain) {
  Sweep s = regular_sweep(1, 1, 250.0);
  const auto rain = cfg().rain();
  const Field dbz = f32_field("DBZH", 1, {40.0f});
  const Field kdp = with(f32_field("KDP", 1, {0.5f}), Quantity::SpecificDifferentialPhase, Polarization::Unspecified);
  // Without a correlation field the KDP branch is still allowed; the expected rate is about 28.1
  // mm/h.
  EXPECT_NEAR(one(hybrid_rain_rate_field(s, dbz, kdp, nullptr, rain)), 50.7f * std::pow(0.5f, 0.85f), 1e-4);
  const Field rho = f32_field("RHOHV", 1, {0.85f});
  // A correlation of 0.85 is under the minimum, which switches the same gate to the reflectivity
  // relation, about 12.2 mm/h.
  EXPECT_NEAR(one(hybrid_rain_rate_field(s, dbz, kdp, &rho, rain)), std::pow(1e4f / 300.0f, 1.0f / 1.4f), 1e-3);
  const Field big = f32_field("DBZH", 1, {80.0f});
  // The reflectivity relation alone would give thousands of mm/h at 80 dBZ, so this pins the upper
  // limit of the rate.
  EXPECT_EQ(one(hybrid_rain_rate_field(s, big, kdp, &rho, rain)), 300.0f);
  const Field rr = hybrid_rain_rate_field(s, dbz, kdp, nullptr, rain);
  EXPECT_EQ(rr.name.as_str(), "RR");
  EXPECT_EQ(rr.quantity, Quantity::PrecipitationRate);
}

TEST(PerGate, SingleFieldFormulas) {
  EXPECT_EQ(one(liquid_water_field(f32_field("DBZH", 1, {60.0f}))),
            one(liquid_water_field(f32_field("DBZH", 1, {56.0f}))));
  // 40 dBZ is the foot of the weight ramp and must give exactly zero, as must weaker echo.
  EXPECT_EQ(one(hail_energy_field(f32_field("DBZH", 1, {40.0f}))), 0.0f);
  EXPECT_EQ(one(hail_energy_field(f32_field("DBZH", 1, {30.0f}))), 0.0f);
  // At 50 dBZ the weight is 1, leaving the bare power law: 0.084 × 50 = 4.2 in the exponent.
  EXPECT_NEAR(one(hail_energy_field(f32_field("DBZH", 1, {50.0f}))), 5e-6 * std::pow(10.0, 4.2), 1e-6);
  // A correlation above 1 is clamped to 0.9999, whose result is 4; the tolerance absorbs the
  // rounding of 1 - 0.9999 in single precision.
  EXPECT_NEAR(one(log_rho_field(f32_field("RHOHV", 1, {1.2f}))), 4.0f, 1e-3);
  EXPECT_EQ(one(log_rho_field(f32_field("RHOHV", 1, {-0.5f}))), 0.0f);
  Sweep s = regular_sweep(1, 1, 250.0);
  const auto cdr = cdr_field(s, f32_field("ZDR", 1, {0.0f}), f32_field("RHOHV", 1, {1.0f}));
  ASSERT_TRUE(cdr.has_value());
  // Perfect correlation at ZDR 0 makes the ratio zero, which has no logarithm; the field exists
  // but its gate is NaN.
  EXPECT_TRUE(std::isnan(one(*cdr)));
  const auto cdr2 = cdr_field(s, f32_field("ZDR", 1, {1.0f}), f32_field("RHOHV", 1, {0.95f}));
  EXPECT_TRUE(std::isfinite(one(*cdr2)) && one(*cdr2) < 0.0f);
}

TEST(PerGate, RangeGradientEnds) {
  Sweep s = regular_sweep(2, 3, 500.0);
  // The first ray has a hole between two values and the second a lone value between two holes.
  const Field f = f32_field("DBZH", 3, {1.0f, NaN, 5.0f, NaN, 2.0f, NaN});
  const auto g = values_of(range_gradient_field(s, f, P::RefGradR));
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(g[i], 4.0f) << i;  // (5 − 1) / (2 × 0.5 km)
  // The lone value has no neighbour to difference with, and the holes beside it have a neighbour
  // on one side only and no value of their own.
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(std::isnan(g[i])) << i;
}

TEST(PerGate, Scores) {
  Sweep s = regular_sweep(1, 1, 250.0);
  // With both optional fields absent the middle weights apply, 0.675 + 0.1 = 0.775, and the
  // reflectivity ramp is already full at 65 dBZ.
  EXPECT_FLOAT_EQ(one(hail_score_field(s, f32_field("DBZH", 1, {65.0f}), nullptr, nullptr, cfg())), 77.5f);
  EXPECT_EQ(one(hail_score_field(s, f32_field("DBZH", 1, {40.0f}), nullptr, nullptr, cfg())), 0.0f);
  // Both ramps are full here, so the score is 100 times the 0.75 used for a missing ZDR.
  EXPECT_FLOAT_EQ(one(tds_score_field(s, f32_field("DBZH", 1, {50.0f}), f32_field("RHOHV", 1, {0.7f}), nullptr, cfg())),
                  75.0f);
  // High correlation rules debris out, so the score is zero and not NaN.
  EXPECT_EQ(one(tds_score_field(s, f32_field("DBZH", 1, {50.0f}), f32_field("RHOHV", 1, {0.99f}), nullptr, cfg())),
            0.0f);
  EXPECT_EQ(one(turbulence_field(s, f32_field("WRADH", 1, {-1.0f}), nullptr, cfg())), 0.0f);
}

TEST(PerGate, MetQualityAndMask) {
  Sweep s = regular_sweep(1, 1, 250.0);
  const Field rho = f32_field("RHOHV", 1, {0.95f}), z = f32_field("DBZH", 1, {30.0f});
  EXPECT_NEAR(one(*meteorological_quality_field(s, &z, &rho)), 0.875f, 1e-5);
  const Field low = f32_field("RHOHV", 1, {0.6f});
  EXPECT_EQ(one(*meteorological_quality_field(s, nullptr, &low)), 0.0f);
  EXPECT_FALSE(meteorological_quality_field(s, nullptr, nullptr).has_value());
  // The same quality field goes into the three mask checks, so only the reflectivity argument can
  // change their outcome.
  const Field q = *meteorological_quality_field(s, &z, &rho);
  EXPECT_EQ(one(*met_mask_field(s, q, &z, cfg())), 1.0f);
  const Field weak = f32_field("DBZH", 1, {-20.0f});
  EXPECT_EQ(one(*met_mask_field(s, q, &weak, cfg())), 0.0f);
  // With no reflectivity field the quality test alone sets the mask.
  EXPECT_EQ(one(*met_mask_field(s, q, nullptr, cfg())), 1.0f);
}

}  // namespace per_gate_test
}  // namespace mirvok_radar_retrieve::sweep
