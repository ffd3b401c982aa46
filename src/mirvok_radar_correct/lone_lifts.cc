/*
 * Puts back small lifted clusters in two passes: a flood fill gathers each cluster and weighs it
 * against its ring, then the folds of the rejected ones are zeroed together. Folds stay as they
 * came in during the scan, so no verdict depends on an earlier one. The coded variant runs the
 * same pass and uses its per-gate change bytes to find the rows to code again.
 */
#include "mirvok_radar_correct/lone_lifts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mirvok_radar_correct/sweep_grid.h"

namespace mirvok_radar_correct {

namespace {

// The sweep's lookups, with whether a gate is lifted beyond the reach of a lone lift.
struct Lifts : FoldedSweep {
  [[nodiscard]] bool lifted(size_t i) const {
    const float n = nyquist[i / gates];
    // The bound is strict: at N = 39 it is 58.5, so a raw 20 with one fold (98) is lifted.
    return folds[i] != 0 && std::isfinite(values[i]) && valid_nyquist(n) && std::fabs(out(i)) > LIFT_REACH * n;
  }
};

// Whether the ring of `cluster` (whose gates carry `mark` in `seen`) has a median within
// LIFT_AGREE × N of the cluster's mean.
bool ring_agrees(const Lifts& l, std::span<const uint32_t> cluster, std::vector<uint32_t>& seen, uint32_t mark,
                 std::vector<float>& ring) {
  ring.clear();
  float sum = 0.0f;
  float least_n = std::numeric_limits<float>::infinity();
  const uint32_t ring_mark = mark + 1;
  for (const uint32_t i : cluster) {
    sum += l.out(i);
    least_n = std::min(least_n, l.nyquist[i / l.gates]);
    l.each_touching(i, [&](size_t j) {
      if (seen[j] == mark || seen[j] == ring_mark || !std::isfinite(l.values[j])) return;
      if (l.lifted(j)) return;  // a lifted gate beyond the cluster's limit
      seen[j] = ring_mark;
      ring.push_back(l.out(j));
    });
  }
  // With no valued neighbour nothing supports the lift, so the cluster goes back.
  if (ring.empty()) return false;
  // For an even count this is the upper middle value.
  const auto mid = ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2);
  std::nth_element(ring.begin(), mid, ring.end());
  const float mean = sum / static_cast<float>(cluster.size());
  // At N = 39 the tolerance is 19.5: a mean of 62.4 beside a median of 54.6 stays, 98 beside 10
  // does not.
  return std::fabs(mean - *mid) <= LIFT_AGREE * least_n;
}

}  // namespace

FoldGuardResult drop_lone_lifts(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                                size_t rows, size_t gates, bool closed, std::span<uint8_t> changed) {
  FoldGuardResult result;
  const size_t n = rows * gates;
  // The cap on n keeps gate indices and the marks, which grow by two a cluster, within 32 bits.
  if (n == 0 || values.size() != n || folds.size() != n || nyquist.size() < rows ||
      n >= (uint64_t{1} << 31) || (!changed.empty() && changed.size() != n))
    return result;
  const Lifts l{{{rows, gates, closed && rows > 2}, values, folds, nyquist}};
  // Per gate: 0 unseen; a cluster's gates carry an odd mark, its ring the even one after it.
  std::vector<uint32_t> seen;
  uint32_t mark = 1;
  std::vector<uint32_t> cluster;
  std::vector<float> ring;
  std::vector<uint32_t> back;
  for (size_t seed = 0; seed < n; ++seed) {
    if (!l.lifted(seed) || (!seen.empty() && seen[seed] != 0 && seen[seed] % 2 == 1)) continue;
    // Allocated at the first lifted gate, so a sweep without one pays nothing.
    if (seen.empty()) seen.assign(n, 0);
    mark += 2;
    cluster.assign(1, static_cast<uint32_t>(seed));
    seen[seed] = mark;
    // The cluster is its own queue and grows as it is walked. The fill runs on past
    // LIFT_MAX_CLUSTER, since a gate left unmarked would later seed a small cluster of its own.
    for (size_t k = 0; k < cluster.size(); ++k) {
      l.each_touching(cluster[k], [&](size_t j) {
        if (seen[j] == mark || !l.lifted(j)) return;
        seen[j] = mark;
        cluster.push_back(static_cast<uint32_t>(j));
      });
    }
    if (cluster.size() > LIFT_MAX_CLUSTER || ring_agrees(l, cluster, seen, mark, ring)) continue;
    ++result.patches_moved;
    back.insert(back.end(), cluster.begin(), cluster.end());
  }
  for (const uint32_t i : back) {
    folds[i] = 0;
    if (!changed.empty()) changed[i] = 1;
  }
  result.gates_moved = back.size();
  return result;
}

void drop_lone_lifts_coded(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                           size_t rows, size_t gates, bool closed, RowSpans spans, std::vector<uint16_t>& codes,
                           FoldGuardResult& result) {
  std::vector<uint8_t> changed(rows * gates, 0);
  const FoldGuardResult back = drop_lone_lifts(values, folds, nyquist, rows, gates, closed, changed);
  // Nothing moved, so the codes still match the folds.
  if (back.gates_moved == 0) return;
  result.patches_moved += back.patches_moved;
  result.gates_moved += back.gates_moved;
  recode_changed_rows(values, folds, changed, nyquist, rows, gates, spans, codes);
}

}  // namespace mirvok_radar_correct
