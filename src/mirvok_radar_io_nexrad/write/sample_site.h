// For the writer's tests and benchmarks: Message 1 archives carry no site position or name,
// which the writer needs, and Doppler gates that start before the radar, which Message 31
// cannot hold. The sample Message 1 files come from KTLX, so that is the site given.
#pragma once

#include "mirvok_radar_io_nexrad/write/options.h"
#include "mirvok_radar_io_nexrad/write/source.h"

namespace mirvok_radar_io_nexrad::write {

inline void make_writable(SourceVolume& src, WriteOptions& options) {
  if (!src.volume.latitude) {
    src.volume.latitude = 35.3331;
    src.volume.longitude = -97.2778;
    src.volume.altitude = 370.0;
  }
  if (src.volume.instrument_name().empty()) options.icao = "KTLX";
  options.drop_negative_range_gates = true;
}

}  // namespace mirvok_radar_io_nexrad::write
