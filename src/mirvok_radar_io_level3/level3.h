// The entry of the Level III reader: one file or message in memory to a Level3Message (a
// binary product, a General Status Message or a plain-text message).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_level3/blocks.h"
#include "mirvok_radar_io_level3/error.h"
#include "mirvok_radar_io_level3/header.h"
#include "mirvok_radar_io_level3/messages.h"

namespace mirvok_radar_io_level3 {

// One decoded binary product; it owns copies of all it holds and keeps no view of the input.
struct Level3Product {
  std::optional<header::TextHeader> text_header{};
  header::MessageHeader message_header{};
  header::ProductDescription description{};
  blocks::Blocks blocks{};
  // The bytes of the binary message as they were there (after any zlib framing was inflated);
  // a message cut short holds fewer than its header's `length`.
  size_t message_bytes = 0;
  // The NOAAPort frame around the message lost its trailer (Framed::unterminated).
  bool unterminated = false;

  // The message holds fewer bytes than its header declares.
  [[nodiscard]] bool cut_short() const { return message_header.length > message_bytes; }

  // The product's data arrays as one sealed volume (volume.h); NoDataArray when it has none. A
  // product cut short gives its volume with a warning, or Truncated when it gives no volume.
  [[nodiscard]] mirvok_radar_base::Result<mirvok_radar_core::model::Volume, Level3Error> to_volume() const;
};

struct Level3Message {
  std::variant<Level3Product, messages::GeneralStatusMessage, messages::TextMessage> value{};  // Product, GeneralStatus, Text
};

[[nodiscard]] mirvok_radar_base::Result<Level3Message, Level3Error> decode_message(mirvok_radar_base::Bytes bytes);

// Decodes a binary product whose framing is removed and whose 18-byte header has been read.
[[nodiscard]] mirvok_radar_base::Result<Level3Product, Level3Error> decode_framed_product(
    const header::Framed& framed, const header::MessageHeader& message_header);

}  // namespace mirvok_radar_io_level3
