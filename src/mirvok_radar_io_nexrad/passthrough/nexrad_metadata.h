// The Level II metadata record kept beside a volume: the volume header time, the first metadata
// message of each kind the read met, the per-sweep elevation data, the RDA build and the problems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_nexrad/messages/adaptation.h"
#include "mirvok_radar_io_nexrad/messages/performance.h"
#include "mirvok_radar_io_nexrad/messages/records.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"

namespace mirvok_radar_io_nexrad::passthrough {

// A message other than a radial that stood among the radials, after the metadata record (a
// Message 2 of a real-time volume, for example): its frame as read (the 12-byte prefix, the
// message header and the body; a fixed frame whole) and the radial it followed.
struct InVolumeMessage {
  std::vector<uint8_t> frame;
  uint64_t radials_before = 0;  // radials of the read before it
  // (sweep, ray) of the radial it followed; none when it came before the first.
  std::optional<std::pair<size_t, size_t>> after;
};

// A metadata message as read: the channel byte of its header and its body (the segments of a
// segmented message joined in order).
struct KeptMessage {
  uint8_t channel = 8;
  std::vector<uint8_t> body;
};

// At most this many in-volume messages, of at most this many bytes together, are kept.
inline constexpr size_t IN_VOLUME_MESSAGES_MAX = 1024;
inline constexpr size_t IN_VOLUME_BYTES_MAX = 16u << 20;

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
  // The first RDA status (Message 2), coverage pattern (Message 5) and adaptation data (Message
  // 18, all its segments) met before the first radial, as read, for a rewrite to repeat.
  std::optional<KeptMessage> rda_status_message;
  std::optional<KeptMessage> vcp_message;
  std::optional<KeptMessage> adaptation_message;
  std::vector<InVolumeMessage> in_volume_messages;
  std::vector<std::string> errors;
};

}  // namespace mirvok_radar_io_nexrad::passthrough
