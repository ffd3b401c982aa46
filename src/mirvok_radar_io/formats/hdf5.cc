// Classifying an opened HDF5 file for the registry's HDF5 rows.
#include <string_view>

#include "mirvok_radar_io/registry.h"

namespace mirvok_radar_io {

namespace h5 = mirvok_radar_hdf5;

Hdf5Route classify_hdf5(h5::file::H5File file) {
  if (file.object("/what") != nullptr || !h5::netcdf4::is_netcdf4(file)) {
    return Hdf5Route{Hdf5Route::Odim{std::move(file)}};
  }
  auto view = h5::netcdf4::NcFile::from_hdf5(std::move(file));
  if (!view) return Hdf5Route{Hdf5Route::Invalid{std::move(view).error()}};
  return Hdf5Route{Hdf5Route::NetCdf4{std::make_unique<h5::netcdf4::NcFile>(std::move(*view))}};
}

namespace {

// "sweep_" and one or more digits.
bool is_sweep_group_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (!name.starts_with("sweep_") || name.size() == 6) return false;
  for (char c : name.substr(6)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

CfRadialLayout cfradial_layout(const h5::netcdf4::NcFile& view) {
  const h5::netcdf4::NcGroup* root = view.group("/");
  if (root == nullptr) return CfRadialLayout::Neither;
  if (root->variable("sweep_group_name") != nullptr) return CfRadialLayout::CfRadial2;
  for (const std::string& child : root->groups) {
    if (is_sweep_group_name(child)) return CfRadialLayout::CfRadial2;
  }
  bool time = false;
  bool range = false;
  for (size_t d : root->dims) {
    if (d >= view.dims.size()) continue;
    time = time || view.dims[d].name == "time";
    range = range || view.dims[d].name == "range";
  }
  if (time && range && root->variable("azimuth") != nullptr) return CfRadialLayout::CfRadial1;
  return CfRadialLayout::Neither;
}

}  // namespace mirvok_radar_io
