// Reading a field's gates for the derived products: the values of every ray and gate as numbers
// (NaN where a gate holds no value), the range geometry of a field on its sweep's range axis
// and the lookup of a second field's gate at the same range.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"

namespace mirvok_radar_retrieve::sweep {

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Centre of the first gate and gate spacing in metres.
struct RangeGeometry {
  double first = 0.0;
  double spacing = 0.0;
  [[nodiscard]] bool usable_spacing() const { return std::isfinite(spacing) && spacing > 0.0; }
};

[[nodiscard]] inline std::optional<RangeGeometry> range_geometry(const mirvok_radar_core::model::Field& f,
                                                                 const mirvok_radar_core::model::RangeCoord& range) {
  const auto g = f.native_geometry(range);
  if (!g) return std::nullopt;
  return RangeGeometry{g->first, g->second};
}

// A field's gates decoded once: rows × gates numbers, row-major. A gate without the value status
// reads NaN; infinite values keep their value status.
struct GateGrid {
  uint32_t rows = 0;
  uint32_t gates = 0;
  std::vector<float> values;

  GateGrid() = default;
  explicit GateGrid(const mirvok_radar_core::model::Field& f) : rows(f.rows), gates(f.gates) {
    values.assign(static_cast<size_t>(rows) * gates, NaN);
    for (uint32_t r = 0; r < rows; ++r) {
      (void)f.read_row_values(r, std::span(values).subspan(static_cast<size_t>(r) * gates, gates));
    }
  }
  [[nodiscard]] size_t size() const { return values.size(); }
  // NaN outside the field.
  [[nodiscard]] float at(size_t row, size_t gate) const {
    if (row >= rows || gate >= gates) return NaN;
    return values[row * gates + gate];
  }
  [[nodiscard]] std::span<const float> row(size_t r) const {
    return std::span<const float>(values).subspan(r * gates, gates);
  }
};

// The field's gates with f applied to every finite value, NaN elsewhere (one buffer).
template <class F>
[[nodiscard]] std::vector<float> map_finite(const mirvok_radar_core::model::Field& field, F&& f) {
  GateGrid grid(field);
  for (float& v : grid.values) v = std::isfinite(v) ? f(v) : NaN;
  return std::move(grid.values);
}

// Maps gate g of a first field to the gate of a second field of the same row that lies nearest
// to the same range, accepted within 0.55 gate; a second field without a positive finite spacing
// never matches.
class RangeMatch {
 public:
  RangeMatch() = default;
  RangeMatch(const RangeGeometry& from, const std::optional<RangeGeometry>& to, uint32_t to_gates) : gates_(to_gates) {
    usable_ = to && to->usable_spacing();
    if (usable_) {
      from_first_ = from.first;
      from_spacing_ = from.spacing;
      to_first_ = to->first;
      to_spacing_ = to->spacing;
    }
  }
  [[nodiscard]] bool usable() const { return usable_; }
  // The gate index of the second field, or none.
  [[nodiscard]] std::optional<uint32_t> gate(size_t g) const {
    if (!usable_) return std::nullopt;
    const double x = (static_cast<double>(g) * from_spacing_ + from_first_ - to_first_) / to_spacing_;
    if (!std::isfinite(x)) return std::nullopt;
    const double k = std::round(x);
    if (k < 0.0 || k >= static_cast<double>(gates_) || std::fabs(x - k) > 0.55) return std::nullopt;
    return static_cast<uint32_t>(k);
  }

 private:
  bool usable_ = false;
  uint32_t gates_ = 0;
  double from_first_ = 0.0, from_spacing_ = 0.0, to_first_ = 0.0, to_spacing_ = 0.0;
};

// A second field read through a range match: NaN where nothing matches or the gate holds no value.
struct MatchedGrid {
  const GateGrid* grid = nullptr;
  RangeMatch match;
  [[nodiscard]] bool usable() const { return grid != nullptr && match.usable(); }
  [[nodiscard]] float at(size_t row, size_t g) const {
    if (grid == nullptr) return NaN;
    const auto k = match.gate(g);
    return k ? grid->at(row, *k) : NaN;
  }
};

// min(x, cap) in which an undefined operand loses: a NaN x gives the cap, a NaN cap gives x.
[[nodiscard]] inline float min_cap(float x, float cap) {
  if (std::isnan(x)) return cap;
  if (std::isnan(cap)) return x;
  return std::min(x, cap);
}

[[nodiscard]] inline float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }

// Median of a non-empty list of finite numbers, reordering it: the middle value of the ascending
// order for an odd count, the mean of the two middle values for an even count. Short lists (the
// regression and despiking windows) are sorted by insertion, longer ones partially.
template <class T>
[[nodiscard]] T median_mut(std::span<T> v) {
  const size_t n = v.size();
  if (n <= 48) {
    for (size_t i = 1; i < n; ++i) {
      const T x = v[i];
      size_t j = i;
      for (; j > 0 && x < v[j - 1]; --j) v[j] = v[j - 1];
      v[j] = x;
    }
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / T(2);
  }
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (n % 2 == 1) return *mid;
  return (*std::max_element(v.begin(), mid) + *mid) / T(2);
}

}  // namespace mirvok_radar_retrieve::sweep
