// Local heaps (names of old-style groups) and global heap collections (variable-length data).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::heap {

using bytes::Bytes;
using error::Result;

struct LocalHeap {
  uint64_t segment_size = 0;
  uint64_t segment_address = bytes::UNDEF;
  std::optional<Bytes> segment;  // absent when the segment cannot be read from the file

  [[nodiscard]] static Result<LocalHeap> read(const space::Space& space, uint64_t address);
  // The NUL-terminated name at `offset` of the data segment (or of the file beyond it).
  [[nodiscard]] Result<Bytes> string(const space::Space& space, uint64_t offset) const;
};

// Global heap collections parsed during one decode, by collection address.
class GlobalHeaps {
 public:
  [[nodiscard]] Result<Bytes> object(const space::Space& space, uint64_t collection, uint64_t index);

 private:
  struct Collection {
    uint64_t offset = 0;
    std::unordered_map<uint16_t, Bytes> objects;
  };
  std::unordered_map<uint64_t, Collection> collections_;
  uint64_t scanned_ = 0;  // collection bytes parsed by this cache
};

}  // namespace mirvok_radar_hdf5::heap
