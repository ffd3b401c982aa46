// ODIM_H5: an HDF5 file with a /what group, or one that is not netCDF-4 (or does not open).
#include "mirvok_radar_io/formats/rows.h"

namespace mirvok_radar_io::formats {

Row odim_row() {
  return {SupportedVolumeFormat::OdimH5,
          [](Probe& p) {
            const Hdf5Opened* h = p.hdf5();
            if (h == nullptr) return Identify::No;
            // A file that does not open is named ODIM_H5; its reader reports the failure.
            return !*h || std::holds_alternative<Hdf5Route::Odim>((*h)->value) ? Identify::Yes : Identify::No;
          },
          [](Probe&, const ReadRequest&) { return not_built("ODIM_H5"); }};
}

}  // namespace mirvok_radar_io::formats
