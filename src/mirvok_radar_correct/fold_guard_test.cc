#include "mirvok_radar_correct/fold_guard.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <functional>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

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

TEST(FoldGuard, MovesOffPatchesBackAndKeepsWhatIsRight) {
  const std::vector<Case> cases = {
      {"patch one interval down in calm wind", calm, [](size_t r, size_t g) { return in_block(r, g) ? -1 : 0; },
       true},
      {"patch two intervals up in calm wind", calm, [](size_t r, size_t g) { return in_block(r, g) ? 2 : 0; }, true},
      {"single specks off by one", calm, [](size_t r, size_t g) { return (r * GATES + g) % 97 == 5 ? 1 : 0; }, true},
      {"patch one down inside real aliasing", strong,
       [](size_t r, size_t g) { return in_block(r, g) ? -1 : 0; }, true},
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
  };
  const Shape shapes[] = {
      {"one ray", 1, 50, true, 0.3f, 0.1f, false},
      {"two closed rays", 2, 40, true, 0.3f, 0.1f, false},
      {"three open rays", 3, 40, false, 0.3f, 0.2f, false},
      {"one gate per ray", 90, 1, true, 0.3f, 0.1f, false},
      {"closed sweep over many row blocks", 365, 70, true, 0.05f, 0.1f, true},
      {"open sector, noisy and gappy", 200, 33, false, 0.4f, 0.4f, false},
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

}  // namespace fold_guard_test
}  // namespace mirvok_radar_correct
