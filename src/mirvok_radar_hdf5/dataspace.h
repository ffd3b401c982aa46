// The dataspace message: rank, current and maximum dimensions, null and scalar spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::dataspace {

inline constexpr uint64_t UNLIMITED = bytes::UNDEF;

struct Dataspace {
  std::vector<uint64_t> dims;
  std::optional<std::vector<uint64_t>> max_dims;
  bool null = false;

  [[nodiscard]] std::vector<size_t> dims_usize() const { return {dims.begin(), dims.end()}; }
  [[nodiscard]] error::Result<uint64_t> element_count() const;
};

[[nodiscard]] error::Result<Dataspace> parse(bytes::Bytes body, uint64_t offset, uint8_t length_size);

}  // namespace mirvok_radar_hdf5::dataspace
