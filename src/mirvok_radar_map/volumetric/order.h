// IEEE-754 total order on floats and doubles (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN), the
// order every sort and search of the column products uses, and the median of a list in it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace mirvok_radar_map::volumetric {

// The value of a cell no product reaches.
inline constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();

[[nodiscard]] inline int32_t total_key(float v) {
  const auto b = std::bit_cast<int32_t>(v);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
[[nodiscard]] inline int64_t total_key(double v) {
  const auto b = std::bit_cast<int64_t>(v);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}
template <class T>
[[nodiscard]] inline bool total_less(T a, T b) {
  return total_key(a) < total_key(b);
}

// Sorted ascending in the total order: the middle value, or the mean of the two middle ones.
[[nodiscard]] inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return total_less(a, b); });
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Stable ascending sort of samples by their `height` in the total order (an insertion sort:
// profiles are short and nearly sorted already).
template <class Sample>
void sort_by_height(std::span<Sample> p) {
  for (size_t i = 1; i < p.size(); ++i) {
    const Sample v = p[i];
    size_t j = i;
    while (j > 0 && total_less(v.height, p[j - 1].height)) {
      p[j] = p[j - 1];
      --j;
    }
    p[j] = v;
  }
}

}  // namespace mirvok_radar_map::volumetric
