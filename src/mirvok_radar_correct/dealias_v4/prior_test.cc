// The temporal prior: when a previous volume is used, how it maps onto the current tilts, and
// the volume dealiaser with a previous volume.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/dealias_v4/test_volume.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

using namespace testing;
using mirvok_radar_base::testing::sampled;

TEST(TemporalPrior, UseByNameAndTime) {
  Volume cur;
  cur.global_attrs.instrument_name = "KTLX";
  cur.time_reference = *Instant::from_civil(2024, 5, 1, 12, 0, 0);
  struct Case {
    const char* name;
    int64_t back_ns;
    PreviousUse use;
  };
  constexpr int64_t S = 1'000'000'000;
  using enum PreviousUse;
  const std::vector<Case> cases = {
      {"ktlx", 300 * S, Usable},       {"KTLX", 900 * S, Usable},      {"KTLX", 900 * S + 900'000'000, Usable},
      {"KTLX", 901 * S, TooOld},       {"KTLX", S / 2, NotEarlier},    {"KTLX", S, Usable},
      {"KTLX", -300 * S, NotEarlier},  {"KTLX", 0, NotEarlier},        {"KTLX ", 300 * S, OtherRadar},
      {"KTLY", 300 * S, OtherRadar},
  };
  for (const Case& c : cases) {
    Volume prev;
    prev.global_attrs.instrument_name = c.name;
    prev.time_reference = *cur.time_reference.plus_nanos(-c.back_ns);
    EXPECT_EQ(previous_use(cur, prev), c.use) << c.name << " " << c.back_ns;
    EXPECT_EQ(previous_usable(cur, prev), c.use == Usable) << c.name << " " << c.back_ns;
  }
  // The time coverage's start is the volume time when present.
  Volume prev;
  prev.global_attrs.instrument_name = "KTLX";
  prev.time_reference = cur.time_reference;
  prev.time_coverage = std::pair{*cur.time_reference.plus_nanos(-300 * S), cur.time_reference};
  EXPECT_TRUE(previous_usable(cur, prev));
  // Far-apart dates: no 64-bit nanosecond difference is formed.
  prev.time_coverage.reset();
  prev.time_reference = *Instant::from_civil(-32000, 1, 1, 0, 0, 0);
  EXPECT_EQ(previous_use(cur, prev), PreviousUse::TooOld);
  cur.time_reference = *Instant::from_civil(32000, 1, 1, 0, 0, 0);
  EXPECT_EQ(previous_use(cur, prev), PreviousUse::TooOld);
  std::swap(cur.time_reference, prev.time_reference);
  EXPECT_EQ(previous_use(cur, prev), PreviousUse::NotEarlier);
}

V4TiltSolution previous_tilt(float el, std::vector<float> values, size_t rows, size_t gates, double start,
                             double spacing, std::vector<uint8_t> conf) {
  std::vector<uint16_t> codes(values.size());
  for (size_t i = 0; i < values.size(); ++i) codes[i] = vraddh_code(values[i]);
  const Field src = velocity_field(static_cast<uint32_t>(gates), std::vector<float>(rows * gates, 0.0f));
  V4TiltSolution s{dealiased_velocity_field(src, std::move(codes)), full_circle(rows), std::move(conf), rows, gates, 0,
                   start, spacing, el, {}};
  return s;
}

TEST(TemporalPrior, MappingRules) {
  TiltField t;
  t.rows = 8;
  t.gates = 4;
  t.azimuths = full_circle(8);
  t.elevation_deg = 0.5f;
  t.range_start_m = 0.0;
  t.gate_spacing_m = 250.0;
  // Previous gates of 1000 m from 0 m, two per ray: current gates 0, 250, 500, 750 → 0, 0, 1 (500
  // rounds away from zero), 1.
  std::vector<float> values(16, 12.0f);
  values[1] = 170.0f;  // too fast: no prior at that gate
  std::vector<uint8_t> conf(15, 255);  // one byte short: the last gate keeps its velocity, weight 0
  const auto near = previous_tilt(0.9f, values, 8, 2, 0.0, 1000.0, conf);
  const auto far = previous_tilt(0.95f, std::vector<float>(16, 3.0f), 8, 2, 0.0, 1000.0, conf);
  std::vector<const V4TiltSolution*> prev = {&far, &near};
  const auto m = map_temporal_prior(t, prev);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->velocity[0], 12.0f);
  EXPECT_EQ(m->weight[0], 1.0f);
  EXPECT_TRUE(std::isnan(m->velocity[2]));  // gate 500 m maps to previous gate 1 (170 m/s)
  EXPECT_EQ(m->velocity[7 * 4 + 3], 12.0f);
  EXPECT_EQ(m->weight[7 * 4 + 3], 0.0f);
  // Only the 0.95° tilt: 0.45° away, no prior.
  std::vector<const V4TiltSolution*> only_far = {&far};
  EXPECT_FALSE(map_temporal_prior(t, only_far));
  // Two previous tilts equally near: the first listed is used.
  const auto twin = previous_tilt(0.9f, std::vector<float>(16, 7.0f), 8, 2, 0.0, 1000.0, conf);
  std::vector<const V4TiltSolution*> both = {&twin, &near};
  EXPECT_EQ(map_temporal_prior(t, both)->velocity[0], 7.0f);
}

TEST(TemporalPrior, PreviousVolumeAnchorsTheFolds) {
  const float n = 8.0f;
  auto w = wind_volume({0.5f, 1.5f}, 360, 120, 15.0f, 20.0f, n);
  // The previous volume: the truth itself at a Nyquist velocity above every value.
  auto truth = wind_volume({0.5f, 1.5f}, 360, 120, 15.0f, 20.0f, 40.0f);
  Volume& prev = truth.volume;
  for (const int64_t back : {300, 901}) {
    prev.time_reference = *w.volume.time_reference.plus_nanos(-back * 1'000'000'000);
    const auto sol = dealias_volume(w.volume, &prev, nullptr);
    EXPECT_EQ(sol.temporal_prior_used, back <= 900);
    if (back > 900) continue;
    for (size_t t = 0; t < 2; ++t) {
      const auto v = decoded(sol.tilts[t]->field);
      size_t wrong = 0;
      for (size_t i = 0; i < v.size(); ++i) wrong += std::fabs(v[i] - w.truth[t][i]) > 0.06f;
      EXPECT_EQ(wrong, 0u) << t;
    }
  }
}

TEST(TemporalPrior, PreviousVolumeUnfoldsAPatchWithoutBoundary) {
  // An isolated patch of 48 gates one fold off (truth about 11 m/s, raw about −5 at Nyquist 8):
  // no boundary shows its fold, so without a reference it keeps its raw values; the previous
  // volume demands the fold and the whole patch follows it.
  const float n = 8.0f;
  auto w = wind_volume({0.5f}, 360, 120, 15.0f, 20.0f, n);
  auto truth = wind_volume({0.5f}, 360, 120, 15.0f, 20.0f, 40.0f);
  auto& sweep = w.volume.sweeps[0];
  Field* f = sweep.field(sweep.find(mirvok_radar_core::model::Quantity::RadialVelocity)->name);
  auto& values = std::get<mirvok_radar_core::model::FloatData<float>>(f->data).values;
  std::vector<size_t> patch;
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t r = i / 120;
    const size_t g = i % 120;
    if (r >= 100 && r < 108 && g >= 40 && g < 46) {
      patch.push_back(i);
    } else {
      values[i] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  Volume& prev = truth.volume;
  prev.time_reference = *w.volume.time_reference.plus_nanos(-300'000'000'000);
  for (const bool with_previous : {false, true}) {
    const auto sol = dealias_volume(w.volume, with_previous ? &prev : nullptr, nullptr);
    const auto v = decoded(sol.tilts[0]->field);
    size_t raw = 0, right = 0;
    for (const size_t i : patch) {
      raw += std::fabs(v[i] - values[i]) <= 0.06f;
      right += std::fabs(v[i] - w.truth[0][i]) <= 0.06f;
    }
    ASSERT_GT(std::fabs(w.truth[0][patch[0]] - values[patch[0]]), n);
    EXPECT_EQ(with_previous ? right : raw, patch.size()) << with_previous;
  }
}

// The truth of a folded volume as its previous volume, 300 s earlier: every value (noise gates
// have none) at a Nyquist velocity above every value.
Volume truth_as_previous(const WindVolume& w, float nyquist) {
  Volume prev = w.volume.clone();
  for (size_t s = 0; s < prev.sweeps.size(); ++s) {
    auto& sw = prev.sweeps[s];
    Field* f = sw.field(sw.find(mirvok_radar_core::model::Quantity::RadialVelocity)->name);
    std::get<mirvok_radar_core::model::FloatData<float>>(f->data).values = w.truth[s];
    sw.ray_variables.nyquist_velocity = std::vector<float>(sw.ray_count(), nyquist);
  }
  prev.time_reference = *w.volume.time_reference.plus_nanos(-300'000'000'000);
  return prev;
}

TEST(TemporalPrior, PreviousVolumeShowsTheFoldsOfSpeckledGates) {
  // A wind of 1.5 to 3 × Nyquist seen by sparse speckled gates with noise (three tilts): the
  // specks' boundaries suggest their folds without showing them, so the merge left them raw and
  // the previous volume could only move regions of 16 gates and more; 28 to 43 % of the wind's
  // gates came out in their true interval. The previous volume showing those folds now puts
  // nearly all of them there.
  struct Case {
    float amplitude, nyquist, share, scatter;
  };
  const Case cases[] = {{20.0f, 10.0f, 0.15f, 3.0f}, {30.0f, 16.0f, 0.15f, 4.0f}, {45.0f, 24.0f, 0.15f, 5.0f},
                        {30.0f, 12.0f, 0.15f, 3.0f}, {25.0f, 8.0f, 0.15f, 3.0f}};
  // Under the sanitizers, where each run (two volumes dealiased) costs about ten times as much, a
  // sample of the cases.
  for (size_t k = 0; k < std::size(cases); ++k) {
    if (!sampled(k)) continue;
    const Case& c = cases[k];
    const auto w = clear_air_volume({c.amplitude, c.nyquist, c.share, c.scatter, 0.6f, 1}, THREE_TILTS);
    const Volume prev = truth_as_previous(w, 4.0f * c.nyquist);
    const Tally t = tally(w.volume, dealias_volume(w.volume, &prev, nullptr), w.truth);
    EXPECT_GE(static_cast<double>(t.right), 0.98 * static_cast<double>(t.signal))
        << c.amplitude << " at " << c.nyquist << " m/s: " << t.right << " of " << t.signal;
  }
}

TEST(TemporalPrior, NoFoldPreviousVolumeInducesNoFold) {
  // Clear air without a fold, its previous volume another such volume of the same wind (other
  // noise and scatter): as without a previous volume, hardly a gate is moved to no true interval
  // (the scatter folds a few per cent of them for real) and hardly any goes beyond 2 × Nyquist.
  const std::vector<ClearAir> cases = {
      {10.0f, 12.0f, 0.15f, 3.0f, 0.6f, 1}, {12.0f, 16.0f, 0.2f, 5.0f, 0.5f, 1},  {18.0f, 24.0f, 0.15f, 8.0f, 0.6f, 3},
      {15.0f, 30.0f, 0.2f, 6.0f, 0.4f, 4},  {14.0f, 20.0f, 0.1f, 4.0f, 0.7f, 5},  {17.0f, 28.0f, 0.25f, 7.0f, 0.5f, 6},
  };
  // Under the sanitizers, where each run (two volumes dealiased) costs about ten times as much, a
  // sample of the cases.
  for (size_t k = 0; k < cases.size(); ++k) {
    if (!sampled(k)) continue;
    const ClearAir& c = cases[k];
    const auto w = clear_air_volume(c, THREE_TILTS);
    ClearAir other = c;
    other.seed += 100;
    Volume prev = clear_air_volume(other, THREE_TILTS).volume.clone();
    prev.time_reference = *w.volume.time_reference.plus_nanos(-300'000'000'000);
    const auto sol = dealias_volume(w.volume, &prev, nullptr);
    ASSERT_TRUE(sol.temporal_prior_used);
    const Tally t = tally(w.volume, sol, w.truth);
    EXPECT_LE(static_cast<double>(t.invented), 0.005 * static_cast<double>(t.valued))
        << c.amplitude << " at " << c.nyquist << " m/s: " << t.invented << " of " << t.valued;
    EXPECT_LE(t.beyond * 10000, t.valued) << c.amplitude << " at " << c.nyquist << " m/s: " << t.beyond;
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
