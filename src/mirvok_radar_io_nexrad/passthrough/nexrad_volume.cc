#include "mirvok_radar_io_nexrad/passthrough/nexrad_volume.h"

namespace mirvok_radar_io_nexrad::passthrough {

NexradMetadata metadata_of(const MetadataMessages& messages) {
  NexradMetadata m;
  for (const auto& v : messages.vcp) {
    if (v.header.message_type == 5) {
      m.vcp = v.record;
      break;
    }
  }
  if (!m.vcp && !messages.vcp.empty()) m.vcp = messages.vcp.front().record;
  if (!messages.rda_status.empty()) m.rda_status = messages.rda_status.front().record;
  return m;
}

NexradVolume nexrad_volume(mirvok_radar_core::model::Volume volume, MetadataMessages messages) {
  NexradVolume out;
  out.metadata = metadata_of(messages);
  MetadataMessages::attach(std::move(messages), volume);
  out.volume = std::move(volume);
  return out;
}

}  // namespace mirvok_radar_io_nexrad::passthrough
