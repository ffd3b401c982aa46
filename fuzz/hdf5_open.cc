// Fuzz target: open an HDF5 file from bytes, read every dataset and build the netCDF-4 view.
// Any input must give a value or an error, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_hdf5/netcdf4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_hdf5;
  auto f = file::H5File::open_with({reinterpret_cast<const std::byte*>(data), size});
  if (!f) return 0;
  for (const auto& [path, n] : f->paths) {
    if (f->objects[n].kind != file::ObjectKind::Dataset) continue;
    (void)f->dataset(path);
  }
  (void)f->child_names("/");
  (void)netcdf4::is_netcdf4(*f);
  (void)netcdf4::NcFile::from_hdf5(std::move(*f));
  return 0;
}
