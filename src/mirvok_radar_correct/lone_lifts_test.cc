// Small clusters lifted far beyond the interval beside a wind well inside it go back to their raw
// values; the peak of a wide strong wind, a wide area beyond 1.5 N and folds within reach stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/lone_lifts.h"

namespace mirvok_radar_correct {
namespace {

constexpr float LIFT_N = 39.0f;

struct LiftCase {
  std::string name;
  size_t rows, gates;
  float fill;
  int32_t fill_fold;
  std::vector<std::pair<size_t, size_t>> cluster;  // gates of the cluster under test
  float value;                                      // their raw value
  int32_t fold;                                     // their fold as it comes in
  bool back;                                        // whether they go back to 0
};

TEST(LoneLifts, ClustersGoBackOnlyWhereNothingAboutThemSupportsThem) {
  const std::vector<LiftCase> cases = {
      // Noise of +38.8 / +2.0 / +34.9 lifted to +117 / +80 / +113 beside a calm wind of +10.
      {"noise lifted beside a calm wind", 7, 9, 10.0f, 0, {{3, 3}, {3, 4}, {3, 5}}, 20.0f, 1, true},
      // The same cluster with no valued gate about it: nothing shows such a wind.
      {"a lifted cluster alone", 7, 9, std::numeric_limits<float>::quiet_NaN(), 0, {{3, 4}, {3, 5}}, 30.0f, 1,
       true},
      // A jet core of 1.6 N (raw −0.4 N, one fold) inside a wind of 1.4 N (raw −0.6 N, one fold):
      // the core sits beside a wind of nearly its own value.
      {"the peak of a strong wind", 7, 9, 1.4f * LIFT_N - 2.0f * LIFT_N, 1, {{3, 4}}, 1.6f * LIFT_N - 2.0f * LIFT_N, 1, false},
      // A wind of 1.7 N over a whole small sweep is wider than a cluster.
      {"a wide wind beyond 1.5 N", 9, 9, 1.7f * LIFT_N - 2.0f * LIFT_N, 1, {}, 0.0f, 0, false},
      // A speck folded to 1.2 N is within reach: not a lift.
      {"a fold within reach", 7, 9, 10.0f, 0, {{3, 4}}, 1.2f * LIFT_N - 2.0f * LIFT_N, 1, false},
  };
  for (const LiftCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values(c.rows * c.gates, c.fill);
    std::vector<int32_t> folds(values.size(), c.fill_fold);
    for (const auto& [r, g] : c.cluster) {
      values[r * c.gates + g] = c.value;
      folds[r * c.gates + g] = c.fold;
    }
    const std::vector<int32_t> before = folds;
    const std::vector<float> nyquist(c.rows, LIFT_N);
    std::vector<uint8_t> changed(values.size(), 0);
    const FoldGuardResult r = drop_lone_lifts(values, folds, nyquist, c.rows, c.gates, false, changed);
    for (size_t i = 0; i < folds.size(); ++i) {
      const bool in_cluster =
          std::find(c.cluster.begin(), c.cluster.end(), std::pair{i / c.gates, i % c.gates}) != c.cluster.end();
      const int32_t want = in_cluster && c.back ? 0 : before[i];
      EXPECT_EQ(folds[i], want) << "gate " << i;
      EXPECT_EQ(changed[i] != 0, want != before[i]) << "gate " << i;
    }
    EXPECT_EQ(r.gates_moved, c.back ? c.cluster.size() : 0u);
    EXPECT_EQ(r.patches_moved, c.back ? 1u : 0u);
  }
}

TEST(LoneLifts, ClosedSweepsJoinAClusterAcrossTheirFirstAndLastRay) {
  // One cluster split by the seam of a closed sweep: 65 gates in all, one more than a cluster
  // holds, so neither half goes back; on an open sweep each half is a cluster of its own.
  const size_t rows = 10;
  const size_t gates = 40;
  std::vector<float> values(rows * gates, 10.0f);
  std::vector<int32_t> folds(values.size(), 0);
  auto lift = [&](size_t r, size_t g) {
    values[r * gates + g] = 30.0f;
    folds[r * gates + g] = 1;
  };
  for (size_t g = 0; g < 33; ++g) lift(0, g);
  for (size_t g = 0; g < 32; ++g) lift(rows - 1, g);
  const std::vector<float> nyquist(rows, LIFT_N);
  std::vector<int32_t> closed = folds;
  EXPECT_EQ(drop_lone_lifts(values, closed, nyquist, rows, gates, true).gates_moved, 0u);
  std::vector<int32_t> open = folds;
  EXPECT_EQ(drop_lone_lifts(values, open, nyquist, rows, gates, false).gates_moved, 65u);
}

}  // namespace
}  // namespace mirvok_radar_correct
