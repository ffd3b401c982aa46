// The FM301 attributes of a Level II volume ("xradar" flavour only): root attributes from the
// volume coverage pattern and the RDA status, sweep attributes from the pattern's cut of a sweep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/fm301/extra_attrs.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/values.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"
#include "mirvok_radar_io_nexrad/messages/records.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"
#include "mirvok_radar_io_nexrad/messages/vcp_codes.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_io_nexrad::passthrough {

using AttrList = mirvok_radar_core::fm301::ExtraAttrList;

// Empty in the "wmo" flavour. Never fails.
[[nodiscard]] AttrList fm301_root_attrs(const NexradMetadata& metadata, size_t sweep_count, bool wmo);
// A sweep's attributes come from the pattern's cut its Level II elevation number names (cut
// number n is the n-th cut), as the sweep pulse parameters do; a sweep without an elevation
// number, or with one beyond the pattern's cuts, gets none.
[[nodiscard]] AttrList fm301_sweep_attrs(const NexradMetadata& metadata, std::optional<uint16_t> elevation_number,
                                         bool wmo);
// The elevation number of the volume's sweep at `sweep_index`, none beyond its sweeps.
[[nodiscard]] inline std::optional<uint16_t> elevation_number_of(const mirvok_radar_core::model::Volume& volume,
                                                                 size_t sweep_index) {
  return sweep_index < volume.sweeps.size() ? volume.sweeps[sweep_index].elevation_number : std::nullopt;
}

}  // namespace mirvok_radar_io_nexrad::passthrough
