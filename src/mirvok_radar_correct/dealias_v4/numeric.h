// Small numeric rules shared by the volume dealiaser's stages: saturating integer sums, the
// NaN-skipping minimum, the usable Nyquist test, the IEEE-754 total order and the preferred
// order of fold states.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mirvok_radar_correct::dealias_v4 {

[[nodiscard]] inline int32_t sat_i32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
[[nodiscard]] inline int32_t sat_add_i32(int32_t a, int32_t b) { return sat_i32(int64_t{a} + int64_t{b}); }
[[nodiscard]] inline uint32_t sat_add_u32(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + uint64_t{b};
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

// The minimum that takes the other operand when one is NaN.
[[nodiscard]] inline float min_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// IEEE-754 totalOrder keys: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
[[nodiscard]] inline int64_t total_key(double x) {
  const auto b = std::bit_cast<int64_t>(x);
  return b < 0 ? b ^ std::numeric_limits<int64_t>::max() : b;
}
[[nodiscard]] inline int32_t total_key(float x) {
  const auto b = std::bit_cast<int32_t>(x);
  return b < 0 ? b ^ std::numeric_limits<int32_t>::max() : b;
}
// The float of a totalOrder key.
[[nodiscard]] inline float from_total_key(int32_t k) {
  return std::bit_cast<float>(k < 0 ? k ^ std::numeric_limits<int32_t>::max() : k);
}
template <class T>
[[nodiscard]] inline bool total_less(T a, T b) {
  return total_key(a) < total_key(b);
}

// Fold states 0 … 4 stand for folds −2 … +2; ties go to the first state met in this order.
inline constexpr std::array<uint8_t, 5> STATE_ORDER = {2, 1, 3, 0, 4};
inline constexpr int STATES = 5;

template <class Costs>
[[nodiscard]] inline uint8_t preferred_argmin(const Costs& c) {
  uint8_t best = 2;
  for (const uint8_t s : STATE_ORDER) {
    if (c[s] < c[best]) best = s;
  }
  return best;
}

}  // namespace mirvok_radar_correct::dealias_v4
