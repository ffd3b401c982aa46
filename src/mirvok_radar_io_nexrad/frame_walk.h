// The frame walk over an unwrapped message stream: finds where each message ends and the next
// frame begins, and hands radials to the radial decoders and every other message to the
// builder's metadata keeping.
#pragma once

#include <cstdint>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/builder.h"
#include "mirvok_radar_io_nexrad/frames.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad {

// Caps on the variable-length metadata messages one read keeps.
inline constexpr uint64_t VARIABLE_KEPT_MAX = 1024;
inline constexpr uint64_t VARIABLE_KEPT_BYTES_MAX = 16'777'216;

// Parses the volume header, creates the builder and walks every frame of `source`.
Result<builder::VolumeBuilder, NexradError> parse_record_stream(RecordBytes& source,
                                                                Level2Wrapper wrapper,
                                                                RadialObserver& observer);

// For a fixed-size Message 31 in the metadata record: whether the next message follows right
// after it (variable framing) rather than after 2432-byte padding.
Result<bool, NexradError> message31_uses_variable_framing(RecordBytes& source, uint64_t frame_start,
                                                          uint64_t size);

// Makes the builder of a read from its volume header and records the header's numbers.
builder::VolumeBuilder start_builder(const VolumeHeader& header, Level2Wrapper wrapper);

// Whether a variable-length metadata message of frame length `k` passes the caps of kept
// messages.
[[nodiscard]] bool variable_message_fits(const builder::VolumeBuilder& b, uint64_t k);

}  // namespace mirvok_radar_io_nexrad
