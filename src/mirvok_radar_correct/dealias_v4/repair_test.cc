// The tilt repair pass: guard, couplet mask, speck snap, reference patch with ring closure,
// box-median ladder and plane fit, with their budgets and confidence caps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/repair.h"
#include "mirvok_radar_correct/test_sweep.h"

namespace mirvok_radar_correct::dealias_v4::repair {
namespace {

using mirvok_radar_correct::testing::NaN;

TiltField flat_tilt(size_t rows, size_t gates, float v, float n, bool closed = false) {
  TiltField t;
  t.rows = rows;
  t.gates = gates;
  t.velocity.assign(rows * gates, v);
  t.nyquist.assign(rows, n);
  t.closed = closed;
  return t;
}

struct Run {
  std::vector<int32_t> folds;
  std::vector<uint8_t> conf;
  RepairDiagnostics d;
};

Run run(const TiltField& t, std::optional<std::vector<float>> ref = std::nullopt, uint8_t conf = 200,
        std::vector<int32_t> folds = {}) {
  Run r;
  r.folds = folds.empty() ? std::vector<int32_t>(t.rows * t.gates, 0) : std::move(folds);
  r.conf.assign(t.rows * t.gates, conf);
  r.d = run_gauntlet(t, r.folds, r.conf, ref);
  return r;
}

TEST(Repair, GuardLeavesEverythingAlone) {
  auto t = flat_tilt(4, 4, 1.0f, 10.0f);
  std::vector<int32_t> short_folds(15, 3);
  std::vector<uint8_t> conf(16, 9);
  EXPECT_EQ(run_gauntlet(t, short_folds, conf, std::nullopt), RepairDiagnostics{});
  EXPECT_EQ(short_folds, std::vector<int32_t>(15, 3));
  auto empty = flat_tilt(0, 4, 1.0f, 10.0f);
  EXPECT_EQ(run(empty).d, RepairDiagnostics{});
  auto dry = flat_tilt(4, 4, NaN, 10.0f);
  const auto r = run(dry);
  EXPECT_EQ(r.d, RepairDiagnostics{});
  EXPECT_EQ(r.conf, std::vector<uint8_t>(16, 200));
}

TEST(Repair, SpeckSnapNeighbourCountsBudgetAndCap) {
  struct Case {
    size_t rows, gates, gate;
    float spike;
    uint8_t conf;
    int32_t fold;
    uint64_t snapped;
    uint32_t aborts;
  };
  // N = 10: a spike of +20 above 1 m/s neighbours moves one fold down.
  const std::vector<Case> cases = {
      {6, 6, 2 * 6 + 2, 21.0f, 200, -1, 1, 0},  // four neighbours (mean of the middle two)
      {6, 6, 0 * 6 + 2, 21.0f, 10, -1, 1, 0},   // three neighbours; confidence 10 stays
      {6, 6, 0, 21.0f, 200, 0, 0, 0},           // corner: two neighbours, never snapped
      {6, 6, 2 * 6 + 2, 11.0f, 200, 0, 0, 0},   // exactly N off: not snapped
      {2, 3, 1, 21.0f, 200, 0, 0, 1},           // budget floor(0.15 × 6) = 0: abort
  };
  for (const Case& c : cases) {
    auto t = flat_tilt(c.rows, c.gates, 1.0f, 10.0f);
    t.velocity[c.gate] = c.spike;
    const auto r = run(t, std::nullopt, c.conf);
    EXPECT_EQ(r.folds[c.gate], c.fold) << c.gate << " " << c.spike;
    EXPECT_EQ(r.d.speck_snapped, c.snapped);
    EXPECT_EQ(r.d.repair_aborts, c.aborts);
    if (c.fold != 0) {
      EXPECT_EQ(r.conf[c.gate], std::min<uint8_t>(c.conf, 32));
    }
  }
}

TEST(Repair, SpeckSnapBeyondTheIntervalOnlyNearItsNeighbours) {
  // N = 39. A step that takes a gate beyond the interval is made where the neighbours lie beyond
  // it too, or where it lands within a quarter of N of them: at the edge of a jet whose wind
  // lies just beyond ±N, a speck of −36 among +36 is +42. Noise beside a calm wind lands far
  // from it and stays.
  struct Case {
    float around, speck;
    int32_t fold;
  };
  for (const Case& c : {Case{36.0f, -36.0f, 1}, Case{-37.0f, 35.0f, -1}, Case{30.0f, -36.0f, 0},
                        Case{5.0f, -35.0f, 0}}) {
    auto t = flat_tilt(6, 6, c.around, 39.0f);
    t.velocity[2 * 6 + 2] = c.speck;
    const auto r = run(t);
    EXPECT_EQ(r.folds[2 * 6 + 2], c.fold) << c.speck << " in " << c.around;
    EXPECT_EQ(r.d.speck_snapped, c.fold != 0 ? 1u : 0u) << c.speck << " in " << c.around;
  }
}

TEST(Repair, FoldAdditionsSaturate) {
  // A subnormal Nyquist velocity passes the usable-row test; its fold step saturates.
  auto t = flat_tilt(5, 5, 0.0f, 1e-45f);
  t.velocity[12] = 1.0f;
  std::vector<int32_t> folds(25, 0);
  folds[12] = std::numeric_limits<int32_t>::min() + 5;
  const auto r = run(t, std::nullopt, 200, folds);
  EXPECT_EQ(r.d.speck_snapped, 1u);
  EXPECT_EQ(r.folds[12], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(fold_step(1e30f, 1e-45f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(fold_step(NaN, 10.0f), 0);
}

TEST(Repair, CoupletMaskProtectsAndWrapsOnlyWhenClosed) {
  for (const bool closed : {false, true}) {
    // +20 and −20 at gate 5 of the last ray and ray 0 (neighbours across the wrap), N 10.
    const size_t rows = 12, gates = 11;
    auto t = flat_tilt(rows, gates, NaN, 10.0f, closed);
    for (size_t g = 4; g <= 6; ++g) {
      t.velocity[(rows - 1) * gates + g] = 20.0f;
      t.velocity[(rows - 2) * gates + g] = 20.0f;
      t.velocity[0 * gates + g] = -20.0f;
      t.velocity[1 * gates + g] = -20.0f;
    }
    const auto r = run(t);
    if (closed) {
      EXPECT_GT(r.d.couplet_masked, 0u);
    } else {
      EXPECT_EQ(r.d.couplet_masked, 0u);
    }
    // A reference that calls for moving the negative side up is refused inside the mask.
    std::vector<float> ref(rows * gates, 0.0f);
    for (size_t g = 0; g < gates; ++g) ref[0 * gates + g] = ref[1 * gates + g] = 0.0f;
    const auto rr = run(t, ref);
    if (closed) {
      for (size_t g = 4; g <= 6; ++g) EXPECT_EQ(rr.folds[g], 0);
    }
  }
  // The same pair without same-signed support around one side is not a couplet.
  auto t = flat_tilt(10, 10, NaN, 10.0f);
  t.velocity[3 * 10 + 5] = 20.0f;
  t.velocity[2 * 10 + 5] = 20.0f;
  t.velocity[3 * 10 + 4] = 20.0f;
  t.velocity[4 * 10 + 5] = -20.0f;
  EXPECT_EQ(run(t).d.couplet_masked, 0u);
}

// A tilt of 20 m/s with a block of 25 m/s folded one interval down (5 m/s at N 10; same sign,
// so no couplet) and a reference that agrees with the truth: the patch stage moves it back.
TEST(Repair, ReferencePatchMovesAFoldedBlockAndCapsConfidence) {
  for (const size_t side : {8u, 5u}) {
    auto t = flat_tilt(30, 30, 20.0f, 10.0f);
    std::vector<float> ref(900, 20.0f);
    for (size_t r = 5; r < 5 + side; ++r) {
      for (size_t g = 5; g < 5 + side; ++g) {
        t.velocity[r * 30 + g] = 5.0f;
        ref[r * 30 + g] = 25.0f;
      }
    }
    const auto rr = run(t, ref);
    EXPECT_EQ(rr.d.couplet_masked, 0u);
    for (size_t r = 5; r < 5 + side; ++r) {
      for (size_t g = 5; g < 5 + side; ++g) {
        EXPECT_EQ(rr.folds[r * 30 + g], 1);
        EXPECT_LE(rr.conf[r * 30 + g], 48);
      }
    }
    EXPECT_EQ(rr.d.patch_changed + rr.d.ring_closed, side * side);
    EXPECT_EQ(rr.d.patch_reverted, 0u);
    EXPECT_EQ(rr.conf[0], 200);
  }
}

// The patch stage moves whole patches on the reference's word alone. A reference one fold off
// on a block of a flat field (a neighbouring tilt wrong there) moves the block when the stage
// proposes from it; given a reference of its own (the previous volume's, or none), the stage
// follows that one, while the other stages keep the whole reference.
TEST(Repair, PatchStageProposesFromItsOwnReference) {
  auto t = flat_tilt(30, 30, 5.0f, 10.0f);
  std::vector<float> ref(900, 5.0f);
  std::vector<float> block_folded(900, 5.0f);
  for (size_t r = 5; r < 13; ++r) {
    for (size_t g = 5; g < 13; ++g) {
      ref[r * 30 + g] = 25.0f;
      block_folded[r * 30 + g] = 25.0f;
    }
  }
  const std::optional<std::vector<float>> whole = ref;
  auto moved_gates = [&](const std::optional<std::vector<float>>* patch) {
    std::vector<int32_t> folds(900, 0);
    std::vector<uint8_t> conf(900, 200);
    const RepairDiagnostics d = run_gauntlet(t, folds, conf, whole, patch);
    size_t moved = 0;
    for (const int32_t f : folds) moved += f != 0 ? 1 : 0;
    EXPECT_EQ(d.patch_changed + d.ring_closed, moved);
    return moved;
  };
  const std::optional<std::vector<float>> none;
  const std::optional<std::vector<float>> agrees = std::vector<float>(900, 5.0f);
  const std::optional<std::vector<float>> shows = block_folded;
  EXPECT_EQ(moved_gates(nullptr), 64u);  // from the whole reference
  EXPECT_EQ(moved_gates(&none), 0u);
  EXPECT_EQ(moved_gates(&agrees), 0u);
  EXPECT_EQ(moved_gates(&shows), 64u);
}

TEST(Repair, PatchBudgetRestoresEverything) {
  // Budget floor(0.15 × 36) = 5, but every gate is a seed.
  auto t = flat_tilt(6, 6, 5.0f, 10.0f);
  const std::vector<float> ref(36, 25.0f);
  const auto r = run(t, ref);
  EXPECT_EQ(r.d.patch_changed, 0u);
  EXPECT_GE(r.d.repair_aborts, 1u);
  EXPECT_EQ(r.conf, std::vector<uint8_t>(36, 200));
}

TEST(Repair, NoReferenceRunsOnlyTheFirstStages) {
  auto t = flat_tilt(20, 20, 20.0f, 10.0f);
  for (size_t r = 5; r < 10; ++r) {
    for (size_t g = 5; g < 10; ++g) t.velocity[r * 20 + g] = 5.0f;
  }
  const auto r = run(t);
  EXPECT_EQ(r.d.patch_changed + r.d.ring_closed + r.d.box_moved + r.d.plane_moved + r.d.patch_reverted, 0u);
}

TEST(Repair, BoundaryHelpers) {
  auto t = flat_tilt(3, 3, 1.0f, 10.0f);
  t.velocity[4] = 15.0f;  // 14 m/s above its neighbours: more than 1.2 × 10
  std::vector<int32_t> folds(9, 0);
  std::vector<uint8_t> conf(9, 0);
  Gauntlet g(t.velocity, t.nyquist, 3, 3, false, folds, conf, {});
  EXPECT_EQ(g.local_boundary_count(4, 0.0f), 4u);
  EXPECT_EQ(g.local_boundary_count(4, -40.0f), 4u);
  EXPECT_EQ(g.local_boundary_count(4, -14.0f), 0u);
  EXPECT_EQ(g.boundary_candidates(), (std::vector<size_t>{1, 3, 4, 5, 7}));
  EXPECT_FLOAT_EQ(g.value(4), 15.0f);
}

TEST(Repair, BoxLadderMovesASingleGateTowardsTheMedian) {
  // A gate 20 m/s off inside a slope, with a reference agreeing with the slope; the speck
  // snap would catch it first, so its neighbours are masked out by NaN on two sides.
  auto t = flat_tilt(30, 30, NaN, 10.0f);
  for (size_t r = 0; r < 30; ++r) {
    for (size_t g = 0; g < 30; ++g) t.velocity[r * 30 + g] = 0.1f * static_cast<float>(g);
  }
  const size_t u = 15 * 30 + 15;
  t.velocity[u] = 1.5f + 20.0f;
  t.velocity[u - 1] = NaN;
  t.velocity[u + 1] = NaN;
  std::vector<float> ref(900, NaN);
  ref[u] = 1.5f;
  const auto r = run(t, ref);
  EXPECT_EQ(r.folds[u], -1);
  EXPECT_EQ(r.d.box_moved, 1u);
  EXPECT_LE(r.conf[u], 48);
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4::repair

namespace mirvok_radar_correct::dealias_v4::repair {
namespace {

// A block folded one interval down (5 m/s where the reference says 25, N 10) whose shift adds
// one boundary: the gate left of its first row, 5 m/s, heads a row of 5 m/s gates without a
// reference. The block removes all its reference error, so only its size decides: 64 gates
// keep the shift, 63 are reverted.
TEST(Repair, PatchOfSixtyFourGatesStaysAndOfSixtyThreeIsReverted) {
  struct Case {
    size_t block_rows, block_gates;
    bool kept;
  };
  for (const Case& c : {Case{8, 8, true}, Case{9, 7, false}}) {
    auto t = flat_tilt(40, 40, NaN, 10.0f);
    std::vector<float> ref(1600, NaN);
    for (size_t r = 10; r < 10 + c.block_rows; ++r) {
      for (size_t g = 10; g < 10 + c.block_gates; ++g) {
        t.velocity[r * 40 + g] = 5.0f;
        ref[r * 40 + g] = 25.0f;
      }
    }
    for (size_t g = 0; g < 10; ++g) t.velocity[10 * 40 + g] = 5.0f;
    for (size_t i = 30 * 40; i < 1600; ++i) t.velocity[i] = 5.0f;  // far away: budget 70 or 71
    const auto r = run(t, ref);
    const size_t size = c.block_rows * c.block_gates;
    EXPECT_EQ(r.d.speck_snapped, 0u);
    EXPECT_EQ(r.d.repair_aborts, 0u);
    EXPECT_EQ(r.d.patch_changed + r.d.ring_closed, c.kept ? size : 0u) << size;
    EXPECT_EQ(r.d.patch_reverted, c.kept ? 0u : size) << size;
    for (size_t row = 10; row < 10 + c.block_rows; ++row) {
      for (size_t g = 10; g < 10 + c.block_gates; ++g) {
        EXPECT_EQ(r.folds[row * 40 + g], c.kept ? 1 : 0);
        EXPECT_EQ(r.conf[row * 40 + g], c.kept ? 48 : 200);
      }
    }
  }
}

// A gate one fold too high (fold +1 on 5 m/s, reference 6) beside a steep ramp of −9 m/s per
// gate on one side only: no box median lands it closer to the reference, the plane through the
// window does (8.03 at the gate), but only with at least 30 window values. With the values all
// in its own gate column (a ramp along the rays) the normal equations are singular and the
// plane fit skips it.
TEST(Repair, PlaneFitNeedsThirtyValuesAndARegularWindow) {
  struct Case {
    const char* what;
    size_t dropped;  // ramp gates removed from the end of the 5 × 6 block
    bool column;     // values only in the candidate's own column instead
    int32_t fold;
    uint64_t plane;
  };
  const std::vector<Case> cases = {
      {"30 values", 1, false, 0, 1},
      {"29 values", 2, false, 1, 0},
      {"one column", 0, true, 1, 0},
  };
  for (const Case& c : cases) {
    const size_t rows = 41, gates = 30, u = 20 * gates + 10;
    auto t = flat_tilt(rows, gates, NaN, 10.0f);
    std::vector<int32_t> folds(rows * gates, 0);
    std::vector<float> ref(rows * gates, NaN);
    folds[u] = 1;
    if (c.column) {
      // 200 + 9 m/s per ray; the candidate's 220 is 11 m/s from every box median (209).
      for (size_t r = 0; r < rows; ++r) t.velocity[r * gates + 10] = 200.0f + 9.0f * (static_cast<float>(r) - 20.0f);
      ref[u] = 200.0f;
    } else {
      t.velocity[u] = 5.0f;
      ref[u] = 6.0f;
      std::vector<size_t> ramp;
      for (size_t r = 18; r <= 22; ++r) {
        for (size_t y = 1; y <= 6; ++y) ramp.push_back(r * gates + 10 + y);
      }
      ramp.resize(ramp.size() - c.dropped);
      for (const size_t i : ramp) t.velocity[i] = 5.0f - 9.0f * static_cast<float>(i % gates - 10);
    }
    const auto r = run(t, ref, 200, folds);
    EXPECT_EQ(r.d.speck_snapped, 0u) << c.what;
    EXPECT_EQ(r.d.box_moved, 0u) << c.what;
    EXPECT_EQ(r.d.plane_moved, c.plane) << c.what;
    EXPECT_EQ(r.folds[u], c.fold) << c.what;
    EXPECT_EQ(r.conf[u], c.plane ? 48 : 200) << c.what;
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4::repair

namespace mirvok_radar_correct::dealias_v4::repair {
namespace {

// Reference patch cases drawn as small maps at the top left of an open tilt (NaN elsewhere),
// with 5 m/s filler gates without a reference from row `filler_from` on to widen the budget.
// Letters: raw velocity / reference, m/s. With N 10: a 5/25 (+1), b 45/25 (−1), c 5/65 (three
// folds), e 5/18 (gain exactly min(0.3 × 2N, 8) = 6), g 5/17.9 (gain short of it), j 25/45
// (+1), d 5/45 (+2), x 45/none, y 5/none. With N 30: h 5/83 (new distance exactly 18), i 5/83.5
// (beyond min(0.9 × N, 18)).
TEST(Repair, PatchProposalsSeedsAndRingClosure) {
  struct Case {
    const char* what;
    float n;
    std::vector<std::string> map;
    size_t filler_from;  // 0: no filler (budget 0 for fewer than 7 finite gates)
    size_t probe_row, probe_gate;
    int32_t probe_fold;
    uint64_t changed, ring;
    uint32_t aborts;
  };
  const std::vector<Case> cases = {
      {"three folds: no proposal", 10, {"ccc", "ccc", "ccc"}, 10, 1, 1, 0, 0, 0, 0},
      {"gain exactly 6", 10, {"eee", "eee", "eee"}, 10, 1, 1, 1, 9, 0, 0},
      {"gain short", 10, {"ggg", "ggg", "ggg"}, 10, 1, 1, 0, 0, 0, 0},
      {"new distance 18", 30, {"hhh", "hhh", "hhh"}, 10, 1, 1, 1, 9, 0, 0},
      {"new distance 18.5", 30, {"iii", "iii", "iii"}, 10, 1, 1, 0, 0, 0, 0},
      {"a pair: no seed", 10, {"aa"}, 10, 0, 0, 0, 0, 0, 0},
      {"a line: the middle seeds, the ends grow", 10, {"aaa"}, 10, 0, 0, 1, 1, 2, 0},
      {"between +1 and -1: -1", 10, {"aaa.bbb", "aaaxbbb", "aaa.bbb"}, 10, 1, 3, -1, 18, 1, 0},
      {"one +1, three +2: +2", 10, {"jjjdddd", "jjjdddd", "jjjyddd", "jjjdddd", "jjjdddd"}, 10, 2, 3, 2, 34, 1, 0},
      {"budget 0", 10, {"aaa"}, 0, 0, 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const size_t rows = 30, gates = 12;
    auto t = flat_tilt(rows, gates, NaN, c.n);
    std::vector<float> ref(rows * gates, NaN);
    for (size_t r = 0; r < c.map.size(); ++r) {
      for (size_t g = 0; g < c.map[r].size(); ++g) {
        const size_t i = r * gates + g;
        auto set = [&](float v, float rv) {
          t.velocity[i] = v;
          ref[i] = rv;
        };
        switch (c.map[r][g]) {
          case 'a': set(5, 25); break;
          case 'b': set(45, 25); break;
          case 'c': set(5, 65); break;
          case 'e': set(5, 18); break;
          case 'g': set(5, 17.9f); break;
          case 'j': set(25, 45); break;
          case 'd': set(5, 45); break;
          case 'x': set(45, NaN); break;
          case 'y': set(5, NaN); break;
          case 'h': set(5, 83); break;
          case 'i': set(5, 83.5f); break;
          default: break;
        }
      }
    }
    if (c.filler_from > 0) {
      for (size_t i = c.filler_from * gates; i < rows * gates; ++i) t.velocity[i] = 5.0f;
    }
    const auto r = run(t, ref);
    EXPECT_EQ(r.d.speck_snapped, 0u) << c.what;
    EXPECT_EQ(r.d.patch_reverted, 0u) << c.what;
    EXPECT_EQ(r.d.patch_changed, c.changed) << c.what;
    EXPECT_EQ(r.d.ring_closed, c.ring) << c.what;
    EXPECT_EQ(r.d.repair_aborts, c.aborts) << c.what;
    EXPECT_EQ(r.folds[c.probe_row * gates + c.probe_gate], c.probe_fold) << c.what;
    if (c.changed + c.ring == 0) {
      EXPECT_EQ(r.folds, std::vector<int32_t>(rows * gates, 0)) << c.what;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4::repair

namespace mirvok_radar_correct::dealias_v4::repair {
namespace {

// The move test of the box ladder on a calm 0 m/s tilt (N 10): a gate exactly 1.2 × N from the
// box median stays, 12.5 m/s moves; a move towards the median but away from the reference is
// refused. The gate's side neighbours are missing (no speck snap), the gate above is −1 m/s so
// that the gate lies on a jump.
TEST(Repair, BoxLadderMoveTest) {
  struct Case {
    float v, ref;
    int32_t fold;
  };
  for (const Case& c : {Case{12.0f, 0.0f, 0}, Case{12.5f, 0.0f, -1}, Case{20.0f, 20.0f, 0}}) {
    auto t = flat_tilt(30, 30, 0.0f, 10.0f);
    const size_t u = 15 * 30 + 15;
    t.velocity[u] = c.v;
    t.velocity[u - 1] = NaN;
    t.velocity[u + 1] = NaN;
    t.velocity[u - 30] = -1.0f;
    std::vector<float> ref(900, NaN);
    ref[u] = c.ref;
    const auto r = run(t, ref);
    EXPECT_EQ(r.folds[u], c.fold) << c.v;
    EXPECT_EQ(r.d.box_moved + r.d.plane_moved, c.fold != 0 ? 1u : 0u) << c.v;
    EXPECT_EQ(r.d.speck_snapped + r.d.patch_changed, 0u) << c.v;
  }
}

// Three spikes one fold high, each with two neighbours (no speck snap), on 17 gates of 2 × 9
// (budget 2): the first round moves two and stops on the budget (one abort, no plane fit); the
// second round moves the third.
TEST(Repair, BoxLadderBudgetStopsARoundAndTheNextGoesOn) {
  auto t = flat_tilt(2, 9, 0.0f, 10.0f);
  t.velocity[4] = NaN;
  std::vector<float> ref(18, NaN);
  for (const size_t i : {size_t{0}, size_t{8}, size_t{13}}) {
    t.velocity[i] = 20.0f;
    ref[i] = 0.0f;
  }
  const auto r = run(t, ref);
  EXPECT_EQ(r.d.speck_snapped, 0u);
  EXPECT_EQ(r.d.box_moved, 3u);
  EXPECT_EQ(r.d.repair_aborts, 1u);
  for (const size_t i : {size_t{0}, size_t{8}, size_t{13}}) {
    EXPECT_EQ(r.folds[i], -1);
    EXPECT_EQ(r.conf[i], 48);
  }
}

}  // namespace
}  // namespace mirvok_radar_correct::dealias_v4::repair
