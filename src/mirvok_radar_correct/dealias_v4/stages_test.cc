// Wind profile acceptance and projection, the per-tilt merge, node grouping and the evidence
// graph's pairing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"
#include "mirvok_radar_correct/dealias_v4/env_profile.h"
#include "mirvok_radar_correct/dealias_v4/graph.h"
#include "mirvok_radar_correct/dealias_v4/merge.h"
#include "mirvok_radar_correct/dealias_v4/super_regions.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct::dealias_v4 {
namespace {

using mirvok_radar_core::model::Instant;
using mirvok_radar_correct::testing::NaN;
using env_profile::EnvProfile;

Instant at(int64_t unix_s, int64_t extra_ns = 0) { return *Instant::from_unix_seconds(unix_s)->plus_nanos(extra_ns); }

TEST(EnvProfile, AcceptanceTable) {
  const Instant t = at(1'700'000'000);
  struct Case {
    std::vector<env_profile::Level> levels;
    Instant valid;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{0, 1, 2}}, at(1'700'000'000 - 10800), true},
      {{{0, 1, 2}}, at(1'700'000'000 + 10800), true},
      {{{0, 1, 2}}, at(1'700'000'000 - 10800, -1), false},
      {{{0, 1, 2}}, at(1'700'000'000 + 10800, 1), false},
      {{}, t, false},
      {{{0, 1, 2}, {0, 1, 2}}, t, false},
      {{{100, 1, 2}, {50, 1, 2}}, t, false},
      {{{0, NaN, 2}}, t, false},
      {{{0, 1, 2}, {10, 1, 2}}, t, true},
      // Far-apart dates: the nanosecond difference would not fit in 64 bits.
      {{{0, 1, 2}}, *Instant::from_civil(-32000, 1, 1, 0, 0, 0), false},
      {{{0, 1, 2}}, *Instant::from_civil(32000, 1, 1, 0, 0, 0), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(env_profile::accept_profile(EnvProfile{cases[i].levels, cases[i].valid}, t), cases[i].ok) << i;
  }
  EXPECT_FALSE(env_profile::within_seconds(*Instant::from_civil(32767, 12, 31, 0, 0, 0),
                                           *Instant::from_civil(-32767, 1, 1, 0, 0, 0), 10800));
}

TEST(EnvProfile, Projection) {
  const std::vector<env_profile::Level> east = {{0.0f, 10.0f, 0.0f}};
  const std::vector<float> az = {90.0f, 270.0f, NaN, 0.0f};
  const auto p = env_profile::project_profile_to_tilt(east, az, 3, 0.0f, 0.0, 250.0);
  ASSERT_EQ(p.size(), 12u);
  for (size_t g = 0; g < 3; ++g) {
    EXPECT_NEAR(p[g], 10.0f, 1e-5f);
    EXPECT_NEAR(p[3 + g], -10.0f, 1e-5f);
    EXPECT_TRUE(std::isnan(p[6 + g]));
    EXPECT_NEAR(p[9 + g], 0.0f, 1e-5f);
  }
  // Below, between and above the levels; a negative range counts as 0.
  const std::vector<env_profile::Level> shear = {{100.0f, 0.0f, 10.0f}, {300.0f, 0.0f, 30.0f}};
  const std::vector<float> north = {0.0f};
  const auto q = env_profile::project_profile_to_tilt(shear, north, 3, 90.0f, -50.0, 200.0);
  EXPECT_NEAR(q[0], 10.0f * std::cos(90.0f * 3.14159265f / 180.0f), 1e-5f);
  const auto flat = env_profile::project_profile_to_tilt(shear, north, 1, NaN, 0.0, 1.0);
  EXPECT_TRUE(std::isnan(flat[0]));
  const auto up = env_profile::project_profile_to_tilt(shear, north, 4, 30.0f, 0.0, 400.0);
  // sin 30° = 0.5: heights ~0, 200, 400, 600 m.
  EXPECT_NEAR(up[0], 10.0f * std::cos(30.0f * 3.14159265f / 180.0f), 1e-4f);
  EXPECT_NEAR(up[1] / std::cos(30.0f * 3.14159265f / 180.0f), 20.0f, 0.05f);
  EXPECT_NEAR(up[3] / std::cos(30.0f * 3.14159265f / 180.0f), 30.0f, 1e-4f);
}

TEST(Merge, PairStatsRules) {
  merge::PairMap m;
  merge::accumulate_pair_stats(m, 3, 1, false, 5.0f, -5.0f, 10.0f);   // d = 0.5, stored as −0.5 for (1, 3)
  merge::accumulate_pair_stats(m, 1, 3, true, 0.0f, 208.0f, 10.0f);   // 10.4 intervals: k = 10
  merge::accumulate_pair_stats(m, 1, 3, true, 0.0f, 210.0f, 10.0f);   // 10.5 intervals: dropped
  merge::accumulate_pair_stats(m, 1, 1, false, 0.0f, 5.0f, 10.0f);    // same region
  merge::accumulate_pair_stats(m, 1, 2, false, 0.0f, 5.0f, NaN);      // no Nyquist
  ASSERT_EQ(m.entries.size(), 1u);
  const auto* s = m.find(1, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->samples, 2u);
  EXPECT_EQ(s->gap_samples, 1u);
  EXPECT_NEAR(s->ratio_sum, -0.5 - 10.4, 1e-9);
}

// Contraction of one pair edge between regions 0 (100 gates) and 1 (50 gates).
int32_t contracted_shift(uint32_t samples, uint32_t gap_samples, double mean) {
  merge::PairMap m;
  m.index.try_emplace(1, 0);
  m.entries.push_back({1, merge::PairStats{mean * samples, samples, gap_samples}});
  const std::vector<uint32_t> sizes = {100, 50};
  auto red = merge::Reducer::make(sizes, m);
  const auto [n, p, q, i] = red.heap.top();
  auto& e = red.pair_edges[i];
  const double mm = e.ratio_sum / e.samples;
  const int32_t k = static_cast<int32_t>(std::nearbyint(mm));
  int32_t sh = 0;
  if (k != 0 && (e.samples > 2 * e.gap_samples || (std::fabs(mm - std::round(mm)) <= 0.9 && e.samples >= 12)))
    sh = k;
  red.merge_nodes(0, 1, sh);
  (void)n, (void)p, (void)q;
  return red.shifts[1];
}

TEST(Merge, ContractionShifts) {
  EXPECT_EQ(contracted_shift(11, 11, 1.0), 0);
  EXPECT_EQ(contracted_shift(12, 12, 1.0), 1);
  EXPECT_EQ(contracted_shift(10, 2, -0.6), -1);
  EXPECT_EQ(contracted_shift(10, 2, 0.5), 0);
  EXPECT_EQ(contracted_shift(10, 2, 1.5), 2);
}

TEST(Merge, ShiftsAndCountsSaturate) {
  merge::PairMap m;
  m.index.try_emplace(1, 0);
  m.entries.push_back({1, merge::PairStats{0.0, UINT32_MAX - 1, UINT32_MAX - 1}});
  m.index.try_emplace(2, 1);
  m.entries.push_back({2, merge::PairStats{0.0, 5, 5}});
  m.index.try_emplace((uint64_t{1} << 32) | 2, 2);
  m.entries.push_back({(uint64_t{1} << 32) | 2, merge::PairStats{0.0, 7, 7}});
  const std::vector<uint32_t> sizes = {10, 5, 1};
  auto red = merge::Reducer::make(sizes, m);
  red.shifts[2] = std::numeric_limits<int32_t>::max() - 1;
  // Region 2 moves into 1 and its edge to 0 adds to 1's edge to 0.
  red.merge_nodes(1, 2, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(red.shifts[2], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(red.pair_edges[0].samples, UINT32_MAX);
  EXPECT_EQ(red.pair_edges[0].gap_samples, UINT32_MAX);
  red.merge_nodes(0, 1, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(red.shifts[2], -1);
  EXPECT_EQ(red.shifts[1], std::numeric_limits<int32_t>::min());
}

// One ray of two regions (+7 and −7 m/s at Nyquist 8: one fold apart) separated by missing gates.
std::vector<int32_t> gap_folds(size_t missing, size_t rows) {
  const size_t run = 30;
  const size_t gates = 2 * run + missing;
  std::vector<float> v(rows * gates, NaN);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < run; ++g) {
      v[r * gates + g] = 7.0f + 0.01f * static_cast<float>(g);
      v[r * gates + run + missing + g] = -8.5f + 0.01f * static_cast<float>(g);
    }
  }
  const std::vector<float> nyq(rows, 8.0f);
  std::vector<float> az(rows);
  for (size_t r = 0; r < rows; ++r) az[r] = static_cast<float>(r);
  const auto s = merge::solve_region_folds_merge(v, nyq, rows, gates, az);
  std::vector<int32_t> folds;
  for (size_t r = 0; r < s.region_sizes.size(); ++r) folds.push_back(s.region_folds[r]);
  return folds;
}

TEST(Merge, GapSamplesJoinAcrossAtMost100Gates) {
  for (const size_t rows : {12u, 11u}) {
    const auto near = gap_folds(100, rows);
    ASSERT_EQ(near.size(), 2u);
    // Each row gives one gap sample: 12 rows unfold the far side, 11 do not.
    EXPECT_EQ(near[1] - near[0], rows >= 12 ? 1 : 0) << rows;
    const auto far = gap_folds(101, rows);
    ASSERT_EQ(far.size(), 2u);
    EXPECT_EQ(far[1] - far[0], 0);
  }
}

TEST(Merge, FoldTakenOnlyWhereTheBoundaryShowsIt) {
  struct Shown {
    double mean;
    int32_t k;
    uint64_t samples;
    bool shown;
  };
  for (const Shown& c : {Shown{1.0, 1, 8, true}, Shown{1.0, 1, 7, false}, Shown{0.69, 1, 20, false},
                         Shown{0.71, 1, 20, true}, Shown{-1.25, -1, 8, true}, Shown{2.3, 2, 10, true},
                         Shown{1.65, 2, 100, false}}) {
    EXPECT_EQ(merge::fold_shown(c.mean, c.k, c.samples), c.shown) << c.mean << " " << c.samples;
  }
  struct Edge {
    int32_t delta;
    uint32_t votes, samples;
    float mean_abs;
    bool shown;
  };
  for (const Edge& c : {Edge{0, 1, 3, 0.6f, true}, Edge{1, 8, 10, 0.9f, true}, Edge{-1, 7, 10, 0.9f, false},
                        Edge{1, 10, 10, 0.6f, false}, Edge{1, 4, 4, 1.0f, false}, Edge{2, 9, 9, 1.8f, true}}) {
    region_core::RegionEdge e;
    e.delta = c.delta;
    e.votes = c.votes;
    e.samples = c.samples;
    e.mean_abs_ratio = c.mean_abs;
    EXPECT_EQ(merge::core_edge_shows_its_fold(e), c.shown) << c.delta << " " << c.votes << "/" << c.samples;
  }
  // +6 m/s at Nyquist 8 with gates at −7 (a jump of 13 m/s, 0.81 of an interval): a lone speck
  // keeps its raw value; a block of 20 rays × 5 gates, with a boundary of 20 samples, unfolds.
  for (const size_t block_rows : {size_t{1}, size_t{20}}) {
    const size_t rows = 24, gates = 24;
    std::vector<float> v(rows * gates, 6.0f);
    for (size_t r = 2; r < 2 + block_rows; ++r) {
      for (size_t g = 10; g < (block_rows == 1 ? 11u : 15u); ++g) v[r * gates + g] = -7.0f;
    }
    const std::vector<float> nyq(rows, 8.0f);
    std::vector<float> az(rows);
    for (size_t r = 0; r < rows; ++r) az[r] = static_cast<float>(r);
    const auto s = merge::solve_region_folds_merge(v, nyq, rows, gates, az);
    const int32_t inside = s.region_folds[s.labels[2 * gates + 10]];
    const int32_t outside = s.region_folds[s.labels[0]];
    EXPECT_EQ(inside - outside, block_rows == 1 ? 0 : 1) << block_rows;
  }
}

// A previous volume is a second witness of a fold between regions (+6 m/s at Nyquist 8 with
// gates at −7, as above): its unfolded value beyond the interval lets the lone speck's suggested
// fold be taken; a previous value inside the interval shows no fold, even one nearer the speck
// after a fold; and a previous volume that shows no fold keeps the block apart although its
// boundary shows one.
TEST(Merge, PreviousVolumeWitnessesAndVetoesFolds) {
  struct Case {
    size_t block_rows;
    float prior_inside;  // NaN: no previous volume
    int32_t folds;       // inside − outside
  };
  for (const Case& c : {Case{1, NaN, 0}, Case{1, 9.0f, 1}, Case{1, 7.9f, 0}, Case{1, -7.0f, 0}, Case{20, NaN, 1},
                        Case{20, 9.0f, 1}, Case{20, -7.0f, 0}}) {
    const size_t rows = 24, gates = 24;
    std::vector<float> v(rows * gates, 6.0f);
    std::vector<float> prior(rows * gates, 6.0f);
    for (size_t r = 2; r < 2 + c.block_rows; ++r) {
      for (size_t g = 10; g < (c.block_rows == 1 ? 11u : 15u); ++g) {
        v[r * gates + g] = -7.0f;
        prior[r * gates + g] = c.prior_inside;
      }
    }
    const std::vector<float> nyq(rows, 8.0f);
    std::vector<float> az(rows);
    for (size_t r = 0; r < rows; ++r) az[r] = static_cast<float>(r);
    const auto s = merge::solve_region_folds_merge(v, nyq, rows, gates, az,
                                                   std::isnan(c.prior_inside) ? std::span<const float>() : prior);
    const int32_t inside = s.region_folds[s.labels[2 * gates + 10]];
    const int32_t outside = s.region_folds[s.labels[0]];
    EXPECT_EQ(inside - outside, c.folds) << c.block_rows << " rows, previous " << c.prior_inside;
  }
  // Votes per fold −3 … 3 and abstentions: 4 in 5 agree, and no more abstain than vote.
  struct Votes {
    merge::PriorVotes votes;
    std::optional<int32_t> agreed;
  };
  for (const Votes& c : {Votes{{{0, 0, 0, 4, 1, 0, 0}, 0}, 0}, Votes{{{0, 0, 0, 3, 1, 0, 0}, 0}, std::nullopt},
                         Votes{{{0, 0, 0, 0, 2, 0, 0}, 2}, 1}, Votes{{{0, 0, 0, 0, 2, 0, 0}, 3}, std::nullopt},
                         Votes{{{0, 0, 0, 0, 0, 0, 0}, 0}, std::nullopt}, Votes{{{9, 0, 0, 0, 0, 0, 1}, 0}, -3}}) {
    EXPECT_EQ(merge::agreed_fold(c.votes), c.agreed) << c.votes.fold[3] << " " << c.votes.abstain;
  }
  // A previous value beyond the interval votes for its fold; inside the interval only for none.
  {
    region_core::RegionSolve s;
    s.labels = {0, 0, 0, 0};
    s.region_sizes = {4};
    const std::vector<float> v = {-7.0f, -7.0f, -7.0f, 7.0f};
    const std::vector<float> prior = {9.0f, 7.9f, NaN, 40.0f};
    const auto votes = merge::prior_fold_votes(s, v, std::vector<float>{8.0f}, 4, prior);
    ASSERT_EQ(votes.size(), 1u);
    EXPECT_EQ(votes[0].fold[merge::PRIOR_REACH + 1], 1u);  // 9 for −7
    EXPECT_EQ(votes[0].fold[merge::PRIOR_REACH + 2], 1u);  // 40 for 7
    EXPECT_EQ(votes[0].abstain, 1u);                       // 7.9 for −7
  }
  // The core folds of couplet regions leave out an edge that the previous volume contradicts.
  region_core::RegionSolve s;
  s.region_sizes = {10, 10};
  s.edges = {region_core::RegionEdge{0, 1, 1, 10, 10, 1.0f}};
  const merge::PriorVotes none{{0, 0, 0, 10, 0, 0, 0}, 0};
  const merge::PriorVotes one{{0, 0, 0, 0, 10, 0, 0}, 0};
  for (const auto& [second, joined] : {std::pair{none, false}, std::pair{one, true}}) {
    const std::vector<merge::PriorVotes> votes = {none, second};
    const auto core = merge::core_folds_shown(s, votes);
    EXPECT_EQ(core.anchor[1] == core.anchor[0], joined);
    if (joined) {
      EXPECT_EQ(core.fold[1] - core.fold[0], 1);
    }
  }
  const auto alone = merge::core_folds_shown(s);
  EXPECT_EQ(alone.anchor[1], alone.anchor[0]);
}

TEST(Merge, CoupletMask) {
  // +20 and −20 at gate 5 of rays 3 and 4, Nyquist 10, each with same-signed neighbours.
  const size_t rows = 10, gates = 10;
  std::vector<float> v(rows * gates, NaN);
  for (size_t g = 4; g <= 6; ++g) {
    v[3 * gates + g] = 20.0f;
    v[2 * gates + g] = 15.0f;
    v[4 * gates + g] = -20.0f;
    v[5 * gates + g] = -15.0f;
  }
  const std::vector<float> nyq(rows, 10.0f);
  const auto mask = merge::raw_couplet_mask(v, nyq, rows, gates, false);
  size_t count = 0;
  for (const auto m : mask) count += m;
  // Every positive ray pairs with every negative one: cores at gates 4..6 of rays 2 to 5,
  // widened by two rays and gates.
  EXPECT_TRUE(mask[0 * gates + 5]);
  EXPECT_TRUE(mask[7 * gates + 2]);
  EXPECT_FALSE(mask[8 * gates + 5]);
  EXPECT_FALSE(mask[5 * gates + 9]);
  EXPECT_EQ(count, 8u * 7u);
  // Without support around one side: no couplet.
  for (size_t g = 4; g <= 6; ++g) v[5 * gates + g] = NaN;
  v[4 * gates + 4] = NaN;
  v[4 * gates + 6] = NaN;
  const auto none = merge::raw_couplet_mask(v, nyq, rows, gates, false);
  for (const auto m : none) EXPECT_EQ(m, 0);
}

TEST(TiltNodes, StrongEdgesAndLinks) {
  struct Case {
    uint32_t votes, samples;
    float ratio;
    size_t nodes, links;
  };
  const std::vector<Case> cases = {
      {12, 15, 1.3f, 1, 0},   // strong: 12 ≥ 0.8 × 15, |1.3 − 1| = 0.3
      {11, 15, 1.3f, 2, 1},   // weak but settled: a link
      {12, 15, 1.31f, 2, 0},  // unsettled: neither
      {12, 16, 1.0f, 2, 1},   // 12 < 12.8: a link
  };
  for (const Case& c : cases) {
    TiltField t;
    t.regions.region_sizes = {70, 80};
    t.regions.region_folds = {0, 1};
    t.regions.edges = {{0, 1, 1, c.votes, c.samples, c.ratio}};
    group_nodes(t);
    EXPECT_EQ(t.node_sizes.size(), c.nodes) << c.votes << " " << c.samples;
    EXPECT_EQ(t.node_links.size(), c.links);
    if (!t.node_links.empty()) {
      EXPECT_EQ(t.node_links[0].offset, 0);
      EXPECT_DOUBLE_EQ(t.node_links[0].support, double(c.votes) / c.samples);
    }
  }
  // A chain of strong edges puts three regions in one node; their weak direct edge is no link.
  TiltField t;
  t.regions.region_sizes = {10, 20, 30};
  t.regions.region_folds = {0, 0, 0};
  t.regions.edges = {{0, 1, 0, 20, 20, 0.0f}, {1, 2, 0, 20, 20, 0.0f}, {0, 2, 0, 1, 20, 0.0f}};
  group_nodes(t);
  ASSERT_EQ(t.node_sizes.size(), 1u);
  EXPECT_EQ(t.node_sizes[0], 60u);
  EXPECT_TRUE(t.node_links.empty());
}

TEST(Graph, TiltPairs) {
  auto pairs_of = [](std::vector<float> el) {
    std::vector<TiltField> t(el.size());
    for (size_t i = 0; i < el.size(); ++i) {
      t[i].elevation_deg = el[i];
      t[i].sweep_index = i;
    }
    return graph::tilt_pairs(t);
  };
  auto p = pairs_of({0.5f, 0.6f});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].weight, 0.8);
  p = pairs_of({0.5f, 0.62f});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].weight, 1.0);
  p = pairs_of({3.5f, 0.5f, 3.5f});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].lower, 1u);
  EXPECT_EQ(p[0].upper, 0u);  // 0.5 → 3.5: exactly 3.0
  EXPECT_EQ(p[1].lower, 0u);
  EXPECT_EQ(p[1].upper, 2u);
  EXPECT_TRUE(pairs_of({0.5f, 4.0f}).empty());
  EXPECT_EQ(pairs_of({0.5f, 1.5f, 6.0f}).size(), 1u);
  EXPECT_TRUE(pairs_of({1.0f}).empty());
  EXPECT_EQ(pairs_of({0.5f, NaN}).size(), 0u);
}

TEST(Graph, NearestRowMap) {
  std::vector<float> to(360);
  for (size_t r = 0; r < 360; ++r) to[r] = static_cast<float>(r) + 0.1f;
  const std::vector<float> from = {359.8f, 45.0f, NaN, -0.2f};
  const auto m = graph::nearest_row_map(from, to);
  EXPECT_EQ(m[0], 0u);
  EXPECT_EQ(m[1], 45u);  // 44.1 and 45.1 are 0.9 and 0.1 away
  EXPECT_EQ(m[2], graph::NO_ROW);
  EXPECT_EQ(m[3], 0u);
  const std::vector<float> sparse = {0.0f, 90.0f, 180.0f, 270.0f};
  // Spacing 90 clamps to 2 degrees: tolerance 3.
  const auto s = graph::nearest_row_map(std::vector<float>{2.9f, 3.1f, 357.5f}, sparse);
  EXPECT_EQ(s[0], 0u);
  EXPECT_EQ(s[1], graph::NO_ROW);
  EXPECT_EQ(s[2], 0u);
  EXPECT_TRUE(graph::nearest_row_map(from, std::vector<float>{NaN}) == std::vector<size_t>(4, graph::NO_ROW));
}

TEST(Graph, GateMap) {
  const auto m = graph::gate_map(6, 0.0, 250.0, 2, 500.0, 1000.0);
  // 0 → j −0.5 → −1 (none); 250 → 0 (250 m off); 500 → 0; 1000 → 1; 1250 → 1; 1500 → 1 (1000 off: none? tolerance 601)
  EXPECT_EQ(m[0], graph::NO_ROW);
  EXPECT_EQ(m[1], 0u);
  EXPECT_EQ(m[2], 0u);
  EXPECT_EQ(m[3], 0u);
  EXPECT_EQ(m[4], 1u);
  EXPECT_EQ(m[5], 1u);
  EXPECT_EQ(graph::gate_map(1, 5000.0, 250.0, 2, 0.0, 1000.0)[0], graph::NO_ROW);
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4

namespace mirvok_radar_correct::dealias_v4 {
namespace {

// The volume method's guard on one tilt (N 28): a noisy near-zero area lifted by a whole
// interval, whose borders across a one-gate gap show no fold, goes back (shared KFTG's clear air
// had such areas at 50–80 m/s); the same area stays lifted where the previous volume's values
// witness the fold, and a block whose raw border jumps by nearly 2N keeps its fold.
TEST(GuardTilt, FoldEvidenceFirstWithThePreviousVolumeAsWitness) {
  constexpr size_t ROWS = 40, GATES = 40;
  constexpr float N = 28.0f;
  struct Case {
    const char* what;
    float inside;  // the block's raw value (its surroundings scatter about 0 or about 24)
    float around;
    bool witnessed;
    int32_t fold;  // the block's fold after the guard
  };
  const std::vector<Case> cases = {
      {"noise lifted without a fold", 3.0f, 0.0f, false, 0},
      {"the same, the previous volume witnessing it", 3.0f, 0.0f, true, 1},
      {"a real fold beside a wind of 24", -26.0f, 24.0f, false, 1},
  };
  for (const Case& c : cases) {
    TiltField t;
    t.rows = ROWS;
    t.gates = GATES;
    t.nyquist.assign(ROWS, N);
    t.velocity.assign(ROWS * GATES, 0.0f);
    GateFolds folds;
    folds.folds.assign(ROWS * GATES, 0);
    folds.confidence.assign(ROWS * GATES, 200);
    std::vector<float> previous(ROWS * GATES, NaN);
    for (size_t r = 0; r < ROWS; ++r) {
      for (size_t g = 0; g < GATES; ++g) {
        const size_t i = r * GATES + g;
        const float wobble = static_cast<float>((r * 7 + g * 3) % 5) - 2.0f;
        const bool in_block = r >= 15 && r < 25 && g >= 15 && g < 25;
        t.velocity[i] = (in_block ? c.inside : c.around) + wobble;
        // The noise case's block lies apart, a gate or ray without a value around it.
        const bool ring = r >= 14 && r < 26 && g >= 14 && g < 26 && !in_block;
        if (ring && c.around == 0.0f) t.velocity[i] = NaN;
        if (in_block) {
          folds.folds[i] = 1;
          if (c.witnessed) previous[i] = t.velocity[i] + 2.0f * N;
        }
      }
    }
    const std::optional<std::vector<float>> prev = c.witnessed ? std::optional(previous) : std::nullopt;
    (void)guard_tilt(t, folds, prev);
    EXPECT_EQ(folds.folds[20 * GATES + 20], c.fold) << c.what;
    EXPECT_EQ(folds.folds[0], 0) << c.what;
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4
