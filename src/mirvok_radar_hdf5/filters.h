// The filter pipeline message and the undoing of deflate, shuffle and Fletcher-32 on read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::filters {

struct Filter {
  uint16_t id = 0;
  std::string name;
  bool optional = false;
  std::vector<uint32_t> client_values;
  bool operator==(const Filter&) const = default;
};

[[nodiscard]] const char* builtin_name(uint16_t id);
[[nodiscard]] error::Result<std::vector<Filter>> parse(bytes::Bytes body, uint64_t offset);
[[nodiscard]] error::Status check_supported(const std::vector<Filter>& filters);
// Undoes the pipeline (last filter first) for one stored chunk or heap block.
[[nodiscard]] error::Result<std::vector<std::byte>> apply_inverse(bytes::Bytes data, const std::vector<Filter>& filters,
                                                                  uint32_t filter_mask, uint64_t element_size,
                                                                  uint64_t expected_size);
// One zlib stream straight into `out` (the chunk's place in the dataset): the same limits as
// `inflate` with the cap out.size() + 64; returns the number of bytes the stream holds (at most
// out.size() are written).
[[nodiscard]] error::Result<uint64_t> inflate_into(bytes::Bytes data, std::span<std::byte> out);
// Byte unshuffle of `in` (planes of `element_size` bytes) into `out` of the same length.
void unshuffle_into(bytes::Bytes in, size_t element_size, std::span<std::byte> out);
// One zlib stream into at most min(cap, 256 MiB + 64) bytes.
[[nodiscard]] error::Result<std::vector<std::byte>> inflate(bytes::Bytes data, uint64_t cap);

}  // namespace mirvok_radar_hdf5::filters
