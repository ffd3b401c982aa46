// Lossy UTF-8 conversion of texts taken from HDF5 files.
#include "mirvok_radar_hdf5/bytes.h"

#include "mirvok_radar_base/utf8.h"

namespace mirvok_radar_hdf5::bytes {

std::string lossy_utf8(Bytes b) { return mirvok_radar_base::utf8_lossy(b); }

}  // namespace mirvok_radar_hdf5::bytes
