/*
 * Decodes Level II bytes through a builder that a collector observes, then moves the finished
 * volume and its metadata into one value.
 */
#include "mirvok_radar_io_nexrad/write/source.h"

#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io_nexrad::write {

mirvok_radar_base::Result<SourceVolume, NexradError> read_source(mirvok_radar_base::Bytes bytes) {
  metadata::SweepCollector collector;
  MIRVOK_TRY_ASSIGN(auto built, builder_observed(bytes, collector));
  MIRVOK_TRY_ASSIGN(auto finished, std::move(built).finish());
  SourceVolume out;
  out.volume = std::move(finished.volume);
  out.metadata = std::move(finished.metadata);
  // Without Message 31 radials the metadata stays as finish() gave it.
  if (collector.saw_message_31) out.metadata.per_sweep_elevation_data = std::move(collector.sweeps);
  return out;
}

}  // namespace mirvok_radar_io_nexrad::write
