// The Py-ART-style folds are taken where the graph left a patch undecided and the move
// joins the patch to its firm surroundings in a clean area; noise, a move that leaves a jump, a
// speck on a clutter ray or at a clutter streak's end, a patch the graph decided and a patch past
// the size cap keep the volume's folds. The opinion is formed in windows about the undecided
// gates that jump, from the tilt field alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/second_opinion.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

constexpr float OPINION_N = 39.0f;
constexpr size_t OPINION_ROWS = 9;
constexpr size_t OPINION_GATES = 12;

// A tilt of one wind (+30 ± 1) on rows × gates, every gate valued, without graph nodes: every
// gate is undecided.
TiltField rain_tilt(size_t rows, size_t gates, bool closed = false) {
  TiltField t;
  t.rows = rows;
  t.gates = gates;
  t.closed = closed;
  t.nyquist.assign(rows, OPINION_N);
  t.velocity.assign(rows * gates, 30.0f);
  for (size_t i = 0; i < t.velocity.size(); ++i) t.velocity[i] += static_cast<float>(i % 3) - 1.0f;
  return t;
}

TiltField opinion_rain_tilt() { return rain_tilt(OPINION_ROWS, OPINION_GATES); }

TEST(SecondOpinion, TakesTheMovesThatJoinTheFirmWindInACleanArea) {
  constexpr float W = std::numeric_limits<float>::quiet_NaN();  // the wind's own value
  // Clutter along ray 4 (the speck's, gate 6 left to it): values scattered over the interval;
  // the same over gates 0 … 5 only, the speck at the streak's end; and a streak whose gates lie
  // near each other but far from the rays beside.
  const std::vector<float> clutter = {-20.0f, 10.0f, -5.0f, 25.0f, 0.0f, -30.0f, W, -10.0f, 5.0f, -25.0f, 20.0f, -15.0f};
  const std::vector<float> streak_end = {-20.0f, 10.0f, -5.0f, 25.0f, 0.0f, -30.0f};
  const std::vector<float> smooth_streak = {0.0f, 5.0f, 10.0f, 5.0f, 0.0f, 5.0f};
  struct OpinionCase {
    std::string name;
    float speck;              // raw value of gate (4, 6)
    int32_t other;            // the fold the other opinion gives it
    std::vector<float> ray;   // values of ray 4 from gate 0 on (NaN: the wind's; none: all)
    bool decided;             // the speck is a region whose node the graph holds
    bool taken;
  };
  const std::vector<OpinionCase> cases = {
      {"a sign-reversed speck in rain", -36.0f, 1, {}, false, true},
      {"noise moved far from the wind", 5.0f, -1, {}, false, false},
      {"a speck the move leaves more than N from the wind", -36.0f, 2, {}, false, false},
      {"the same speck on a clutter ray", -36.0f, 1, clutter, false, false},
      {"the same speck at a clutter streak's end", -36.0f, 1, streak_end, false, false},
      {"the same speck beside a streak off the rays beside it", -36.0f, 1, smooth_streak, false, false},
      {"the same speck decided by the graph", -36.0f, 1, {}, true, false},
  };
  for (const OpinionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiltField t = opinion_rain_tilt();
    const size_t speck = 4 * OPINION_GATES + 6;
    t.velocity[speck] = c.speck;
    for (size_t g = 0; g < c.ray.size(); ++g) {
      if (!std::isnan(c.ray[g])) t.velocity[4 * OPINION_GATES + g] = c.ray[g];
    }
    if (c.decided) {
      // Region 0 (node 0, left out) holds every gate but the speck, region 1 (node 1, in the graph) the speck.
      t.regions.labels.assign(t.velocity.size(), 0);
      t.regions.labels[speck] = 1;
      t.node_of_region = {0, 1};
      t.graph_node = {NO_GRAPH_NODE, 0};
    }
    std::vector<int32_t> folds(t.velocity.size(), 0);
    std::vector<uint8_t> confidence(folds.size(), 200);
    std::vector<int32_t> other(folds.size(), 0);
    other[speck] = c.other;
    const FoldGuardResult r = take_joining_folds(t, folds, confidence, other);
    EXPECT_EQ(folds[speck], c.taken ? c.other : 0);
    EXPECT_EQ(r.gates_moved, c.taken ? 1u : 0u);
    EXPECT_EQ(confidence[speck], c.taken ? 48 : 200);
    for (size_t i = 0; i < folds.size(); ++i) {
      if (i != speck) {
        EXPECT_EQ(folds[i], 0) << i;
      }
    }
  }
}

TEST(SecondOpinion, TakesAPatchUpToTheSizeCap) {
  // A sign-reversed patch of 8 × 8 gates in rain on 24 × 24, and the same with one gate more.
  for (const size_t size : {size_t{OPINION_MAX_PATCH}, size_t{OPINION_MAX_PATCH} + 1}) {
    SCOPED_TRACE(size);
    TiltField t = rain_tilt(24, 24);
    std::vector<int32_t> other(t.velocity.size(), 0);
    std::vector<size_t> patch;
    for (size_t r = 8; r < 16; ++r) {
      for (size_t g = 8; g < 16; ++g) patch.push_back(r * t.gates + g);
    }
    if (size > patch.size()) patch.push_back(16 * t.gates + 8);
    for (const size_t i : patch) {
      t.velocity[i] = -36.0f;
      other[i] = 1;
    }
    std::vector<int32_t> folds(t.velocity.size(), 0);
    std::vector<uint8_t> confidence(folds.size(), 200);
    const FoldGuardResult r = take_joining_folds(t, folds, confidence, other);
    const bool taken = size <= OPINION_MAX_PATCH;
    EXPECT_EQ(r.gates_moved, taken ? size : 0u);
    for (const size_t i : patch) EXPECT_EQ(folds[i], taken ? 1 : 0) << i;
  }
}

TEST(SecondOpinion, WindowsHoldTheReachOfEverySeedApart) {
  struct WindowCase {
    std::string name;
    bool closed;
    std::vector<std::pair<size_t, size_t>> specks;  // (row, gate)
    float value;                                    // of each speck, in a wind of +30 (N = 39)
    bool decided;                                   // the graph holds every gate
    size_t windows;
  };
  const std::vector<WindowCase> cases = {
      {"no jump", true, {}, -36.0f, false, 0},
      {"a sign-reversed speck inside the tilt", false, {{100, 150}}, -36.0f, false, 1},
      {"a speck by the first ray of an open tilt", false, {{2, 150}}, -36.0f, false, 1},
      {"a speck by the seam of a closed tilt", true, {{2, 150}}, -36.0f, false, 1},
      {"two specks far apart along a ray", false, {{100, 10}, {100, 380}}, -36.0f, false, 2},
      {"two specks far apart across the rays", true, {{20, 150}, {200, 150}}, -36.0f, false, 2},
      {"two specks near each other", false, {{100, 150}, {110, 160}}, -36.0f, false, 1},
      // −15 jumps 45 from the wind, and no fold brings it within N/2 of it.
      {"noise no fold joins to the wind", false, {{100, 150}}, -15.0f, false, 0},
      {"a speck the graph decided", false, {{100, 150}}, -36.0f, true, 0},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiltField t = rain_tilt(360, 400, c.closed);
    for (const auto& [r, g] : c.specks) t.velocity[r * t.gates + g] = c.value;
    if (c.decided) {
      t.regions.labels.assign(t.velocity.size(), 0);
      t.node_of_region = {0};
      t.graph_node = {0};
    }
    const std::vector<int32_t> folds(t.velocity.size(), 0);
    const std::vector<OpinionWindow> windows = opinion_windows(t, folds);
    EXPECT_EQ(windows.size(), c.windows);
    // No gate lies in two windows, and every gate within the reach of a speck lies in one.
    std::vector<int> covered(t.velocity.size(), 0);
    size_t area = 0;
    for (const OpinionWindow& w : windows) {
      for (size_t k = 0; k < w.row_count; ++k) {
        for (size_t g = w.first_gate; g < w.end_gate; ++g) ++covered[((w.first_row + k) % t.rows) * t.gates + g];
      }
      area += w.row_count * (w.end_gate - w.first_gate);
    }
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int n) { return n <= 1; }));
    const auto reach = static_cast<int64_t>(WINDOW_REACH);
    for (const auto& [r, g] : c.windows > 0 ? c.specks : std::vector<std::pair<size_t, size_t>>{}) {
      for (int64_t dr = -reach; dr <= reach; ++dr) {
        int64_t row = static_cast<int64_t>(r) + dr;
        if (c.closed) row = (row + 360) % 360;
        if (row < 0 || row >= 360) continue;
        for (int64_t c2 = std::max<int64_t>(0, static_cast<int64_t>(g) - reach);
             c2 <= std::min<int64_t>(399, static_cast<int64_t>(g) + reach); ++c2) {
          ASSERT_EQ(covered[static_cast<size_t>(row) * t.gates + static_cast<size_t>(c2)], 1) << row << " " << c2;
        }
      }
    }
    // The windows stay near their specks: within one and a half reaches of each either way.
    const size_t side = 3 * WINDOW_REACH;
    EXPECT_LE(area, c.specks.size() * side * side);
  }
}

TEST(SecondOpinion, FollowsTheSingleSweepMethodFromTheTiltField) {
  // A sign-reversed speck of three gates in rain on a closed tilt of 360 × 400, inside the tilt
  // and across its seam; the Py-ART-style method, run in the window about it, folds it by one.
  for (const size_t first_row : {size_t{100}, size_t{359}}) {
    SCOPED_TRACE(first_row);
    TiltField t = rain_tilt(360, 400, true);
    std::vector<size_t> speck;
    for (size_t k = 0; k < 3; ++k) speck.push_back(((first_row + k) % t.rows) * t.gates + 200);
    for (const size_t i : speck) t.velocity[i] = -36.0f;
    std::vector<int32_t> folds(t.velocity.size(), 0);
    std::vector<uint8_t> confidence(folds.size(), 200);
    const FoldGuardResult r = follow_single_sweep_opinion(t, folds, confidence);
    EXPECT_EQ(r.gates_moved, speck.size());
    for (size_t i = 0; i < folds.size(); ++i) {
      const bool in_speck = std::find(speck.begin(), speck.end(), i) != speck.end();
      ASSERT_EQ(folds[i], in_speck ? 1 : 0) << i;
      ASSERT_EQ(confidence[i], in_speck ? 48 : 200) << i;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
