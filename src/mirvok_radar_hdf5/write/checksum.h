// The HDF5 metadata checksum: Jenkins' lookup3 hash (hashlittle) with initial value 0.
#pragma once

#include <cstdint>
#include <span>

namespace mirvok_radar_hdf5::write {

[[nodiscard]] std::uint32_t lookup3(std::span<const std::uint8_t> bytes);

}  // namespace mirvok_radar_hdf5::write
