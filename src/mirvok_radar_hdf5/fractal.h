// Fractal heaps: the header, and objects by heap ID (tiny, managed through the doubling table of
// direct and indirect blocks, huge through their own version-2 B-tree).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mirvok_radar_hdf5/filters.h"
#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::fractal {

// Bytes checksummed, inflated or indexed in the fractal heaps of one file.
[[nodiscard]] error::Status charge(uint64_t& budget, uint64_t n);

struct HugeEntry {
  uint64_t address = bytes::UNDEF;
  uint64_t length = 0;
  bool filtered = false;
  uint32_t filter_mask = 0;
  uint64_t memory_size = 0;
};

struct FractalHeap {
  uint64_t address = bytes::UNDEF;
  uint64_t offset = 0;  // absolute
  uint16_t id_length = 0;
  uint32_t max_managed = 0;
  uint64_t huge_btree = bytes::UNDEF;
  uint16_t table_width = 0;
  uint64_t start_block = 0;
  uint64_t max_direct = 0;
  uint16_t max_heap_bits = 0;
  uint64_t root = bytes::UNDEF;
  uint16_t root_rows = 0;
  bool checksummed = false;
  std::vector<filters::Filter> pipeline;
  uint64_t root_filtered_size = 0;
  uint32_t root_filter_mask = 0;
  uint8_t heap_offset_size = 0;
  uint8_t heap_length_size = 0;
  unsigned max_direct_rows = 0;
  unsigned first_row_bits = 0;
  std::unordered_set<uint64_t> verified;
  std::unordered_map<uint64_t, std::vector<std::byte>> decoded;
  std::optional<std::unordered_map<uint64_t, HugeEntry>> huge;
  // Copies of tiny and filtered objects live here as long as the heap (the open).
  std::vector<std::vector<std::byte>> copies;

  [[nodiscard]] bool filtered() const { return !pipeline.empty(); }
  [[nodiscard]] static error::Result<FractalHeap> read(const space::Space& space, uint64_t address);
  [[nodiscard]] error::Result<bytes::Bytes> object(const space::Space& space, bytes::Bytes id, uint64_t& budget);

 private:
  error::Result<bytes::Bytes> managed(const space::Space& space, bytes::Bytes id, uint64_t& budget);
  error::Result<bytes::Bytes> huge_object(const space::Space& space, bytes::Bytes id, uint64_t& budget);
  error::Status check_direct(const space::Space& space, uint64_t address, bytes::Bytes block, uint64_t& budget);
  error::Status read_huge_index(const space::Space& space, uint64_t& budget);
};

}  // namespace mirvok_radar_hdf5::fractal
