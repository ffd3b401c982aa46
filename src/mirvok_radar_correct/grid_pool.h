// Grids of a small sweep's size, kept by each thread from one call to the next.
//
// A call on a small sweep makes and drops a few grids of 128–512 KiB: the values, the folds,
// the labels. The C library maps blocks that large afresh, or hands the freed top of its heap
// back, on each call, and the page faults of the next call then cost more than its work. On a
// 360 × 267 sweep that is a few hundred faults, and 0.65 ms a call against 0.15 ms without
// them. So such grids come from a few vectors that the thread keeps: `take_grid` hands one
// out, holding n copies of `fill`, and `keep_grid` takes it back when the call is done. Only
// grids of a small sweep's size are kept, and at most `KEPT_GRIDS` of each element type per
// thread, so what a thread holds stays bounded (a few MiB).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

// How many grids of each element type a thread keeps; the largest kept is a small sweep's
// (`SMALL_GRID_GATES` elements).
inline constexpr size_t KEPT_GRIDS = 4;

namespace grid_pool_detail {
template <class T>
std::vector<std::vector<T>>& kept() {
  thread_local std::vector<std::vector<T>> grids;
  return grids;
}
}  // namespace grid_pool_detail

// A vector of n copies of `fill`, in one the thread kept when n is small enough.
template <class T>
[[nodiscard]] std::vector<T> take_grid(size_t n, T fill) {
  std::vector<std::vector<T>>& grids = grid_pool_detail::kept<T>();
  std::vector<T> out;
  if (n <= SMALL_GRID_GATES && !grids.empty()) {
    out = std::move(grids.back());
    grids.pop_back();
  }
  out.assign(n, fill);
  return out;
}

// Gives a grid back for a later `take_grid` on this thread (or frees it when too large, or
// when the thread keeps enough already).
template <class T>
void keep_grid(std::vector<T>&& grid) {
  std::vector<std::vector<T>>& grids = grid_pool_detail::kept<T>();
  std::vector<T> given = std::move(grid);
  if (given.capacity() == 0 || given.capacity() > SMALL_GRID_GATES || grids.size() >= KEPT_GRIDS) return;
  grids.push_back(std::move(given));
}

}  // namespace mirvok_radar_correct
