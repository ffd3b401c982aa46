/*
 * Builds colour tables, from ready parts or from text. parse_with_default_mode goes through the
 * text line by line: it cleans a line, splits it into key and value, and lets the key decide which
 * helper reads the value. Only after the last line does it scale the stops, so units and scale may
 * stand anywhere in the text. Both ways end in from_parts, which gives the order and the minimum
 * of two stops that sampling relies on. Unknown keys are skipped, but a colour line that cannot be
 * read fails the whole parse.
 */
#include "mirvok_radar_render/color/table.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_render::color {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::trim_unicode_space;

namespace {

constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters stay
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The key of the IEEE total order of a 32-bit float: -0 before +0, NaNs at the ends.
int32_t total_key(float v) {
  // For a negative number the line below flips all bits but the sign, so that larger magnitudes
  // sort lower: -0 becomes -1 and +0 stays 0.
  const auto bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Moves i past a run of digits and tells whether there was at least one.
bool digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// Decimal notation with an optional sign, fraction and exponent, or the infinity and
// not-a-number words in any letter case.
bool is_number_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string word = ascii_lowered(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  const bool whole = digits(s, i);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits(s, i);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" is no number.
    if (!digits(s, i)) return false;
  }
  // Anything left over, as in "12px", rejects the piece.
  return i == s.size();
}

std::optional<float> parse_f32(std::string_view piece) {
  // The syntax check comes first because strtof alone would also take forms such as hexadecimal
  // numbers.
  if (piece.empty() || !is_number_syntax(piece)) return std::nullopt;
  // strtof needs a terminated string, which a view into the line does not give.
  const std::string text(piece);
  errno = 0;
  char* end = nullptr;
  // strtof rounds to nearest and gives an infinity for values beyond the 32-bit range.
  const float v = std::strtof(text.c_str(), &end);
  // strtof uses the locale's decimal point; where that is a comma it stops at the dot of "1.5",
  // and the piece counts as no number.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Takes three components, or four with alpha; default_alpha stands where none is given. Components
// outside 0 to 255 are clamped by channel(), but one that is not finite fails with the line
// number.
Result<Rgba, ColorTableError> color_of(std::span<const float> n, bool has_alpha, uint8_t default_alpha, uint64_t line) {
  const size_t count = has_alpha ? 4 : 3;
  Rgba c{0, 0, 0, default_alpha};
  for (size_t k = 0; k < count && k < n.size(); ++k) {
    if (!std::isfinite(n[k])) return fail(ColorTableError::invalid_line(ColorTableError::NOT_FINITE, line));
    c[k] = channel(n[k]);
  }
  return c;
}

}  // namespace

uint8_t channel(float v) {
  const float r = std::round(v);
  // Written as a negated test so that NaN also gives 0 and never reaches the cast.
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<uint8_t>(r);
}

std::string ColorTableError::message() const {
  if (kind == Kind::InvalidLine) return fmt::format("invalid color table line {}: {}", line, reason);
  return "color table needs at least two color stops";
}

// Leaves stops that are finite, ascending and distinct in bit pattern, at least two of them. Any
// other input fails with the default error, whose message names the two-stop minimum.
Result<ColorTable, ColorTableError> ColorTable::from_parts(std::string name, std::optional<std::string> product,
                                                           std::optional<std::string> units, Rgba range_folded_color,
                                                           SampleMode sample_mode, std::vector<ColorStop> stops) {
  std::erase_if(stops, [](const ColorStop& s) { return !std::isfinite(s.value); });
  if (stops.size() < 2) return fail(ColorTableError{});
  // The sort is stable and unique() keeps the first of a run, so of several stops at one value the
  // one given first stays.
  std::stable_sort(stops.begin(), stops.end(),
                   [](const ColorStop& a, const ColorStop& b) { return total_key(a.value) < total_key(b.value); });
  const auto same_bits = [](const ColorStop& a, const ColorStop& b) {
    // Compares bits rather than values, so -0 and +0 remain two stops.
    return std::bit_cast<uint32_t>(a.value) == std::bit_cast<uint32_t>(b.value);
  };
  stops.erase(std::unique(stops.begin(), stops.end(), same_bits), stops.end());
  // Needed again after the removal: two stops both at 10 have become one.
  if (stops.size() < 2) return fail(ColorTableError{});
  ColorTable t;
  t.name_ = std::move(name);
  t.stops_ = std::move(stops);
  t.product_ = std::move(product);
  t.units_ = std::move(units);
  t.sample_mode_ = sample_mode;
  t.range_folded_color_ = range_folded_color;
  return t;
}

Result<ColorTable, ColorTableError> ColorTable::parse_with_default_mode(std::string name, std::string_view text,
                                                                       SampleMode default_mode) {
  // With a banded default a step line is ignored, but a mode line can still replace the mode.
  const bool banded_default = std::holds_alternative<Banded>(default_mode);
  std::optional<std::string> product;
  std::optional<std::string> units;
  std::optional<float> scale;
  SampleMode mode = default_mode;
  Rgba range_folded = DEFAULT_RANGE_FOLDED;
  std::vector<ColorStop> stops;

  uint64_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Counts blank and comment lines too, so that errors name the line as it stands in the text,
    // starting from 1.
    ++line_number;

    const std::string normalized = normalize_line(raw);
    const std::string_view line = trim_unicode_space(normalized);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.starts_with("$$")) continue;
    auto kv = split_key_value(line);
    if (!kv) continue;
    const std::string key = normalize_key(kv->first);
    const std::string& value = kv->second;

    if (key == "product") {
      product = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "units") {
      units = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "scale") {
      // The last scale line counts: one without a positive first number clears an earlier scale,
      // and the units decide again.
      scale = parse_positive_f32(value);
    } else if (key == "step") {
      if (banded_default) continue;
      const auto numbers = parse_numbers(value);
      // "step: 5" quantizes by 5; a step that is zero, negative or missing gives stepped colours.
      // Step and mode lines set the same variable, so the later one wins.
      if (!numbers.empty() && std::isfinite(numbers[0]) && numbers[0] > 0.0f) {
        mode = Quantized{numbers[0], 0.0f};
      } else {
        mode = Stepped{};
      }
    } else if (key == "mode" || key == "smooth" || key == "samplemode" || key == "interpolate" ||
               key == "interpolation") {
      // An unknown word leaves the mode as it was.
      if (auto m = parse_sample_mode(value)) mode = *m;
    } else if (key == "color" || key == "color4" || key == "solidcolor" || key == "solidcolor4") {
      // The key carries two settings: a trailing 4 means that colours have alpha, a leading
      // "solid" that the colour holds over its band.
      MIRVOK_TRY_ASSIGN(auto stop, parse_color_stop(value, key.ends_with('4'), key.starts_with("solid"), line_number));
      stops.push_back(stop);
    } else if (key == "rf" || key == "rangefolded" || key == "rangefoldedcolor") {
      MIRVOK_TRY_ASSIGN(range_folded, parse_color_only(value, line_number));
    }
  }

  float factor = 1.0f;
  if (scale) {
    // A scale divides and takes the place of the units: with a scale of 2, a stop at 40 moves to
    // 20. Without one, units of kt move a stop at 100 to 51.4444.
    factor = 1.0f / *scale;
  } else if (units) {
    factor = unit_value_to_mps_scale(*units);
  }
  if (factor != 1.0f) {
    for (auto& s : stops) s.value *= factor;
    // The rounding grid must move with the stops: a step of 10 in kt becomes 5.14444. This also
    // applies to a step that came with the default mode.
    if (auto* q = std::get_if<Quantized>(&mode)) {
      q->step *= factor;
      q->offset *= factor;
    }
  }
  return from_parts(std::move(name), std::move(product), std::move(units), range_folded, mode, std::move(stops));
}

// Turns the UTF-8 no-break space (C2 A0) into a plain blank, because normalize_key and
// parse_numbers know only ASCII blanks.
std::string normalize_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\xC2' && i + 1 < line.size() && line[i + 1] == '\xA0') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// The first colon splits the line, so further colons stay in the value. Without a colon the first
// space does, which may be several bytes long, hence len. A line with neither gives none.
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view line) {
  size_t cut = line.find(':');
  size_t len = 1;
  if (cut == std::string_view::npos) {
    const auto space = mirvok_radar_base::find_unicode_space(line);
    if (!space) return std::nullopt;
    cut = space->first;
    len = space->second;
  }
  return std::pair{std::string(line.substr(0, cut)), std::string(trim_unicode_space(line.substr(cut + len)))};
}

// Drops blanks and underscores as well, so "Range_Folded" and "range folded" before a colon both
// become "rangefolded".
std::string normalize_key(std::string_view key) {
  // Only ASCII letters can make a key of the format, so lower-casing them is all that matters
  // for matching; other characters stay as they are.
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (is_ascii_space(c) || c == '_') continue;
    out.push_back(ascii_lower(c));
  }
  return out;
}

std::vector<float> parse_numbers(std::string_view value) {
  std::vector<float> out;
  size_t start = 0;
  // Runs one past the end so that the last piece is read too.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && !is_ascii_space(value[i]) && value[i] != ',' && value[i] != ';') continue;
    // Empty pieces and words are skipped without an error, and later numbers move up: "10, x, 20"
    // gives 10 and 20.
    if (auto v = parse_f32(trim_unicode_space(value.substr(start, i - start)))) out.push_back(*v);
    start = i + 1;
  }
  return out;
}

// Only the first number counts: "0 5" gives none.
std::optional<float> parse_positive_f32(std::string_view value) {
  const auto numbers = parse_numbers(value);
  if (numbers.empty() || !std::isfinite(numbers[0]) || !(numbers[0] > 0.0f)) return std::nullopt;
  return numbers[0];
}

// No word selects banded or quantized colours; in the parser those come from the default mode or,
// for quantized, a step line.
std::optional<SampleMode> parse_sample_mode(std::string_view value) {
  const std::string word = ascii_lowered(trim_unicode_space(value));
  for (std::string_view w : {"0", "no", "off", "false", "step", "stepped", "nearest", "discrete"}) {
    if (word == w) return Stepped{};
  }
  for (std::string_view w : {"1", "on", "yes", "true", "smooth", "linear", "interpolate", "interpolated"}) {
    if (word == w) return Interpolated{};
  }
  return std::nullopt;
}

Result<ColorStop, ColorTableError> parse_color_stop(std::string_view value, bool has_alpha, bool solid, uint64_t line) {
  const auto n = parse_numbers(value);
  const size_t width = has_alpha ? 4 : 3;
  // Without alpha a stop takes four numbers, or seven with an end colour; with alpha, five or
  // nine. Numbers short of a full end colour are ignored, so six without alpha still make a plain
  // stop.
  if (n.size() < 1 + width) return fail(ColorTableError::invalid_line(ColorTableError::NEED_COMPONENTS, line));
  ColorStop stop;
  // Not checked here: from_parts drops a stop whose value is not finite.
  stop.value = n[0];
  MIRVOK_TRY_ASSIGN(stop.color, color_of(std::span(n).subspan(1, width), has_alpha, 255, line));
  // The end colour equals the stop's own, so a banded table does not blend here; a second colour
  // on the line is ignored.
  if (solid) {
    stop.end_color = stop.color;
  } else if (n.size() >= 1 + 2 * width) {
    MIRVOK_TRY_ASSIGN(stop.end_color, color_of(std::span(n).subspan(1 + width, width), has_alpha, 255, line));
  }
  return stop;
}

// A fourth number is the alpha, and 245 stands in when there are only three. Numbers after the
// fourth are ignored.
Result<Rgba, ColorTableError> parse_color_only(std::string_view value, uint64_t line) {
  const auto n = parse_numbers(value);
  if (n.size() < 3) return fail(ColorTableError::invalid_line(ColorTableError::NEED_RGB, line));
  return color_of(std::span(n).first(std::min<size_t>(n.size(), 4)), n.size() >= 4, 245, line);
}

// Covers lengths as well as speeds: speeds go to metres per second, feet and kilometres to metres,
// inches to millimetres. Unknown units give 1, which leaves the stops unscaled.
float unit_value_to_mps_scale(std::string_view units) {
  const std::string u = ascii_lowered(trim_unicode_space(units));
  if (u == "kt" || u == "kts" || u == "knot" || u == "knots") return 0.514444f;
  if (u == "mph" || u == "mi/h") return 0.44704f;
  if (u == "kph" || u == "kmh" || u == "km/h") return 0.2777778f;
  if (u == "ft" || u == "feet") return 0.3048f;
  if (u == "kft" || u == "kilofoot" || u == "kilofeet") return 304.8f;
  if (u == "km") return 1000.0f;
  if (u == "in" || u == "inch" || u == "inches") return 25.4f;
  return 1.0f;
}

// Gives the trimmed text, or none when only spaces were there.
std::optional<std::string> non_empty(std::string_view text) {
  const auto t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace mirvok_radar_render::color
