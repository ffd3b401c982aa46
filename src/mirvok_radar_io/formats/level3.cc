// NEXRAD Level III products and messages.
#include "mirvok_radar_io/formats/rows.h"

namespace mirvok_radar_io::formats {

Row level3_row() {
  return {SupportedVolumeFormat::NexradLevel3,
          [](Probe& p) { return looks_like_level3(p.bytes()) ? Identify::Yes : Identify::No; },
          [](Probe&, const ReadRequest&) { return not_built("NEXRAD Level III"); }};
}

}  // namespace mirvok_radar_io::formats
