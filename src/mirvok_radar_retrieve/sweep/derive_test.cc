#include "mirvok_radar_retrieve/sweep/derive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_retrieve/sweep/test_sweeps.h"

namespace mirvok_radar_retrieve::sweep {
namespace {

using namespace testing;
using P = DerivedSweepProduct;
using Ids = std::vector<std::string_view>;

Field quantity_field(std::string_view name, Quantity q, Polarization p, float value, uint32_t gates = 40,
                     size_t rays = 4) {
  return with(f32_field(name, gates, std::vector<float>(rays * gates, value)), q, p);
}

// Four rays of 40 gates of 250 m; reflectivity (optional), phase ramp, correlation coefficient.
Sweep dual_pol(bool with_dbz = true, bool with_phase = true) {
  Sweep s = regular_sweep(4, 40, 250.0);
  if (with_dbz) (void)s.add_field(quantity_field("DBZH", Quantity::Reflectivity, Polarization::H, 45.0f));
  if (with_phase) {
    std::vector<float> v(160);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 10.0f + 0.5f * static_cast<float>(i % 40);
    (void)s.add_field(with(f32_field("PHIDP", 40, std::move(v)), Quantity::DifferentialPhase, Polarization::Unspecified));
  }
  (void)s.add_field(quantity_field("RHOHV", Quantity::CorrelationCoefficient, Polarization::Unspecified, 0.98f));
  return s;
}

std::vector<std::string> names(const Sweep& s) {
  std::vector<std::string> n;
  for (const auto& f : s.fields) n.emplace_back(f.name.as_str());
  return n;
}

TEST(Derive, UnknownBandRemovesBandProductsFirst) {
  Sweep s = dual_pol();
  auto o = derive_sweep_in_place(s, DerivationConfig::with_products({P::RateZ, P::Kdp}, RadarBand::Unknown));
  EXPECT_EQ(o.unavailable, (Ids{"KDP"}));
  EXPECT_EQ(o.inserted, (Ids{"RATE_Z"}));
  Sweep t = dual_pol();
  o = derive_sweep_in_place(t, DerivationConfig::with_products({P::Ah, P::Kdp}, RadarBand::Unknown));
  EXPECT_EQ(o.unavailable, (Ids{"KDP", "AH"}));
  EXPECT_EQ(names(t), (std::vector<std::string>{"DBZH", "PHIDP", "RHOHV"}));
  Sweep u = dual_pol(true, false);
  o = derive_sweep_in_place(u, DerivationConfig::with_products({P::Phif, P::Kdp, P::Lwc}, RadarBand::Unknown));
  EXPECT_EQ(o.unavailable, (Ids{"KDP", "PHIF"}));  // band first, then the rest
}

TEST(Derive, RateFallsBackToReflectivity) {
  Sweep s = dual_pol(true, false);
  auto o = derive_sweep_in_place(s, DerivationConfig::with_products({P::Kdp, P::Phif, P::Rate}, RadarBand::S));
  EXPECT_EQ(o.unavailable, (Ids{"KDP", "PHIF"}));
  EXPECT_EQ(o.inserted, (Ids{"RATE"}));
  const float zr = std::pow(std::pow(10.0f, 4.5f) / 300.0f, 1.0f / 1.4f);
  EXPECT_NEAR(values_of(*s.field("RR"))[0], zr, 1e-3);
  Sweep k = dual_pol(true, false);
  (void)k.add_field(quantity_field("KDP", Quantity::SpecificDifferentialPhase, Polarization::Unspecified, 1.0f));
  o = derive_sweep_in_place(k, DerivationConfig::with_products({P::Rate}, RadarBand::S));
  EXPECT_NEAR(values_of(*k.field("RR"))[0], 50.7f, 1e-3);
}

TEST(Derive, DependentsReadTheKdpThatEndsInTheSweep) {
  // The phase ramp gives KDP 1 deg/km; the sweep's own KDP holds 4 deg/km.
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* own;  // name of the sweep's own KDP field
    std::vector<P> products;
    bool overwrite;
    float kdp_read;  // the KDP that AH, ADP, RR_KDP and KDP_TEX are made from
    float kdp_left;  // the field "KDP" afterwards
    Names fields;
  };
  const Names replaced = {"DBZH", "PHIDP", "RHOHV", "KDP", "AH", "ADP", "RR_KDP", "KDP_TEX"};
  const std::vector<Case> cases = {
      {"the replaced KDP's dependents read the new one", "KDP", {P::Kdp, P::Ah, P::Adp, P::RateKdp, P::KdpTex}, true,
       1.0f, 1.0f, replaced},
      {"a kept KDP feeds its dependents", "KDP", {P::Kdp, P::Ah, P::Adp, P::RateKdp, P::KdpTex}, false, 4.0f, 4.0f,
       {"DBZH", "PHIDP", "RHOHV", "KDP", "AH", "ADP", "RR_KDP", "KDP_TEX"}},
      {"KDP not asked for: the sweep's own", "KDP", {P::Ah, P::Adp, P::RateKdp, P::KdpTex}, true, 4.0f, 4.0f, replaced},
      {"an own KDP of another name stays the input", "KDPV", {P::Kdp, P::Ah, P::Adp, P::RateKdp, P::KdpTex}, true,
       4.0f, 1.0f, {"DBZH", "PHIDP", "RHOHV", "KDPV", "KDP", "AH", "ADP", "RR_KDP", "KDPV_TEX"}},
  };
  for (const Case& k : cases) {
    Sweep s = dual_pol();
    (void)s.add_field(quantity_field(k.own, Quantity::SpecificDifferentialPhase, Polarization::Unspecified, 4.0f));
    auto c = DerivationConfig::with_products(k.products, RadarBand::S);
    c.overwrite = k.overwrite;
    (void)derive_sweep_in_place(s, c);
    EXPECT_EQ(names(s), k.fields) << k.name;
    EXPECT_NEAR(values_of(*s.field("KDP"))[20], k.kdp_left, 1e-3) << k.name;
    EXPECT_NEAR(values_of(*s.field("AH"))[20], c.attenuation_alpha * k.kdp_read, 1e-4) << k.name;
    EXPECT_NEAR(values_of(*s.field("ADP"))[20], c.attenuation_beta * k.kdp_read, 1e-4) << k.name;
    EXPECT_NEAR(values_of(*s.field("RR_KDP"))[20], 50.7f * std::pow(k.kdp_read, 0.85f), 1e-2) << k.name;
  }
}

TEST(Derive, SystemPhaseFromTheFirstValidGatesWhereverTheyAre) {
  // One ray per start gate: phase missing before it, then 30 deg rising by 2 deg/km (0.5 deg per
  // 250 m gate). The system phase is the median of the first 20 valid gates, 30 + 0.5 x 9.5.
  const std::vector<std::pair<const char*, size_t>> starts = {
      {"phase from the first gate", 0}, {"phase from gate 60", 60}, {"phase only over the last 20 gates", 100}};
  constexpr uint32_t gates = 120;
  Sweep s = regular_sweep(starts.size(), gates, 250.0);
  std::vector<float> phase(starts.size() * gates, NaN);
  for (size_t r = 0; r < starts.size(); ++r) {
    for (size_t g = starts[r].second; g < gates; ++g) {
      phase[r * gates + g] = 30.0f + 0.5f * static_cast<float>(g - starts[r].second);
    }
  }
  (void)s.add_field(quantity_field("DBZH", Quantity::Reflectivity, Polarization::H, 45.0f, gates, starts.size()));
  (void)s.add_field(with(f32_field("PHIDP", gates, phase), Quantity::DifferentialPhase, Polarization::Unspecified));
  const auto c = DerivationConfig::with_products({P::Pia, P::Refc}, RadarBand::C);
  const auto o = derive_sweep_in_place(s, c);
  EXPECT_EQ(o.inserted, (Ids{"PIA", "REFC"}));
  const auto pia = values_of(*s.field("PIA")), refc = values_of(*s.field("DBZH_CORR"));
  for (size_t r = 0; r < starts.size(); ++r) {
    const auto [name, start] = starts[r];
    size_t corrected = 0;
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      // Before the ray's first phase gate nothing is attenuated yet: PIA 0, DBZH corrected by it.
      const float want =
          g < start ? 0.0f : c.attenuation_alpha * std::max(0.5f * static_cast<float>(g - start) - 4.75f, 0.0f);
      EXPECT_NEAR(pia[i], want, 1e-3) << name << " gate " << g;
      EXPECT_NEAR(refc[i], 45.0f + want, 1e-3) << name << " gate " << g;
      corrected += std::isfinite(refc[i]) ? 1 : 0;
    }
    EXPECT_EQ(corrected, gates) << name;
  }
}

TEST(Derive, CorrectedReflectivityWhereverThereIsReflectivity) {
  // Reflectivity over 160 gates of 250 m, phase over the first 100 only (as Level II's dual-pol
  // fields end before reflectivity does). Ray 0: no usable phase before gate 20 (correlation
  // 0.5), phase rising 2 deg/km to gate 60, no usable phase over gates 60-69, then phase rising
  // again from where it was before the gap. Ray 1: no usable phase at all.
  constexpr uint32_t zg = 160, pg = 100;
  Sweep s = regular_sweep(2, zg, 250.0);
  std::vector<float> dbz(2 * zg), phi(2 * pg), rho(2 * pg, 0.5f);
  for (uint32_t g = 0; g < zg; ++g) dbz[g] = dbz[zg + g] = 30.0f + static_cast<float>(g % 7);
  for (uint32_t g = 0; g < pg; ++g) {
    phi[g] = 40.0f + 0.5f * static_cast<float>(g) - (g >= 70 ? 5.0f : 0.0f);
    phi[pg + g] = 40.0f;
    if ((g >= 20 && g < 60) || g >= 70) rho[g] = 0.98f;
  }
  (void)s.add_field(with(f32_field("DBZH", zg, dbz), Quantity::Reflectivity, Polarization::H));
  (void)s.add_field(with(f32_field("PHIDP", pg, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  (void)s.add_field(with(f32_field("RHOHV", pg, rho), Quantity::CorrelationCoefficient, Polarization::Unspecified));
  const auto c = DerivationConfig::with_products({P::Pia, P::Refc}, RadarBand::X);
  EXPECT_EQ(derive_sweep_in_place(s, c).inserted, (Ids{"PIA", "REFC"}));
  const auto pia = values_of(*s.field("PIA")), refc = values_of(*s.field("DBZH_CORR"));
  for (uint32_t r = 0; r < 2; ++r) {
    float last = 0.0f;
    for (uint32_t g = 0; g < zg; ++g) {
      // Past the phase field's last gate the path keeps the attenuation of its last gate.
      const float p = pia[r * pg + std::min(g, pg - 1)];
      ASSERT_TRUE(std::isfinite(p)) << r << " " << g;
      EXPECT_GE(p, last) << "rising phase, PIA never decreasing: " << r << " " << g;
      last = p;
      EXPECT_FLOAT_EQ(refc[r * zg + g], dbz[r * zg + g] + p) << r << " " << g;
      if (r == 1 || g < 20) EXPECT_EQ(p, 0.0f) << r << " " << g;
    }
  }
  // The gap holds the value reached before it; the rise then goes on from the measured phase.
  const float before_gap = pia[59];
  EXPECT_GT(before_gap, 0.0f);
  for (uint32_t g = 60; g < 70; ++g) EXPECT_FLOAT_EQ(pia[g], before_gap) << g;
  for (uint32_t g = 75; g < 95; ++g) EXPECT_NEAR(pia[g], c.attenuation_alpha * (0.5f * static_cast<float>(g) - 19.75f), 1e-3) << g;
}

TEST(Derive, PhaseRiseBeyondWhatReflectivityAllowsIsNoPropagation) {
  // S band, 250 m gates, correlation 0.98 everywhere. Each case is one ray: reflectivity and the
  // phase's range derivative (two-way, deg/km) per stretch of gates, with phase noise. The
  // largest KDP rain gives is 1.5e-3 deg/km per mm^6 m^-3: 4.7e-4 at -5 dBZ, 1 at 28 dBZ, 95 at
  // 48 dBZ.
  struct Stretch {
    uint32_t from, to;  // gates [from, to)
    float dbz, slope;   // reflectivity, two-way phase rise in deg/km
  };
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    float noise_deg;
    uint32_t kdp_from, kdp_to;  // gates whose KDP is checked
    float kdp;                  // their KDP (NaN: none at all)
    float tolerance;
    float pia_db;               // PIA at the ray's last gate
  };
  constexpr uint32_t gates = 240;
  const float alpha = DerivationConfig::with_products({}, RadarBand::S).attenuation_alpha;
  const std::vector<Case> cases = {
      // Clear air near the radar: a smooth phase rise of 9 deg/km at -5 dBZ.
      {"clear air", {{0, 160, -5.0f, 9.0f}}, 0.5f, 40, 120, NaN, 0.0f, 0.0f},
      // A rain cell of 48 dBZ with KDP 2 deg/km over 10 km: its KDP and 40 deg of phase, 3.2 dB.
      {"rain cell", {{0, 60, 25.0f, 0.0f}, {60, 100, 48.0f, 4.0f}, {100, 240, 25.0f, 0.0f}}, 2.0f, 66, 94, 2.0f, 0.3f,
       40.0f * alpha},
      // Light rain of 28 dBZ, KDP 0.1 deg/km: kept, and its 12 deg of phase over 60 km add 0.5 dB.
      {"light rain", {{0, 240, 28.0f, 0.2f}}, 1.0f, 40, 200, 0.1f, 0.1f, 12.0f * alpha},
      // The rain cell, 2.5 km without echo (phase there is rejected), then clear air with the
      // smooth rise: the clear air adds nothing. (A fit window that holds rain too is allowed
      // the rain's KDP: right at the edge of a cell its rise would count.)
      {"rain then clear air", {{0, 20, 25.0f, 0.0f}, {20, 60, 48.0f, 4.0f}, {60, 70, -20.0f, 0.0f},
                               {70, 240, -5.0f, 9.0f}}, 0.5f, 90, 220, NaN, 0.0f, 40.0f * alpha},
  };
  std::mt19937 gen(18u);
  for (const Case& k : cases) {
    std::normal_distribution<float> noise(0.0f, k.noise_deg);
    std::vector<float> dbz(gates, NaN), phi(gates, NaN), rho(gates, 0.98f);
    float phase = 30.0f;
    for (const Stretch& st : k.stretches) {
      for (uint32_t g = st.from; g < st.to; ++g) {
        phase += st.slope * 0.25f;
        dbz[g] = st.dbz;
        phi[g] = phase + noise(gen);
      }
    }
    Sweep s = regular_sweep(1, gates, 250.0);
    (void)s.add_field(with(f32_field("DBZH", gates, dbz), Quantity::Reflectivity, Polarization::H));
    (void)s.add_field(with(f32_field("PHIDP", gates, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
    (void)s.add_field(with(f32_field("RHOHV", gates, rho), Quantity::CorrelationCoefficient, Polarization::Unspecified));
    const auto c = DerivationConfig::with_products({P::Kdp, P::Pia, P::Refc}, RadarBand::S);
    if (std::isnan(k.kdp)) {
      // Without the bound the clear air's phase rise is a KDP of 4.5 deg/km: the fixture shows it.
      Sweep unbounded = s.clone();
      auto open = c;
      open.kdp_max_per_z = std::numeric_limits<float>::infinity();
      (void)derive_sweep_in_place(unbounded, open);
      EXPECT_NEAR(values_of(*unbounded.field("KDP"))[(k.kdp_from + k.kdp_to) / 2], 4.5f, 0.5f) << k.name;
    }
    (void)derive_sweep_in_place(s, c);
    const auto kdp = values_of(*s.field("KDP")), pia = values_of(*s.field("PIA"));
    const auto refc = values_of(*s.field("DBZH_CORR"));
    std::vector<float> got;
    for (uint32_t g = k.kdp_from; g < k.kdp_to; ++g) {
      if (std::isnan(k.kdp)) {
        EXPECT_TRUE(std::isnan(kdp[g])) << k.name << ": no KDP at gate " << g << ", got " << kdp[g];
      } else if (std::isfinite(kdp[g])) {
        got.push_back(kdp[g]);
      }
    }
    if (!std::isnan(k.kdp)) {
      EXPECT_GE(got.size(), (k.kdp_to - k.kdp_from) * 9 / 10) << k.name;
      std::sort(got.begin(), got.end());
      ASSERT_FALSE(got.empty()) << k.name;
      EXPECT_NEAR(got[got.size() / 2], k.kdp, k.tolerance) << k.name << ": median KDP";
    }
    EXPECT_NEAR(pia[gates - 1], k.pia_db, 0.3f) << k.name;
    for (uint32_t g = 0; g < gates; ++g) {
      if (g > 0) EXPECT_GE(pia[g], pia[g - 1]) << k.name << " " << g;
      if (std::isfinite(dbz[g])) EXPECT_FLOAT_EQ(refc[g], dbz[g] + pia[g]) << k.name << " " << g;
    }
  }
}

TEST(Derive, PathIntegratedAttenuationOnlyAccumulates) {
  // S band, 250 m gates, reflectivity on every gate, phase with 3 deg of noise. Ray 0: a rain
  // cell whose phase rises by 40 deg over gates 60-100 (40 dBZ), light echo before and after it
  // (20 dBZ). Ray 1: light snow, flat phase, no rain on the path. Ray 2: flat phase 40 deg, no
  // echo over gates 60-89, then a single noise gate of 350.8 deg and flat phase of 44 deg again
  // (which an anchor on the noise gate would unfold to 404 deg, 14.5 dB of PIA).
  constexpr uint32_t gates = 200;
  constexpr size_t rays = 3;
  std::mt19937 gen(73u);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  std::vector<float> dbz(rays * gates), phi(rays * gates), rho(rays * gates, 0.98f);
  for (uint32_t g = 0; g < gates; ++g) {
    const bool cell = g >= 60 && g < 100;
    dbz[g] = cell ? 40.0f : 20.0f;
    phi[g] = 30.0f + static_cast<float>(std::clamp<uint32_t>(g, 60, 100) - 60) + noise(gen);
    dbz[gates + g] = 15.0f + static_cast<float>(g % 10);
    phi[gates + g] = 60.0f + noise(gen);
    dbz[2 * gates + g] = g >= 60 && g < 90 ? -7.0f : 25.0f;
    phi[2 * gates + g] = g >= 60 && g < 90 ? NaN : g == 90 ? 350.8f : 40.0f + (g > 90 ? 4.0f : 0.0f) + noise(gen);
  }
  Sweep s = regular_sweep(rays, gates, 250.0);
  (void)s.add_field(with(f32_field("DBZH", gates, dbz), Quantity::Reflectivity, Polarization::H));
  (void)s.add_field(with(f32_field("PHIDP", gates, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  (void)s.add_field(with(f32_field("RHOHV", gates, rho), Quantity::CorrelationCoefficient, Polarization::Unspecified));
  const auto c = DerivationConfig::with_products({P::Pia, P::Pida, P::Refc}, RadarBand::S);
  EXPECT_EQ(derive_sweep_in_place(s, c).inserted, (Ids{"PIA", "REFC", "PIDA"}));
  const auto pia = values_of(*s.field("PIA")), pida = values_of(*s.field("PIDA"));
  const auto refc = values_of(*s.field("DBZH_CORR"));
  for (size_t r = 0; r < rays; ++r) {
    for (uint32_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      ASSERT_TRUE(std::isfinite(pia[i])) << r << " " << g;
      if (g > 0) {
        EXPECT_GE(pia[i], pia[i - 1]) << "PIA never decreases along a ray: " << r << " " << g;
        EXPECT_GE(pida[i], pida[i - 1]) << "PIDA never decreases along a ray: " << r << " " << g;
      }
      EXPECT_FLOAT_EQ(refc[i], dbz[i] + pia[i]) << r << " " << g;
    }
  }
  // The rain cell's 40 deg of phase: about 1.6 dB past it.
  EXPECT_NEAR(pia[gates - 1], c.attenuation_alpha * 40.0f, 0.25f);
  EXPECT_LT(pia[50], 0.25f);
  // No rain on the path: PIA stays near 0; a noise gate after a gap lifts nothing.
  EXPECT_LT(pia[2 * gates - 1], 0.25f);
  EXPECT_LT(pia[3 * gates - 1], c.attenuation_alpha * 4.0f + 0.25f);
}

TEST(Derive, PhaseTooScatteredForKdpAddsNoAttenuation) {
  // S band, 250 m gates, one ray: light rain (30 dBZ, correlation 0.98) whose phase is flat at
  // 30 deg with 2 deg of noise over gates 0-99, no echo over gates 100-149, then the light-snow
  // echo of `light_snow_echo` over gates 150-169, whose phase scatters over 31-142 deg. The echo
  // keeps its filtered phase, tens of degrees above the rain's, but a line fitted through phase
  // that scatters like noise is no phase the path has gathered: PIA stays where the rain left it.
  constexpr uint32_t gates = 200;
  std::mt19937 gen(29u);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<float> dbz(gates, NaN), phi(gates, NaN), rho(gates, NaN);
  for (uint32_t g = 0; g < 100; ++g) dbz[g] = 30.0f, phi[g] = 30.0f + noise(gen), rho[g] = 0.98f;
  const EchoGates echo = light_snow_echo();
  for (size_t i = 0; i < echo.phi.size(); ++i) {
    phi[150 + i] = echo.phi[i], rho[150 + i] = echo.rho[i], dbz[150 + i] = echo.dbz[i];
  }
  Sweep s = regular_sweep(1, gates, 250.0);
  (void)s.add_field(with(f32_field("DBZH", gates, dbz), Quantity::Reflectivity, Polarization::H));
  (void)s.add_field(with(f32_field("PHIDP", gates, phi), Quantity::DifferentialPhase, Polarization::Unspecified));
  (void)s.add_field(with(f32_field("RHOHV", gates, rho), Quantity::CorrelationCoefficient, Polarization::Unspecified));
  const auto c = DerivationConfig::with_products({P::Kdp, P::Phif, P::Pia}, RadarBand::S);
  EXPECT_EQ(derive_sweep_in_place(s, c).inserted, (Ids{"KDP", "PHIF", "PIA"}));
  const auto phif = values_of(*s.field("PHIDP_CLEAN")), kdp = values_of(*s.field("KDP"));
  const auto pia = values_of(*s.field("PIA"));
  size_t kept = 0;
  for (uint32_t g = 150; g < 170; ++g) {
    EXPECT_TRUE(std::isnan(kdp[g])) << "scattered phase, gate " << g << ": " << kdp[g];
    kept += std::isfinite(phif[g]) && phif[g] > 60.0f ? 1 : 0;
  }
  EXPECT_GE(kept, 5u);
  EXPECT_LT(pia[99], 0.1f);
  EXPECT_EQ(pia[gates - 1], pia[99]);
}

TEST(Derive, ExistingNamesAndOverwrite) {
  Sweep s = dual_pol();
  (void)s.add_field(quantity_field("RR", Quantity::PrecipitationRate, Polarization::Unspecified, 7.0f));
  auto o = derive_sweep_in_place(s, DerivationConfig::with_products({P::Rate, P::Lwc}, RadarBand::S));
  EXPECT_EQ(o.skipped_existing, (Ids{"RATE"}));
  EXPECT_EQ(o.inserted, (Ids{"LWC"}));
  EXPECT_EQ(values_of(*s.field("RR"))[0], 7.0f);
  auto c = DerivationConfig::with_products({P::Rate}, RadarBand::S);
  c.overwrite = true;
  o = derive_sweep_in_place(s, c);
  EXPECT_EQ(o.inserted, (Ids{"RATE"}));
  EXPECT_NE(values_of(*s.field("RR"))[0], 7.0f);
  EXPECT_EQ(names(s), (std::vector<std::string>{"DBZH", "PHIDP", "RHOHV", "RR", "LWC"}));  // replaced in place
}

TEST(Derive, NamesFollowTheInputAndCatalogueOrder) {
  Sweep s = regular_sweep(4, 40, 250.0);
  (void)s.add_field(quantity_field("DBZV", Quantity::Reflectivity, Polarization::V, 30.0f));
  std::vector<float> v(160, 5.0f);
  (void)s.add_field(with(f32_field("PHIDP", 40, std::move(v)), Quantity::DifferentialPhase, Polarization::Unspecified));
  const auto o = derive_sweep_in_place(
      s, DerivationConfig::with_products({P::Turb, P::RefTex, P::Refc, P::Hke, P::MetQi}, RadarBand::C));
  EXPECT_EQ(o.inserted, (Ids{"REFC", "HKE", "REF_TEX", "MET_QI"}));
  EXPECT_EQ(o.unavailable, (Ids{"TURB"}));
  EXPECT_EQ(names(s), (std::vector<std::string>{"DBZV", "PHIDP", "DBZV_CORR", "HKE", "DBZV_TEX", "MET_QI"}));
  EXPECT_EQ(s.field("PIA"), nullptr);  // computed for the correction only
  EXPECT_FLOAT_EQ(values_of(*s.field("DBZV_CORR"))[10], 30.0f);  // flat phase: no attenuation
}

TEST(Derive, EveryRequestedProductLandsInOneList) {
  Sweep s = dual_pol();
  const std::vector<P> all(all_products().begin(), all_products().end());
  const auto o = derive_sweep_in_place(s, DerivationConfig::with_products(all, RadarBand::S));
  EXPECT_EQ(o.inserted.size() + o.skipped_existing.size() + o.unavailable.size(), 30u);
  // No velocity, width or ZDR: those products cannot be made.
  EXPECT_EQ(o.unavailable, (Ids{"ZDRC", "CDR", "VEL_TEX", "SW_TEX", "ZDR_TEX", "VEL_GRAD_R", "TURB"}));
}

}  // namespace
}  // namespace mirvok_radar_retrieve::sweep
