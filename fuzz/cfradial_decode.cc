// Fuzz target: decode bytes as CfRadial. Classic netCDF goes through the header reader and the
// CfRadial 1 decoder; anything else is opened as HDF5, viewed as netCDF-4, classified and decoded
// as CfRadial 1 or 2. Any input must give a volume or an error, never a crash, hang or
// sanitizer report.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cf = mirvok_radar_io_cfradial;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (size >= 3 && data[0] == 'C' && data[1] == 'D' && data[2] == 'F') {
    auto view = cf::netcdf::read_classic(bytes);
    if (view) (void)cf::cfradial::decode_file(*view);
    return 0;
  }
  auto h5 = mirvok_radar_hdf5::file::H5File::open_with(bytes);
  if (!h5) return 0;
  auto nc = mirvok_radar_hdf5::netcdf4::NcFile::from_hdf5(std::move(*h5));
  if (!nc) return 0;
  switch (cf::cfradial_layout(*nc)) {
    case cf::CfRadialLayout::Version1: (void)cf::cfradial::decode_netcdf4(*nc); break;
    case cf::CfRadialLayout::Version2: (void)cf::cfradial2::decode(*nc); break;
    default: break;
  }
  return 0;
}
