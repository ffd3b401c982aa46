// A sweep's range coordinate: uniform gates or explicit gate centres, shared by every field of
// the sweep (fields sit on it by first gate and stride).
#pragma once

#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

namespace mirvok_radar_core::model {

struct UniformRange {
  uint32_t gates = 0;
  double first_center_m = 0.0;
  double spacing_m = 0.0;  // not a finite positive number: the range is not yet set

  friend bool operator==(const UniformRange&, const UniformRange&) = default;
};

struct ExplicitRange {
  std::vector<float> centers_m;

  friend bool operator==(const ExplicitRange&, const ExplicitRange&) = default;
};

// `Uniform` or `Explicit`, in this order. A new range is uniform and not yet set.
class RangeCoord : public std::variant<UniformRange, ExplicitRange> {
 public:
  using Base = std::variant<UniformRange, ExplicitRange>;
  using Base::Base;
  RangeCoord() : Base(UniformRange{}) {}

  [[nodiscard]] const UniformRange* uniform() const { return std::get_if<UniformRange>(this); }
  [[nodiscard]] UniformRange* uniform() { return std::get_if<UniformRange>(this); }
  [[nodiscard]] const ExplicitRange* explicit_centers() const { return std::get_if<ExplicitRange>(this); }

  // Uniform with a finite positive spacing, or explicit.
  [[nodiscard]] bool is_set() const {
    const auto* u = uniform();
    return u == nullptr || (std::isfinite(u->spacing_m) && u->spacing_m > 0.0);
  }
  [[nodiscard]] size_t gate_count() const {
    if (const auto* u = uniform()) return u->gates;
    return std::get<ExplicitRange>(*this).centers_m.size();
  }
  // Explicit centres as they are; uniform ones as first + i × spacing in 64-bit arithmetic,
  // then rounded to 32 bits.
  [[nodiscard]] std::vector<float> centers_f32() const;
};

}  // namespace mirvok_radar_core::model
