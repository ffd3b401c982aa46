#include "mirvok_radar_correct/dealias_pyart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct::dealias_pyart {
namespace {

using namespace mirvok_radar_correct::testing;

std::vector<float> limits_of(const Bands& b) {
  std::vector<float> out;
  for (uint64_t i = 0; i < b.limit_count(); ++i) out.push_back(b.limit(i));
  return out;
}

TEST(Bands, LimitsTable) {
  struct Case {
    std::vector<float> values;
    std::vector<float> limits;
  };
  const float t = 10.0f / 3.0f;
  const std::vector<Case> cases = {
      {{-9, 0, 9, NaN}, {-10, -t, t, 10}},
      {{-5, 13}, {-10 - 2 * t, -10, -t, t, 10}},
      {{5, 25}, {-30, -30 + 20 * 26.667f / 80, -30 + 2 * 26.667f / 4, -30 + 3 * 26.667f / 4, -t}},
      {{-13, 13}, {-10 - 2 * t, -10, -t, t, 10, 10 + 2 * t}},
      {{NaN, Inf}, {-10, -t, t, 10}},
  };
  for (const Case& c : cases) {
    const auto got = limits_of(Bands::of(c.values, 10.0f));
    ASSERT_EQ(got.size(), c.limits.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.limits[i], 2e-3f) << i;
  }
}

TEST(Bands, BandOfMatchesTheLimits) {
  const Bands b = Bands::of(std::vector<float>{-5, 13}, 10.0f);
  EXPECT_EQ(b.band_of(12.9f), -1);  // at or above the top limit 10: in no band
  EXPECT_EQ(b.band_of(b.limit(4)), -1);
  EXPECT_EQ(b.band_of(b.limit(3)), 3);
  EXPECT_EQ(b.band_of(-16.0f), 0);
  EXPECT_EQ(b.band_of(-17.0f), -1);
  EXPECT_EQ(b.band_of(0.0f), 2);
  // Only one side overshooting narrows the other: [5, 25] lies in no band at all.
  const Bands high = Bands::of(std::vector<float>{5, 25}, 10.0f);
  for (const float v : {5.0f, 10.0f, 25.0f}) EXPECT_EQ(high.band_of(v), -1);
}

// The bands as the formula lays them out, each one a pass over the gates: the reference the
// direct lookup must reproduce label for label.
BandRegions one_pass_per_band(std::span<const float> v, size_t rows, size_t gates, const Bands& bands) {
  BandRegions out;
  out.labels.assign(v.size(), 0);
  out.region_sizes.assign(1, 0);
  const auto limits = limits_of(bands);
  for (size_t k = 0; k + 1 < limits.size(); ++k) {
    const float lo = limits[k], hi = limits[k + 1];
    auto in = [&](size_t j) { return std::isfinite(v[j]) && lo <= v[j] && v[j] < hi; };
    for (size_t i = 0; i < v.size(); ++i) {
      if (out.labels[i] != 0 || !in(i)) continue;
      const int32_t label = static_cast<int32_t>(out.region_sizes.size());
      out.region_sizes.push_back(0);
      std::vector<size_t> stack{i};
      out.labels[i] = label;
      while (!stack.empty()) {
        const size_t j = stack.back();
        stack.pop_back();
        ++out.region_sizes.back();
        const size_t r = j / gates, g = j % gates;
        auto visit = [&](size_t x) {
          if (out.labels[x] == 0 && in(x)) {
            out.labels[x] = label;
            stack.push_back(x);
          }
        };
        if (r > 0) visit(j - gates);
        if (r + 1 < rows) visit(j + gates);
        if (g > 0) visit(j - 1);
        if (g + 1 < gates) visit(j + 1);
      }
    }
  }
  return out;
}

// Also on grids of many row blocks (joined in parallel), with regions that cross the blocks.
TEST(Bands, DirectAssignmentEqualsOnePassPerBand) {
  std::mt19937 rng(11);
  struct Case {
    float nyquist;
    float spread;
    size_t rows = 40, gates = 50;
  };
  for (const Case c : {Case{10.0f, 9.0f}, Case{10.0f, 40.0f}, Case{1.0f, 2000.0f}, Case{0.3f, 900.0f},
                       Case{7.5f, 2e4f}, Case{10.0f, 40.0f, 120, 300}, Case{10.0f, 9.0f, 90, 1100}}) {
    const size_t rows = c.rows, gates = c.gates;
    std::vector<float> v(rows * gates);
    std::uniform_real_distribution<float> u(-c.spread, c.spread);
    // Smooth patches so that regions span many gates, plus a few gaps.
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        v[r * gates + g] = (g % 13 == 5) ? NaN : u(rng) * 0.1f + c.spread * 0.9f * std::sin(0.1f * static_cast<float>(r + g));
      }
    }
    const Bands bands = Bands::of(v, c.nyquist);
    if (c.spread > 100.0f) {
      ASSERT_GT(bands.band_count(), 1000u);
    }
    const BandRegions direct = label_bands(v, rows, gates, bands);
    const BandRegions naive = one_pass_per_band(v, rows, gates, bands);
    EXPECT_EQ(direct.labels, naive.labels) << c.spread;
    EXPECT_EQ(direct.region_sizes, naive.region_sizes) << c.spread;
  }
}

// One gate at 1e9 m/s with N = 10 asks for about 1.5e8 bands; only the bands holding gates
// are labelled, each gate's band checked against its exact limits.
TEST(Bands, HostileValuesStayCheap) {
  for (const float extreme : {1e9f, 3e38f, -3e38f}) {
    std::vector<float> v(64 * 64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.01f * static_cast<float>(i)) * 30.0f;
    v[100] = extreme;
    v[2000] = 1e9f;
    const Bands bands = Bands::of(v, 10.0f);
    const BandRegions regions = label_bands(v, 64, 64, bands);
    for (size_t i = 0; i < v.size(); ++i) {
      const int64_t k = bands.band_of(v[i]);
      if (k >= 0) {
        EXPECT_LE(bands.limit(static_cast<uint64_t>(k)), v[i]);
        EXPECT_LT(v[i], bands.limit(static_cast<uint64_t>(k) + 1));
        EXPECT_NE(regions.labels[i], 0);
      } else {
        EXPECT_EQ(regions.labels[i], 0);
      }
    }
  }
  // Both sides beyond ±3e38: the count wraps as 32-bit arithmetic (a = b = 2^31 − 1, count 2).
  const Bands wrapped = Bands::of(std::vector<float>{-3e38f, 3e38f}, 10.0f);
  EXPECT_EQ(wrapped.count, 2);
  // A subnormal Nyquist velocity: the band arithmetic saturates, nothing is undefined.
  const Bands tiny = Bands::of(std::vector<float>{-1.0f, 1.0f}, 1e-45f);
  (void)label_bands(std::vector<float>{-1.0f, 1.0f}, 1, 2, tiny);
}

std::vector<EdgeState> gap_edges(size_t gap, bool along_rays, bool closed, bool through_wrap) {
  const size_t len = gap + 2;
  std::vector<float> v(len, NaN);
  std::vector<int32_t> labels(len, 0);
  v[0] = 1.0f;
  v[len - 1] = 8.0f;
  labels[0] = 1;
  labels[len - 1] = 2;
  if (through_wrap) {
    // 200 rays, labelled at the first and the last: adjacent only across the wrap.
    std::vector<float> w(200, NaN);
    std::vector<int32_t> l(200, 0);
    w[0] = 1.0f;
    w[199] = 8.0f;
    l[0] = 1;
    l[199] = 2;
    return edge_sum_and_count(l, w, 200, 1, closed, 10.0f);
  }
  if (along_rays) return edge_sum_and_count(labels, v, len, 1, closed, 10.0f);
  return edge_sum_and_count(labels, v, 1, len, closed, 10.0f);
}

TEST(Edges, GapBridging) {
  EXPECT_EQ(gap_edges(100, false, false, false).size(), 1u);
  EXPECT_EQ(gap_edges(101, false, false, false).size(), 0u);
  EXPECT_EQ(gap_edges(100, true, false, false).size(), 1u);
  EXPECT_EQ(gap_edges(101, true, false, false).size(), 0u);
  EXPECT_EQ(gap_edges(0, true, true, true).size(), 1u);
  EXPECT_EQ(gap_edges(0, true, false, true).size(), 0u);
  const auto e = gap_edges(100, false, false, false);
  ASSERT_EQ(e.size(), 1u);
  // Label 2 (value 8) minus label 1 (value 1), in intervals of 20: one sample.
  EXPECT_EQ(e[0], (EdgeState{2, 1, (8.0 - 1.0) / 20.0, 1}));
}

// The boundary search written as the walk over each gap, gate by gate.
std::vector<EdgeState> walked_edges(std::span<const int32_t> labels, std::span<const float> v, size_t rows,
                                    size_t gates, bool closed, float n) {
  std::map<std::pair<int32_t, int32_t>, EdgeAccum> acc;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < gates; ++g) {
      const int32_t l = labels[r * gates + g];
      if (l == 0) continue;
      auto take = [&](size_t j) {
        const int32_t m = labels[j];
        if (m == l) return;
        EdgeAccum& a = acc[{l, m}];
        ++a.count;
        a.sum_own += static_cast<double>(v[r * gates + g]);
        a.sum_neighbor += static_cast<double>(v[j]);
      };
      for (const int dir : {-1, 1}) {
        long row = static_cast<long>(r);
        for (size_t step = 0; step <= 100; ++step) {
          row += dir;
          if (row < 0 || row >= static_cast<long>(rows)) {
            if (!closed) break;
            row = row < 0 ? static_cast<long>(rows) - 1 : 0;
          }
          const size_t j = static_cast<size_t>(row) * gates + g;
          if (labels[j] != 0) {
            take(j);
            break;
          }
        }
      }
      for (const int dir : {-1, 1}) {
        long gate = static_cast<long>(g);
        for (size_t step = 0; step <= 100; ++step) {
          gate += dir;
          if (gate < 0 || gate >= static_cast<long>(gates)) break;
          const size_t j = r * gates + static_cast<size_t>(gate);
          if (labels[j] != 0) {
            take(j);
            break;
          }
        }
      }
    }
  }
  std::vector<EdgeState> out;
  for (const auto& [key, a] : acc) {
    if (key.first > key.second) {
      out.push_back(EdgeState{static_cast<size_t>(key.first), static_cast<size_t>(key.second),
                              (a.sum_own - a.sum_neighbor) / static_cast<double>(n + n), a.count});
    }
  }
  std::sort(out.begin(), out.end(), [](const EdgeState& x, const EdgeState& y) {
    return std::pair(x.neighbor, x.label) < std::pair(y.neighbor, y.label);
  });
  return out;
}

// Sums over many row blocks, with values of arbitrary bits, with values in 0.5 m/s steps as
// coded velocities are, and with tiny values among arbitrary ones (off the integer sums' grid, so
// summed in gate order), equal the walk's sums in gate order to the last bit. The narrow grid's
// row blocks are taller than the reach, so column gaps longer than it lie inside one block.
// Echoes that end short of the rays give the same bands, regions and sums when only the spans of
// their values are walked.
TEST(Edges, RunningIndexesEqualTheWalk) {
  std::mt19937 rng(5);
  struct Grid {
    size_t rows, gates;
    double density;
    bool ragged;
  };
  for (const Grid grid : {Grid{8, 260, 0.3, false}, Grid{40, 260, 0.3, false}, Grid{230, 260, 0.02, false},
                          Grid{700, 12, 0.012, false}, Grid{120, 300, 0.5, true}, Grid{300, 40, 0.2, true}}) {
    const size_t rows = grid.rows;
    for (const bool closed : {false, true}) {
      for (const int kind : {0, 1, 2}) {
        const bool coded = kind == 1;
        const size_t gates = grid.gates;
        std::vector<float> v(rows * gates, NaN);
        std::uniform_real_distribution<float> u(-10.0f, 10.0f);
        std::bernoulli_distribution keep(grid.density);
        std::bernoulli_distribution tiny(kind == 2 ? 0.05 : 0.0);
        for (float& x : v) {
          if (keep(rng)) x = coded ? std::round(u(rng) * 2.0f) / 2.0f : u(rng) * (grid.ragged ? 1.5f : 1.0f);
          if (!std::isnan(x) && tiny(rng)) x *= 1e-9f;
        }
        if (grid.ragged) blank_row_ends(v, rows, gates, rng);
        const Bands bands = Bands::of(v, 10.0f);
        const BandRegions reg = label_bands(v, rows, gates, bands);
        const auto fast = edge_sum_and_count(reg.labels, v, rows, gates, closed, 10.0f);
        const auto slow = walked_edges(reg.labels, v, rows, gates, closed, 10.0f);
        ASSERT_GT(slow.size(), 10u);
        EXPECT_EQ(fast, slow) << rows << " " << closed << " " << kind;
        const auto spans = valued_spans(v, rows, gates);
        const Bands spanned = Bands::of(v, 10.0f, spans, gates);
        EXPECT_EQ(limits_of(spanned), limits_of(bands));
        const BandRegions by_span = label_bands(v, rows, gates, spanned, spans);
        EXPECT_EQ(by_span.labels, reg.labels);
        EXPECT_EQ(by_span.region_sizes, reg.region_sizes);
        EXPECT_EQ(edge_sum_and_count(reg.labels, v, rows, gates, closed, 10.0f, spans), slow);
      }
    }
  }
}

// One boundary down 300 rays, so its sums gather over many row blocks: with values of
// arbitrary bits (some far below the others) and with values in 0.5 m/s steps alike, the sums
// are the walk's to the bit.
TEST(Edges, LongBoundaryEqualsTheWalk) {
  std::mt19937 rng(9);
  for (const bool coded : {false, true}) {
    const size_t rows = 300, gates = 8;
    std::vector<float> v(rows * gates);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (size_t i = 0; i < v.size(); ++i) {
      const float x = (i % gates < gates / 2 ? 1.0f : 5.0f) + u(rng);
      v[i] = coded ? std::round(x * 2.0f) / 2.0f : x;
      // Tiny values beside the others: f64 sums of them round.
      if (!coded && i % gates == gates / 2 - 1 && i / gates % 2 == 0) v[i] = 1e-9f * u(rng);
    }
    const BandRegions reg = label_bands(v, rows, gates, Bands::of(v, 10.0f));
    ASSERT_EQ(reg.region_sizes.size(), 3u);
    const auto fast = edge_sum_and_count(reg.labels, v, rows, gates, false, 10.0f);
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast, walked_edges(reg.labels, v, rows, gates, false, 10.0f)) << coded;
  }
}

// Values on the integer sums' grid whose gate-order f64 sums still round: large values and fine
// ones on the same side of one boundary. The sums are the walk's, rounding and all.
TEST(Edges, SumsThatRoundInGateOrderEqualTheWalk) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.5f, 1.0f);
  const size_t rows = 2000, gates = 2;
  std::vector<int32_t> labels(rows * gates);
  std::vector<float> v(rows * gates);
  for (size_t r = 0; r < rows; ++r) {
    labels[r * gates] = 2;
    labels[r * gates + 1] = 1;
    v[r * gates] = r % 2 ? 4.0e6f : 1e-3f * u(rng);  // 2^22 beside steps of 2^-33
    v[r * gates + 1] = u(rng);
  }
  const auto walked = walked_edges(labels, v, rows, gates, false, 10.0f);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(edge_sum_and_count(labels, v, rows, gates, false, 10.0f), walked);
}

TEST(Edges, SortedByNeighbourThenLabel) {
  // Row of regions 3 | 1 | 2 | 1: pairs (3,1), (2,1).
  const std::vector<int32_t> labels = {3, 1, 2, 1};
  const std::vector<float> v = {5, 0, 5, 0};
  const auto e = edge_sum_and_count(labels, v, 1, 4, false, 10.0f);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].label, 2u);
  EXPECT_EQ(e[0].weight, 2u);
  EXPECT_EQ(e[1].label, 3u);
  EXPECT_EQ(e[1].weight, 1u);
}

TEST(Merge, EqualSizesKeepTheSecondNode) {
  // Edge (2, 1) with a mean jump of one interval: region 1 stays, region 2 drops by one.
  const std::vector<uint32_t> sizes = {0, 5, 5};
  auto folds = merge_folds(sizes, std::vector<EdgeState>{{2, 1, 5.0, 5}});
  EXPECT_EQ(folds, (std::vector<int32_t>{0, 0, -1}));  // mean −0.5 centres to 0 (half to even)
  // A larger region 2 stays and region 1 moves up instead.
  folds = merge_folds(std::vector<uint32_t>{0, 4, 6}, std::vector<EdgeState>{{2, 1, 4.0, 4}});
  EXPECT_EQ(folds, (std::vector<int32_t>{0, 1, 0}));
}

TEST(Merge, HalfIntervalsRoundToEven) {
  struct Case {
    double mean;
    int32_t fold2;
  };
  for (const Case c : {Case{0.5, 0}, Case{1.5, -2}, Case{-0.5, 0}, Case{-1.5, 2}, Case{2.5, -2}}) {
    // Sizes 1 and 3 keep the centring at 0 for shifts of up to one fold.
    const auto folds = merge_folds(std::vector<uint32_t>{0, 30, 1}, std::vector<EdgeState>{{2, 1, c.mean * 4, 4}});
    EXPECT_EQ(folds[2], c.fold2) << c.mean;
    EXPECT_EQ(folds[1], 0);
  }
}

TEST(Merge, PopOrderWeightThenLowerIndex) {
  const std::vector<uint32_t> sizes = {0, 1, 1, 1, 1, 1, 1};
  const std::vector<EdgeState> edges = {{2, 1, 0.0, 8}, {4, 3, 0.0, 5}, {6, 5, 0.0, 8}};
  std::vector<size_t> merged;
  (void)merge_folds(sizes, edges, &merged);
  EXPECT_EQ(merged, (std::vector<size_t>{0, 2, 1}));
}

TEST(Merge, ChangedWeightsPopAtTheirNewWeight) {
  // e0 = (2, 1) w 10 merges 2 into 1; e2 = (3, 2) joins e1 = (3, 1): e1 is popped at 3 + 4 = 7
  // and its old entry at 3 is skipped.
  const std::vector<uint32_t> sizes = {0, 10, 5, 5};
  const std::vector<EdgeState> edges = {{2, 1, 0.0, 10}, {3, 1, 0.0, 3}, {3, 2, 0.0, 4}};
  std::vector<size_t> merged;
  (void)merge_folds(sizes, edges, &merged);
  EXPECT_EQ(merged, (std::vector<size_t>{0, 1}));
  // A weight-5 edge elsewhere now pops before the combined edge of weight 7? No: 7 first.
  const std::vector<uint32_t> sizes2 = {0, 10, 5, 5, 1, 1};
  const std::vector<EdgeState> edges2 = {{2, 1, 0.0, 10}, {3, 1, 0.0, 3}, {3, 2, 0.0, 4}, {5, 4, 0.0, 5}};
  merged.clear();
  (void)merge_folds(sizes2, edges2, &merged);
  EXPECT_EQ(merged, (std::vector<size_t>{0, 1, 3}));
}

TEST(Merge, Centring) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::vector<int32_t> folds;
    std::vector<int32_t> centred;
  };
  const std::vector<Case> cases = {
      {{0, 10, 30}, {0, 0, 1}, {-1, -1, 0}},  // mean 0.75: shift 1
      {{0, 10, 10}, {0, 0, 1}, {0, 0, 1}},    // mean 0.5: shift 0
      {{0, 10, 30}, {0, 0, 3}, {-2, -2, 1}},  // mean 2.25
      {{0, 4000000000u, 4000000000u}, {0, 2147483647, 2147483647}, {-2147483647, 0, 0}},
  };
  for (const Case& c : cases) {
    auto f = c.folds;
    centre_folds(c.sizes, f);
    EXPECT_EQ(f, c.centred);
  }
}

TEST(Merge, HostileJumpsSaturate) {
  // Jumps far beyond the i32 range: folds saturate instead of overflowing.
  const std::vector<uint32_t> sizes = {0, 3, 2, 1};
  const std::vector<EdgeState> edges = {{2, 1, 1e300, 1}, {3, 2, 1e300, 1}};
  const auto folds = merge_folds(sizes, edges);
  ASSERT_EQ(folds.size(), 4u);
}

TEST(Driver, BandingUsesTheFirstValidNyquist) {
  // Per-ray list [NaN, 12, 15]: bands from N = 12; row 0 keeps its values (no Nyquist there),
  // the other rows fold with their own entries.
  Sweep s = make_sweep(3, std::vector<float>{0.0f, 12.0f, 15.0f});
  std::vector<float> v = {11, 11, 11, 11, -11, -11, 11, 11, 11, 11, 11, 11};
  const auto out = decoded(dealias_velocity_pyart_region(s, velocity_field(4, v)));
  EXPECT_NEAR(out[0], 11.0f, 1e-4f);
  // Gates −11 in row 1 lie in the lowest band next to the top band: unfolded by 2 × 12.
  EXPECT_NEAR(out[4], 13.0f, 1e-4f);
  EXPECT_NEAR(out[5], 13.0f, 1e-4f);
}

TEST(Driver, UnchangedWhenNothingToMerge) {
  const std::vector<float> v = {1, 2, 3, 2};
  Sweep one = uniform_sweep(2, 10.0f, false);
  EXPECT_EQ(decoded(dealias_velocity_pyart_region(one, velocity_field(2, v))), v);
  Sweep none = make_sweep(2, std::nullopt);
  const std::vector<float> w = {9, -9, 9, -9};
  EXPECT_EQ(decoded(dealias_velocity_pyart_region(none, velocity_field(2, w))), w);
}

// A wind that turns with azimuth and reaches 0.6–0.8 N, with a scatter of ±3 m/s, and gusts just
// beyond the Nyquist velocity where it blows strongest: single gates reading about −N inside a
// field of +0.7 N. Py-ART moves them; without a folded area in the sweep the fold evidence
// would put most of them back (few of their pairs lie near the edge), and their 5 × 5
// neighbourhood shows the fold plainly.
TEST(Driver, GustsMovedRightlyKeepTheirFoldInASweepWithoutFoldedAreas) {
  constexpr size_t ROWS = 360;
  constexpr size_t GATES = 200;
  constexpr float N = 39.0f;
  for (const float wind : {24.0f, 31.0f}) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> scatter(-3.0f, 3.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> truth(ROWS * GATES);
    std::vector<float> raw(ROWS * GATES);
    size_t folded = 0;
    for (size_t r = 0; r < ROWS; ++r) {
      const double c = std::cos((static_cast<double>(r) + 0.5) * 2.0 * std::numbers::pi / ROWS);
      for (size_t g = 0; g < GATES; ++g) {
        const size_t i = r * GATES + g;
        truth[i] = wind * static_cast<float>(c) + scatter(rng);
        if (std::fabs(c) > 0.9 && unit(rng) < 0.03f) truth[i] = (c > 0.0 ? 1.0f : -1.0f) * (N + 0.5f + 2.0f * unit(rng));
        raw[i] = truth[i] - 2.0f * N * std::round(truth[i] / (2.0f * N));
        folded += std::fabs(raw[i] - truth[i]) > N;
      }
    }
    ASSERT_GT(folded, 400u);
    const Sweep s = closed_velocity_sweep(ROWS, GATES, N, raw);
    const std::vector<float> out = decoded(dealias_velocity_pyart_region(s, s.fields.front()));
    size_t fixed = 0;
    size_t broken = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const bool right = std::fabs(out[i] - truth[i]) < N;
      if (std::fabs(raw[i] - truth[i]) > N) {
        fixed += right;
      } else {
        broken += !right;
      }
    }
    EXPECT_GE(fixed * 100, folded * 95) << wind << " m/s: " << fixed << " of " << folded;
    EXPECT_EQ(broken, 0u) << wind << " m/s";
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_pyart
