// The checksums of HDF5: lookup3 (hashlittle, initial value 0) over metadata and the
// Fletcher-32 variant of the Fletcher-32 filter.
#pragma once

#include <cstdint>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_hdf5::checksum {

[[nodiscard]] uint32_t lookup3(mirvok_radar_base::Bytes data);
// Big-endian 16-bit words, sums folded every 360 words and at the end; sum2 high, sum1 low.
[[nodiscard]] uint32_t fletcher32(mirvok_radar_base::Bytes data);

}  // namespace mirvok_radar_hdf5::checksum
