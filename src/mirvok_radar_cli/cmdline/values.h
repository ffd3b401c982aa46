// The value readers of the command line: decimal integers checked against a range before they
// are narrowed, decimal floats, sweep lists, clock times, calendar dates, paths and named value
// sets. Each returns the value or the reason it was refused.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_cli {

using mirvok_radar_base::Result;

// Signed 64-bit (or, for unsigned 64-bit targets, unsigned) decimal: an optional sign, then
// digits without a leading zero; no blanks, no base prefixes. Out of [low, high] gives
// "{} is not in {}..={}".
Result<__int128, std::string> parse_integer(std::string_view text, __int128 low, __int128 high);

// A decimal floating-point number with an optional sign (never hexadecimal, never by locale);
// "inf" and "nan" pass. Refused: "`{}` is not a decimal number".
Result<float, std::string> parse_float32(std::string_view text);
Result<double, std::string> parse_float64(std::string_view text);

// One 0-based sweep index, written as every sweep option and sweep list writes it: an optional
// '+', then one or more ASCII digits (leading zeros allowed: 010 is 10), within the machine word.
// Refused: "`{}` is not a sweep index (digits such as 0 or 12)".
Result<std::size_t, std::string> parse_sweep_index(std::string_view text);

// A list of 0-based sweep indices written as 0,2,5-9: written order, repeats kept, 1 to 4096
// entries.
struct SweepList {
  std::vector<std::size_t> indices;

  static constexpr std::size_t MAX_INDICES = 4096;
  // Refused: "`{}` is not a list of sweep indices such as 0,2,5-9" with the whole text.
  static Result<SweepList, std::string> from_str(std::string_view text);
  bool operator==(const SweepList&) const = default;
};

// A UTC time of day; a leap second reads as second 59 with a whole extra second of fraction.
struct TimeOfDay {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;  // 1'000'000'000 for a leap second
  bool operator==(const TimeOfDay&) const = default;
};

// HH:MM:SS, else HH:MM; each number one or two digits, blanks allowed only before a number.
// Refused: "`{}` is not a time (HH:MM or HH:MM:SS)".
Result<TimeOfDay, std::string> parse_time(std::string_view text);

// YYYY-MM-DD naming a day of the proleptic Gregorian calendar.
Result<std::chrono::year_month_day, std::string> parse_date(std::string_view text);

// A path taken unchanged; the empty text is refused.
Result<std::filesystem::path, std::string> parse_path(std::string_view text);

// One value of a named value set: its name, its help line, and further accepted names that
// help never lists.
struct Choice {
  std::string_view name;
  std::string_view help;
  std::array<std::string_view, 2> aliases{};
};

// The index of the first choice whose name or alias equals the text exactly.
[[nodiscard]] std::optional<std::size_t> find_choice(std::span<const Choice> choices, std::string_view text);

}  // namespace mirvok_radar_cli
