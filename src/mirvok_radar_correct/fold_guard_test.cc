#include "mirvok_radar_correct/fold_guard.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "mirvok_radar_correct/test_sweep.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {
namespace fold_guard_test {

constexpr float N = 10.0f;
constexpr size_t ROWS = 72;
constexpr size_t GATES = 60;

// A closed 72-ray sweep: true wind, raw (folded) values and the folds a solver handed over.
struct Case {
  std::string name;
  std::function<float(size_t, size_t)> truth;
  std::function<int32_t(size_t, size_t)> given;  // folds added to the correct ones
  bool expect_truth;                               // the guard brings every gate back
};

float fold_into(float t) { return t - (N + N) * std::round(t / (N + N)); }

float calm(size_t r, size_t g) {
  return 3.0f * std::sin(static_cast<float>(r) * 0.0872665f) + 0.02f * static_cast<float>(g);
}
float strong(size_t r, size_t g) { return 18.0f * std::sin(static_cast<float>(r) * 0.0872665f) + 0.05f * g; }
// Calm wind with a real couplet: +9 beside −9 over 3 × 3 gates each.
float couplet(size_t r, size_t g) {
  if (r >= 30 && r < 33 && g >= 20 && g < 23) return 9.0f;
  if (r >= 33 && r < 36 && g >= 20 && g < 23) return -9.0f;
  return calm(r, g);
}
bool in_block(size_t r, size_t g) { return r >= 10 && r < 22 && g >= 5 && g < 25; }
// Three smaller blocks, 12 corners that jump: more than the corners of folded strong wind.
bool in_blocks(size_t r, size_t g) {
  return g >= 30 && g < 40 && ((r >= 5 && r < 13) || (r >= 30 && r < 38) || (r >= 55 && r < 63));
}

TEST(FoldGuard, MovesOffPatchesBackAndKeepsWhatIsRight) {
  const std::vector<Case> cases = {
      {"patch one interval down in calm wind", calm, [](size_t r, size_t g) { return in_block(r, g) ? -1 : 0; },
       true},
      {"patch two intervals up in calm wind", calm, [](size_t r, size_t g) { return in_block(r, g) ? 2 : 0; }, true},
      {"single specks off by one", calm, [](size_t r, size_t g) { return (r * GATES + g) % 97 == 5 ? 1 : 0; }, true},
      {"patches one down inside real aliasing", strong,
       [](size_t r, size_t g) { return in_blocks(r, g) ? -1 : 0; }, true},
      {"real aliasing already unfolded", strong, [](size_t, size_t) { return 0; }, true},
      {"a real couplet", couplet, [](size_t, size_t) { return 0; }, true},
  };
  for (const Case& c : cases) {
    std::vector<float> truth(ROWS * GATES), raw(ROWS * GATES);
    std::vector<int32_t> folds(ROWS * GATES);
    for (size_t r = 0; r < ROWS; ++r) {
      for (size_t g = 0; g < GATES; ++g) {
        const size_t i = r * GATES + g;
        truth[i] = c.truth(r, g);
        raw[i] = fold_into(truth[i]);
        folds[i] = static_cast<int32_t>(std::lround((truth[i] - raw[i]) / (N + N))) + c.given(r, g);
      }
    }
    const std::vector<float> nyq(ROWS, N);
    std::vector<uint8_t> moved(folds.size(), 0);
    const FoldGuardResult res = guard_folds(raw, folds, nyq, ROWS, GATES, true, moved);
    size_t off = 0, moved_gates = 0;
    std::vector<float> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      out[i] = raw[i] + static_cast<float>(folds[i]) * (N + N);
      off += std::fabs(out[i] - truth[i]) > 0.01f;
      moved_gates += moved[i];
    }
    EXPECT_EQ(off, 0u) << c.name;
    EXPECT_FALSE(res.reverted) << c.name;
    EXPECT_EQ(moved_gates, res.gates_moved) << c.name;
    EXPECT_LE(jump_count(out, nyq, ROWS, GATES, true), jump_count(raw, nyq, ROWS, GATES, true)) << c.name;
  }
}

// Noise that no patch move can smooth: whatever folds come in, the sweep never leaves with more
// jumps than it came with.
TEST(FoldGuard, NeverMoreJumpsThanTheRawSweep) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-N, N);
  std::uniform_int_distribution<int32_t> fold(-2, 2);
  for (const float noise_share : {0.1f, 0.5f, 1.0f}) {
    std::vector<float> raw(ROWS * GATES);
    std::vector<int32_t> folds(raw.size());
    std::bernoulli_distribution noisy(noise_share);
    for (size_t i = 0; i < raw.size(); ++i) {
      raw[i] = noisy(rng) ? value(rng) : calm(i / GATES, i % GATES);
      folds[i] = fold(rng);
    }
    const std::vector<float> nyq(ROWS, N);
    (void)guard_folds(raw, folds, nyq, ROWS, GATES, true);
    std::vector<float> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] + static_cast<float>(folds[i]) * (N + N);
    EXPECT_LE(jump_count(out, nyq, ROWS, GATES, true), jump_count(raw, nyq, ROWS, GATES, true)) << noise_share;
  }
}

// True velocity one interval above the surroundings' raw values in the plateau (rows and gates
// 9 to 30), joined to them by a continuous shear: three rays or gates of ramp, 6.7 m/s a step.
bool in_plateau(size_t r, size_t g) { return r >= 9 && r < 31 && g >= 9 && g < 31; }
float plateau_truth(size_t r, size_t g) {
  auto up = [](size_t x) { return x < 7 || x >= 33 ? 0.0f : static_cast<float>(std::min({x - 6, 33 - x, size_t{3}})); };
  return calm(r, g) + 2.0f * N * std::min(up(r), up(g)) / 3.0f;
}
bool in_off_block(size_t r, size_t g) { return r >= 40 && r < 72 && g >= 40 && g < 52 && (r - 40) % 12 < 8; }

struct GuardRun {
  size_t off_plateau = 0;   // plateau gates not at their true value
  size_t off_elsewhere = 0;
  FoldGuardResult result;
  std::vector<int32_t> given, folds;
};
GuardRun run_guard(const std::vector<float>& truth, const std::vector<float>& raw, std::vector<int32_t> folds) {
  GuardRun run;
  run.given = folds;
  const std::vector<float> nyq(ROWS, N);
  run.result = guard_folds(raw, folds, nyq, ROWS, GATES, true);
  for (size_t i = 0; i < raw.size(); ++i) {
    const float out = raw[i] + static_cast<float>(folds[i]) * (N + N);
    (in_plateau(i / GATES, i % GATES) ? run.off_plateau : run.off_elsewhere) += std::fabs(out - truth[i]) > 0.01f;
  }
  run.folds = std::move(folds);
  return run;
}

// The method left three blocks one interval off, so its output jumps more often than the raw sweep
// and the guard looks: the blocks move back, the right plateau stays.
// The true velocity of gate i at (r, g), its raw (folded) value and the right folds plus `off`.
struct Truth {
  std::vector<float> truth, raw;
  std::vector<int32_t> folds;
};
Truth truth_of(const std::function<float(size_t, size_t, size_t)>& at,
               const std::function<int32_t(size_t, size_t)>& off) {
  Truth t{std::vector<float>(ROWS * GATES), std::vector<float>(ROWS * GATES), std::vector<int32_t>(ROWS * GATES)};
  for (size_t i = 0; i < t.raw.size(); ++i) {
    t.truth[i] = at(i, i / GATES, i % GATES);
    t.raw[i] = fold_into(t.truth[i]);
    t.folds[i] = static_cast<int32_t>(std::lround((t.truth[i] - t.raw[i]) / (N + N))) + off(i / GATES, i % GATES);
  }
  return t;
}

TEST(FoldGuard, ShearedRightPatchStaysAndTheOffBlockMoves) {
  const auto [truth, raw, folds] = truth_of([](size_t, size_t r, size_t g) { return plateau_truth(r, g); },
                                            [](size_t r, size_t g) { return in_off_block(r, g) ? 1 : 0; });
  const std::vector<float> nyq(ROWS, N);
  ASSERT_GT(folded_jump_count(raw, folds, nyq, ROWS, GATES, true), jump_count(raw, nyq, ROWS, GATES, true));
  const GuardRun run = run_guard(truth, raw, folds);
  EXPECT_EQ(run.off_plateau, 0u);
  EXPECT_EQ(run.off_elsewhere, 0u);
  EXPECT_FALSE(run.result.reverted);
  EXPECT_EQ(run.result.patches_moved, 3u);
  EXPECT_EQ(run.result.gates_moved, 3u * 8u * 12u);
}

// Clutter specks (true 0 m/s) inside the same plateau jump in the right output; moving the
// plateau back to its raw values would smooth its border with them. But the method also
// unfolded single aliased gates elsewhere, so its output jumps less often than the raw sweep:
// it is left as the method made it.
TEST(FoldGuard, OutputNoRougherThanTheInputIsLeftAlone) {
  const auto [truth, raw, folds] = truth_of(
      [](size_t i, size_t r, size_t g) {
        if (in_plateau(r, g) && r > 9 && r < 30 && g > 9 && g < 30 && i % 7 == 3) return 0.0f;
        if (r >= 40 && r < 70 && g >= 5 && g < 55) return 9.0f + (i % 13 == 0 ? 2.0f : 0.0f);
        return plateau_truth(r, g);
      },
      [](size_t, size_t) { return 0; });
  const std::vector<float> nyq(ROWS, N);
  ASSERT_LE(folded_jump_count(raw, folds, nyq, ROWS, GATES, true), jump_count(raw, nyq, ROWS, GATES, true));
  const GuardRun run = run_guard(truth, raw, folds);
  EXPECT_EQ(run.folds, run.given);
  EXPECT_EQ(run.off_plateau, 0u);
  EXPECT_EQ(run.result.patches_moved, 0u);
  EXPECT_FALSE(run.result.reverted);
}

// Every move the guard makes lowers the sweep's jump count, which its result agrees with.
TEST(FoldGuard, ListedJumpCountAgreesWithTheWholeCount) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-3 * N, 3 * N);
  for (const bool closed : {true, false}) {
    for (const size_t rows : {1u, 2u, 3u, 17u}) {
      const size_t gates = 9;
      std::vector<float> v(rows * gates);
      for (float& x : v) x = value(rng);
      v[4] = NAN;
      const std::vector<float> nyq(rows, N);
      std::vector<uint32_t> all(v.size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
      EXPECT_EQ(listed_jump_count(v, nyq, rows, gates, closed, all), jump_count(v, nyq, rows, gates, closed))
          << rows << " rows, closed " << closed;
    }
  }
}

// The change of the jump count, found near the folds alone, is the difference of the counts.
TEST(JumpCount, ChangeNearTheFoldsIsTheDifferenceOfTheCounts) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-N, N);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const bool closed : {true, false}) {
    for (const size_t rows : {1u, 2u, 3u, 40u}) {
      // A share of gates with a fold of their own, or (−1) whole areas moved: the rays of the
      // middle half by one interval over gates 4–18, but for one ray moved by two the other way
      // over gates 8–12 and gate 15 left where it is.
      for (const float fold_share : {0.0f, 0.02f, 0.3f, -1.0f}) {
        const size_t gates = 23;
        std::vector<float> v(rows * gates);
        std::vector<int32_t> f(v.size(), 0);
        for (size_t i = 0; i < v.size(); ++i) {
          v[i] = unit(rng) < 0.1f ? NAN : calm(i / gates, i % gates) + (unit(rng) < 0.05f ? value(rng) : 0.0f);
          if (unit(rng) < fold_share) f[i] = unit(rng) < 0.5f ? 1 : -2;
          const size_t r = i / gates;
          const size_t g = i % gates;
          if (fold_share < 0.0f && 4 * r >= rows && 4 * r < 3 * rows && g >= 4 && g <= 18)
            f[i] = g == 15 ? 0 : r == rows / 2 && g >= 8 && g <= 12 ? -2 : 1;
        }
        // Echoes that end short of the rays (folds stay on gates without values too), judged over
        // the spans of their values alone.
        if (rows % 2 == 0) testing::blank_row_ends(v, rows, gates, rng);
        std::vector<float> nyq(rows, N);
        if (rows > 2) nyq[1] = NAN;  // a row that never unfolds, its folds notwithstanding
        const auto expected = static_cast<int64_t>(folded_jump_count(v, f, nyq, rows, gates, closed)) -
                              static_cast<int64_t>(jump_count(v, nyq, rows, gates, closed));
        EXPECT_EQ(folded_jump_change(v, f, nyq, rows, gates, closed), expected)
            << rows << " rows, closed " << closed << ", folds " << fold_share;
        EXPECT_EQ(folded_jump_change(v, f, nyq, rows, gates, closed, valued_spans(v, rows, gates)), expected)
            << rows << " rows, closed " << closed << ", folds " << fold_share;
        // Gate by gate, as the guard counts around the gates it puts back.
        std::vector<uint32_t> all(v.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
        EXPECT_EQ(listed_folded_jump_count(v, f, nyq, rows, gates, closed, all),
                  folded_jump_count(v, f, nyq, rows, gates, closed))
            << rows << " rows, closed " << closed << ", folds " << fold_share;
      }
    }
  }
}

TEST(JumpCount, MedianOfTheEightNeighbours) {
  // 3 × 4 grid, open: one gate 25 m/s off its calm neighbours, N = 10.
  std::vector<float> v = {0, 1, 2, 3, 1, 26, 2, 3, 0, 1, NAN, 3};
  const std::vector<float> nyq(3, 10.0f);
  EXPECT_EQ(jump_count(v, nyq, 3, 4, false), 1u);
  v[5] = 11.0f;  // within N of the median of its neighbours (1.5)
  EXPECT_EQ(jump_count(v, nyq, 3, 4, false), 0u);
  const std::vector<float> none(3, NAN);
  v[5] = 26.0f;
  EXPECT_EQ(jump_count(v, none, 3, 4, false), 0u);  // rows without a Nyquist velocity are not judged
}

// The measure straight from its definition: the median of the valued gates among the eight
// neighbours (rays wrapping on a closed sweep, a two-ray closed sweep seeing its other ray on
// both sides), the mean of the middle two for an even count, at least two neighbours.
size_t jump_count_by_definition(const std::vector<float>& v, const std::vector<float>& nyq, size_t rows,
                                size_t gates, bool closed) {
  size_t count = 0;
  for (size_t r = 0; r < rows; ++r) {
    const float n = nyq[r];
    if (!(n > 0.0f && std::isfinite(n))) continue;
    std::vector<long> near_rows;
    if (r > 0) near_rows.push_back(static_cast<long>(r) - 1);
    else if (closed && rows > 1) near_rows.push_back(static_cast<long>(rows) - 1);
    near_rows.push_back(-1);  // the own row
    if (r + 1 < rows) near_rows.push_back(static_cast<long>(r) + 1);
    else if (closed && rows > 1) near_rows.push_back(0);
    for (size_t g = 0; g < gates; ++g) {
      const float own = v[r * gates + g];
      if (!std::isfinite(own)) continue;
      std::vector<float> near;
      for (const long rr : near_rows) {
        for (long dg = -1; dg <= 1; ++dg) {
          const long gg = static_cast<long>(g) + dg;
          if (gg < 0 || gg >= static_cast<long>(gates) || (rr < 0 && dg == 0)) continue;
          const float x = v[(rr < 0 ? r : static_cast<size_t>(rr)) * gates + static_cast<size_t>(gg)];
          if (std::isfinite(x)) near.push_back(x);
        }
      }
      if (near.size() < 2) continue;
      std::sort(near.begin(), near.end());
      const size_t c = near.size();
      const float m = c % 2 == 1 ? near[c / 2] : 0.5f * (near[c / 2 - 1] + near[c / 2]);
      count += std::fabs(own - m) > n;
    }
  }
  return count;
}

TEST(JumpCount, AgreesWithTheDefinitionAtAnyThreadCount) {
  struct Shape {
    const char* name;
    size_t rows, gates;
    bool closed;
    float noise_share, gap_share;
    bool nyquist_gaps;  // some rows without a Nyquist velocity
    float code_step;    // values on steps of this many m/s (0: any value), so that many are equal
  };
  const Shape shapes[] = {
      {"one ray", 1, 50, true, 0.3f, 0.1f, false, 0.0f},
      {"two closed rays", 2, 40, true, 0.3f, 0.1f, false, 0.0f},
      {"three open rays", 3, 40, false, 0.3f, 0.2f, false, 0.0f},
      {"one gate per ray", 90, 1, true, 0.3f, 0.1f, false, 0.0f},
      {"closed sweep over many row blocks", 365, 70, true, 0.05f, 0.1f, true, 0.0f},
      {"open sector, noisy and gappy", 200, 33, false, 0.4f, 0.4f, false, 0.0f},
      {"coarse codes: equal values and medians on a step", 120, 40, true, 0.3f, 0.2f, false, 2.5f},
  };
  for (const Shape& s : shapes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-N, N);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v(s.rows * s.gates);
    for (size_t r = 0; r < s.rows; ++r) {
      for (size_t g = 0; g < s.gates; ++g) {
        float x = fold_into(strong(r, g));
        if (unit(rng) < s.noise_share) x = noise(rng);
        if (unit(rng) < s.gap_share) x = NAN;
        if (s.code_step > 0.0f) x = std::round(x / s.code_step) * s.code_step;
        v[r * s.gates + g] = x;
      }
    }
    std::vector<float> nyq(s.rows, N);
    if (s.nyquist_gaps) {
      for (size_t r = 0; r < s.rows; r += 17) nyq[r] = NAN;
    }
    const size_t expected = jump_count_by_definition(v, nyq, s.rows, s.gates, s.closed);
    EXPECT_GT(expected, 0u) << s.name;
    EXPECT_EQ(jump_count(v, nyq, s.rows, s.gates, s.closed), expected) << s.name;
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(jump_count(v, nyq, s.rows, s.gates, s.closed), expected) << s.name << ", one thread";
  }
}

TEST(Guard, SameFoldsAtAnyThreadCount) {
  // A closed sweep over many row blocks: strong folded wind, a wrongly folded block, noise.
  const size_t rows = 360, gates = 80;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-N, N);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> raw(rows * gates);
  std::vector<int32_t> given(rows * gates);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < gates; ++g) {
      const float t = strong(r, g);
      const size_t i = r * gates + g;
      raw[i] = fold_into(t);
      given[i] = static_cast<int32_t>(std::lround((t - raw[i]) / (N + N))) + (in_block(r % 72, g) ? 1 : 0);
      // Single gates left one interval off, so the output jumps more often than the raw sweep.
      if (i % 53 == 7) given[i] += 1;
      if (unit(rng) < 0.05f) raw[i] = noise(rng);
    }
  }
  const std::vector<float> nyq(rows, N);
  std::vector<int32_t> all = given;
  const FoldGuardResult a = guard_folds(raw, all, nyq, rows, gates, true);
  std::vector<int32_t> one_thread = given;
  FoldGuardResult b;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    b = guard_folds(raw, one_thread, nyq, rows, gates, true);
  }
  EXPECT_GT(a.patches_moved, 0u);
  EXPECT_EQ(a.patches_moved, b.patches_moved);
  EXPECT_EQ(a.gates_moved, b.gates_moved);
  EXPECT_EQ(all, one_thread);
}

// Sweep c of a set where chains of folds come apart over several rounds of the fold evidence
// (fold-2 specks inside fold-1 patches, noise patches beside true folds): the raw values and the
// folds a method handed over, with the region method's bridge over gaps or the Py-ART-style one.
struct EvidenceCase {
  size_t rows, gates;
  bool closed;
  size_t bridge;
  std::vector<float> raw;
  std::vector<int32_t> given;
};

EvidenceCase evidence_case(int c, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const size_t rows = 120 + 40 * (c % 3), gates = 90 + 30 * (c % 4);
  EvidenceCase out{rows, gates, c % 2 == 0, c % 4 < 2 ? size_t{2} : size_t{100}, std::vector<float>(rows * gates),
                   std::vector<int32_t>(rows * gates, 0)};
  std::vector<float>& raw = out.raw;
  std::vector<int32_t>& given = out.given;
  const float amplitude = c % 3 == 0 ? 0.6f * N : 1.8f * N;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      const float t = amplitude * std::sin(static_cast<float>(r) * 6.2831853f / static_cast<float>(rows)) +
                      0.03f * static_cast<float>(g);
      raw[i] = unit(rng) < 0.1f ? NAN : fold_into(t + (unit(rng) < 0.08f ? 2.0f * N * (unit(rng) - 0.5f) : 0.0f));
      given[i] = static_cast<int32_t>(std::lround((t - fold_into(t)) / (N + N)));
    }
  }
  // Some sweeps with rays and runs of gates without values, for borders across gaps.
  if (c % 3 == 1) {
    for (size_t r = 3; r < rows; r += 7) {
      for (size_t g = 0; g < gates; ++g) raw[r * gates + g] = NAN;
    }
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 40; g < 44 && g < gates; ++g) raw[r * gates + g] = NAN;
    }
  }
  // Blocks a whole interval off (some of noise), with a speck of one more fold inside.
  for (int b = 0; b < 6 + c % 5; ++b) {
    const size_t r0 = rng() % (rows - 12), g0 = rng() % (gates - 12);
    const size_t h = 2 + rng() % 10, w = 2 + rng() % 10;
    const int32_t step = unit(rng) < 0.5f ? 1 : -1;
    for (size_t r = r0; r < r0 + h; ++r) {
      for (size_t g = g0; g < g0 + w; ++g) given[r * gates + g] += step;
    }
    if (h > 3 && w > 3) given[(r0 + h / 2) * gates + g0 + w / 2] += step;
  }
  return out;
}

// Later rounds of the fold evidence judge only near the gates put back: the same folds and
// counts as judging every patch again.
TEST(FoldEvidence, LocalRoundsGiveWhatWholeRoundsGive) {
  std::mt19937 rng(23);
  size_t rounds_with_work = 0;
  for (int c = 0; c < 24; ++c) {
    const EvidenceCase ec = evidence_case(c, rng);
    const size_t rows = ec.rows, gates = ec.gates, bridge = ec.bridge;
    const bool closed = ec.closed;
    const std::vector<float>& raw = ec.raw;
    const std::vector<int32_t>& given = ec.given;
    const std::vector<float> nyq(rows, N);
    std::vector<int32_t> local = given, whole = given, spanned = given;
    FoldGuardResult a, b, d;
    std::vector<std::pair<uint32_t, int32_t>> pa, pb;
    // The Py-ART-style bridge with its edge rule.
    const FoldEvidence evidence{bridge, bridge == 100 && c % 8 < 4};
    const size_t da = drop_unsupported_folds(raw, local, nyq, rows, gates, closed, evidence, {}, a, &pa, true);
    const size_t db = drop_unsupported_folds(raw, whole, nyq, rows, gates, closed, evidence, {}, b, &pb, false);
    EXPECT_EQ(da, db) << c;
    EXPECT_EQ(a.gates_moved, b.gates_moved) << c;
    EXPECT_EQ(a.patches_moved, b.patches_moved) << c;
    EXPECT_EQ(local, whole) << c;
    // The rows' spans of values, given, change nothing: the searches across rays pass over rows
    // whose span leaves a gate out.
    const auto spans = valued_spans(raw, rows, gates);
    EXPECT_EQ(drop_unsupported_folds(raw, spanned, nyq, rows, gates, closed, evidence, {}, d, nullptr, true, spans), da)
        << c;
    EXPECT_EQ(spanned, local) << c;
    // The moved gates handed in as runs change nothing either; a run that reaches across a
    // row's end (a faulty list) is not taken.
    GateRuns runs;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (given[i] == 0 || std::isnan(raw[i])) continue;
      if (!runs.empty() && runs.back().second == i && i % gates != 0) {
        ++runs.back().second;
      } else {
        runs.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
      }
    }
    const GateRuns across_rows{{0, static_cast<uint32_t>(2 * gates)}};
    for (const GateRuns* handed : std::array<const GateRuns*, 2>{&runs, &across_rows}) {
      std::vector<int32_t> from_runs = given;
      FoldGuardResult e;
      EXPECT_EQ(drop_unsupported_folds(raw, from_runs, nyq, rows, gates, closed, evidence, {}, e, nullptr, true, {},
                                       nullptr, handed),
                da)
          << c;
      EXPECT_EQ(from_runs, local) << c << " " << handed->size();
    }
    std::sort(pa.begin(), pa.end());
    std::sort(pb.begin(), pb.end());
    EXPECT_EQ(pa, pb) << c;
    rounds_with_work += da > 0;
  }
  EXPECT_GT(rounds_with_work, 12u);
}

// Sweeps where a later round keeps a large patch of gates that are not moved (the ring about a
// moved block) while gates put back beside it join it, leave it or cut pieces off it: blocks of
// 1–20 gates a whole interval off, specks of one gate, noise (`noisy`) or gaps (`gappy`). The
// seeds are some of those where a mistake in keeping such a patch (its pieces' pairs left in its
// borders, an entry joined to it left apart) changed the folds, found among 6,000 such sweeps.
struct KeptCase {
  int seed;
  bool noisy, gappy;
};
EvidenceCase kept_patch_case(const KeptCase& k) {
  std::mt19937 rng(1000 + k.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const size_t rows = 80 + rng() % 120, gates = 60 + rng() % 100;
  EvidenceCase out{rows, gates, k.seed % 2 == 0, k.seed % 4 < 2 ? size_t{2} : size_t{100},
                   std::vector<float>(rows * gates), std::vector<int32_t>(rows * gates, 0)};
  const float amplitude = (0.3f + 1.7f * unit(rng)) * N;
  const float noise = k.noisy ? 0.25f : 0.08f;
  const float gaps = k.gappy ? 0.3f : 0.1f;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      const float t = amplitude * std::sin(static_cast<float>(r) * 6.2831853f / static_cast<float>(rows)) +
                      0.03f * static_cast<float>(g);
      out.raw[i] = unit(rng) < gaps ? NAN : fold_into(t + (unit(rng) < noise ? 2.0f * N * (unit(rng) - 0.5f) : 0.0f));
      out.given[i] = static_cast<int32_t>(std::lround((t - fold_into(t)) / (N + N)));
    }
  }
  const int blocks = 4 + static_cast<int>(rng() % 12);
  for (int b = 0; b < blocks; ++b) {
    const size_t h = 1 + rng() % 20, w = 1 + rng() % 20;
    const size_t r0 = rng() % (rows - h), g0 = rng() % (gates - w);
    const int32_t step = unit(rng) < 0.5f ? 1 : -1;
    for (size_t r = r0; r < r0 + h; ++r) {
      for (size_t g = g0; g < g0 + w; ++g) out.given[r * gates + g] += step;
    }
  }
  const int specks = static_cast<int>(rng() % 40);
  for (int s = 0; s < specks; ++s) out.given[rng() % (rows * gates)] += unit(rng) < 0.5f ? 1 : -1;
  return out;
}

TEST(FoldEvidence, LocalRoundsKeepLargePatchesAsWholeRoundsFindThem) {
  const std::vector<KeptCase> cases = {{954, false, false}, {874, false, false}, {38, true, false},
                                       {775, true, false},  {840, true, false},  {219, false, true},
                                       {557, false, true},  {1079, false, true}, {1515, false, true}};
  for (const KeptCase& k : cases) {
    const EvidenceCase ec = kept_patch_case(k);
    const std::vector<float> nyq(ec.rows, N);
    const FoldEvidence evidence{ec.bridge, ec.bridge == 100 && k.seed % 8 < 4};
    std::vector<int32_t> local = ec.given, whole = ec.given;
    FoldGuardResult a, b;
    const size_t da = drop_unsupported_folds(ec.raw, local, nyq, ec.rows, ec.gates, ec.closed, evidence, {}, a,
                                             nullptr, true);
    const size_t db = drop_unsupported_folds(ec.raw, whole, nyq, ec.rows, ec.gates, ec.closed, evidence, {}, b,
                                             nullptr, false);
    EXPECT_GT(da, 0u) << k.seed;
    EXPECT_EQ(da, db) << k.seed;
    EXPECT_EQ(a.patches_moved, b.patches_moved) << k.seed;
    EXPECT_EQ(local, whole) << k.seed;
  }
}

// The guard after an evidence step made apart (as a guess beside other work) gives what the
// whole guard gives; a step told to stop before it starts leaves the folds as they are.
TEST(FoldEvidence, StepMadeApartGivesTheWholeGuard) {
  std::mt19937 rng(23);
  for (int c = 0; c < 12; ++c) {
    const EvidenceCase ec = evidence_case(c, rng);
    const std::vector<float> nyq(ec.rows, N);
    const FoldEvidence evidence{ec.bridge, ec.bridge == 100};
    const int64_t known = folded_jump_change(ec.raw, ec.given, nyq, ec.rows, ec.gates, ec.closed);
    std::vector<int32_t> whole = ec.given, apart = ec.given;
    const FoldGuardResult a = guard_folds(ec.raw, whole, nyq, ec.rows, ec.gates, ec.closed, {}, known, evidence);
    EvidenceStep step;
    drop_unsupported_folds(ec.raw, apart, nyq, ec.rows, ec.gates, ec.closed, evidence, {}, step.result, &step.put_back);
    const FoldGuardResult b =
        guard_folds_after_evidence(ec.raw, apart, nyq, ec.rows, ec.gates, ec.closed, {}, known, evidence, {}, step);
    EXPECT_EQ(apart, whole) << c;
    EXPECT_EQ(a.patches_moved, b.patches_moved) << c;
    EXPECT_EQ(a.gates_moved, b.gates_moved) << c;
    EXPECT_EQ(a.reverted, b.reverted) << c;

    const std::atomic<bool> stop{true};
    std::vector<int32_t> stopped = ec.given;
    FoldGuardResult s;
    EXPECT_EQ(drop_unsupported_folds(ec.raw, stopped, nyq, ec.rows, ec.gates, ec.closed, evidence, {}, s, nullptr,
                                     true, {}, &stop),
              0u);
    EXPECT_EQ(stopped, ec.given) << c;
  }
}

// A wind just beyond −N over an area: its raw values lie near +N, and a method like Py-ART's
// folds the area but leaves blocks of it where they fell. Beside those blocks the correct step
// looks wrong (two raw values near the edge, one moved), and without the edge rule they vote the
// whole area back. A wrong step between gates near the edge shows no fold and still goes back.
TEST(FoldEvidence, EdgePairsDoNotVoteACorrectStepBack) {
  const size_t rows = ROWS, gates = GATES;
  auto in_area = [](size_t r, size_t g) { return r >= 20 && r < 44 && g >= 15 && g < 47; };
  auto left_behind = [&](size_t r, size_t g) {
    return in_area(r, g) && ((r - 20) / 4 + (g - 15) / 4) % 2 == 0 && (r - 20) % 4 != 3;
  };
  struct Run {
    const char* name;
    std::function<float(size_t, size_t)> truth;
    std::function<int32_t(size_t, size_t)> given;
    bool step_is_right;
  };
  const std::vector<Run> runs = {
      {"area beyond -N, blocks left behind",
       [&](size_t r, size_t g) {
         return in_area(r, g) ? -10.8f + 0.3f * std::sin(0.7f * static_cast<float>(g)) : -6.0f + 0.01f * g;
       },
       [&](size_t r, size_t g) { return in_area(r, g) && !left_behind(r, g) ? -1 : 0; }, true},
      {"wind near +N, a patch moved down",
       [&](size_t, size_t g) { return 9.3f + 0.3f * std::sin(0.7f * static_cast<float>(g)); },
       [&](size_t r, size_t g) { return in_area(r, g) && !left_behind(r, g) ? -1 : 0; }, false},
  };
  const std::vector<float> nyq(rows, N);
  for (const Run& run : runs) {
    std::vector<float> raw(rows * gates);
    std::vector<int32_t> given(rows * gates);
    size_t moved = 0;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        raw[r * gates + g] = fold_into(run.truth(r, g));
        given[r * gates + g] = run.given(r, g);
        moved += given[r * gates + g] != 0;
      }
    }
    for (const bool edge : {false, true}) {
      std::vector<int32_t> folds = given;
      FoldGuardResult result;
      const size_t back = drop_unsupported_folds(raw, folds, nyq, rows, gates, true, FoldEvidence{100, edge}, {}, result);
      const size_t expected = run.step_is_right && edge ? 0 : moved;
      EXPECT_EQ(back, expected) << run.name << (edge ? ", edge rule" : "");
    }
  }
}

// A folded strong wind, its folds right, and a speck of two noisy gates beside wind near +N
// moved up an interval: the step takes them a little farther from every neighbour, which no
// pair counts against it, and shows no fold. The region method's evidence puts them back; the
// Py-ART-style method's keeps them, as Py-ART left them. A speck the step brings nearer to a
// neighbour stays either way.
TEST(FoldEvidence, SmallPatchTakenFartherFromEveryNeighbourGoesBack) {
  const size_t rows = ROWS, gates = GATES;
  for (const float speck : {0.0f, -2.5f}) {
    std::vector<float> raw(rows * gates);
    std::vector<int32_t> folds(rows * gates);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        const float t = strong(r, g);
        raw[r * gates + g] = fold_into(t);
        folds[r * gates + g] = static_cast<int32_t>(std::lround((t - fold_into(t)) / (N + N)));
      }
    }
    // Row 6 holds a wind of 9.1–9.3 m/s, unfolded.
    for (const size_t g : {2, 3}) {
      ASSERT_EQ(folds[6 * gates + g], 0);
      raw[6 * gates + g] = speck;
      folds[6 * gates + g] = 1;
    }
    for (const bool pyart : {false, true}) {
      std::vector<int32_t> out = folds;
      FoldGuardResult result;
      (void)drop_unsupported_folds(raw, out, std::vector<float>(rows, N), rows, gates, true,
                                   FoldEvidence{2, pyart, pyart}, {}, result);
      const bool farther = speck == 0.0f;
      const int32_t expected = farther && !pyart ? 0 : 1;
      EXPECT_EQ(out[6 * gates + 2], expected) << speck << (pyart ? ", Py-ART-style" : ", region");
      EXPECT_EQ(out[6 * gates + 3], expected) << speck << (pyart ? ", Py-ART-style" : ", region");
      // The folded wind keeps its folds.
      size_t lost = 0;
      for (size_t i = 0; i < out.size(); ++i) lost += i / gates != 6 && out[i] != folds[i];
      EXPECT_EQ(lost, 0u) << speck;
    }
  }
}

}  // namespace fold_guard_test
}  // namespace mirvok_radar_correct
