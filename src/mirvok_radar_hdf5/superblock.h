// The superblock: signature search and versions 0 to 3.
#pragma once

#include <cstdint>

#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::superblock {

struct Superblock {
  uint64_t signature_offset = 0;
  uint8_t version = 0;
  uint8_t offset_size = 8;
  uint8_t length_size = 8;
  uint64_t root = bytes::UNDEF;
};

[[nodiscard]] error::Result<Superblock> parse(bytes::Bytes file);

}  // namespace mirvok_radar_hdf5::superblock
