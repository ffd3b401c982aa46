// Level III products as volumes: the field coding of a product's data levels (the conversion
// from code to value, the fill, undetect and range-folded codes, the valid range and the CF flag
// lists).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_io_level3/levels.h"

namespace mirvok_radar_io_level3::volume {

struct LevelTableConversion {
  std::array<float, 16> table{};  // NaN where a level has no value
};
struct MaskedLinear {
  uint16_t mask = 0;
  float scale = 1, offset = 0;
};
struct LinearExponential {
  uint16_t log_start = 0;
  float linear_scale = 1, linear_offset = 0, log_scale = 1, log_offset = 0;
};
struct ScaleAndOffset {
  float scale = 1, offset = 0;
};
struct LinearConversion {
  double scale = 1, offset = 0;
};
using Conversion = std::variant<LevelTableConversion, MaskedLinear, LinearExponential, ScaleAndOffset, LinearConversion>;

struct Coding {
  std::vector<int64_t> flag_values{};
  std::vector<int64_t> flag_masks{};
  std::vector<std::string> flag_meanings{};
  Conversion conversion{LinearConversion{}};
  std::string_view name = "undescribed";
  std::optional<uint16_t> fill{};
  std::optional<uint16_t> undetect{};
  std::optional<uint16_t> range_folded{};
  std::optional<std::pair<uint16_t, uint16_t>> valid{};
  bool discrete = false;

  [[nodiscard]] static Coding of(const std::optional<levels::DataLevels>& levels);
  [[nodiscard]] static Coding discrete_classes(const levels::DataLevels& levels, uint16_t code_count);
  // Records one special code by the fill, undetect and range-folded rules.
  void flag(uint16_t code, levels::FlagKind kind);
};

// The flag-meaning form of a label: lower-case letters and digits, other runs as one "_".
[[nodiscard]] std::string snake_case(std::string_view text);

}  // namespace mirvok_radar_io_level3::volume
