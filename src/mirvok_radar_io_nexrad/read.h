// Entry points of the Level II read: from the bytes of an Archive II file in any wrapping (gzip,
// whole-file bzip2, LDM bzip2 records or none) to a finished, validated volume.
#pragma once

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/builder.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_io_nexrad {

// Raw bytes as found on disk: recognises the wrapper and walks every message into a builder.
Result<builder::VolumeBuilder, NexradError> builder_observed(Bytes bytes, RadialObserver& observer);

// Bytes without an outer gzip or whole-file bzip2 wrapper (LDM records or uncompressed), with
// the wrapper kind the caller removed.
Result<builder::VolumeBuilder, NexradError> builder_from_normalized_observed(Bytes bytes,
                                                                            Level2Wrapper wrapper,
                                                                            RadialObserver& observer);

// The full decode of a Level II file held in memory.
Result<mirvok_radar_core::model::Volume, NexradError> read_volume_from_bytes(Bytes bytes);

// The same for bytes whose gzip wrapper the caller already removed (reported as "gzip").
Result<mirvok_radar_core::model::Volume, NexradError> read_normalized_volume_bytes(Bytes bytes);

// The full decode together with the metadata record: the metadata messages as the read decoded
// them, and the per-sweep elevation data a collector gathered from the radials. `gunzipped` says
// the caller already removed a gzip wrapper.
struct VolumeWithMetadata {
  mirvok_radar_core::model::Volume volume;
  passthrough::NexradMetadata metadata;
};
Result<VolumeWithMetadata, NexradError> read_volume_with_metadata(Bytes bytes, bool gunzipped);

}  // namespace mirvok_radar_io_nexrad
