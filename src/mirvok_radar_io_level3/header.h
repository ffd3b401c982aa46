// The communication framing of Level III messages (NOAAPort start and sequence line, WMO
// heading, AWIPS line, trailer, zlib frames) and the binary headers every product starts with:
// the 18-byte message header and the Product Description Block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_level3/error.h"

namespace mirvok_radar_io_level3::params {
struct ProductParameter;
}

namespace mirvok_radar_io_level3::header {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::Result;
using mirvok_radar_core::model::Instant;

struct TextHeader {
  std::optional<std::string> noaaport_sequence{};
  std::string wmo_heading{};
  std::string data_designator{};
  std::string originator{};
  std::string day_time{};
  std::optional<std::string> indicator{};
  std::optional<std::string> awips_id{};
  uint32_t zlib_frames = 0;
  std::optional<std::vector<uint8_t>> communications_control_block{};
  std::optional<std::string> zlib_wmo_heading{};
  std::optional<std::string> zlib_awips_id{};
  friend bool operator==(const TextHeader&, const TextHeader&) = default;
};

struct Heading {
  std::string line{};
  std::string data_designator{};
  std::string originator{};
  std::string day_time{};
  std::optional<std::string> indicator{};
  std::optional<std::string> awips_id{};
  size_t body_offset = 0;  // the first byte after the heading line (and its AWIPS line)

  [[nodiscard]] TextHeader to_text_header(std::optional<std::string> sequence, uint32_t zlib_frames) const;
};

[[nodiscard]] std::optional<Heading> parse_heading(Bytes bytes, size_t offset);
[[nodiscard]] std::optional<std::pair<std::string, size_t>> parse_awips(Bytes bytes, size_t offset);

// What the framing held: a binary payload (a view of the input, or the inflated zlib frames,
// which the value owns) or plain text (a view of the input). Move-only: the payload may point
// into `inflated`.
struct Framed {
  bool plain_text = false;
  std::optional<TextHeader> text_header{};  // always present for plain text
  Bytes payload;
  std::vector<std::byte> inflated{};
  // The input opens a NOAAPort frame (01 0D 0D 0A) and ends without its 0D 0D 0A 03 trailer.
  bool unterminated = false;

  Framed() = default;
  Framed(Framed&&) noexcept = default;
  Framed& operator=(Framed&&) noexcept = default;
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;
};

[[nodiscard]] Result<Framed, Level3Error> unwrap_framing(Bytes bytes);

inline constexpr size_t ZLIB_OUTPUT_LIMIT = 16'777'216;

struct MessageHeader {
  int16_t code = 0;
  uint16_t date = 0;
  int32_t time = 0;
  uint32_t length = 0;
  int16_t source_id = 0;
  int16_t destination_id = 0;
  uint16_t num_blocks = 0;

  // Reads bytes 0-17; the caller has checked that they are there.
  [[nodiscard]] static MessageHeader read(Bytes bytes);
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// Maintenance 0, ClearAir 1, Precipitation 2, Other keeps any other value.
struct OperationalMode {
  uint16_t value = 0;
  friend bool operator==(const OperationalMode&, const OperationalMode&) = default;
};

struct ProductDescription {
  double latitude_deg = 0;
  double longitude_deg = 0;
  int16_t height_ft = 0;
  int16_t product_code = 0;
  uint16_t operational_mode = 0;
  uint16_t vcp = 0;
  int16_t sequence_number = 0;
  uint16_t volume_scan_number = 0;
  Instant volume_scan_time{};
  Instant generation_time{};
  uint16_t elevation_number = 0;
  std::array<uint16_t, 60> halfwords{};  // element i is halfword i + 1 of the message
  uint8_t version = 0;
  uint8_t spot_blank = 0;
  uint32_t symbology_offset = 0;
  uint32_t graphic_offset = 0;
  uint32_t tabular_offset = 0;
  bool compressed = false;

  // Reads bytes 0-119 of a message (header and description block).
  [[nodiscard]] static Result<ProductDescription, Level3Error> parse(Bytes bytes);
  // The product-dependent halfwords named and converted for this product code (params.h).
  [[nodiscard]] std::vector<params::ProductParameter> parameters() const;
  friend bool operator==(const ProductDescription&, const ProductDescription&) = default;
};

// date × 86400 + seconds − 86400 seconds after 1970 (day 1 is 1 January 1970).
[[nodiscard]] Result<Instant, Level3Error> level3_time(std::string_view what, uint16_t date, uint32_t seconds);

}  // namespace mirvok_radar_io_level3::header
