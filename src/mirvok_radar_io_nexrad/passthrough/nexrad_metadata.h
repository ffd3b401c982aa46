// The Level II metadata record kept beside a volume: the volume header time, the first metadata
// message of each kind the read met, the per-sweep elevation data, the RDA build and the problems.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_nexrad/messages/adaptation.h"
#include "mirvok_radar_io_nexrad/messages/performance.h"
#include "mirvok_radar_io_nexrad/messages/records.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"

namespace mirvok_radar_io_nexrad::passthrough {

struct NexradMetadata {
  std::optional<mirvok_radar_core::model::Instant> volume_header_time;
  std::optional<messages::RdaStatus> rda_status;
  std::optional<messages::PerformanceMaintenance> performance;
  std::optional<messages::VolumeCoveragePattern> vcp;
  std::optional<messages::RdaAdaptationData> adaptation;
  std::optional<messages::ClutterFilterMap> clutter_filter_map;
  std::optional<messages::ClutterFilterBypassMap> bypass_map;
  std::optional<messages::ClutterCensorZones> clutter_censor_zones;
  std::optional<messages::RdaPrfData> prf;
  // Set when the read met a Message 31 radial; none for a file of Message 1 radials only.
  std::optional<std::vector<metadata::SweepElevationData>> per_sweep_elevation_data;
  std::optional<messages::RdaBuild> build;
  std::vector<std::string> errors;
};

}  // namespace mirvok_radar_io_nexrad::passthrough
