// The row painters shared by the full-image and viewport paths: the colour of one stored
// element and the candidate loop over an azimuth bin, generic over the storage element type.
#pragma once

#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_render/azimuth.h"
#include "mirvok_radar_render/color/sampler.h"
#include "mirvok_radar_render/render.h"

namespace mirvok_radar_render {

using color::Rgba;

// Colours of 8- and 16-bit codes through a palette indexed by the code's bit pattern; a code
// past the palette (possible only when the values changed after the palette was built) is
// transparent.
template <class T>
struct PaletteColor {
  std::span<const T> codes;
  std::span<const Rgba> palette;

  [[nodiscard]] Rgba operator()(size_t index) const {
    using U = std::make_unsigned_t<T>;
    const size_t i = static_cast<U>(codes[index]);
    return i < palette.size() ? palette[i] : color::TRANSPARENT;
  }
  [[nodiscard]] size_t size() const { return codes.size(); }
};

// Colours of decoded values: 32-bit codes through their coding (range folded, fill, undetect
// and codes outside the valid range draw nothing), floats without fill and undetect markers.
template <class T, class Coding>
struct SampledColor {
  std::span<const T> values;
  const Coding& coding;
  const color::ColorSampler& sampler;

  [[nodiscard]] Rgba operator()(size_t index) const {
    const T v = values[index];
    float value;
    if constexpr (std::is_integral_v<T>) {
      const auto r = coding.resolve(v);
      if (!r.is_value()) return color::TRANSPARENT;
      value = r.value;
    } else {
      using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      if (!std::isfinite(v)) return color::TRANSPARENT;
      if (coding.fill && std::bit_cast<Bits>(*coding.fill) == std::bit_cast<Bits>(v)) return color::TRANSPARENT;
      if (coding.undetect && std::bit_cast<Bits>(*coding.undetect) == std::bit_cast<Bits>(v)) return color::TRANSPARENT;
      if (coding.transform) {
        const auto r = mirvok_radar_core::model::resolve_float(coding.transform, false, false, static_cast<double>(v));
        if (!r.is_value()) return color::TRANSPARENT;
        value = r.value;
      } else {
        value = static_cast<float>(v);
      }
    }
    if (!std::isfinite(value)) return color::TRANSPARENT;
    return sampler.sample(value);
  }
  [[nodiscard]] size_t size() const { return values.size(); }
};

// The first candidate of the bin with a colour at `gate` paints the pixel.
template <class Color>
inline void paint_pixel(uint8_t* pixel, const AzimuthBin& bin, size_t stride, size_t gate, const Color& color) {
  for (const RowCandidate& c : bin.candidates()) {
    const size_t index = c.row * stride + gate;
    if (index >= color.size()) continue;
    const Rgba rgba = color(index);
    if (rgba[3] == 0) continue;
    std::memcpy(pixel, rgba.data(), 4);
    return;
  }
}

// Rows of the buffer (width × 4 bytes each; a shorter remainder is not painted) on the pool.
template <class PaintRow>
void for_each_row(std::span<uint8_t> buffer, uint32_t width, bool clear_rows, const PaintRow& paint_row) {
  const size_t row_bytes = size_t{width} * 4;
  if (row_bytes == 0) return;
  const size_t rows = buffer.size() / row_bytes;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      uint8_t* row = buffer.data() + r * row_bytes;
      if (clear_rows) std::memset(row, 0, row_bytes);
      paint_row(r, row);
    }
  });
}

// The full-image painter: pixel indices measured from the centre, no half-pixel offset.
template <class Color>
void render_storage(std::span<uint8_t> buffer, const RasterGeometry& g, const GateGeometry& gates,
                    const AzimuthLookup& lookup, size_t stride, const Color& color, bool clear_rows) {
  const auto first_gate = static_cast<float>(gates.first_gate_m);
  const float spacing = std::max(static_cast<float>(gates.gate_spacing_m), 1.0f);
  for_each_row(buffer, g.width, clear_rows, [&](size_t r, uint8_t* row) {
    const float y = g.center_y - static_cast<float>(r);
    const float yy = y * y;
    for (uint32_t c = 0; c < g.width; ++c) {
      const float x = static_cast<float>(c) - g.center_x;
      const float d2 = std::fma(x, x, yy);
      if (d2 > g.radius_px_sq) continue;
      const float gf = (g.max_range_m * (std::sqrt(d2) / g.radius_px) - first_gate) / spacing;
      const auto gate = mirvok_radar_base::saturating_round<int64_t>(gf);
      if (gate < 0 || static_cast<uint64_t>(gate) >= gates.gate_count) continue;
      const auto [filled, bin] = lookup.filled_bin_for_xy(x, y);
      if (!filled) continue;
      paint_pixel(row + size_t{c} * 4, lookup.bin(bin), stride, static_cast<size_t>(gate), color);
    }
  });
}

template <class T, class Coding>
void render_float_storage(std::span<uint8_t> buffer, const RasterGeometry& geometry, const GateGeometry& gates,
                          const AzimuthLookup& lookup, size_t stride, std::span<const T> values, const Coding& coding,
                          const color::ColorSampler& sampler, bool clear_rows) {
  render_storage(buffer, geometry, gates, lookup, stride, SampledColor<T, Coding>{values, coding, sampler}, clear_rows);
}

template <class T>
void render_compact_storage(std::span<uint8_t> buffer, const RasterGeometry& geometry, const GateGeometry& gates,
                            const AzimuthLookup& lookup, size_t stride, std::span<const T> codes,
                            std::span<const Rgba> palette, bool clear_rows) {
  render_storage(buffer, geometry, gates, lookup, stride, PaletteColor<T>{codes, palette}, clear_rows);
}

}  // namespace mirvok_radar_render
