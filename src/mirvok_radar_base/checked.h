// Checked integer arithmetic and saturating float-to-integer conversion. Casting NaN or an
// out-of-range float to an integer is undefined behaviour; every such conversion goes through
// saturating_cast.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirvok_radar_base {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a + b and a × b, or the largest value of the type where they overflow (sizes that must not wrap).
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// Converts an integer to another integer type when the value fits.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Float to integer: NaN becomes 0, values beyond the range clamp to its ends, the rest truncate
// toward zero (as a plain cast does where it is defined).
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturating_cast(From v) {
  if (std::isnan(v)) return 0;
  // The limits converted to From may round up (2^63 - 1 -> 2^63), so compare with >=.
  constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
  constexpr From hi = static_cast<From>(std::numeric_limits<To>::max());
  if (v <= lo) return std::numeric_limits<To>::min();
  if (v >= hi) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// Float to integer after rounding half away from zero, saturating as above.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturating_round(From v) {
  return saturating_cast<To>(std::round(v));
}

// Double to float rounding to nearest (ties to even): magnitudes past the float range become
// infinity (1e40 -> inf), as IEEE narrowing does, without the undefined out-of-range cast.
[[nodiscard]] inline float saturating_f32(double v) {
  constexpr double MAX = static_cast<double>(std::numeric_limits<float>::max());
  // Halfway between the largest float and the next power of two rounds up (to infinity).
  constexpr double HALF_STEP = 0x1p103;
  if (v >= MAX + HALF_STEP) return std::numeric_limits<float>::infinity();
  if (v <= -(MAX + HALF_STEP)) return -std::numeric_limits<float>::infinity();
  if (v > MAX) return std::numeric_limits<float>::max();
  if (v < -MAX) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

}  // namespace mirvok_radar_base
