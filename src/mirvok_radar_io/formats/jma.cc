// JMA radar tar archives of GRIB2 members.
#include "mirvok_radar_io/formats/rows.h"

namespace mirvok_radar_io::formats {

Row jma_row() {
  return {SupportedVolumeFormat::JmaGrib2Tar,
          [](Probe& p) { return looks_like_jma_tar(p.bytes()) ? Identify::Yes : Identify::No; },
          [](Probe&, const ReadRequest&) { return not_built("JMA GRIB2 tar"); }};
}

}  // namespace mirvok_radar_io::formats
