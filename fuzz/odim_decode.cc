// Fuzz target: open bytes as HDF5, decode them as ODIM_H5, and write a decoded volume back and
// decode it again. Any input must give a volume or an error, never a crash, a hang or a
// sanitizer report.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_io_odim/odim.h"
#include "mirvok_radar_io_odim/write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_io_odim;
  auto f = mirvok_radar_hdf5::file::H5File::open_with({reinterpret_cast<const std::byte*>(data), size});
  if (!f) return 0;
  auto v = odim::decode(*f);
  if (!v) return 0;
  auto bytes = write::write_odim_h5_volume(*v, {1});
  if (!bytes) return 0;
  auto g = mirvok_radar_hdf5::file::H5File::open_with({reinterpret_cast<const std::byte*>(bytes->data()), bytes->size()});
  if (g) (void)odim::decode(*g);
  return 0;
}
