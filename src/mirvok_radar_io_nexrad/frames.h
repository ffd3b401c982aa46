// The framing of a Level II message stream, shared by every walk over one (the volume reader's
// frame walk and the raw message stream): 2432-byte fixed frames of a 12-byte record prefix and
// a message, and variable frames of a prefix and a message of its own length.
#pragma once

#include <cstdint>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad {

// Frames 0 to 133 form the metadata record.
inline constexpr uint64_t METADATA_RECORD_FRAMES = 134;
inline constexpr uint64_t FIXED_FRAME_BYTES = 2432;
inline constexpr uint64_t FRAME_PREFIX_BYTES = 12;
// The record prefix and the message header in front of every message.
inline constexpr uint64_t FRAME_HEAD_BYTES = FRAME_PREFIX_BYTES + MESSAGE_HEADER_BYTES;
inline constexpr uint64_t FIXED_BODY_BYTES = FIXED_FRAME_BYTES - FRAME_HEAD_BYTES;
// The longest message a fixed frame holds after its record prefix.
inline constexpr uint64_t FIXED_MESSAGE_MAX = FIXED_FRAME_BYTES - FRAME_PREFIX_BYTES;

// Where the frame at `frame_start` holding a message of header `h` ends: after the message in
// a variable frame, after 2432 bytes otherwise (saturating).
[[nodiscard]] inline uint64_t frame_end(uint64_t frame_start, const MessageHeader& h, bool variable) {
  const uint64_t k = variable ? h.size_bytes() + FRAME_PREFIX_BYTES : FIXED_FRAME_BYTES;
  uint64_t r;
  return __builtin_add_overflow(frame_start, k, &r) ? UINT64_MAX : r;
}

// The body length of a fixed-frame message whose frame holds `frame_rest` after the message
// header: the declared size, cut to the frame, and for a volume coverage pattern (Messages 5
// and 7) its own halfword count when that is larger and the frame holds it.
[[nodiscard]] uint64_t fixed_body_length(const MessageHeader& h, mirvok_radar_base::Bytes frame_rest);

}  // namespace mirvok_radar_io_nexrad
