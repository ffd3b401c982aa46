// The tilt repair pass: guard, couplet mask, speck snap, reference patch with ring closure,
// box-median ladder and plane fit, with their budgets and confidence caps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
