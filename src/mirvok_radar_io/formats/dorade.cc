// DORADE sweep files.
#include "mirvok_radar_io/formats/rows.h"

namespace mirvok_radar_io::formats {

// Files are recognised by their bytes, but reading one returns the unsupported error with the name
// DORADE.
Row dorade_row() {
  return {SupportedVolumeFormat::Dorade,
          [](Probe& p) { return looks_like_dorade_bytes(p.bytes()) ? Identify::Yes : Identify::No; },
          [](Probe&, const ReadRequest&) { return not_built("DORADE"); }};
}

}  // namespace mirvok_radar_io::formats
