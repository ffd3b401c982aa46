// Region fold solver: gates joined into regions by small velocity jumps, fold differences voted
// along region boundaries and settled by a weighted union-find, the boundary with the most
// agreeing votes first; a boundary without a majority for one fold difference joins nothing
// (a long noisy boundary would otherwise outvote the clean ones that close the loop later).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::region_core {

inline constexpr uint32_t NO_REGION = 0xFFFFFFFFu;

// Union by rank with path halving over element indices; on equal ranks the root of the first
// argument stays the root.
struct UnionFind {
  std::vector<uint32_t> parent;
  std::vector<uint8_t> rank;

  [[nodiscard]] static UnionFind make(size_t n);
  // Inline: the hot loops of the labelling and the fold evidence call these per gate.
  uint32_t find(uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void unite(uint32_t a, uint32_t b) {
    const uint32_t ra = find(a);
    const uint32_t rb = find(b);
    if (ra != rb) link(ra, rb);
  }
  // Joins the trees of two different roots, as unite does.
  void link(uint32_t ra, uint32_t rb) {
    if (rank[ra] < rank[rb]) {
      parent[ra] = rb;
    } else {
      parent[rb] = ra;
      if (rank[ra] == rank[rb]) ++rank[ra];
    }
  }
};

// The components of a rows × gates grid (row-major): gates where has(i) holds, joined where
// along(i, r) holds for gate i and i + 1 of row r, or across(i, j, r, s) for gate i of row r and
// the same gate j of row s (the next row, or with `wrap` the first row after the last). The
// tests are only asked about gates that both have values. Joined gates along a ray form runs,
// and only runs are joined across rays, so the cost follows the gates with values rather than
// the grid. Components are numbered in the order of their first gate (row-major). `spans`, when
// given (one per row), hold every gate where has(i) holds, and only they are looked at.
struct GridRuns {
  std::vector<uint32_t> start;      // first gate index of each run, runs in row-major order
  std::vector<uint32_t> end;        // one past the run's last gate
  std::vector<uint32_t> row_first;  // rows + 1 entries: the runs of row r are row_first[r] … row_first[r + 1] − 1
  std::vector<uint32_t> label;      // component of each run
  std::vector<uint32_t> sizes;      // gates per component

  // The component of every gate, NO_REGION where it has no value.
  [[nodiscard]] std::vector<uint32_t> gate_labels(size_t n) const;
  // Calls visit(a, b, g0, g1) for every run a of row r and run b of row s that share gates:
  // gate offsets g0 … g1 − 1 of both rows, in increasing order.
  template <class Visit>
  void for_each_overlap(size_t r, size_t s, size_t gates, Visit&& visit) const {
    size_t a = row_first[r];
    size_t b = row_first[s];
    const size_t a_end = row_first[r + 1];
    const size_t b_end = row_first[s + 1];
    const size_t ra = r * gates;
    const size_t rs = s * gates;
    while (a < a_end && b < b_end) {
      const size_t a0 = start[a] - ra, a1 = end[a] - ra;
      const size_t b0 = start[b] - rs, b1 = end[b] - rs;
      const size_t lo = std::max(a0, b0);
      const size_t hi = std::min(a1, b1);
      if (lo < hi) visit(a, b, lo, hi);
      if (a1 < b1) {
        ++a;
      } else {
        ++b;
      }
    }
  }
};

// The component of each run of `runs` (start/end filled) from the union-find over run indexes,
// numbered in the order of their first run, with their sizes in gates.
void number_components(UnionFind& uf, GridRuns& runs);

template <class Has, class Along, class Across>
[[nodiscard]] GridRuns label_runs(size_t rows, size_t gates, bool wrap, Has&& has, Along&& along, Across&& across,
                                  RowSpans spans = {}) {
  spans = usable_spans(spans, rows);
  GridRuns out;
  out.row_first.assign(rows + 1, 0);
  // Rows are cut into runs independently, in parallel blocks of rows joined in row order.
  constexpr size_t BLOCK_ROWS = 16;
  const size_t blocks = (rows + BLOCK_ROWS - 1) / BLOCK_ROWS;
  std::vector<std::vector<uint32_t>> part_start(blocks), part_end(blocks);
  std::vector<uint32_t> row_count(rows, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t b = range.begin(); b != range.end(); ++b) {
      for (size_t r = b * BLOCK_ROWS; r < std::min(rows, (b + 1) * BLOCK_ROWS); ++r) {
        const size_t row0 = r * gates;
        const size_t before = part_start[b].size();
        const RowSpan span = span_of(spans, r, gates);
        for (size_t g = span.first; g < span.end;) {
          if (!has(row0 + g)) {
            ++g;
            continue;
          }
          size_t e = g + 1;
          while (e < span.end && has(row0 + e) && along(row0 + e - 1, r)) ++e;
          part_start[b].push_back(static_cast<uint32_t>(row0 + g));
          part_end[b].push_back(static_cast<uint32_t>(row0 + e));
          g = e;
        }
        row_count[r] = static_cast<uint32_t>(part_start[b].size() - before);
      }
    }
  });
  for (size_t b = 0; b < blocks; ++b) {
    out.start.insert(out.start.end(), part_start[b].begin(), part_start[b].end());
    out.end.insert(out.end.end(), part_end[b].begin(), part_end[b].end());
  }
  for (size_t r = 0; r < rows; ++r) out.row_first[r + 1] = out.row_first[r] + row_count[r];
  const size_t runs = out.start.size();
  UnionFind uf = UnionFind::make(runs);
  auto stitch = [&](size_t r, size_t s) {
    const size_t ra = r * gates;
    const size_t rs = s * gates;
    out.for_each_overlap(r, s, gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
      const auto x = static_cast<uint32_t>(a);
      const auto y = static_cast<uint32_t>(b);
      if (uf.find(x) == uf.find(y)) return;
      for (size_t g = lo; g < hi; ++g) {
        if (across(ra + g, rs + g, r, s)) {
          uf.unite(x, y);
          return;
        }
      }
    });
  };
  for (size_t r = 0; r + 1 < rows; ++r) stitch(r, r + 1);
  if (wrap && rows > 1) stitch(rows - 1, 0);
  number_components(uf, out);
  return out;
}

struct RegionEdge {
  uint32_t lo = 0;
  uint32_t hi = 0;
  int32_t delta = 0;  // fold(hi) − fold(lo)
  uint32_t votes = 0;
  uint32_t samples = 0;
  float mean_abs_ratio = 0.0f;
  friend bool operator==(const RegionEdge&, const RegionEdge&) = default;
};

struct RegionSolve {
  std::vector<uint32_t> labels;  // rows × gates; NO_REGION where no value
  std::vector<uint32_t> region_sizes;
  std::vector<int32_t> region_folds;    // relative to the component's anchor, clamped to ±5
  std::vector<int32_t> region_offsets;  // relative to the union-find root, unclamped
  std::vector<uint32_t> region_components;
  std::vector<RegionEdge> edges;  // in solve order
  size_t component_count = 0;
};

// Non-finite values are no data; `nyquist` holds one entry per row (NaN = unknown). With
// `band_limited`, joined gates must also lie in the same quarter of the Nyquist interval.
// The solve with the regions as runs of gates (`labels` left empty), for callers that do not
// need a label per gate; `usable` is false where solve_region_folds_impl gives the empty result.
struct RunSolve {
  GridRuns runs;
  RegionSolve solve;
  bool usable = false;
};

// The runs of a sweep cut with the band limit and without, for solving it both ways from one
// pass over the grid. `usable` as above.
struct SweepCut {
  struct Runs {
    std::vector<uint32_t> start, end, row_first;  // as in GridRuns
    std::vector<float> quarters;                  // of each band-limited run
  };
  Runs free, band;
  bool usable = false;
};
// `spans`, when given, must hold every value.
[[nodiscard]] SweepCut cut_sweep(std::span<const float> values, std::span<const float> nyquist, size_t rows,
                                 size_t gates, RowSpans spans = {});
// solve_region_runs of `values`, cut into `cut`.
[[nodiscard]] RunSolve solve_cut_runs(const SweepCut& cut, std::span<const float> values,
                                      std::span<const float> nyquist, size_t rows, size_t gates,
                                      std::span<const float> azimuths, bool band_limited);
[[nodiscard]] RunSolve solve_region_runs(std::span<const float> values, std::span<const float> nyquist, size_t rows,
                                         size_t gates, std::span<const float> azimuths, bool band_limited);

[[nodiscard]] RegionSolve solve_region_folds_impl(std::span<const float> values,
                                                  std::span<const float> nyquist, size_t rows,
                                                  size_t gates, std::span<const float> azimuths,
                                                  bool band_limited);

}  // namespace mirvok_radar_correct::region_core
