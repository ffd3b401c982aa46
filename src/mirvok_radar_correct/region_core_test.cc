#include "mirvok_radar_correct/region_core.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct {
namespace {

using namespace testing;
using region_core::NO_REGION;
using region_core::solve_region_folds_impl;

std::vector<float> open_azimuths(size_t rows) { return std::vector<float>(rows, NaN); }

TEST(UnionFind, TiesKeepTheFirstRoot) {
  auto uf = region_core::UnionFind::make(4);
  uf.unite(1, 0);
  EXPECT_EQ(uf.find(0), 1u);
  uf.unite(2, 3);
  uf.unite(2, 1);  // equal ranks 1 and 1: the first argument's root stays
  EXPECT_EQ(uf.find(0), 2u);
  EXPECT_EQ(uf.rank[2], 2);
}

// A block near +9 beside a smaller block near −9, N = 10: the smaller block moves up by one.
TEST(RegionSolve, SmallerBlockUnfolds) {
  for (const bool big_first : {true, false}) {
    const size_t rows = 4, gates = 10;
    std::vector<float> v(rows * gates);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        const bool big = big_first ? g < 7 : g >= 3;
        v[r * gates + g] = big ? 9.0f : -9.0f;
      }
    }
    const auto s = solve_region_folds_impl(v, std::vector<float>(rows, 10.0f), rows, gates, open_azimuths(rows), false);
    ASSERT_EQ(s.region_sizes.size(), 2u);
    const uint32_t small_label = big_first ? 1 : 0;
    EXPECT_EQ(s.region_folds[small_label], 1);
    EXPECT_EQ(s.region_folds[1 - small_label], 0);
    ASSERT_EQ(s.edges.size(), 1u);
    EXPECT_EQ(s.edges[0].samples, rows);
    EXPECT_EQ(s.component_count, 1u);
    Sweep sweep = uniform_sweep(rows, 10.0f, false);
    const auto out = decoded(dealias_velocity(sweep, velocity_field(gates, v)));
    EXPECT_NEAR(out[big_first ? gates - 1 : 0], 11.0f, 1e-4f);
    EXPECT_NEAR(out[big_first ? 0 : gates - 1], 9.0f, 1e-4f);
  }
}

TEST(RegionSolve, EqualSizesKeepTheLowerLabel) {
  const std::vector<float> v = {9, 9, -9, -9};
  const auto s = solve_region_folds_impl(v, std::vector<float>{10}, 1, 4, open_azimuths(1), false);
  EXPECT_EQ(s.region_folds, (std::vector<int32_t>{0, 1}));
}

TEST(RegionSolve, JoinThresholdIsHalfTheNyquist) {
  struct Case {
    float a, b;
    bool band_limited;
    size_t regions;
  };
  const std::vector<Case> cases = {
      {0.0f, 5.0f, false, 1}, {0.0f, 5.001f, false, 2}, {-0.5f, 0.5f, false, 1}, {-0.5f, 0.5f, true, 2},
      {0.5f, 1.5f, true, 1},  {NaN, 1.0f, false, 1},    {Inf, 1.0f, false, 1},
  };
  for (const Case& c : cases) {
    const std::vector<float> v = {c.a, c.b};
    const auto s = solve_region_folds_impl(v, std::vector<float>{10}, 1, 2, open_azimuths(1), c.band_limited);
    EXPECT_EQ(s.region_sizes.size(), c.regions) << c.a << " " << c.b;
  }
}

TEST(RegionSolve, FarEstimatesMakeNoEdge) {
  // All estimates beyond ±10: no edge.
  {
    const std::vector<float> v = {-250.0f, 250.0f};
    const auto s = solve_region_folds_impl(v, std::vector<float>{10}, 1, 2, open_azimuths(1), false);
    EXPECT_EQ(s.region_sizes.size(), 2u);
    EXPECT_TRUE(s.edges.empty());
    EXPECT_EQ(s.component_count, 2u);
  }
  // An estimate that saturates at the most negative i32 is skipped too.
  {
    const std::vector<float> v = {-3e38f, 3e38f};
    const auto s = solve_region_folds_impl(v, std::vector<float>{1e-30f}, 1, 2, open_azimuths(1), false);
    EXPECT_TRUE(s.edges.empty());
  }
}

// Two regions sharing one boundary of two samples, one voting +1 and one −1.
TEST(RegionSolve, EqualVotesPreferMinusOne) {
  // N = 10: A = column 0 (0, 0), B = column 1 (16, 12) joined: k = −1 twice.
  {
    const std::vector<float> v = {0, 16, 0, 12};
    const auto s = solve_region_folds_impl(v, std::vector<float>{10, 10}, 2, 2, open_azimuths(2), false);
    ASSERT_EQ(s.edges.size(), 1u);
    EXPECT_EQ(s.edges[0].delta, -1);
    EXPECT_EQ(s.edges[0].votes, 2u);
    EXPECT_EQ(s.edges[0].samples, 2u);
    EXPECT_FLOAT_EQ(s.edges[0].mean_abs_ratio, 0.7f);
  }
  // A closed 8-ray, 1-gate sweep: row 0 (value 0) alone, rows 1…7 one smooth region from −12
  // to +12. Row 0 meets row 1 (k = +1) and row 7 (k = −1) once each: the tie settles on −1.
  {
    const std::vector<float> v = {0, -12, -8, -4, 0.5f, 4, 8, 12};
    const auto s = solve_region_folds_impl(v, std::vector<float>(8, 10.0f), 8, 1, full_circle(8), false);
    ASSERT_EQ(s.region_sizes.size(), 2u);
    ASSERT_EQ(s.edges.size(), 1u);
    EXPECT_EQ(s.edges[0].samples, 2u);
    EXPECT_EQ(s.edges[0].votes, 1u);
    EXPECT_EQ(s.edges[0].delta, -1);
  }
}

TEST(RegionSolve, EdgesSortedByVotesSamplesThenLabels) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  const size_t rows = 20, gates = 30;
  std::vector<float> v(rows * gates);
  for (float& x : v) x = u(rng);
  const auto s = solve_region_folds_impl(v, std::vector<float>(rows, 10.0f), rows, gates, open_azimuths(rows), false);
  ASSERT_GT(s.edges.size(), 10u);
  for (size_t i = 1; i < s.edges.size(); ++i) {
    const auto& a = s.edges[i - 1];
    const auto& b = s.edges[i];
    EXPECT_TRUE(a.votes > b.votes ||
                (a.votes == b.votes &&
                 (a.samples > b.samples || (a.samples == b.samples && (a.lo < b.lo || (a.lo == b.lo && a.hi < b.hi))))));
  }
  for (const auto& e : s.edges) {
    EXPECT_LT(e.lo, e.hi);
    EXPECT_LE(e.votes, e.samples);
  }
}

// A ramp 0, 4, 8, … m/s folded at N = 10 along one ray: every boundary says +1, the chain of
// folds grows past 5 and is clamped, while the offsets keep the whole chain.
TEST(RegionSolve, ChainClampedToFive) {
  const size_t gates = 45;
  std::vector<float> v(gates);
  for (size_t g = 0; g < gates; ++g) {
    const float t = 4.0f * static_cast<float>(g);
    v[g] = t - 20.0f * std::round(t / 20.0f);
  }
  const auto s = solve_region_folds_impl(v, std::vector<float>{10}, 1, gates, open_azimuths(1), false);
  ASSERT_GE(s.region_sizes.size(), 8u);
  EXPECT_EQ(s.component_count, 1u);
  // Region 0 holds 0, 4, 8 (3 gates); the next ones 5 gates each, the first of them anchors.
  EXPECT_EQ(s.region_sizes[0], 3u);
  EXPECT_EQ(s.region_sizes[1], 5u);
  for (size_t r = 0; r < s.region_folds.size(); ++r) {
    EXPECT_EQ(s.region_folds[r], std::min<int32_t>(static_cast<int32_t>(r) - 1, 5)) << r;
  }
  const int32_t spread = s.region_offsets.back() - s.region_offsets.front();
  EXPECT_EQ(spread, static_cast<int32_t>(s.region_sizes.size() - 1));
}

TEST(RegionSolve, LoopEdgesAreIgnored) {
  // Three regions in a triangle on a 2×2 grid around a gap; the weakest edge disagrees.
  // row 0: [0, 9.5], row 1: [-9, NaN]: regions 0 {0}, 1 {9.5}, 2 {−9}; 0–1 joined? |9.5| > 5 no.
  const std::vector<float> v = {0, 9.5f, -9, NaN};
  const auto s = solve_region_folds_impl(v, std::vector<float>{10, 10}, 2, 2, open_azimuths(2), false);
  ASSERT_EQ(s.region_sizes.size(), 3u);
  EXPECT_EQ(s.edges.size(), 2u);
  // With both edges accepted the three regions form one component.
  EXPECT_EQ(s.component_count, 1u);
}

TEST(RegionSolve, ClosedSweepJoinsLastAndFirst) {
  std::vector<float> v(8, NaN);
  v[0] = 1.0f;
  v[7] = 1.5f;
  const auto closed = solve_region_folds_impl(v, std::vector<float>(8, 10.0f), 8, 1, full_circle(8), false);
  EXPECT_EQ(closed.region_sizes.size(), 1u);
  std::vector<float> arc(8);
  for (size_t r = 0; r < 8; ++r) arc[r] = static_cast<float>(r) * 30.0f;  // gap 150° > 135°
  const auto open = solve_region_folds_impl(v, std::vector<float>(8, 10.0f), 8, 1, arc, false);
  EXPECT_EQ(open.region_sizes.size(), 2u);
  const auto seven = solve_region_folds_impl(std::vector<float>(v.begin(), v.begin() + 7),
                                             std::vector<float>(7, 10.0f), 7, 1, full_circle(7), false);
  EXPECT_EQ(seven.region_sizes.size(), 1u);
}

TEST(RegionSolve, RowsWithoutNyquist) {
  // Row 0 has no Nyquist: its two gates are not joined along the ray but join row 1.
  const std::vector<float> v = {1.0f, 1.2f, NaN, NaN};
  const auto s = solve_region_folds_impl(v, std::vector<float>{NaN, 10}, 2, 2, open_azimuths(2), false);
  EXPECT_EQ(s.region_sizes.size(), 2u);
  const std::vector<float> w = {1.0f, 1.2f, 1.1f, NaN};
  const auto t = solve_region_folds_impl(w, std::vector<float>{NaN, 10}, 2, 2, open_azimuths(2), false);
  EXPECT_EQ(t.region_sizes.size(), 2u);  // (0,0)–(1,0) joined with N = 10; (0,1) stays alone
  EXPECT_EQ(t.labels[0], t.labels[2]);
  EXPECT_NE(t.labels[0], t.labels[1]);
}

TEST(RegionSolve, UnusableInputs) {
  const auto wrong = solve_region_folds_impl(std::vector<float>(5, 1.0f), std::vector<float>(2, 10.0f), 2, 3,
                                             open_azimuths(2), false);
  EXPECT_TRUE(wrong.labels.empty());
  EXPECT_EQ(wrong.component_count, 0u);
  const auto nan = solve_region_folds_impl(std::vector<float>(6, NaN), std::vector<float>(2, 10.0f), 2, 3,
                                           open_azimuths(2), false);
  EXPECT_EQ(nan.labels, std::vector<uint32_t>(6, NO_REGION));
  EXPECT_TRUE(nan.region_sizes.empty());
  EXPECT_TRUE(nan.edges.empty());
  Sweep sweep = uniform_sweep(2, 10.0f, false);
  const Field out = dealias_velocity(sweep, velocity_field(3, std::vector<float>(6, NaN)));
  EXPECT_EQ(std::get<mirvok_radar_core::model::IntData<uint16_t>>(out.data.base()).values,
            std::vector<uint16_t>(6, 0));
}

TEST(NeighbourCheck, EdgeGateWithThreeNeighbours) {
  // Gate (0,1) = 9 with neighbours (1,1) = −9, (0,0) = −8, (0,2) = −9: median −9, moved to −11.
  std::vector<uint16_t> codes(9, vraddh_code(-9));
  codes[1] = vraddh_code(9);
  codes[0] = vraddh_code(-8);
  neighbour_check(codes, std::vector<float>(3, 10.0f), 3, 3);
  EXPECT_EQ(codes[1], vraddh_code(-11));
  // 12 m/s off the median is more than N but less than the 1.5 N a fold shows: the gate stays.
  std::vector<uint16_t> near(9, vraddh_code(-9));
  near[1] = vraddh_code(3);
  neighbour_check(near, std::vector<float>(3, 10.0f), 3, 3);
  EXPECT_EQ(near[1], vraddh_code(3));
  // Without a Nyquist velocity in its row the gate stays.
  std::vector<uint16_t> kept(9, vraddh_code(-9));
  kept[1] = vraddh_code(9);
  kept[0] = vraddh_code(-8);
  neighbour_check(kept, std::vector<float>{NaN, 10, 10}, 3, 3);
  EXPECT_EQ(kept[1], vraddh_code(9));
  // Two rows or two gates: no check.
  std::vector<uint16_t> narrow(6, vraddh_code(-9));
  narrow[1] = vraddh_code(9);
  neighbour_check(narrow, std::vector<float>(2, 10.0f), 2, 3);
  EXPECT_EQ(narrow[1], vraddh_code(9));
  neighbour_check(narrow, std::vector<float>(3, 10.0f), 3, 2);
  EXPECT_EQ(narrow[1], vraddh_code(9));
}

// Every gate is judged on the codes as they came in: neighbouring specks both move, each against
// its own neighbours' old values, and the result is the same at any thread count.
TEST(NeighbourCheck, JudgedOnTheCodesAsTheyCameIn) {
  const size_t rows = 300, gates = 50;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> calm(-3.0f, 3.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<uint16_t> codes(rows * gates);
  for (uint16_t& c : codes) c = unit(rng) < 0.1f ? 0 : vraddh_code(calm(rng) + (unit(rng) < 0.05f ? 20.0f : 0.0f));
  // Two specks side by side in a ray: each sees the other's old value and still moves, since its
  // other three neighbours outvote it.
  for (size_t g : {10u, 11u}) {
    codes[100 * gates + g] = vraddh_code(19.0f);
    codes[99 * gates + g] = codes[101 * gates + g] = vraddh_code(-1.0f);
  }
  codes[100 * gates + 9] = codes[100 * gates + 12] = vraddh_code(-1.0f);
  const std::vector<float> nyq(rows, 10.0f);
  std::vector<uint16_t> all = codes;
  neighbour_check(all, nyq, rows, gates);
  EXPECT_EQ(all[100 * gates + 10], vraddh_code(-1.0f));
  EXPECT_EQ(all[100 * gates + 11], vraddh_code(-1.0f));
  std::vector<uint16_t> one = codes;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    neighbour_check(one, nyq, rows, gates);
  }
  EXPECT_EQ(all, one);
  EXPECT_NE(all, codes);
}

TEST(LabelRuns, SamePartitionAsOneUnionFindOverTheSamePairs) {
  struct Shape {
    const char* name;
    size_t rows, gates;
    bool wrap;
  };
  const Shape shapes[] = {{"one row", 1, 30, true},          {"two rows, wrapped", 2, 17, true},
                          {"many rows, wrapped", 200, 13, true}, {"many rows, open", 97, 1, false},
                          {"long rays", 31, 257, false}};
  for (const Shape& s : shapes) {
    // A random half of the pairs join and a random tenth of the gates have no value, decided by
    // hashes of the pair and the gate.
    auto joined = [](size_t i, size_t j) { return ((i * 2654435761u) ^ (j * 40503u)) % 7 < 4; };
    auto has = [](size_t i) { return (i * 2246822519u) % 10 != 0; };
    const size_t n = s.rows * s.gates;
    region_core::UnionFind one = region_core::UnionFind::make(n);
    for (size_t r = 0; r < s.rows; ++r) {
      for (size_t g = 0; g < s.gates; ++g) {
        const size_t i = r * s.gates + g;
        if (!has(i)) continue;
        if (g + 1 < s.gates && has(i + 1) && joined(i, i + 1))
          one.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
        const bool down = r + 1 < s.rows || s.wrap;
        const size_t j = (r + 1 < s.rows ? r + 1 : 0) * s.gates + g;
        if (down && has(j) && joined(i, j)) one.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
      }
    }
    // Expected labels: components numbered by their first gate.
    std::vector<uint32_t> expected(n, NO_REGION), root_label(n, NO_REGION);
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < n; ++i) {
      if (!has(i)) continue;
      const uint32_t root = one.find(static_cast<uint32_t>(i));
      if (root_label[root] == NO_REGION) {
        root_label[root] = static_cast<uint32_t>(sizes.size());
        sizes.push_back(0);
      }
      expected[i] = root_label[root];
      ++sizes[root_label[root]];
    }
    const auto runs = region_core::label_runs(
        s.rows, s.gates, s.wrap, has, [&](size_t i, size_t) { return joined(i, i + 1); },
        [&](size_t i, size_t j, size_t, size_t) { return joined(i, j); });
    EXPECT_EQ(runs.gate_labels(n), expected) << s.name;
    EXPECT_EQ(runs.sizes, sizes) << s.name;
  }
}

// The region solve cuts the velocities with its own row pass (whole quarters by comparison,
// runs' quarters across rays); the partition must be the generic one over the same joins, with
// values on and next to quarter boundaries, gaps, rows without a Nyquist velocity, rows with
// another one or one of 0, values far outside the interval, rows over several 64-gate words,
// and both ends of a closed sweep. Each band-limited run's quarter is that of its first gate.
TEST(VelocityRuns, SameRunsAsTheGenericLabelling) {
  auto minnan = [](float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
  auto joins = [](float a, float b, float n, bool band) {
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(n)) return false;
    const float half = 0.5f * n;
    if (!(std::fabs(a - b) <= half)) return false;
    return !band || std::floor((a + n) / half) == std::floor((b + n) / half);
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const size_t rows : {1u, 2u, 37u}) {
    for (const size_t gates : {1u, 19u, 70u, 150u}) {
      for (const bool closed : {false, true}) {
        if (closed && rows < 8) continue;
        std::vector<float> nyq(rows, 10.0f);
        for (float& n : nyq) {
          const float u = unit(rng);
          n = u < 0.1f ? NaN : u < 0.2f ? 7.3f : u < 0.25f ? 1e-30f : u < 0.28f ? 0.0f : 10.0f;
        }
        std::vector<float> v(rows * gates);
        for (float& x : v) {
          const float u = unit(rng);
          // Quarter boundaries of N = 10 lie at multiples of 5 − 10; some values sit a few ulps off.
          const float edge = 5.0f * std::floor(unit(rng) * 5.0f) - 10.0f;
          x = u < 0.2f     ? NaN
              : u < 0.5f   ? std::nextafter(edge, unit(rng) < 0.5f ? -100.0f : 100.0f)
              : u < 0.6f   ? edge
              : u < 0.995f ? edge + 4.0f * unit(rng) - 2.0f
                           : (unit(rng) < 0.5f ? -1.0f : 1.0f) * (unit(rng) < 0.5f ? 1e30f : 30.0f);
        }
        // Echoes that end short of the rays: cut over the spans of their values alone, the runs
        // are those of whole rows.
        if (gates > 1 && !closed) blank_row_ends(v, rows, gates, rng);
        {
          const auto whole = region_core::cut_sweep(v, nyq, rows, gates);
          const auto spanned = region_core::cut_sweep(v, nyq, rows, gates, valued_spans(v, rows, gates));
          for (const auto& [a, b] : {std::pair{&whole.free, &spanned.free}, std::pair{&whole.band, &spanned.band}}) {
            EXPECT_EQ(a->start, b->start);
            EXPECT_EQ(a->end, b->end);
            EXPECT_EQ(a->row_first, b->row_first);
            // Bit for bit: a row whose Nyquist velocity is 0 has quarters of NaN.
            auto bits = [](const std::vector<float>& q) {
              std::vector<uint32_t> out;
              for (const float x : q) out.push_back(std::bit_cast<uint32_t>(x));
              return out;
            };
            EXPECT_EQ(bits(a->quarters), bits(b->quarters));
          }
          ASSERT_EQ(whole.band.quarters.size(), whole.band.start.size());
          for (size_t k = 0; k < whole.band.start.size(); ++k) {
            const size_t i = whole.band.start[k];
            const float n = nyq[i / gates];
            const float q = std::isfinite(n) ? std::floor((v[i] + n) / (0.5f * n)) : 0.0f;
            EXPECT_EQ(std::bit_cast<uint32_t>(whole.band.quarters[k]), std::bit_cast<uint32_t>(q)) << i;
          }
        }
        const std::vector<float> az = closed ? full_circle(rows) : open_azimuths(rows);
        for (const bool band : {false, true}) {
          const auto solved = region_core::solve_region_runs(v, nyq, rows, gates, az, band);
          const auto generic = region_core::label_runs(
              rows, gates, closed, [&](size_t i) { return std::isfinite(v[i]); },
              [&](size_t i, size_t r) { return joins(v[i], v[i + 1], nyq[r], band); },
              [&](size_t i, size_t j, size_t r, size_t s) { return joins(v[i], v[j], minnan(nyq[r], nyq[s]), band); });
          const std::string what = std::to_string(rows) + "x" + std::to_string(gates) + (closed ? " closed" : "") +
                                   (band ? " banded" : "");
          EXPECT_EQ(solved.runs.start, generic.start) << what;
          EXPECT_EQ(solved.runs.end, generic.end) << what;
          EXPECT_EQ(solved.runs.row_first, generic.row_first) << what;
          EXPECT_EQ(solved.runs.label, generic.label) << what;
          EXPECT_EQ(solved.runs.sizes, generic.sizes) << what;
        }
      }
    }
  }
}

// The check passes over gates whose codes lie too close to differ by more than 1.5 N; it must
// mend what decoding every gate mends, also where 1.5 N lies a hair off a whole number of code
// steps.
TEST(NeighbourCheck, SameAsDecodingEveryGate) {
  auto reference = [](std::vector<uint16_t> codes, const std::vector<float>& nyq, size_t rows, size_t gates) {
    auto at = [&](size_t r, size_t g) { return codes[r * gates + g] == 0 ? NaN : vraddh_value(codes[r * gates + g]); };
    std::vector<uint16_t> out = codes;
    for (size_t r = 0; r < rows; ++r) {
      const float n = nyq[r];
      if (!std::isfinite(n)) continue;
      for (size_t g = 0; g < gates; ++g) {
        const float own = at(r, g);
        if (std::isnan(own)) continue;
        std::vector<float> vals;
        bool far = false;
        for (const float x : {r > 0 ? at(r - 1, g) : NaN, r + 1 < rows ? at(r + 1, g) : NaN,
                              g > 0 ? at(r, g - 1) : NaN, g + 1 < gates ? at(r, g + 1) : NaN}) {
          if (std::isnan(x)) continue;
          vals.push_back(x);
          far = far || std::fabs(own - x) > 1.5f * n;
        }
        if (vals.size() < 3 || !far) continue;
        std::sort(vals.begin(), vals.end());
        const float m = vals[vals.size() / 2];
        if (std::fabs(own - m) > 1.5f * n) {
          const auto k = static_cast<int32_t>(std::round((m - own) / (2.0f * n)));
          out[r * gates + g] = vraddh_code(own + 2.0f * n * static_cast<float>(k));
        }
      }
    }
    return out;
  };
  const size_t rows = 40, gates = 33;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const float n : {10.0f, 0.2f, std::nextafter(0.2f, 1.0f), std::nextafter(0.2f, 0.0f), 0.0004f, 5000.0f}) {
    std::vector<uint16_t> codes(rows * gates);
    const int32_t step = static_cast<int32_t>(std::lround(n * 15.0f));
    for (uint16_t& c : codes) {
      const float u = unit(rng);
      // Neighbours mostly exactly the 1.5 N in codes apart, one more or one less, or far.
      const int32_t base = 32768 + static_cast<int32_t>(unit(rng) * 3.0f) * step;
      const int32_t off = static_cast<int32_t>(unit(rng) * 3.0f) - 1;
      c = u < 0.1f ? 0 : static_cast<uint16_t>(std::clamp(base + off + (u < 0.15f ? 4 * step + 7 : 0), 1, 65535));
    }
    std::vector<float> nyq(rows, n);
    nyq[3] = NaN;
    std::vector<uint16_t> checked = codes;
    neighbour_check(checked, nyq, rows, gates);
    EXPECT_EQ(checked, reference(codes, nyq, rows, gates)) << n;
    // Rows whose codes end short of the ray, checked over the spans of their codes alone.
    std::vector<RowSpan> spans(rows);
    for (size_t r = 0; r < rows; ++r) {
      const size_t lo = rng() % gates, hi = lo + rng() % (gates - lo + 1);
      for (size_t g = 0; g < gates; ++g) {
        if (g < lo || g >= hi) codes[r * gates + g] = 0;
      }
      spans[r] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
    }
    checked = codes;
    neighbour_check(checked, nyq, rows, gates, spans);
    EXPECT_EQ(checked, reference(codes, nyq, rows, gates)) << n;
  }
}

TEST(RegionMethod, SameOutputAtAnyThreadCount) {
  // A closed 360-ray sweep of strong wind folded at 10 m/s, with noise and gaps; and a clean wind
  // with a folded jet, which both solves unfold alike (a tie, where more than one thread keeps the
  // band-limited solution and its guessed first evidence step).
  for (const bool noisy : {true, false}) {
    const size_t rows = 360, gates = 120;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> values(rows * gates);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t g = 0; g < gates; ++g) {
        // The clean wind: 4 m/s, but for a jet of up to 19 m/s over rays 100–259 and gates 20–99.
        const float jet = r >= 100 && r < 260 && g >= 20 && g < 100
                              ? 19.0f * std::sin(static_cast<float>(r - 100) * 0.0196f) *
                                    std::sin(static_cast<float>(g - 20) * 0.0393f)
                              : 0.0f;
        const float t = noisy ? 25.0f * std::sin(static_cast<float>(r) * 0.01745f) + 0.05f * static_cast<float>(g)
                              : 4.0f * std::sin(static_cast<float>(r) * 0.01745f) + jet;
        float x = t - 20.0f * std::round(t / 20.0f);
        if (noisy && unit(rng) < 0.05f) x = 20.0f * unit(rng) - 10.0f;
        if (noisy && unit(rng) < 0.05f) x = NaN;
        values[r * gates + g] = x;
      }
    }
    const Sweep sweep = uniform_sweep(rows, 10.0f, true);
    const Field field = velocity_field(static_cast<uint32_t>(gates), values);
    const char* what = noisy ? "strong wind" : "clean wind";
    const auto all =
        expect_same_on_one_thread([&](FoldGuardResult* guard) { return dealias_velocity(sweep, field, guard); }, what)
            .first;
    EXPECT_NE(all, values) << what;  // something was unfolded
  }
}

}  // namespace
}  // namespace mirvok_radar_correct
