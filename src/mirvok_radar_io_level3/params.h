// The product-dependent halfwords of the description block, named and converted per product
// code (elevation angle, maxima, accumulation times, calibration, compression, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_level3/header.h"

namespace mirvok_radar_io_level3::params {

enum class Kind : uint8_t {
  Signed, Unsigned, Scaled, Float32, Unsigned32, Date, DateMinutes, DateHours, HighByte, LowByte, UpperBits,
  SupplementalScan, Chars,
};

// Int, Float, Time, DateText, Label, CharText.
struct DateText {
  std::string text{};
  friend bool operator==(const DateText&, const DateText&) = default;
};
struct Label {
  std::string_view text{};
  friend bool operator==(const Label&, const Label&) = default;
};
struct CharText {
  std::string text{};
  friend bool operator==(const CharText&, const CharText&) = default;
};
using ParameterValue = std::variant<int64_t, double, mirvok_radar_core::model::Instant, DateText, Label, CharText>;

struct ProductParameter {
  uint8_t halfword = 0;
  std::string_view name{};
  ParameterValue value{};
  std::optional<std::string_view> unit{};
};

// The parameters of `d`'s product code in halfword order; empty for a code without a table.
[[nodiscard]] std::vector<ProductParameter> parameters(const header::ProductDescription& d);

}  // namespace mirvok_radar_io_level3::params
