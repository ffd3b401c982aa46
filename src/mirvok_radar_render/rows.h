// The row painters shared by the full-image and viewport paths: the colour of one stored
// element and the candidate loop over an azimuth bin, generic over the storage element type.
#pragma once

#include <cmath>
#include <cstring>
#include <optional>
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

// Gate index g rounded half away from zero, saturating (NaN gives 0): std::round without the
// library call for the magnitudes a gate index has.
[[nodiscard]] inline int64_t round_gate(float g) {
  if (std::fabs(g) < 8388608.0f) {  // 2^23: the truncation and the remainder are exact
    auto k = static_cast<int64_t>(g);
    const float rest = g - static_cast<float>(k);
    if (rest >= 0.5f) ++k;
    if (rest <= -0.5f) --k;
    return k;
  }
  return mirvok_radar_base::saturating_round<int64_t>(g);
}

// Pairs of rows of the buffer mirrored about its middle, (r, rows − 1 − r), on the pool; the
// middle row of an odd count comes alone (both numbers equal). Each row is painted by exactly
// one worker.
template <class PaintRows>
void for_each_mirrored_row_pair(std::span<uint8_t> buffer, uint32_t width, bool clear_rows, const PaintRows& paint) {
  const size_t row_bytes = size_t{width} * 4;
  if (row_bytes == 0) return;
  const size_t rows = buffer.size() / row_bytes;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, (rows + 1) / 2), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      const size_t mirror = rows - 1 - r;
      uint8_t* top = buffer.data() + r * row_bytes;
      uint8_t* bottom = buffer.data() + mirror * row_bytes;
      if (clear_rows) {
        std::memset(top, 0, row_bytes);
        std::memset(bottom, 0, row_bytes);
      }
      paint(r, top, mirror, bottom);
    }
  });
}

// The full-image painter: pixel indices measured from the centre, no half-pixel offset. The
// image is square with the centre in its middle, so the pixels (±x, ±y) share their distance,
// gate and angle estimate and are painted together.
template <class Color>
void render_storage(std::span<uint8_t> buffer, const RasterGeometry& g, const GateGeometry& gates,
                    const AzimuthLookup& lookup, size_t stride, const Color& color, bool clear_rows) {
  const auto first_gate = static_cast<float>(gates.first_gate_m);
  const float spacing = std::max(static_cast<float>(gates.gate_spacing_m), 1.0f);
  // The gate at squared distance d2 from the centre, or none (outside the circle or the gates).
  const auto gate_at = [&](float d2) -> std::optional<size_t> {
    if (d2 > g.radius_px_sq) return std::nullopt;
    const float gf = (g.max_range_m * (std::sqrt(d2) / g.radius_px) - first_gate) / spacing;
    const int64_t gate = round_gate(gf);
    if (gate < 0 || static_cast<uint64_t>(gate) >= gates.gate_count) return std::nullopt;
    return static_cast<size_t>(gate);
  };
  const auto paint_one = [&](uint8_t* row, uint32_t c, float x, float y, size_t gate) {
    const auto [filled, bin] = lookup.filled_bin_for_xy(x, y);
    if (filled) paint_pixel(row + size_t{c} * 4, lookup.bin(bin), stride, gate, color);
  };
  const auto paint_bin = [&](uint8_t* row, uint32_t c, size_t bin, size_t gate) {
    const AzimuthBin& b = lookup.bin(bin);
    if (b.count > 0) paint_pixel(row + size_t{c} * 4, b, stride, gate, color);
  };
  const uint32_t width = g.width;
  for_each_mirrored_row_pair(buffer, width, clear_rows, [&](size_t r, uint8_t* top, size_t r2, uint8_t* bottom) {
    const float y = g.center_y - static_cast<float>(r);
    const float yy = y * y;
    // Columns c and width − 1 − c lie at x and −x when the centre is the image's middle.
    const bool mirrored = r != r2 && y > 0.0f && g.center_x == static_cast<float>(width - 1) * 0.5f &&
                          g.center_y - static_cast<float>(r2) == -y;
    for (uint32_t c = 0; c < width; ++c) {
      const float x = static_cast<float>(c) - g.center_x;
      const uint32_t c2 = width - 1 - c;
      if (mirrored && x < 0.0f && c2 > c) {
        const float d2 = std::fma(x, x, yy);
        const auto gate = gate_at(d2);
        if (!gate) continue;
        const auto bins = fast_bins_for_mirrors(-x, y);
        paint_bin(top, c2, bins[0], *gate);
        paint_bin(top, c, bins[1], *gate);
        paint_bin(bottom, c2, bins[2], *gate);
        paint_bin(bottom, c, bins[3], *gate);
        continue;
      }
      if (mirrored && c2 < c) continue;  // painted with its mirror
      const float d2 = std::fma(x, x, yy);
      if (const auto gate = gate_at(d2)) paint_one(top, c, x, y, *gate);
      if (r2 != r) {
        const float y2 = g.center_y - static_cast<float>(r2);
        if (const auto gate2 = gate_at(std::fma(x, x, y2 * y2))) paint_one(bottom, c, x, y2, *gate2);
      }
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
