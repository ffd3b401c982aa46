// The data layout message (compact, contiguous, chunked with every chunk index, virtual) and the
// old and new fill value messages.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::layout {

// Holds the decoded forms of the layout and fill value messages. A Layout is exactly one of four
// storage variants, and a chunked one carries a ChunkIndex that tells how its chunks are found.
// StorageKind is the flat summary that describe() makes of it, without addresses or data.
enum class ChunkIndexKind : uint8_t { BTreeV1, SingleChunk, Implicit, FixedArray, ExtensibleArray, BTreeV2 };

struct FilteredChunk {
  uint64_t size = 0;
  uint32_t filter_mask = 0;
};

struct ChunkIndex {
  ChunkIndexKind kind = ChunkIndexKind::BTreeV1;
  // What lies here depends on kind: for SingleChunk it is the chunk itself, for BTreeV1 the root
  // of a tree.
  uint64_t address = bytes::UNDEF;
  std::optional<FilteredChunk> filtered;  // SingleChunk only
};

struct Compact {
  bytes::Bytes data;
};
struct Contiguous {
  uint64_t address = bytes::UNDEF;
  // Absent when the message is of version 1 or 2.
  std::optional<uint64_t> size;
};
struct Chunked {
  ChunkIndex index;
  // One entry per dataset dimension, without the stored element size.
  std::vector<uint64_t> chunk_dims;
  uint8_t flags = 0;
};
struct Virtual {};

using Layout = std::variant<Compact, Contiguous, Chunked, Virtual>;

struct StorageKind {
  enum class Kind : uint8_t { Compact, Contiguous, Chunked, Virtual } kind = Kind::Contiguous;
  // Filled only for chunked storage, as is index; otherwise both keep their defaults.
  std::vector<uint64_t> chunk_dims;
  ChunkIndexKind index = ChunkIndexKind::BTreeV1;
};

[[nodiscard]] StorageKind describe(const Layout& layout);
[[nodiscard]] error::Result<Layout> parse(bytes::Bytes body, uint64_t offset, uint8_t offset_size, uint8_t length_size);
[[nodiscard]] error::Result<Layout> parse_v4_chunked(bytes::Cursor& c, uint64_t offset, uint8_t offset_size,
                                                     uint8_t length_size);
[[nodiscard]] error::Result<std::vector<uint64_t>> chunk_dims_checked(std::vector<uint64_t> dims, uint64_t offset);

using FillValue = std::optional<std::vector<std::byte>>;
[[nodiscard]] error::Result<FillValue> parse_fill(bytes::Bytes body, uint64_t offset);
[[nodiscard]] error::Result<FillValue> parse_fill_old(bytes::Bytes body, uint64_t offset);

}  // namespace mirvok_radar_hdf5::layout
