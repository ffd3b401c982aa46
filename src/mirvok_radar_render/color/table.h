// Colour tables: stops sorted by value that turn a field's physical value into an RGBA colour,
// the sampling modes, and the line-oriented text format (GR2Analyst-style keys and values)
// with the line routines the palette-file reader shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_render::color {

// R, G, B, A; A = 255 opaque, A = 0 transparent.
using Rgba = std::array<uint8_t, 4>;
inline constexpr Rgba TRANSPARENT{0, 0, 0, 0};
inline constexpr Rgba DEFAULT_RANGE_FOLDED{126, 80, 196, 245};

struct ColorStop {
  float value = 0.0f;
  Rgba color{};
  std::optional<Rgba> end_color;  // the colour the band to the next stop ends with (banded mode)

  friend bool operator==(const ColorStop&, const ColorStop&) = default;
};

struct Interpolated {
  friend bool operator==(const Interpolated&, const Interpolated&) = default;
};
struct Stepped {
  friend bool operator==(const Stepped&, const Stepped&) = default;
};
// Values are rounded to the nearest offset + k·step, then interpolated.
struct Quantized {
  float step = 1.0f;
  float offset = 0.0f;
  friend bool operator==(const Quantized&, const Quantized&) = default;
};
struct Banded {
  friend bool operator==(const Banded&, const Banded&) = default;
};
using SampleMode = std::variant<Interpolated, Stepped, Quantized, Banded>;

struct ColorTableError {
  enum class Kind : uint8_t { InvalidLine, TooFewStops };
  Kind kind = Kind::TooFewStops;
  std::string_view reason;  // InvalidLine: one of the fixed reasons below
  uint64_t line = 0;        // InvalidLine: 1-based

  static constexpr std::string_view NEED_COMPONENTS = "expected value plus RGB or RGBA components";
  static constexpr std::string_view NOT_FINITE = "color component must be finite";
  static constexpr std::string_view NEED_RGB = "expected RGB components";

  [[nodiscard]] static ColorTableError invalid_line(std::string_view reason, uint64_t line) {
    return {Kind::InvalidLine, reason, line};
  }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ColorTableError&, const ColorTableError&) = default;
};

class ColorSampler;

class ColorTable {
 public:
  // Drops stops with non-finite values, sorts the rest stably in the IEEE total order and keeps
  // the first of every run of equal bit patterns; fewer than two stops: TooFewStops.
  [[nodiscard]] static mirvok_radar_base::Result<ColorTable, ColorTableError> from_parts(
      std::string name, std::optional<std::string> product, std::optional<std::string> units,
      Rgba range_folded_color, SampleMode sample_mode, std::vector<ColorStop> stops);

  // Reads the text format; `default_mode` holds unless the text changes it.
  [[nodiscard]] static mirvok_radar_base::Result<ColorTable, ColorTableError> parse_with_default_mode(
      std::string name, std::string_view text, SampleMode default_mode);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<ColorStop>& stops() const { return stops_; }
  [[nodiscard]] const std::optional<std::string>& product() const { return product_; }
  [[nodiscard]] const std::optional<std::string>& units() const { return units_; }
  [[nodiscard]] const SampleMode& sample_mode() const { return sample_mode_; }
  [[nodiscard]] Rgba range_folded_color() const { return range_folded_color_; }

  [[nodiscard]] ColorTable clone() const { return *this; }

  // The per-render sampling object.
  [[nodiscard]] ColorSampler sampler() const;
  // The colour of any value, the stop found by bisection (the same colour as the sampler's).
  [[nodiscard]] Rgba sample(float value) const;
  // Linear interpolation between the stops around a finite value.
  [[nodiscard]] static Rgba sample_interpolated(const std::vector<ColorStop>& stops, float value);

  friend bool operator==(const ColorTable&, const ColorTable&) = default;

 private:
  ColorTable() = default;
  std::string name_;
  std::vector<ColorStop> stops_;
  std::optional<std::string> product_;
  std::optional<std::string> units_;
  SampleMode sample_mode_ = Interpolated{};
  Rgba range_folded_color_ = DEFAULT_RANGE_FOLDED;
};

// ---- Line routines -------------------------------------------------------------------------

// Every no-break space (U+00A0) replaced by a space.
[[nodiscard]] std::string normalize_line(std::string_view line);
// Cut at the first ':', else at the first white-space character; none when there is neither.
// The value is trimmed.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view line);
// ASCII white space and '_' removed, letters lower-cased.
[[nodiscard]] std::string normalize_key(std::string_view key);
// The numbers among pieces cut at ASCII white space, ',' and ';'; other pieces are skipped.
[[nodiscard]] std::vector<float> parse_numbers(std::string_view value);
[[nodiscard]] std::optional<float> parse_positive_f32(std::string_view value);
// Interpolated or Stepped by the words of the format; none for any other word.
[[nodiscard]] std::optional<SampleMode> parse_sample_mode(std::string_view value);
[[nodiscard]] mirvok_radar_base::Result<ColorStop, ColorTableError> parse_color_stop(std::string_view value, bool has_alpha,
                                                                                    bool solid, uint64_t line);
[[nodiscard]] mirvok_radar_base::Result<Rgba, ColorTableError> parse_color_only(std::string_view value, uint64_t line);
// The factor from a value in `units` to the base unit (m/s, m, mm); 1 for any other unit.
[[nodiscard]] float unit_value_to_mps_scale(std::string_view units);
// Trimmed of white space; none when nothing is left.
[[nodiscard]] std::optional<std::string> non_empty(std::string_view text);

// A colour component: finite, rounded half away from zero, clamped to 0..255.
[[nodiscard]] uint8_t channel(float v);

}  // namespace mirvok_radar_render::color
