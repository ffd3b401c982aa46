/*
 * Joins a volume with the metadata and extra variables drawn from one read's collected messages.
 * The metadata is copied out of the message lists first, because attaching the passthrough then
 * takes those same lists by move. The finished volume is moved in last, once its extra variables
 * are in place.
 */
#include "mirvok_radar_io_nexrad/passthrough/nexrad_volume.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::passthrough {

NexradMetadata metadata_of(const MetadataMessages& messages) {
  NexradMetadata m;
  // Messages 5 and 7 share this list, so a 7 standing first is passed over when a 5 follows.
  for (const auto& v : messages.vcp) {
    if (v.header.message_type == 5) {
      m.vcp = v.record;
      break;
    }
  }
  if (!m.vcp && !messages.vcp.empty()) m.vcp = messages.vcp.front().record;
  if (!messages.rda_status.empty()) {
    m.rda_status = messages.rda_status.front().record;
    // A legacy status holds no such alternative, so the build stays unset.
    if (const auto* orda = std::get_if<messages::OrdaRdaStatus>(&*m.rda_status)) m.build = orda->rda_build;
  }
  if (!messages.performance.empty()) m.performance = messages.performance.front().record;
  if (!messages.adaptation.empty()) m.adaptation = messages.adaptation.front().record;
  if (!messages.clutter_filter_maps.empty()) m.clutter_filter_map = messages.clutter_filter_maps.front().record;
  if (!messages.bypass_maps.empty()) m.bypass_map = messages.bypass_maps.front().record;
  if (!messages.censor_zones.empty()) m.clutter_censor_zones = messages.censor_zones.front().record;
  if (!messages.prf.empty()) m.prf = messages.prf.front().record;
  for (const std::string& e : messages.problems) m.errors.push_back(fmt::format("metadata record: {}", e));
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
