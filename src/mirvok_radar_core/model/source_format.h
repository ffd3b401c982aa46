// The file format a volume was read from. Several model and FM301 rules branch on it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mirvok_radar_core::model {

enum class SourceFormat : uint8_t {
  NexradLevel2,
  NexradLevel3,
  OdimH5,
  CfRadial1,
  CfRadial2,
  Dorade,
  JmaGrib2,
  Simulated,
  Unknown,
};

inline constexpr std::array<SourceFormat, 9> ALL_SOURCE_FORMATS = {
    SourceFormat::NexradLevel2, SourceFormat::NexradLevel3, SourceFormat::OdimH5,
    SourceFormat::CfRadial1,    SourceFormat::CfRadial2,    SourceFormat::Dorade,
    SourceFormat::JmaGrib2,     SourceFormat::Simulated,    SourceFormat::Unknown};

// The variant name: the debugging form, and the text merge errors print for a format.
[[nodiscard]] std::string_view variant_name(SourceFormat f);
// "NEXRAD Level II", "ODIM_H5", ... (Python `Volume.format_name`).
[[nodiscard]] std::string_view display_name(SourceFormat f);
// "nexrad_level2", "odim_h5", ... (Python `Volume.source_format`).
[[nodiscard]] std::string_view key(SourceFormat f);

}  // namespace mirvok_radar_core::model
