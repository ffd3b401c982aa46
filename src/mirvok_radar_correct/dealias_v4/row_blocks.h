// Row-parallel scans of one tilt whose findings must come out in the order a single scan from
// the first row to the last would find them, and the rotation-couplet mask two stages build.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "mirvok_radar_correct/dealias_v4/numeric.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {

// Rows per task of a row scan: small tilts stay on one task.
inline constexpr size_t SCAN_ROWS = 16;

// `scan(r0, r1, out)` appends the findings of rows r0 … r1 − 1 to `out`; the blocks run on the
// data-parallel pool and their findings are joined in row order.
template <class T, class Scan>
[[nodiscard]] std::vector<T> scan_rows_in_order(size_t rows, Scan&& scan) {
  const size_t blocks = (rows + SCAN_ROWS - 1) / SCAN_ROWS;
  std::vector<std::vector<T>> found(blocks);
  tbb::parallel_for(size_t{0}, blocks,
                    [&](size_t b) { scan(b * SCAN_ROWS, std::min(rows, (b + 1) * SCAN_ROWS), found[b]); });
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<T> out;
  out.reserve(total);
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// `body(r0, r1)` over blocks of rows on the data-parallel pool; every block writes its own rows.
template <class Body>
void for_row_blocks(size_t rows, Body&& body) {
  const size_t blocks = (rows + SCAN_ROWS - 1) / SCAN_ROWS;
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) { body(b * SCAN_ROWS, std::min(rows, (b + 1) * SCAN_ROWS)); });
}

// Rotation-couplet cores widened by two rays and two gates, one flag per gate. A core is a
// finite gate of a row with a usable Nyquist velocity and a gate up to five rays further on
// (wrapping on a closed sweep) of the opposite sign, at least 1.4 × the smaller Nyquist
// velocity away, each of the two with at least two same-signed finite values among its eight
// neighbours. `value(gate, row)` is the velocity a gate of that row stands for.
template <class Value>
[[nodiscard]] std::vector<uint8_t> widened_couplet_mask(std::span<const float> velocity, std::span<const float> nyquist,
                                                        size_t rows, size_t gates, bool closed, Value&& value) {
  const size_t n = rows * gates;
  std::vector<uint8_t> mask(n, 0);
  auto wrap_row = [&](int64_t r, bool& ok) {
    const auto m = static_cast<int64_t>(rows);
    ok = true;
    if (closed) return static_cast<size_t>(((r % m) + m) % m);
    ok = r >= 0 && r < m;
    return ok ? static_cast<size_t>(r) : size_t{0};
  };
  auto supported = [&](size_t r, size_t g, float x) {
    int count = 0;
    for (int64_t dr = -1; dr <= 1; ++dr) {
      bool ok;
      const size_t row = wrap_row(static_cast<int64_t>(r) + dr, ok);
      if (!ok) continue;
      for (int64_t dg = -1; dg <= 1; ++dg) {
        if (dr == 0 && dg == 0) continue;
        const int64_t gg = static_cast<int64_t>(g) + dg;
        if (gg < 0 || gg >= static_cast<int64_t>(gates)) continue;
        const size_t j = row * gates + static_cast<size_t>(gg);
        if (std::isfinite(velocity[j]) && value(j, row) * x > 0.0f) ++count;
      }
    }
    return count >= 2;
  };
  // Cores may be found twice (as either gate of a pair); widening is idempotent.
  auto cores_of = [&](size_t r0, size_t r1, std::vector<size_t>& out) {
    for (size_t r = r0; r < r1; ++r) {
      const float nr = nyquist[r];
      if (!valid_nyquist(nr)) continue;
      for (size_t g = 0; g < gates; ++g) {
        const size_t i = r * gates + g;
        if (!std::isfinite(velocity[i])) continue;
        const float vi = value(i, r);
        size_t rp = r;
        for (int step = 0; step < 5; ++step) {
          if (rp + 1 < rows) {
            ++rp;
          } else if (closed) {
            rp = 0;
          } else {
            break;
          }
          if (rp == r) break;
          const size_t j = rp * gates + g;
          if (!std::isfinite(velocity[j]) || !valid_nyquist(nyquist[rp])) continue;
          const float vj = value(j, rp);
          if (!(vi * vj < 0.0f)) continue;
          if (!(std::fabs(vi - vj) >= 1.4f * std::min(nr, nyquist[rp]))) continue;
          if (!supported(r, g, vi) || !supported(rp, g, vj)) continue;
          out.push_back(i);
          out.push_back(j);
        }
      }
    }
  };
  const std::vector<size_t> cores = scan_rows_in_order<size_t>(rows, cores_of);
  for (const size_t i : cores) {
    const size_t r = i / gates;
    const size_t g = i % gates;
    for (int64_t dr = -2; dr <= 2; ++dr) {
      bool ok;
      const size_t row = wrap_row(static_cast<int64_t>(r) + dr, ok);
      if (!ok) continue;
      for (int64_t dg = -2; dg <= 2; ++dg) {
        const int64_t gg = static_cast<int64_t>(g) + dg;
        if (gg >= 0 && gg < static_cast<int64_t>(gates)) mask[row * gates + static_cast<size_t>(gg)] = 1;
      }
    }
  }
  return mask;
}

}  // namespace mirvok_radar_correct::dealias_v4
