// Reading a field's gates for the derived products: the values of every ray and gate as numbers
// (NaN where a gate holds no value), the range geometry of a field on its sweep's range axis
// and the lookup of a second field's gate at the same range.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

// The field's gates with f applied to every finite value, NaN elsewhere (one buffer), rows in
// parallel (f is called from several threads). Codes of one or two bytes are decoded and mapped
// once per code of the span the field uses (when that span is small beside the gate count), and
// the gates look their code up; the results are the same as mapping every gate.
template <class F>
[[nodiscard]] std::vector<float> map_finite(const mirvok_radar_core::model::Field& field, F&& f) {
  using mirvok_radar_core::model::IntData;
  const size_t gates = field.gates;
  std::vector<float> out(static_cast<size_t>(field.rows) * gates, NaN);
  if (gates == 0) return out;
  const auto each_row = [&](auto&& paint) {
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, field.rows, 16), [&](const tbb::blocked_range<uint32_t>& range) {
      for (uint32_t r = range.begin(); r != range.end(); ++r) paint(r, std::span(out).subspan(size_t{r} * gates, gates));
    });
  };
  const auto by_value = [&] {
    each_row([&](uint32_t r, std::span<float> row) {
      if (!field.read_row_values(r, row)) return;
      for (float& v : row) v = std::isfinite(v) ? f(v) : NaN;
    });
  };
  // Codes lo .. hi read through the field's own coding, then mapped; gates look their code up.
  const auto by_code = [&](const auto& data, int32_t lo, int32_t hi) {
    using T = typename std::decay_t<decltype(data)>::Element;
    IntData<T> all;
    all.coding = data.coding;
    const auto span = static_cast<uint32_t>(hi - lo + 1);
    all.values.reserve(span);
    for (int32_t k = lo; k <= hi; ++k) all.values.push_back(static_cast<T>(k));
    const auto codes = mirvok_radar_core::model::Field::make(field.name, 0, 1, span,
                                                             mirvok_radar_core::model::FieldData(std::move(all)));
    // One entry more than the codes: the answer for every code outside lo .. hi.
    std::vector<float> table(size_t{span} + 1, NaN);
    (void)codes.read_row_values(0, std::span(table).first(span));
    for (float& v : table) v = std::isfinite(v) ? f(v) : NaN;
    each_row([&](uint32_t r, std::span<float> row) {
      const size_t first = static_cast<size_t>(r) * gates;
      if (data.values.size() < first + gates || field.is_absent_row(r)) return;
      const T* in = data.values.data() + first;
      // A code outside lo .. hi is a marker (fill, undetect, range folded): no value.
      for (size_t g = 0; g < gates; ++g) {
        const auto k = static_cast<uint32_t>(static_cast<int32_t>(in[g]) - lo);
        row[g] = table[std::min(k, span)];
      }
    });
  };
  const auto small_codes = [&](const auto& data) {
    using T = typename std::decay_t<decltype(data)>::Element;
    if constexpr (sizeof(T) == 1) {
      by_code(data, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    } else {
      // Only the rows read count: those inside the storage.
      const size_t used = std::min(data.values.size(), out.size());
      if (used == 0) return by_value();
      // The span of the codes that are not markers; markers read as no value whatever the table.
      const auto& c = data.coding;
      // Markers as 32-bit codes; an absent marker is a number no code of T equals. Four lanes of
      // running bounds (compiler vector types), then combined.
      using I4 = int32_t __attribute__((vector_size(16)));
      const auto code_of = [](const auto& m) {
        return m ? static_cast<int32_t>(*m) : std::numeric_limits<int32_t>::min();
      };
      const int32_t m1 = code_of(c.fill), m2 = code_of(c.undetect), m3 = code_of(c.range_folded);
      const I4 k1 = {m1, m1, m1, m1}, k2 = {m2, m2, m2, m2}, k3 = {m3, m3, m3, m3};
      constexpr int32_t top = std::numeric_limits<int32_t>::max(), bottom = std::numeric_limits<int32_t>::min();
      I4 los = {top, top, top, top}, his = {bottom, bottom, bottom, bottom};
      const T* in = data.values.data();
      size_t i = 0;
      for (; i + 4 <= used; i += 4) {
        const I4 v = {in[i], in[i + 1], in[i + 2], in[i + 3]};
        const I4 value = ~((v == k1) | (v == k2) | (v == k3));
        const I4 below = (v < los) & value, above = (v > his) & value;
        los = (los & ~below) | (v & below);
        his = (his & ~above) | (v & above);
      }
      int32_t lo = std::min(std::min(los[0], los[1]), std::min(los[2], los[3]));
      int32_t hi = std::max(std::max(his[0], his[1]), std::max(his[2], his[3]));
      for (; i < used; ++i) {
        const int32_t v = in[i];
        if (v == m1 || v == m2 || v == m3) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (lo > hi) lo = hi = 0;  // markers only
      const auto span = static_cast<size_t>(hi - lo) + 1;
      if (span * 4 > used) return by_value();
      by_code(data, lo, hi);
    }
  };
  std::visit(
      [&](const auto& data) {
        using T = typename std::decay_t<decltype(data)>::Element;
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
          small_codes(data);
        } else {
          by_value();
        }
      },
      field.data.base());
  return out;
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
