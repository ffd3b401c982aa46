#include "mirvok_radar_retrieve/sweep/phase.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace phase_test {

using namespace testing;

DerivationConfig cfg(RadarBand band = RadarBand::S) { return DerivationConfig::with_products({}, band); }

PrefilteredRow prefilter_one(std::vector<float> v, const DerivationConfig& c, const Field* rho = nullptr) {
  const auto n = static_cast<uint32_t>(v.size());
  const Field phi = f32_field("PHIDP", n, std::move(v));
  const RangeGeometry g{125.0, 250.0};
  AcceptanceInput r;
  if (rho != nullptr) r = {rho, g};
  return prefilter_rows(phi, g, r, {}, c).at(0);
}

TEST(Prefilter, UnfoldsAgainstTheEstablishedPhase) {
  auto c = cfg();
  c.phase_despike_half_window = 0;
  c.phase_texture_half_gates = 0;
  struct Case {
    const char* name;
    std::vector<float> in, want;
  };
  for (const Case& k : std::vector<Case>{
           {"wrap", {177, 179, -179, -177}, {177, 179, 181, 183}},
           // Nothing moves the phase inside a gap without echo: a wrap across one is unfolded too.
           {"wrap across a long gap", {177, 179, NaN, NaN, NaN, -179}, {177, 179, NaN, NaN, NaN, 181}},
           // A lone noise gate after a gap is moved next to the phase before the gap and does not
           // become the anchor: 44 stays 44 instead of 404.
           {"noise gate after a gap", {40, 41, 42, 43, 44, NaN, NaN, NaN, NaN, 350.8f, 44, 45},
            {40, 41, 42, 43, 44, NaN, NaN, NaN, NaN, -9.2f, 44, 45}},
           // Nor does a noise gate inside a run (against it, 44 would become -316): the median of
           // the last gates is the reference.
           {"noise gate in a run", {40, 41, 42, 43, 223.5f, 44, 45}, {40, 41, 42, 43, -136.5f, 44, 45}},
       }) {
    const auto r = prefilter_one(k.in, c);
    for (size_t i = 0; i < k.want.size(); ++i) {
      if (std::isnan(k.want[i])) {
        EXPECT_TRUE(std::isnan(r.values[i])) << k.name << " " << i;
      } else {
        EXPECT_NEAR(r.values[i], k.want[i], 1e-3) << k.name << " " << i;
      }
    }
  }
}

TEST(Prefilter, GapFilling) {
  auto c = cfg();
  c.phase_despike_half_window = 0;
  const auto two = prefilter_one({NaN, 10, NaN, NaN, 40, NaN, NaN, NaN, 80, NaN}, c);
  EXPECT_TRUE(std::isnan(two.values[0]));
  EXPECT_FLOAT_EQ(two.values[2], 20.0f);
  EXPECT_FLOAT_EQ(two.values[3], 30.0f);
  EXPECT_FALSE(two.valid[2]);
  EXPECT_TRUE(two.valid[1]);
  for (int i : {5, 6, 7, 9}) EXPECT_TRUE(std::isnan(two.values[i])) << i;
}

TEST(Prefilter, Despiking) {
  auto ramp = std::vector<float>(15);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  ramp[7] += 30.0f;
  EXPECT_FLOAT_EQ(prefilter_one(ramp, cfg()).values[7], 8.0f);  // median of 4, 5, 6, 37, 8, 9, 10
  struct Case {
    float factor, dev;
    bool replaced;
  };
  for (const Case& k : std::vector<Case>{{3.0f, 2.9f, false}, {3.0f, 3.1f, true}, {0.5f, 0.9f, false},
                                         {0.5f, 1.1f, true}}) {
    auto c = cfg();
    c.phase_despike_mad_factor = k.factor;
    std::vector<float> flat(9, 50.0f);
    flat[4] += k.dev;
    EXPECT_EQ(prefilter_one(flat, c).values[4] == 50.0f, k.replaced) << k.factor << " " << k.dev;
  }
}

TEST(Prefilter, CorrelationTest) {
  const Field rho = f32_field("RHOHV", 3, {0.79f, NaN, 0.95f});
  const auto r = prefilter_one({10, 11, 12}, cfg(), &rho);
  EXPECT_FALSE(r.valid[0]);
  EXPECT_TRUE(r.valid[1]);  // no data: the test passes
  EXPECT_TRUE(r.valid[2]);
}

TEST(Regression, WindowSizes) {
  struct Case {
    double spacing;
    size_t w;
  };
  for (const Case& k : std::vector<Case>{{250.0, 13}, {1000.0, 7}, {50.0, 41}, {0.0, 7}, {NAN, 7}}) {
    EXPECT_EQ(regression_window_gates(k.spacing, cfg()), k.w) << k.spacing;
  }
  // The light-echo window: 8 km of 250 m gates is 32, made odd upward.
  EXPECT_EQ(regression_window_gates(250.0, cfg().kdp_light_window_km, cfg()), 33u);
}

// Deterministic normal noise (Box-Muller over a fixed-seed Mersenne twister).
class Noise {
 public:
  float normal(float sd) {
    const double u = (static_cast<double>(gen_()) + 1.0) / 4294967297.0;
    const double v = static_cast<double>(gen_()) / 4294967296.0;
    return static_cast<float>(static_cast<double>(sd) * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
  }
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(gen_() / 4294967296.0); }

 private:
  std::mt19937 gen_{20160601u};
};

TEST(Regression, LightEchoGivesKdpNearZero) {
  // Rays of 400 gates of 250 m: light rain (25 dBZ, flat phase with 4 deg of noise), a rain core
  // (50 dBZ, phase rising 2 deg/km with 2 deg of noise) and clutter-like echo (5 dBZ, correlation
  // 0.85, phase uniform over the circle).
  constexpr size_t rays = 30;
  constexpr uint32_t gates = 400;
  Noise noise;
  std::vector<float> phi(rays * gates), dbz(rays * gates), rho(rays * gates);
  for (size_t r = 0; r < rays; ++r) {
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      if (g < 200) {
        phi[i] = 40.0f + noise.normal(4.0f), dbz[i] = 25.0f, rho[i] = 0.97f;
      } else if (g < 300) {
        phi[i] = 40.0f + 0.5f * static_cast<float>(g - 200) + noise.normal(2.0f), dbz[i] = 50.0f, rho[i] = 0.98f;
      } else {
        phi[i] = noise.uniform(0.0f, 360.0f), dbz[i] = 5.0f, rho[i] = 0.85f;
      }
    }
  }
  Sweep s = regular_sweep(rays, gates, 250.0);
  (void)s.add_field(with(f32_field("PHIDP", gates, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  const Field z = f32_field("DBZH", gates, dbz), c = f32_field("RHOHV", gates, rho);
  const RangeGeometry g{125.0, 250.0};
  const auto config = cfg(RadarBand::S);
  const auto b = derive_phase_products(s, s.fields[0], {&c, g}, {&z, g}, config);
  ASSERT_TRUE(b.has_value());
  const auto kdp = values_of(b->kdp);
  struct Region {
    const char* name;
    size_t from, to;     // gates, away from the region edges
    float median;        // expected median KDP
    float median_tol;    // allowed distance of the median
    float max_abs_dev;   // largest allowed |KDP - median|
    float min_share;     // smallest share of gates with a KDP
  };
  for (const Region& k : std::vector<Region>{{"light rain", 20, 180, 0.0f, 0.1f, 1.0f, 0.9f},
                                             {"rain core", 225, 275, 1.0f, 0.1f, 1.5f, 0.9f}}) {
    std::vector<float> got;
    for (size_t r = 0; r < rays; ++r) {
      for (size_t i = k.from; i < k.to; ++i) {
        if (std::isfinite(kdp[r * gates + i])) got.push_back(kdp[r * gates + i]);
      }
    }
    ASSERT_GE(static_cast<float>(got.size()), k.min_share * static_cast<float>(rays * (k.to - k.from))) << k.name;
    std::sort(got.begin(), got.end());
    const float median = got[got.size() / 2];
    EXPECT_NEAR(median, k.median, k.median_tol) << k.name;
    EXPECT_LE(std::max(got.back() - k.median, k.median - got.front()), k.max_abs_dev) << k.name;
  }
  // Phase that scatters over the whole circle carries no KDP.
  size_t noisy = 0;
  for (size_t r = 0; r < rays; ++r) {
    for (size_t i = 310; i < gates; ++i) noisy += std::isfinite(kdp[r * gates + i]) ? 1 : 0;
  }
  EXPECT_EQ(noisy, 0u);
}

// |KDP| of the gates that have one, sorted, on rays of 25 dBZ echo (correlation 0.95).
std::vector<float> light_echo_kdp(const std::vector<float>& phi, size_t rays, uint32_t gates) {
  Sweep s = regular_sweep(rays, gates, 250.0);
  (void)s.add_field(with(f32_field("PHIDP", gates, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  const Field z = f32_field("DBZH", gates, std::vector<float>(phi.size(), 25.0f));
  const Field c = f32_field("RHOHV", gates, std::vector<float>(phi.size(), 0.95f));
  const RangeGeometry g{125.0, 250.0};
  const auto b = derive_phase_products(s, s.fields[0], {&c, g}, {&z, g}, cfg(RadarBand::S));
  std::vector<float> got;
  for (const float k : values_of(b->kdp)) {
    if (std::isfinite(k)) got.push_back(std::fabs(k));
  }
  std::sort(got.begin(), got.end());
  return got;
}

float wrapped(float deg) { return deg - 360.0f * std::round(deg / 360.0f); }

TEST(Regression, NoisyPhaseCarriesNoLargeKdp) {
  // Light echo (25 dBZ, true KDP 0) whose phase is noise of 60-100 deg: on every gate (normal),
  // on half or 30 % of the gates between runs of good phase (5 deg of noise), or between runs of
  // good phase that each sit at a level of its own (clear air). What passes the scatter test
  // are runs of phase too short, or too far apart, to carry a slope.
  constexpr size_t rays = 40;
  constexpr uint32_t gates = 400;
  enum class Kind { Normal, Mixed, Islands };
  struct Case {
    const char* name;
    Kind kind;
    float sd, good_share;
  };
  for (const Case& k : std::vector<Case>{{"normal 60", Kind::Normal, 60, 0},
                                         {"normal 100", Kind::Normal, 100, 0},
                                         {"mixed 60", Kind::Mixed, 60, 0.5f},
                                         {"mixed 80", Kind::Mixed, 80, 0.5f},
                                         {"mixed 100", Kind::Mixed, 100, 0.3f},
                                         {"islands 60", Kind::Islands, 60, 0},
                                         {"islands 100", Kind::Islands, 100, 0}}) {
    Noise noise;
    std::vector<float> phi(rays * gates);
    for (size_t r = 0; r < rays; ++r) {
      bool good = false;
      float level = 60.0f;
      size_t left = 0;
      for (size_t g = 0; g < gates; ++g) {
        float v = 60.0f + noise.normal(k.sd);
        if (k.kind == Kind::Mixed && noise.uniform(0, 1) < k.good_share) v = 60.0f + noise.normal(5.0f);
        if (k.kind == Kind::Islands) {
          if (left == 0) {
            good = !good;
            left = static_cast<size_t>(noise.uniform(good ? 5.0f : 3.0f, good ? 40.0f : 30.0f));
            level = noise.uniform(-180.0f, 180.0f);
          }
          --left;
          if (good) v = level + noise.normal(5.0f);
        }
        phi[r * gates + g] = wrapped(v);
      }
    }
    const auto got = light_echo_kdp(phi, rays, gates);
    if (got.empty()) continue;
    EXPECT_LE(got[got.size() * 95 / 100], 2.0f) << k.name << ", " << got.size() << " gates";
  }
  // Light rain with 6 deg of noise keeps its KDP nearly everywhere, and near 0.
  Noise noise;
  std::vector<float> rain(rays * gates);
  for (float& v : rain) v = 60.0f + noise.normal(6.0f);
  const auto got = light_echo_kdp(rain, rays, gates);
  EXPECT_GE(got.size(), rays * gates * 99 / 100);
  EXPECT_LE(got[got.size() * 95 / 100], 0.6f);
}

// A ray of 250 m gates: a rain cell (45 dBZ, correlation 0.98) whose phase rises 1.5 deg per
// gate (KDP 3 deg/km) with 2 deg of noise, then no echo, then over gates 150-169 the isolated
// 5 km light-snow echo of `light_snow_echo` (its gates below 0.8 are rejected).
EchoGates rain_then_snow(uint32_t gates) {
  EchoGates ray{std::vector<float>(gates, NaN), std::vector<float>(gates, NaN), std::vector<float>(gates, NaN)};
  Noise noise;
  for (uint32_t g = 10; g < 90; ++g) {
    ray.phi[g] = 30.0f + 1.5f * static_cast<float>(std::clamp<uint32_t>(g, 30, 70) - 30) + noise.normal(2.0f);
    ray.dbz[g] = 45.0f, ray.rho[g] = 0.98f;
  }
  const EchoGates echo = light_snow_echo();
  for (size_t i = 0; i < echo.phi.size(); ++i) {
    ray.phi[150 + i] = echo.phi[i], ray.rho[150 + i] = echo.rho[i], ray.dbz[150 + i] = echo.dbz[i];
  }
  return ray;
}

struct SnowEcho {
  static constexpr uint32_t gates = 200;
  EchoGates ray = rain_then_snow(gates);
  Field dbz = f32_field("DBZH", gates, ray.dbz), rho = f32_field("RHOHV", gates, ray.rho);
  Sweep sweep = regular_sweep(1, gates, 250.0);
  SnowEcho() {
    (void)sweep.add_field(
        with(f32_field("PHIDP", gates, ray.phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  }
  [[nodiscard]] PhaseBundle derive(const DerivationConfig& config) const {
    const RangeGeometry g{125.0, 250.0};
    return derive_phase_products(sweep, sweep.fields[0], {&rho, g}, {&dbz, g}, config).value();
  }
};

TEST(Regression, ScatteredPhaseGetsNoKdpWhileRainKeepsIt) {
  const SnowEcho echo;
  // 0: both rules; 1: without the scatter rule, the reflectivity bound alone (20-27 dBZ allow
  // at most about 1 deg/km); 2: neither.
  for (const int rules : {0, 1, 2}) {
    auto config = cfg(RadarBand::S);
    if (rules >= 1) config.kdp_max_scatter_deg = std::numeric_limits<float>::infinity();
    if (rules == 2) config.kdp_max_per_z = std::numeric_limits<float>::infinity();
    const auto b = echo.derive(config);
    const auto kdp = values_of(b.kdp);
    for (uint32_t i = 36; i < 65; ++i) EXPECT_NEAR(kdp[i], 3.0f, 0.6f) << "rain cell, gate " << i;
    size_t large = 0;
    for (uint32_t i = 150; i < 170; ++i) {
      if (rules == 0) {
        EXPECT_TRUE(std::isnan(kdp[i])) << "scattered phase, gate " << i << ": " << kdp[i];
      }
      if (rules == 1 && std::isfinite(kdp[i])) EXPECT_LE(std::fabs(kdp[i]), 1.2f) << "gate " << i;
      large += std::isfinite(kdp[i]) && std::fabs(kdp[i]) > 4.0f ? 1 : 0;
    }
    // Without either rule the noise becomes a KDP of about 8 deg/km: the fixture shows the fault.
    if (rules == 2) EXPECT_GT(large, 0u);
  }
}

TEST(Regression, ScatterTakesKdpButKeepsTheFilteredPhase) {
  // The scatter rule decides the slope only: wherever the fit gives a filtered phase, the gate
  // keeps it, the same value as without the rule, while its KDP and standard error are dropped
  // and the gate is flagged for the excess phase.
  const SnowEcho echo;
  auto open = cfg(RadarBand::S);
  open.kdp_max_scatter_deg = std::numeric_limits<float>::infinity();
  const auto with_rule = echo.derive(cfg(RadarBand::S)), without = echo.derive(open);
  const auto phif = values_of(with_rule.phif), phif_open = values_of(without.phif);
  const auto kdp = values_of(with_rule.kdp), sd = values_of(*with_rule.kdp_sd);
  ASSERT_EQ(with_rule.scattered.size(), phif.size());
  ASSERT_EQ(std::memcmp(phif.data(), phif_open.data(), phif.size() * sizeof(float)), 0);
  size_t dropped = 0;
  for (uint32_t i = 0; i < SnowEcho::gates; ++i) {
    if (with_rule.scattered[i] == 0) continue;
    EXPECT_TRUE(i >= 150 && i < 170) << "only the snow echo scatters, gate " << i;
    EXPECT_TRUE(std::isfinite(phif[i])) << "gate " << i;
    EXPECT_TRUE(std::isnan(kdp[i]) && std::isnan(sd[i])) << "gate " << i;
    EXPECT_EQ(with_rule.no_propagation[i], 0) << "gate " << i;
    ++dropped;
  }
  EXPECT_GE(dropped, 5u);
  // The rain cell keeps both.
  for (uint32_t i = 36; i < 65; ++i) EXPECT_TRUE(std::isfinite(phif[i]) && std::isfinite(kdp[i])) << i;
}

TEST(Regression, FitsStayWithinOneRunOfPhase) {
  // Rain phase rising 2 deg/km that wraps at 180 deg inside a gap of 3 gates (too long to be
  // unfolded): each side keeps its KDP of 1 deg/km up to the gap; no line is fitted across it.
  constexpr uint32_t gates = 120;
  std::vector<float> phi(gates);
  for (uint32_t g = 0; g < gates; ++g) phi[g] = wrapped(150.0f + 0.5f * static_cast<float>(g));
  for (uint32_t g = 60; g < 63; ++g) phi[g] = NaN;
  Sweep s = regular_sweep(1, gates, 250.0);
  (void)s.add_field(with(f32_field("PHIDP", gates, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  const auto b = derive_phase_products(s, s.fields[0], {}, {}, cfg(RadarBand::S));
  const auto kdp = values_of(b->kdp);
  for (uint32_t g = 0; g < gates; ++g) {
    if (g >= 60 && g < 63) continue;
    EXPECT_NEAR(kdp[g], 1.0f, 1e-3) << g;
  }
}

Sweep ramp_sweep(size_t rays, uint32_t gates, float deg_per_km, double spacing = 250.0) {
  Sweep s = regular_sweep(rays, gates, spacing);
  std::vector<float> v(rays * gates);
  for (size_t r = 0; r < rays; ++r) {
    for (size_t g = 0; g < gates; ++g) v[r * gates + g] = 20.0f + deg_per_km * static_cast<float>(g) * 0.25f;
  }
  (void)s.add_field(with(f32_field("PHIDP", gates, std::move(v)), Quantity::DifferentialPhase, Polarization::Unspecified));
  return s;
}

TEST(Regression, LinearPhase) {
  Sweep s = ramp_sweep(2, 40, 2.0f);
  const auto b = derive_phase_products(s, s.fields[0], {}, {}, cfg());
  ASSERT_TRUE(b.has_value());
  const auto kdp = values_of(b->kdp), phif = values_of(b->phif), sd = values_of(b->kdp_sd.value());
  const auto in = values_of(s.fields[0]);
  for (size_t i = 0; i < kdp.size(); ++i) {
    EXPECT_NEAR(kdp[i], 1.0f, 1e-4) << i;
    EXPECT_NEAR(phif[i], in[i], 1e-3) << i;
    EXPECT_NEAR(sd[i], 0.0f, 1e-4) << i;
  }
  EXPECT_EQ(b->phif.name.as_str(), "PHIDP_CLEAN");
  EXPECT_EQ(b->kdp.quantity, Quantity::SpecificDifferentialPhase);
}

TEST(Regression, TooFewGatesAndRangeLimits) {
  Sweep s = regular_sweep(1, 4, 250.0);
  (void)s.add_field(f32_field("PHIDP", 4, {1, 2, 3, 4}));
  const auto b = derive_phase_products(s, s.fields[0], {}, {}, cfg());
  for (float v : values_of(b->kdp)) EXPECT_TRUE(std::isnan(v));
  Sweep neg = ramp_sweep(1, 40, -6.0f);
  const auto n = derive_phase_products(neg, neg.fields[0], {}, {}, cfg(RadarBand::S));
  EXPECT_TRUE(std::isnan(values_of(n->kdp)[20]));
  EXPECT_TRUE(std::isnan(values_of(*n->kdp_sd)[20]));
  EXPECT_TRUE(std::isfinite(values_of(n->phif)[20]));
}

TEST(Regression, NoBundleWithoutSpacingOrGates) {
  Sweep s = ramp_sweep(1, 20, 1.0f, 0.0);
  EXPECT_FALSE(derive_phase_products(s, s.fields[0], {}, {}, cfg()).has_value());
  Sweep e = regular_sweep(1, 0, 250.0);
  (void)e.add_field(f32_field("PHIDP", 0, {}));
  EXPECT_FALSE(derive_phase_products(e, e.fields[0], {}, {}, cfg()).has_value());
}

TEST(Regression, SameBytesForAnyThreadCount) {
  Sweep s = ramp_sweep(90, 300, 1.5f);
  auto& v = std::get<FloatData<float>>(s.fields[0].data.base()).values;
  for (size_t i = 0; i < v.size(); ++i) v[i] += 3.0f * std::sin(static_cast<float>(i) * 0.7f);
  std::vector<std::vector<float>> out;
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const auto b = derive_phase_products(s, s.fields[0], {}, {}, cfg());
      out.push_back(values_of(b->kdp));
    });
  }
  for (size_t k = 1; k < out.size(); ++k) {
    ASSERT_EQ(out[k].size(), out[0].size());
    EXPECT_EQ(std::memcmp(out[k].data(), out[0].data(), out[0].size() * sizeof(float)), 0);
  }
}

}  // namespace phase_test
}  // namespace mirvok_radar_retrieve::sweep
