// The neighbour walks of a rows × gates sweep grid (row-major, a row per ray), and a sweep's
// values with the folds the dealiasers give them: one set of lookups for every pass that walks a
// sweep gate by gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

// A grid's neighbours. With `wrap` (a closed sweep) the first and last rays adjoin.
struct SweepGrid {
  size_t rows = 0;
  size_t gates = 0;
  bool wrap = false;

  // The row `by` rays from r (−1 or +1), wrapping on a closed sweep; rows when off the grid.
  [[nodiscard]] size_t row_beside(size_t r, int by) const {
    if (by < 0) return r > 0 ? r - 1 : (wrap ? rows - 1 : rows);
    return r + 1 < rows ? r + 1 : (wrap ? 0 : rows);
  }
  // Calls visit(j) for each of the up to four gates right beside gate i: along its ray and on
  // the rays either side (no gap bridged).
  template <class Visit>
  void each_beside(size_t i, Visit&& visit) const {
    const size_t r = i / gates;
    const size_t g = i % gates;
    if (g > 0) visit(i - 1);
    if (g + 1 < gates) visit(i + 1);
    for (const int by : {-1, 1}) {
      const size_t s = row_beside(r, by);
      if (s != rows && s != r) visit(s * gates + g);
    }
  }
  // Calls visit(j) for each of the up to eight gates touching gate i, diagonals included.
  template <class Visit>
  void each_touching(size_t i, Visit&& visit) const {
    const size_t r = i / gates;
    const size_t g = i % gates;
    for (const int by : {-1, 0, 1}) {
      const size_t s = by == 0 ? r : row_beside(r, by);
      if (s == rows || (by != 0 && s == r)) continue;
      if (g > 0) visit(s * gates + g - 1);
      if (by != 0) visit(s * gates + g);
      if (g + 1 < gates) visit(s * gates + g + 1);
    }
  }
};

// A sweep's values (NaN: no value), the folds given to them and each row's Nyquist velocity,
// with the grid's walks.
struct FoldedSweep : SweepGrid {
  std::span<const float> values;
  std::span<const int32_t> folds;
  std::span<const float> nyquist;

  // Gate i's value as it comes out under its fold.
  [[nodiscard]] float out(size_t i) const { return unfolded_value(values[i], folds[i], nyquist[i / gates]); }
};

}  // namespace mirvok_radar_correct
