// Sampling a colour table: the per-render sampler (a lookup table of stop indices in front of
// a forward search), and the palettes that colour every possible 8- or 16-bit code once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_render/color/table.h"

namespace mirvok_radar_render::color {

class ColorSampler {
 public:
  explicit ColorSampler(const ColorTable& table);

  // Transparent for a value that is not finite; otherwise by the table's mode.
  [[nodiscard]] Rgba sample(float value) const;
  // Interpolation of a finite value.
  [[nodiscard]] Rgba sample_accelerated(float value) const;

  [[nodiscard]] std::span<const uint32_t> lut() const { return lut_; }
  [[nodiscard]] std::optional<float> visible_from() const { return visible_from_; }

 private:
  // The index of the first stop whose value is at least x (stops_.size() when none), found
  // from the lookup table onwards.
  [[nodiscard]] size_t first_at_least(float x) const;
  // The same for the first stop whose value exceeds x.
  [[nodiscard]] size_t first_above(float x) const;

  std::vector<ColorStop> stops_;
  std::vector<uint32_t> lut_;
  std::optional<float> visible_from_;
  SampleMode sample_mode_;
  Rgba range_folded_color_;
  float first_value_ = 0.0f;
  float lut_scale_ = 0.0f;
};

// The value of the first stop that is not fully transparent when the first stop is; else none.
[[nodiscard]] std::optional<float> visible_from(const std::vector<ColorStop>& stops);

// 256 entries, entry i for the stored byte of bit pattern i.
template <class T>
[[nodiscard]] std::vector<Rgba> build_byte_palette(const mirvok_radar_core::model::IntCoding<T>& coding,
                                                   const ColorTable& table);
// One entry per bit pattern up to the largest stored one (one entry when there is no code).
template <class T>
[[nodiscard]] std::vector<Rgba> build_wide_palette(std::span<const T> codes,
                                                   const mirvok_radar_core::model::IntCoding<T>& coding,
                                                   const ColorTable& table);

}  // namespace mirvok_radar_render::color
