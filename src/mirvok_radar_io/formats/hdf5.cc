// Classifying an opened HDF5 file for the registry's HDF5 rows.
#include <string_view>

#include "mirvok_radar_io/registry.h"
#include "mirvok_radar_io_cfradial/cfradial.h"

namespace mirvok_radar_io {

namespace h5 = mirvok_radar_hdf5;

Hdf5Route classify_hdf5(h5::file::H5File file) {
  // A /what group decides for ODIM even when the file is also netCDF-4. Both tests must come
  // before the file is moved into a route or a view.
  if (file.object("/what") != nullptr || !h5::netcdf4::is_netcdf4(file)) {
    return Hdf5Route{Hdf5Route::Odim{std::move(file)}};
  }
  auto view = h5::netcdf4::NcFile::from_hdf5(std::move(file));
  // The error is kept in the route, so that the reader can report it later.
  if (!view) return Hdf5Route{Hdf5Route::Invalid{std::move(view).error()}};
  return Hdf5Route{Hdf5Route::NetCdf4{std::make_unique<h5::netcdf4::NcFile>(std::move(*view))}};
}

CfRadialLayout cfradial_layout(const h5::netcdf4::NcFile& view) {
  // Any layout other than the two versions maps to Neither.
  switch (mirvok_radar_io_cfradial::cfradial_layout(view)) {
    case mirvok_radar_io_cfradial::CfRadialLayout::Version1: return CfRadialLayout::CfRadial1;
    case mirvok_radar_io_cfradial::CfRadialLayout::Version2: return CfRadialLayout::CfRadial2;
    default: return CfRadialLayout::Neither;
  }
}

}  // namespace mirvok_radar_io
