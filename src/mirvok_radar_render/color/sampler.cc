/*
 * Turns values and stored codes into colours by a table's stops and sample mode. sample_with holds
 * the decisions for all four modes and takes the stop searches as arguments: ColorSampler passes
 * its lookup cells with a forward search, ColorTable::sample a bisection, so both must give the
 * same colour. The palettes build one sampler and run every code through code_color, which settles
 * the special codes before it samples. All searches need at least two stops in ascending order, as
 * from_parts leaves them.
 */
#include "mirvok_radar_render/color/sampler.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_render::color {

using mirvok_radar_base::saturating_cast;
using mirvok_radar_core::model::IntCoding;

namespace {

// Least divisor in fraction(). Stops closer together than this blend only part of the way.
constexpr float MIN_SPAN = 1.1920928955078125e-07f;  // 2^-23

// Blends alpha like the other channels. Black to white at t = 0.5 gives 127.5, which channel()
// rounds to 128.
Rgba blend(const Rgba& a, const Rgba& b, float t) {
  Rgba out;
  for (size_t k = 0; k < 4; ++k) {
    const float ca = a[k];
    const float cb = b[k];
    out[k] = channel(ca + t * (cb - ca));
  }
  return out;
}

float fraction(float x, float va, float vb) { return std::clamp((x - va) / std::max(vb - va, MIN_SPAN), 0.0f, 1.0f); }

// Interpolation once the first stop at or above x is known (i in 1 .. n-1, x below stop i).
Rgba between(const std::vector<ColorStop>& s, size_t i, float x) {
  return blend(s[i - 1].color, s[i].color, fraction(x, s[i - 1].value, s[i].value));
}

// Halves round away from zero: with step 2 and offset 0, 3 becomes 1.5, then 2, then 4. A step
// that is not finite and positive leaves x as it is.
float quantize(float x, float step, float offset) {
  if (std::isfinite(step) && step > 0.0f) return std::round((x - offset) / step) * step + offset;
  return x;
}

// Here i is the first stop above x and at least 1, as the caller has dealt with x at or below the
// first stop. A band runs to its stop's end colour if there is one; without one a fully
// transparent stop holds its colour, and other stops run to the next stop's colour.
Rgba banded(const std::vector<ColorStop>& s, size_t i, float x) {
  if (i == s.size()) return s.back().color;
  const ColorStop& a = s[i - 1];
  const Rgba target = a.end_color ? *a.end_color : a.color[3] == 0 ? a.color : s[i].color;
  return blend(a.color, target, fraction(x, a.value, s[i].value));
}

size_t lower_bound_index(const std::vector<ColorStop>& s, float x) {
  return static_cast<size_t>(
      std::partition_point(s.begin(), s.end(), [x](const ColorStop& st) { return st.value < x; }) - s.begin());
}
// Differs from lower_bound_index only when x equals a stop: this one steps past it.
size_t upper_bound_index(const std::vector<ColorStop>& s, float x) {
  return static_cast<size_t>(
      std::partition_point(s.begin(), s.end(), [x](const ColorStop& st) { return st.value <= x; }) - s.begin());
}

// The decisions shared by the sampler and the direct form; `at_least` and `above` find stops.
template <class AtLeast, class Above>
Rgba sample_with(const std::vector<ColorStop>& s, const SampleMode& mode, std::optional<float> visible, float x,
                 AtLeast at_least, Above above) {
  // Must come first: NaN fails every comparison, so it would slip past the end checks below.
  if (!std::isfinite(x)) return TRANSPARENT;
  const auto interpolate = [&](float v) -> Rgba {
    // Leaves i at 1 or more below, so that between() can read stop i - 1.
    if (v <= s.front().value) return s.front().color;
    const size_t i = at_least(v);
    if (i == s.size()) return s.back().color;
    // An exact hit takes the stop's own colour; blending would not reach it across a gap below
    // MIN_SPAN.
    if (s[i].value == v) return s[i].color;
    return between(s, i, v);
  };
  if (std::holds_alternative<Interpolated>(mode)) return interpolate(x);
  if (std::holds_alternative<Stepped>(mode)) {
    if (x <= s.front().value) return s.front().color;
    const size_t i = at_least(x);
    if (i == s.size()) return s.back().color;
    if (s[i].value == x) return s[i].color;
    return s[i - 1].color;
  }
  if (const auto* q = std::get_if<Quantized>(&mode)) {
    // Tests the raw value, before rounding: with a step of 1 and a threshold of 10, 9.6 would
    // round to 10 and show.
    if (visible && x < *visible) return TRANSPARENT;
    return interpolate(quantize(x, q->step, q->offset));
  }
  // Banded
  if (x <= s.front().value) return s.front().color;
  // Uses above, not at_least, so that a value equal to a stop opens that stop's band instead of
  // closing the one before.
  return banded(s, above(x), x);
}

}  // namespace

// A table whose stops are all fully transparent gives none as well.
std::optional<float> visible_from(const std::vector<ColorStop>& stops) {
  if (stops.empty() || stops.front().color[3] != 0) return std::nullopt;
  for (const auto& s : stops) {
    if (s.color[3] != 0) return s.value;
  }
  return std::nullopt;
}

// Fills each lookup cell with the first stop lying in that cell or a later one. Stops at 0, 1 and
// 10 give 64 cells and a scale of 6.4, so they fall in cells 0, 6 and 63: cell 0 holds 0, cells 1
// to 6 hold 1, the rest hold 2.
ColorSampler::ColorSampler(const ColorTable& table)
    : stops_(table.stops()),
      visible_from_(color::visible_from(table.stops())),
      sample_mode_(table.sample_mode()),
      range_folded_color_(table.range_folded_color()) {
  const size_t n = stops_.size();
  const size_t c = std::min<size_t>(std::max<size_t>(4 * n, 64), 4096);
  first_value_ = stops_.front().value;
  const float span = stops_.back().value - first_value_;
  // The span is zero when the stops are just -0 and +0, which from_parts keeps apart; a scale of 0
  // then sends every value to cell 0.
  lut_scale_ = span > 0.0f ? static_cast<float>(c) / span : 0.0f;
  lut_.assign(c, static_cast<uint32_t>(n));
  size_t p = 0;
  for (size_t k = 0; k < n; ++k) {
    // Must stay the same formula as in first_at_least and first_above. Then a stop in an earlier
    // cell than x is below x, and starting from x's cell skips no stop that counts.
    const size_t e = std::min(saturating_cast<size_t>((stops_[k].value - first_value_) * lut_scale_), c - 1);
    // A further stop in a cell already filled gets no entry; the forward search steps on to it.
    if (e >= p) {
      std::fill(lut_.begin() + static_cast<ptrdiff_t>(p), lut_.begin() + static_cast<ptrdiff_t>(e) + 1,
                static_cast<uint32_t>(k));
      p = e + 1;
    }
  }
}

// Callers have already returned for x at or below the first stop, so the difference is not
// negative here.
size_t ColorSampler::first_at_least(float x) const {
  const size_t j = std::min(saturating_cast<size_t>((x - first_value_) * lut_scale_), lut_.size() - 1);
  size_t i = lut_[j];
  while (i < stops_.size() && stops_[i].value < x) ++i;
  return i;
}

size_t ColorSampler::first_above(float x) const {
  const size_t j = std::min(saturating_cast<size_t>((x - first_value_) * lut_scale_), lut_.size() - 1);
  size_t i = lut_[j];
  while (i < stops_.size() && stops_[i].value <= x) ++i;
  return i;
}

// Ignores the sample mode and the visible threshold.
Rgba ColorSampler::sample_accelerated(float x) const {
  if (x <= stops_.front().value) return stops_.front().color;
  const size_t i = first_at_least(x);
  if (i == stops_.size()) return stops_.back().color;
  if (stops_[i].value == x) return stops_[i].color;
  return between(stops_, i, x);
}

Rgba ColorSampler::sample(float x) const {
  return sample_with(
      stops_, sample_mode_, visible_from_, x, [this](float v) { return first_at_least(v); },
      [this](float v) { return first_above(v); });
}

ColorSampler ColorTable::sampler() const { return ColorSampler(*this); }

// Works out the visible threshold on each call, which the sampler does once when it is built.
Rgba ColorTable::sample(float x) const {
  return sample_with(
      stops_, sample_mode_, color::visible_from(stops_), x, [this](float v) { return lower_bound_index(stops_, v); },
      [this](float v) { return upper_bound_index(stops_, v); });
}

// Needs at least one stop, in ascending order.
Rgba ColorTable::sample_interpolated(const std::vector<ColorStop>& stops, float x) {
  if (x <= stops.front().value) return stops.front().color;
  const size_t i = lower_bound_index(stops, x);
  if (i == stops.size()) return stops.back().color;
  if (stops[i].value == x) return stops[i].color;
  return between(stops, i, x);
}

namespace {

template <class T>
Rgba code_color(T code, const IntCoding<T>& coding, const ColorSampler& sampler, Rgba range_folded) {
  // The order decides when codes overlap: fill and undetect win over range folded, and range
  // folded wins over the valid range, so a folded code outside that range keeps its colour.
  if ((coding.fill && *coding.fill == code) || (coding.undetect && *coding.undetect == code)) return TRANSPARENT;
  if (coding.range_folded && *coding.range_folded == code) return range_folded;
  if (coding.valid_range && (code < coding.valid_range->first || code > coding.valid_range->second)) {
    return TRANSPARENT;
  }
  const auto reading = coding.resolve(code);
  if (!reading.is_value()) return TRANSPARENT;
  return sampler.sample(reading.value);
}

}  // namespace

template <class T>
std::vector<Rgba> build_byte_palette(const IntCoding<T>& coding, const ColorTable& table) {
  static_assert(sizeof(T) == 1);
  const ColorSampler sampler = table.sampler();
  std::vector<Rgba> out(256);
  for (size_t i = 0; i < 256; ++i) {
    // The cast through uint8_t keeps the bit pattern: entry 255 is the code -1 for int8_t.
    out[i] = code_color(static_cast<T>(static_cast<uint8_t>(i)), coding, sampler, table.range_folded_color());
  }
  return out;
}

template <class T>
std::vector<Rgba> build_wide_palette(std::span<const T> codes, const IntCoding<T>& coding, const ColorTable& table) {
  static_assert(sizeof(T) == 2);
  uint16_t largest = 0;
  // Compares bit patterns, not signed values: a single int16_t code of -1 counts as 65535 and
  // makes the palette 65536 entries long.
  for (T c : codes) largest = std::max(largest, static_cast<uint16_t>(c));
  const ColorSampler sampler = table.sampler();
  const size_t len = codes.empty() ? 1 : size_t{largest} + 1;
  std::vector<Rgba> out(len);
  for (size_t i = 0; i < len; ++i) {
    out[i] = code_color(static_cast<T>(static_cast<uint16_t>(i)), coding, sampler, table.range_folded_color());
  }
  return out;
}

// The templates are defined in this source file, so a code type used elsewhere needs its
// instantiation here.
template std::vector<Rgba> build_byte_palette(const IntCoding<uint8_t>&, const ColorTable&);
template std::vector<Rgba> build_byte_palette(const IntCoding<int8_t>&, const ColorTable&);
template std::vector<Rgba> build_wide_palette(std::span<const uint16_t>, const IntCoding<uint16_t>&, const ColorTable&);
template std::vector<Rgba> build_wide_palette(std::span<const int16_t>, const IntCoding<int16_t>&, const ColorTable&);

}  // namespace mirvok_radar_render::color
