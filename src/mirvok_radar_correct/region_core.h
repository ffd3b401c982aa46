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

#include <tbb/parallel_for.h>

namespace mirvok_radar_correct::region_core {

inline constexpr uint32_t NO_REGION = 0xFFFFFFFFu;

// Union by rank with path halving over element indices; on equal ranks the root of the first
// argument stays the root.
struct UnionFind {
  std::vector<uint32_t> parent;
  std::vector<uint8_t> rank;

  [[nodiscard]] static UnionFind make(size_t n);
  uint32_t find(uint32_t x);
  void unite(uint32_t a, uint32_t b);
};

// The union-find of a rows × gates grid (row-major) whose neighbouring gates are joined where a
// test says so: along(i, r) for gate i and i + 1 of row r, across(i, j, r, s) for gate i of row
// r and the same gate j of row s (the next row, or with `wrap` the first row after the last).
// Blocks of rows are joined in parallel and then stitched together; the partition, which is
// all that callers read, is the same at any thread count. The tests are called from several
// threads at once and must only read shared state, or write state of gate i alone.
template <class Along, class Across>
[[nodiscard]] UnionFind join_grid(size_t rows, size_t gates, bool wrap, Along&& along, Across&& across) {
  UnionFind uf = UnionFind::make(rows * gates);
  constexpr size_t BLOCK = 32;
  const size_t blocks = (rows + BLOCK - 1) / BLOCK;
  auto link = [&](size_t r, size_t s, size_t g) {
    const size_t i = r * gates + g;
    const size_t j = s * gates + g;
    if (across(i, j, r, s)) uf.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
  };
  // Within a block every union links gates of that block only, so blocks touch disjoint parts
  // of the union-find.
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    const size_t end = std::min(rows, (b + 1) * BLOCK);
    for (size_t r = b * BLOCK; r < end; ++r) {
      for (size_t g = 0, i = r * gates; g < gates; ++g, ++i) {
        if (g + 1 < gates && along(i, r)) uf.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
        if (r + 1 < end) link(r, r + 1, g);
      }
    }
  });
  for (size_t b = 1; b < blocks; ++b) {
    for (size_t g = 0; g < gates; ++g) link(b * BLOCK - 1, b * BLOCK, g);
  }
  if (wrap && rows > 0) {
    for (size_t g = 0; g < gates; ++g) link(rows - 1, 0, g);
  }
  return uf;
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
[[nodiscard]] RegionSolve solve_region_folds_impl(std::span<const float> values,
                                                  std::span<const float> nyquist, size_t rows,
                                                  size_t gates, std::span<const float> azimuths,
                                                  bool band_limited);

}  // namespace mirvok_radar_correct::region_core
