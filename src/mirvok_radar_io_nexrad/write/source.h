// A Level II read that keeps what the writer repeats of its source: the volume header's instant
// and the per-sweep block values of every radial.
#pragma once

#include <utility>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/error.h"
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"

namespace mirvok_radar_io_nexrad::write {

struct SourceVolume {
  mirvok_radar_core::model::Volume volume;
  passthrough::NexradMetadata metadata;
};

// The volume of a Level II file in any wrapping, with the metadata a rewrite repeats.
mirvok_radar_base::Result<SourceVolume, NexradError> read_source(mirvok_radar_base::Bytes bytes);

}  // namespace mirvok_radar_io_nexrad::write
