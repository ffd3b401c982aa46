// Region fold solver: gates joined into regions by small velocity jumps, fold differences voted
// along region boundaries and settled by a weighted union-find, the boundary with the most
// agreeing votes first; a boundary without a majority for one fold difference joins nothing
// (a long noisy boundary would otherwise outvote the clean ones that close the loop later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
