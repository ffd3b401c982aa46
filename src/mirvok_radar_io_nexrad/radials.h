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

Status<NexradError> parse_message_1(builder::VolumeBuilder& b, Bytes body, const MessageHeader& header);
// The blocks are decoded once, into `record` under the message decoding's rules, and the ray's
// values taken from it; answers whether `record` holds the radial (else, for a compressed radial
// or one those rules refuse, the volume read's own lenient walk gave the values).
Result<bool, NexradError> parse_message_31(builder::VolumeBuilder& b, Bytes body, const MessageHeader& header,
                                           messages::DigitalRadarDataGeneric& record);

// The builder's status code of a radial status byte: the byte below 6, else 6.
[[nodiscard]] inline uint8_t status_code(uint8_t raw) { return raw < 6 ? raw : 6; }

}  // namespace mirvok_radar_io_nexrad
