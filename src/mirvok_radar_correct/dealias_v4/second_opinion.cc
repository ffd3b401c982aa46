#include "mirvok_radar_correct/dealias_v4/second_opinion.h"

#include <algorithm>
#include <cmath>

#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/region_core.h"
#include "mirvok_radar_correct/sweep_grid.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {

namespace {

// The tilt's values as they come out under some folds, and its 4-neighbour lookups.
struct Opinion : SweepGrid {
  const TiltField& t;
  [[nodiscard]] float value(size_t i, int32_t fold) const {
    return unfolded_value(t.velocity[i], fold, t.nyquist[i / t.gates]);
  }
  [[nodiscard]] bool usable(size_t i) const {
    return std::isfinite(t.velocity[i]) && valid_nyquist(t.nyquist[i / t.gates]);
  }
};

// Per gate, whether it lies in a patch of at least FIRM_PATCH gates joined within N/2.
std::vector<uint8_t> firm_gates(const Opinion& o, std::span<const int32_t> folds) {
  const size_t n = o.t.rows * o.t.gates;
  region_core::UnionFind uf = region_core::UnionFind::make(n);
  auto joined = [&](size_t i, size_t j) {
    const float m = pair_nyquist(o.t.nyquist[i / o.t.gates], o.t.nyquist[j / o.t.gates]);
    return std::fabs(o.value(i, folds[i]) - o.value(j, folds[j])) <= 0.5f * m;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!o.usable(i)) continue;
    const size_t g = i % o.t.gates;
    if (g + 1 < o.t.gates && o.usable(i + 1) && joined(i, i + 1)) uf.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
    const size_t s = o.row_beside(i / o.t.gates, 1);
    if (s != o.t.rows && s != i / o.t.gates) {
      const size_t j = s * o.t.gates + g;
      if (o.usable(j) && joined(i, j)) uf.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
    }
  }
  std::vector<uint32_t> size(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (o.usable(i)) ++size[uf.find(static_cast<uint32_t>(i))];
  }
  std::vector<uint8_t> firm(n, 0);
  for (size_t i = 0; i < n; ++i) firm[i] = o.usable(i) && size[uf.find(static_cast<uint32_t>(i))] >= FIRM_PATCH;
  return firm;
}

// Whether a gate agrees with none of its valued neighbours, whatever the folds: round the
// interval its raw value lies more than N/2 from each of theirs. A fold does not show so; noise
// does.
bool misfit(const Opinion& o, size_t i) {
  bool any = false;
  bool fits = false;
  o.each_beside(i, [&](size_t j) {
    if (!o.usable(j)) return;
    any = true;
    const float m = pair_nyquist(o.t.nyquist[i / o.t.gates], o.t.nyquist[j / o.t.gates]);
    fits = fits || round_distance(o.t.velocity[i], o.t.velocity[j], m) <= 0.5f * m;
  });
  return any && !fits;
}

// Whether the area about `patch` is clean (see the header). `in_patch` marks its gates; `stamp`
// is scratch, every gate below `mark`, which is left past the marks used.
bool clean_about(const Opinion& o, std::span<const uint32_t> patch, std::span<const uint8_t> in_patch,
                 std::vector<uint32_t>& stamp, uint32_t& mark) {
  const uint32_t area = ++mark;
  uint32_t valued = 0;
  uint32_t misfits = 0;
  const auto reach = static_cast<int64_t>(AREA_REACH);
  const auto rows = static_cast<int64_t>(o.t.rows);
  const auto gates = static_cast<int64_t>(o.t.gates);
  for (const uint32_t a : patch) {
    const auto r = static_cast<int64_t>(a / o.t.gates);
    const auto g = static_cast<int64_t>(a % o.t.gates);
    const int64_t g0 = std::max<int64_t>(0, g - reach);
    const int64_t g1 = std::min<int64_t>(gates - 1, g + reach);
    // Along the patch's own ray: no two valued neighbours outside it lie apart round the interval.
    const float m = o.t.nyquist[a / o.t.gates];
    for (int64_t c = g0; c < g1; ++c) {
      const size_t j = static_cast<size_t>(r * gates + c);
      if (!o.usable(j) || !o.usable(j + 1) || in_patch[j] != 0 || in_patch[j + 1] != 0) continue;
      if (round_distance(o.t.velocity[j], o.t.velocity[j + 1], m) > 0.5f * m) return false;
    }
    for (int64_t dr = -reach; dr <= reach; ++dr) {
      int64_t row = r + dr;
      if (o.wrap) row = (row % rows + rows) % rows;
      if (row < 0 || row >= rows) continue;
      for (int64_t c = g0; c <= g1; ++c) {
        const size_t j = static_cast<size_t>(row * gates + c);
        if (stamp[j] == area || !o.usable(j)) continue;
        stamp[j] = area;
        ++valued;
        misfits += misfit(o, j) ? 1u : 0u;
      }
    }
  }
  return static_cast<float>(misfits) <= AREA_MISFIT_SHARE * static_cast<float>(valued);
}

// Whether the move of `patch` from `folds` to `other` joins it to its firm surroundings.
bool move_joins(const Opinion& o, std::span<const uint32_t> patch, std::span<const uint8_t> in_patch,
                std::span<const uint8_t> firm, std::span<const int32_t> folds, std::span<const int32_t> other) {
  bool near = false;
  bool far = false;
  bool jumped = false;
  for (const uint32_t a : patch) {
    const float after = o.value(a, other[a]);
    const float before = o.value(a, folds[a]);
    o.each_beside(a, [&](size_t j) {
      if (in_patch[j] != 0 || firm[j] == 0) return;
      const float m = pair_nyquist(o.t.nyquist[a / o.t.gates], o.t.nyquist[j / o.t.gates]);
      const float there = o.value(j, folds[j]);
      near = near || std::fabs(after - there) <= 0.5f * m;
      far = far || std::fabs(after - there) > m;
      jumped = jumped || std::fabs(before - there) > m;
    });
  }
  return near && jumped && !far;
}

// Whether the graph left gate i out: its node has no graph node.
bool undecided(const TiltField& t, size_t i) {
  const uint32_t label = t.regions.labels.empty() ? region_core::NO_REGION : t.regions.labels[i];
  return label == region_core::NO_REGION || t.graph_node[t.node_of_region[label]] == NO_GRAPH_NODE;
}

// Whether some undecided gate jumps by more than N to a neighbour as the folds give them.
bool undecided_jump(const TiltField& t, std::span<const int32_t> folds) {
  const size_t n = t.rows * t.gates;
  if (folds.size() != n || t.velocity.size() != n || t.nyquist.size() < t.rows) return false;
  const Opinion o{{t.rows, t.gates, t.closed && t.rows > 2}, t};
  for (size_t i = 0; i < n; ++i) {
    if (!o.usable(i) || !undecided(t, i)) continue;
    bool jump = false;
    o.each_beside(i, [&](size_t j) {
      if (!o.usable(j)) return;
      const float m = pair_nyquist(t.nyquist[i / t.gates], t.nyquist[j / t.gates]);
      jump = jump || std::fabs(o.value(i, folds[i]) - o.value(j, folds[j])) > m;
    });
    if (jump) return true;
  }
  return false;
}

}  // namespace

std::vector<int32_t> folds_of_field(const TiltField& t, const mirvok_radar_core::model::Field& dealiased) {
  const size_t n = t.rows * t.gates;
  std::vector<int32_t> out(n, 0);
  if (dealiased.rows != t.rows || dealiased.gates != t.gates || t.velocity.size() != n) return out;
  const std::vector<float> values = velocity_grid(dealiased);
  if (values.size() != n) return out;
  for (size_t i = 0; i < n; ++i) {
    const float step = fold_step(t.nyquist[std::min(i / t.gates, t.nyquist.size() - 1)]);
    if (step == 0.0f || !std::isfinite(t.velocity[i]) || !std::isfinite(values[i])) continue;
    const float k = std::round((values[i] - t.velocity[i]) / step);
    if (std::fabs(k) <= static_cast<float>(MAX_FOLD)) out[i] = static_cast<int32_t>(k);
  }
  return out;
}

FoldGuardResult take_joining_folds(const TiltField& t, std::span<int32_t> folds, std::span<uint8_t> confidence,
                                   std::span<const int32_t> other) {
  FoldGuardResult result;
  const size_t n = t.rows * t.gates;
  if (n == 0 || folds.size() != n || confidence.size() != n || other.size() != n || t.velocity.size() != n ||
      t.nyquist.size() < t.rows || n >= (uint64_t{1} << 32))
    return result;
  const Opinion o{{t.rows, t.gates, t.closed && t.rows > 2}, t};
  const std::vector<uint8_t> firm = firm_gates(o, folds);
  // Each patch of differing gates, walked from its first gate; its gates carry a 1 while judged.
  std::vector<uint8_t> seen(n, 0);
  std::vector<uint8_t> in_patch(n, 0);
  std::vector<uint32_t> patch;
  std::vector<uint32_t> taken;
  std::vector<uint32_t> stamp(n, 0);
  uint32_t mark = 0;
  // Only gates of nodes the graph left out: what it decided stays.
  auto differs = [&](size_t i) { return o.usable(i) && other[i] != folds[i] && undecided(t, i); };
  for (size_t seed = 0; seed < n; ++seed) {
    if (seen[seed] != 0 || !differs(seed)) continue;
    patch.assign(1, static_cast<uint32_t>(seed));
    seen[seed] = 1;
    for (size_t k = 0; k < patch.size(); ++k) {
      o.each_beside(patch[k], [&](size_t j) {
        if (seen[j] != 0 || !differs(j)) return;
        seen[j] = 1;
        patch.push_back(static_cast<uint32_t>(j));
      });
    }
    if (patch.size() > OPINION_MAX_PATCH) continue;
    for (const uint32_t a : patch) in_patch[a] = 1;
    if (move_joins(o, patch, in_patch, firm, folds, other) && clean_about(o, patch, in_patch, stamp, mark)) {
      ++result.patches_moved;
      taken.insert(taken.end(), patch.begin(), patch.end());
    }
    for (const uint32_t a : patch) in_patch[a] = 0;
  }
  for (const uint32_t a : taken) {
    folds[a] = other[a];
    confidence[a] = std::min<uint8_t>(confidence[a], 48);
  }
  result.gates_moved = taken.size();
  return result;
}

FoldGuardResult follow_single_sweep_opinion(const mirvok_radar_core::model::Volume& volume, const TiltInput& in,
                                            const TiltField& t, std::span<int32_t> folds,
                                            std::span<uint8_t> confidence) {
  FoldGuardResult total;
  if (in.field == nullptr || in.sweep_index >= volume.sweeps.size()) return total;
  const auto& sweep = volume.sweeps[in.sweep_index];
  // Asked for only where an undecided gate jumps by more than N.
  if (!undecided_jump(t, folds)) return total;
  const std::vector<int32_t> other =
      folds_of_field(t, dealias_pyart::dealias_velocity_pyart_region(sweep, *in.field));
  constexpr int ROUNDS = 2;
  for (int round = 0; round < ROUNDS; ++round) {
    const FoldGuardResult r = take_joining_folds(t, folds, confidence, other);
    total.patches_moved += r.patches_moved;
    total.gates_moved += r.gates_moved;
    if (r.gates_moved == 0) break;
  }
  return total;
}

}  // namespace mirvok_radar_correct::dealias_v4
