// ODIM_H5: an HDF5 file with a /what group, or one that is not netCDF-4 (or does not open).
#include "mirvok_radar_io/formats/rows.h"

#include "mirvok_radar_io_odim/odim.h"

namespace mirvok_radar_io::formats {

namespace {

using mirvok_radar_io_odim::h5::OdimError;

IoError odim_error(const OdimError& e) { return IoError{IoError::Kind::Odim, e.message(), false}; }

constexpr const char* NO_WHAT =
    "HDF5 file has no /what group, so it is not ODIM_H5 (netCDF-4 CfRadial and other HDF5 radar formats do not "
    "decode here); ODIM_H5 files carry /what, /where and /how groups";

mirvok_radar_base::Result<Routed, IoError> read_odim(Probe& probe, const ReadRequest&) {
  auto opened = probe.take_hdf5();
  if (!opened) return mirvok_radar_base::fail(odim_error(OdimError::invalid(NO_WHAT)));
  if (!*opened) return mirvok_radar_base::fail(odim_error(OdimError::from(opened->error())));
  const auto* route = std::get_if<Hdf5Route::Odim>(&(*opened)->value);
  if (route == nullptr || route->file.object("/what") == nullptr)
    return mirvok_radar_base::fail(odim_error(OdimError::invalid(NO_WHAT)));
  auto volume = mirvok_radar_io_odim::odim::decode(route->file);
  if (!volume) return mirvok_radar_base::fail(odim_error(volume.error()));
  return Routed{std::move(*volume), {}};
}

}  // namespace

Row odim_row() {
  return {SupportedVolumeFormat::OdimH5,
          [](Probe& p) {
            const Hdf5Opened* h = p.hdf5();
            if (h == nullptr) return Identify::No;
            // A file that does not open is named ODIM_H5; its reader reports the failure.
            return !*h || std::holds_alternative<Hdf5Route::Odim>((*h)->value) ? Identify::Yes : Identify::No;
          },
          read_odim};
}

}  // namespace mirvok_radar_io::formats
