// Version-2 B-trees: header, node capacities and the in-order walk over every record.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <unordered_set>
#include <vector>

#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::btree2 {

struct Header {
  uint64_t offset = 0;  // absolute
  uint8_t record_type = 0;
  uint32_t node_size = 0;
  uint16_t record_size = 0;
  uint16_t depth = 0;
  uint64_t root = bytes::UNDEF;
  uint16_t root_records = 0;
  std::vector<uint64_t> max_records;      // per depth
  uint8_t count_size = 1;                 // bytes of a child's record count
  std::vector<uint8_t> total_count_size;  // per depth
};

using RecordFn = std::function<error::Status(bytes::Bytes)>;

[[nodiscard]] error::Result<Header> header(const space::Space& space, uint64_t address);

struct Walk {
  const space::Space& space;
  const Header& header;
  std::unordered_set<uint64_t> visited;
  uint64_t records = 0;
  uint64_t node_bytes = 0;  // bytes read and checksummed by this walk
  [[nodiscard]] error::Status node(uint64_t address, uint64_t count, unsigned depth, const RecordFn& fn);
};

// Reads the header, checks the record type and size, and hands every record to `fn` in key order.
[[nodiscard]] error::Result<Header> for_each_record(const space::Space& space, uint64_t address,
                                                    std::initializer_list<uint8_t> types, uint64_t min_record_size,
                                                    const RecordFn& fn);

}  // namespace mirvok_radar_hdf5::btree2
