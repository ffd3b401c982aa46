// The fold solver kernels and the node fold solve against brute force, with the tie order,
// enumeration limits, gauge fixing and confidence gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/dealias_v4/graph.h"
#include "mirvok_radar_correct/dealias_v4/solve.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

using graph::EvidenceTables;
using graph::PairwiseEdge;

EvidenceTables tables_of(size_t nodes) {
  EvidenceTables t;
  t.unary.assign(nodes, {});
  t.anchored.assign(nodes, false);
  t.has_unary.assign(nodes, false);
  t.node_gates.assign(nodes, 100);
  t.mean_nyquist.assign(nodes, 10.0);
  t.near_nyquist_fraction.assign(nodes, 0.0);
  return t;
}

PairwiseEdge random_edge(std::mt19937& rng, size_t a, size_t b) {
  std::uniform_real_distribution<double> d(0.0, 5.0);
  PairwiseEdge e;
  e.a = a;
  e.b = b;
  for (auto& c : e.cost) c = d(rng);
  e.weight = d(rng);
  return e;
}

// The smallest energy over all 5^n assignments.
double brute_force(const EvidenceTables& t, size_t n) {
  std::vector<uint8_t> s(n, 0);
  double best = std::numeric_limits<double>::infinity();
  while (true) {
    best = std::min(best, solve::energy(t, s));
    size_t d = 0;
    while (d < n && ++s[d] == 5) s[d++] = 0;
    if (d == n) return best;
  }
}

TEST(ForestDp, TreesReachTheBruteForceMinimum) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 3.0);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t n = 2 + trial % 5;
    auto t = tables_of(n);
    for (auto& un : t.unary) {
      for (auto& c : un) c = u(rng);
    }
    for (size_t v = 1; v < n; ++v) {
      const size_t p = std::uniform_int_distribution<size_t>(0, v - 1)(rng);
      t.edges.push_back(random_edge(rng, p, v));
    }
    const auto adj = solve::build_adjacency(t, n);
    std::vector<size_t> comp(n);
    for (size_t i = 0; i < n; ++i) comp[i] = i;
    const auto states = solve::forest_dp(t, comp, adj);
    EXPECT_NEAR(solve::energy(t, states), brute_force(t, n), 1e-9) << trial;
    // The node solve enumerates these small components too and never does worse (with
    // absolute evidence, so that no gauge shift applies).
    t.has_unary.assign(n, true);
    const auto solved = solve::solve_node_folds(t, n);
    EXPECT_NEAR(solved.energy, brute_force(t, n), 1e-9);
  }
}

TEST(ForestDp, HeaviestParallelEdgeAndCycleTies) {
  auto t = tables_of(3);
  // Two parallel edges: only the heavier decides. It wants node 1 one state above node 0.
  PairwiseEdge heavy{0, 1, {}, 2.0};
  PairwiseEdge light{0, 1, {}, 1.0};
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      heavy.cost[a * 5 + b] = b == a + 1 ? 0.0 : 1.0;
      light.cost[a * 5 + b] = b == a ? 0.0 : 1.0;
    }
  }
  t.edges = {light, heavy};
  t.unary[0] = {1, 1, 0, 1, 1};
  const auto adj = solve::build_adjacency(t, 3);
  const std::vector<size_t> comp = {0, 1};
  const auto s = solve::forest_dp(t, comp, adj);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s[1], 3);
}

TEST(ForestDp, SingleNodeAndTieOrder) {
  struct Case {
    std::array<double, 5> unary;
    uint8_t state;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{1, 1, 1, 1, 1}, 2}, {{1, 0, 1, 0, 0}, 1}, {{0, 1, 1, 0, 1}, 3}, {{1, 1, 1, 0.5, 0.5}, 3},
      {{0, 1, 1, 1, 0}, 0}, {{1, 1, nan, 0, 1}, 2}, {{1, 1, 1, 1, 0}, 4},
  };
  for (const Case& c : cases) {
    auto t = tables_of(1);
    t.unary[0] = c.unary;
    const auto adj = solve::build_adjacency(t, 1);
    const std::vector<size_t> comp = {0};
    EXPECT_EQ(solve::forest_dp(t, comp, adj)[0], c.state);
    t.has_unary[0] = true;
    EXPECT_EQ(solve::solve_node_folds(t, 1).folds[0], int{c.state} - 2);
  }
  auto t = tables_of(1);
  const auto adj = solve::build_adjacency(t, 1);
  EXPECT_EQ(solve::local_costs(t, 0, adj, std::vector<uint8_t>{2}), t.unary[0]);
}

// A chain of n nodes whose edges are cheapest at equal states, and whose node 0 prefers state 3
// but whose forest solution is undercut by a cycle edge only the enumeration sees.
TEST(NodeSolve, EnumerationUpToEightNodes) {
  for (const size_t n : {8u, 9u}) {
    std::mt19937 rng(11);
    auto t = tables_of(n);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    for (auto& un : t.unary) {
      for (auto& c : un) c = u(rng);
    }
    for (size_t v = 1; v < n; ++v) t.edges.push_back(random_edge(rng, v - 1, v));
    for (size_t v = 2; v < n; v += 2) t.edges.push_back(random_edge(rng, 0, v));
    for (size_t i = 0; i < n; ++i) t.has_unary[i] = true;
    const auto s = solve::solve_node_folds(t, n);
    EXPECT_EQ(s.components, 1u);
    EXPECT_EQ(s.enumerated_components, n <= 8 ? 1u : 0u);
    if (n <= 8) {
      EXPECT_NEAR(s.energy, brute_force(t, n), 1e-9);
    }
  }
}

TEST(NodeSolve, EnumerationWithinOneNanoDoesNotWin) {
  // A triangle whose lightest edge (0, 2) is left out of the forest: the forest and the local
  // sweeps stop at all states 2 (energy 0), while (0, ·, 0) is lower by delta.
  for (const double delta : {5e-10, 2e-9}) {
    auto t = tables_of(3);
    t.has_unary = {true, true, true};
    PairwiseEdge e01{0, 1, {}, 3.0};
    PairwiseEdge e12{1, 2, {}, 2.0};
    PairwiseEdge e02{0, 2, {}, 1.0};
    for (auto& c : e02.cost) c = 10.0;
    e02.cost[2 * 5 + 2] = 0.0;
    e02.cost[0] = -delta;
    t.edges = {e01, e12, e02};
    const auto s = solve::solve_node_folds(t, 3);
    EXPECT_EQ(s.enumerated_components, 1u);
    EXPECT_EQ(s.enumeration_beat_heuristic, delta > 1e-9 ? 1u : 0u);
    EXPECT_EQ(s.folds[0], delta > 1e-9 ? -2 : 0);
    EXPECT_EQ(s.folds[2], delta > 1e-9 ? -2 : 0);
  }
}

TEST(NodeSolve, GaugeFixing) {
  // Free component: reference node 1 (largest mean Nyquist) at state 4, node 0 at state 0.
  auto t = tables_of(2);
  t.unary[0] = {0, 9, 9, 9, 9};
  t.unary[1] = {9, 9, 9, 9, 0};
  t.mean_nyquist = {8.0, 12.0};
  PairwiseEdge e{0, 1, {}, 0.1};
  t.edges = {e};
  auto s = solve::solve_node_folds(t, 2);
  EXPECT_TRUE(s.free_gauge[0] && s.free_gauge[1]);
  EXPECT_EQ(s.folds[1], 0);
  EXPECT_EQ(s.folds[0], -2);  // 0 − 4 clamped to −2
  // One node with absolute evidence keeps the absolute folds.
  t.has_unary[1] = true;
  s = solve::solve_node_folds(t, 2);
  EXPECT_FALSE(s.free_gauge[0]);
  EXPECT_EQ(s.folds[1], 2);
  EXPECT_EQ(s.folds[0], -2);
  // A node too small (8 × gates below the largest) is never the reference.
  t.has_unary[1] = false;
  t.node_gates = {1000, 100};
  s = solve::solve_node_folds(t, 2);
  EXPECT_EQ(s.folds[0], 0);
  EXPECT_EQ(s.folds[1], 2);  // 4 − 0
  // No edges: each node its own component, re-centred to fold 0.
  t.edges.clear();
  s = solve::solve_node_folds(t, 2);
  EXPECT_EQ(s.components, 2u);
  EXPECT_EQ(s.folds, (std::vector<int32_t>{0, 0}));
}

// A free component whose gates fit a wind plus an offset of more than N moves by the whole
// folds that bring the offset nearest zero, where its gates cover enough of the circle.
TEST(NodeSolve, FreeComponentOffsetFromTheWind) {
  struct Case {
    double offset_intervals;  // the offset of the gates' values, in whole intervals 2N
    double arc_deg;           // the azimuths the gates cover
    size_t gates;
    int32_t fold;  // the fold both nodes end in
  };
  const double two_n = 20.0;
  for (const Case c : {Case{1.0, 360.0, 4000, -1}, Case{-1.0, 360.0, 4000, 1}, Case{2.0, 360.0, 4000, -2},
                       Case{0.45, 360.0, 4000, 0}, Case{0.6, 360.0, 4000, -1}, Case{1.0, 300.0, 4000, -1},
                       Case{1.0, 180.0, 4000, 0}, Case{1.0, 360.0, 900, 0}}) {
    auto t = tables_of(2);
    t.mean_nyquist = {10.0, 10.0};
    PairwiseEdge e{0, 1, {}, 1.0};
    for (size_t a = 0; a < 5; ++a) {
      for (size_t b = 0; b < 5; ++b) e.cost[a * 5 + b] = a == b ? 0.0 : 9.0;
    }
    t.edges = {e};
    t.offset_sums.assign(2, {});
    // A wind of (12, 5) m/s at 0.5° elevation, both nodes' gates spread over the arc.
    for (size_t i = 0; i < c.gates; ++i) {
      const double az = c.arc_deg * (static_cast<double>(i) + 0.5) / static_cast<double>(c.gates) * std::numbers::pi / 180.0;
      const double ce = std::cos(0.5 * std::numbers::pi / 180.0);
      const double x = std::sin(az) * ce;
      const double y = std::cos(az) * ce;
      graph::OffsetSums::add(t.offset_sums[i % 2], x, y, 12.0 * x + 5.0 * y + c.offset_intervals * two_n, two_n);
    }
    const auto s = solve::solve_node_folds(t, 2);
    EXPECT_EQ(s.folds, (std::vector<int32_t>{c.fold, c.fold}))
        << c.offset_intervals << " intervals over " << c.arc_deg << "° on " << c.gates << " gates";
  }
  // Tables made without the sums keep the reference node's gauge.
  auto t = tables_of(1);
  EXPECT_EQ(solve::solve_node_folds(t, 1).folds, (std::vector<int32_t>{0}));
}

TEST(NodeSolve, ConfidenceGaps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::array<double, 5> unary;
    double gap;
  };
  const std::vector<Case> cases = {
      {{7, 8, 1, 9, 10}, 6.0}, {{inf, nan, 0, inf, nan}, 0.0}, {{1, 1, 1, 1, 1}, 0.0}, {{3, 5, 0, 4, 2}, 2.0}};
  for (const Case& c : cases) {
    auto t = tables_of(1);
    t.unary[0] = c.unary;
    t.has_unary[0] = true;
    EXPECT_EQ(solve::solve_node_folds(t, 1).gaps[0], c.gap);
  }
  EXPECT_EQ(confidence_of_gap(12.0), 255);
  EXPECT_EQ(confidence_of_gap(6.0), 128);
  EXPECT_EQ(confidence_of_gap(0.0), 0);
  EXPECT_EQ(confidence_of_gap(100.0), 255);
  EXPECT_EQ(confidence_of_gap(nan), 0);
  EXPECT_EQ(solve::solve_node_folds(tables_of(0), 0).energy, 0.0);
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
