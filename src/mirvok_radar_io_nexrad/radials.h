// The Message 1 and Message 31 radial decoders: check a radial body, take its geometry, header
// values and moments, and feed them to the builder. Offsets in errors count from the body start.
#pragma once

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/builder.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"

namespace mirvok_radar_io_nexrad {

// The most gates a radial moment may declare.
inline constexpr uint64_t MAX_GATES_PER_RADIAL = 16384;

// `frame` holds the body and the rest of its frame (a Message 1 fills a fixed frame). The size
// in the message header counts halfwords, so a message of odd length may be declared a byte
// short, its last gate in the frame's padding: a moment is read when it ends within the body or
// that one byte past it. A moment reaching further lies beyond the message and is absent.
Status<NexradError> parse_message_1(builder::VolumeBuilder& b, Bytes body, Bytes frame, const MessageHeader& header);
// The blocks are walked once: the ray's values under the volume read's rules, and into `radial`
// the radial as the message decoding reads it (a compressed one decompressed for it only with
// `decompress`).
Status<NexradError> parse_message_31(builder::VolumeBuilder& b, Bytes body, const MessageHeader& header,
                                     messages::DecodedRadial& radial, bool decompress);

// The builder's status code of a radial status byte: the byte below 6, else 6.
[[nodiscard]] inline uint8_t status_code(uint8_t raw) { return raw < 6 ? raw : 6; }
// A status code that opens a cut: start of an elevation (0), of the volume (3) or of the last
// elevation (5).
[[nodiscard]] inline bool starts_cut(uint8_t code) { return code == 0 || code == 3 || code == 5; }

}  // namespace mirvok_radar_io_nexrad
