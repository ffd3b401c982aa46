// The message level of JMA radar GRIB2 members: framing at the member's start, the section
// table, checked big-endian field reads, the station of a product section and the facts of the
// indicator and identification sections recorded on a volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_io_jma::grib2 {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::Result;

// Every message of the JMA reader is a text; one that reports a limit starts with this prefix.
inline constexpr std::string_view LIMIT_PREFIX = "decode limit exceeded: ";
inline constexpr size_t MEMBER_LIMIT = 33'554'432;
inline constexpr size_t MAX_SECTIONS = 512;

// One entry of a message's section table; the end marker "7777" is entered as number 8.
struct SectionRef {
  uint64_t offset = 0;  // of the section's first octet within the message
  uint64_t length = 0;
  uint8_t number = 0;

  friend bool operator==(const SectionRef&, const SectionRef&) = default;
};

// The station a product definition section (template 4.51022) names.
struct StationHeader {
  std::string id;  // 1 to 4 characters
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  std::optional<float> altitude_m;
  uint16_t number = 0;
};

// The text behind the limit prefix.
[[nodiscard]] std::string limit_error(std::string_view message);

// The first `L` bytes of the member, where L is the total length the indicator section declares.
Result<Bytes, std::string> grib2_message(Bytes member, std::string_view label);
// The sections after the indicator section, in message order, ending with the end marker.
Result<std::vector<SectionRef>, std::string> scan_sections(Bytes message, std::string_view label);
// The bytes of a table entry (the caller's table came from the same message).
[[nodiscard]] Bytes section_bytes(Bytes message, const SectionRef& ref);
// The section when it has at least `min_length` octets and octet 5 is `number`.
Result<Bytes, std::string> expect_section(Bytes section, uint8_t number, uint64_t min_length, std::string_view label);
// Big-endian fields at a 0-based offset within a section.
Result<uint16_t, std::string> be_u16(Bytes section, uint64_t offset, std::string_view label);
Result<uint32_t, std::string> be_u32(Bytes section, uint64_t offset, std::string_view label);
// From a product section already checked for number 4 and at least 60 octets.
Result<StationHeader, std::string> parse_station_from_product(Bytes product, std::string_view label);
// The originating centres and the eight "jma_grib2_" global attributes; the identification
// section holds at least 21 octets and the message at least 8.
void describe_message(mirvok_radar_core::model::Volume& volume, Bytes message, Bytes identification);

// Sign-magnitude numbers: the top bit of the width is the sign.
[[nodiscard]] constexpr int32_t sign_magnitude(uint32_t raw, unsigned bits) {
  const uint32_t sign = 1u << (bits - 1);
  const auto magnitude = static_cast<int32_t>(raw & (sign - 1));
  return (raw & sign) != 0 ? -magnitude : magnitude;
}

}  // namespace mirvok_radar_io_jma::grib2
