// Data levels: what the codes of a product stand for (values, topped values, classes, flags),
// read once from the description block's data-level halfwords by product code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_io_level3/header.h"

namespace mirvok_radar_io_level3::levels {

enum class FlagKind : uint8_t {
  BelowThreshold, Missing, RangeFolded, NoData, Blank, Flagged, BadData, Reserved, NoAccumulation, OutsideCoverage,
  EditedRemoved, Chaff,
};
// The flag meaning of a kind; empty for Blank, which never becomes one.
[[nodiscard]] std::string_view meaning(FlagKind kind);

struct ClassLevel {
  std::string_view abbreviation;
  std::string_view name;
  uint16_t class_code = 0;
};
struct Value {
  double value = 0;
};
struct Topped {
  double value = 0;
};
struct Undefined {};
// Value, Topped, Class, Flag or Undefined.
using Level = std::variant<Value, Topped, ClassLevel, FlagKind, Undefined>;

struct ClassRow {
  uint16_t code;
  Level level;
};

struct Thresholds {
  std::array<uint16_t, 16> thresholds{};
};
struct Linear {
  double minimum = 0, increment = 0;
  uint16_t first_code = 0, code_count = 0;
  std::vector<std::pair<uint16_t, FlagKind>> flags{};
};
struct ScaleOffset {
  uint16_t max_code = 0, leading_flags = 0, trailing_flags = 0;
  float scale = 0, offset = 0;
  std::vector<std::pair<uint16_t, FlagKind>> flags{};
};
struct Vil {
  uint16_t log_start = 0;
  double linear_scale = 0, linear_offset = 0, log_scale = 0, log_offset = 0;
};
struct EchoTops {
  uint16_t data_mask = 0, data_scale = 0, data_offset = 0, topped_mask = 0;
};
struct Classes {
  std::span<const ClassRow> table{};
};
struct Edr {
  uint16_t code_count = 0, leading_flags = 0;
  double scale = 0, offset = 0;
};

struct DataLevels {
  std::variant<Thresholds, Linear, ScaleOffset, Vil, EchoTops, Classes, Edr> levels{};
  std::optional<std::string_view> units{};
  int16_t product_code = 0;

  [[nodiscard]] static std::optional<DataLevels> from_description(const header::ProductDescription& d);
  [[nodiscard]] Level level(uint16_t code) const;
};

// The levels of a raster, digital precipitation or data packet of `packet_code`.
[[nodiscard]] std::optional<DataLevels> packet_levels(const header::ProductDescription& d, uint16_t packet_code);

// The legend label of one 16-level threshold word ("ND", "<5", "-3.7", "+0.25", "?").
[[nodiscard]] std::string threshold_label(uint16_t word);

// The ICD's 16-bit float: sign, 5-bit exponent, 10-bit fraction.
[[nodiscard]] double f16(uint16_t bits);

}  // namespace mirvok_radar_io_level3::levels
