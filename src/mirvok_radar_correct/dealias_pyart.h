// Region dealiasing in the manner of Py-ART: regions from fixed velocity bands, boundaries
// bridged across gaps, greedy merging by boundary length, folds centred on zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_pyart {

inline constexpr int32_t REMOVED_WEIGHT = -999;
// Gates (or rays) without a region that a boundary may bridge.
inline constexpr size_t MAX_GAP = 100;

struct EdgeAccum {
  double sum_own = 0.0;
  double sum_neighbor = 0.0;
  int32_t label = 0;
  int32_t neighbor = 0;
  uint32_t count = 0;
};

struct EdgeState {
  size_t label = 0;     // the larger region label
  size_t neighbor = 0;  // the smaller one
  double sum_diff = 0.0;  // summed jumps larger − smaller, in Nyquist intervals
  uint32_t weight = 0;
  friend bool operator==(const EdgeState&, const EdgeState&) = default;
};

// The band layout of a sweep: band k is [limit(k), limit(k + 1)) for k < band_count.
struct Bands {
  float start = 0.0f;
  float end = 0.0f;
  int32_t count = 0;  // number of limits as the formula gives it (may be < 2)

  // `spans` of the rows × gates values, when given, must hold every value.
  [[nodiscard]] static Bands of(std::span<const float> values, float nyquist, RowSpans spans = {}, size_t gates = 0);
  // Number of limits and bands actually used: 2 and 1 when count < 2.
  [[nodiscard]] uint64_t limit_count() const;
  [[nodiscard]] uint64_t band_count() const { return limit_count() - 1; }
  [[nodiscard]] float limit(uint64_t i) const;
  // The band holding v, or −1 when v lies in none. Found from the formula, checked against
  // the exact limits, so the cost does not grow with the number of bands.
  [[nodiscard]] int64_t band_of(float v) const;
};

struct BandRegions {
  std::vector<int32_t> labels;         // rows × gates, 0 = no region
  std::vector<uint32_t> region_sizes;  // entry 0 is 0
};

// Regions of 4-connected gates within one band, numbered by band (ascending), then by their
// first gate in row-major order: the labels one flood fill per band would give, at a cost that
// does not grow with the number of bands.
// `spans`, when given, must hold every value.
[[nodiscard]] BandRegions label_bands(std::span<const float> values, size_t rows, size_t gates,
                                      const Bands& bands, RowSpans spans = {});

// Boundary sums between regions, sorted by (neighbor, label). `spans`, when given, must hold
// every labelled gate.
[[nodiscard]] std::vector<EdgeState> edge_sum_and_count(std::span<const int32_t> labels,
                                                        std::span<const float> values, size_t rows,
                                                        size_t gates, bool closed, float nyquist,
                                                        RowSpans spans = {});

// Greedy merging by boundary weight and the final centring: the fold of each region 0 … R.
// `merged`, when given, receives the popped edge of each merge in order.
[[nodiscard]] std::vector<int32_t> merge_folds(std::span<const uint32_t> region_sizes,
                                               std::span<const EdgeState> edges,
                                               std::vector<size_t>* merged = nullptr);

// Subtracts the gate-weighted mean fold, rounded half to even, from every fold.
void centre_folds(std::span<const uint32_t> region_sizes, std::vector<int32_t>& folds);

// The "VRADDH" field of `velocity`, a radial-velocity field of `sweep`. Never fails. `guard`,
// when given, receives what the check against the raw velocity's jumps did.
[[nodiscard]] Field dealias_velocity_pyart_region(const Sweep& sweep, const Field& velocity,
                                                  FoldGuardResult* guard = nullptr);

// The folds per gate (rows × gates) the method gives the velocities of `in`, whose last ray
// adjoins its first when `closed`: what `dealias_velocity_pyart_region` codes, for a caller that
// holds the velocities already. Empty when no gate moves. `guard` as there.
[[nodiscard]] std::vector<int32_t> dealias_folds_pyart_region(const VelocityInput& in, bool closed,
                                                              FoldGuardResult* guard = nullptr);

}  // namespace mirvok_radar_correct::dealias_pyart
