// Chunked storage: every chunk index kind turned into one list of chunk records, and the
// assembly of those chunks into a dataset's raw bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "mirvok_radar_hdf5/filters.h"
#include "mirvok_radar_hdf5/layout.h"
#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::chunks {

struct ChunkRecord {
  std::vector<uint64_t> offsets;  // coordinates in the chunk grid
  uint64_t address = bytes::UNDEF;
  uint64_t size = 0;
  uint32_t filter_mask = 0;
};

struct Geometry {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> max_dims;
  std::vector<uint64_t> chunk;
  uint64_t element_size = 0;

  [[nodiscard]] std::vector<uint64_t> chunk_counts() const;
  [[nodiscard]] std::vector<uint64_t> max_chunk_counts() const;
};

[[nodiscard]] std::vector<uint64_t> down(const std::vector<uint64_t>& counts);

[[nodiscard]] error::Result<std::vector<ChunkRecord>> collect(const space::Space& space, const layout::ChunkIndex& index,
                                                              const Geometry& geometry);
// Below this many stored bytes a dataset's chunks are decoded on the calling thread: a pool task
// costs more than it saves there (measured with bench/hdf5_read).
inline constexpr uint64_t PARALLEL_STORED_BYTES = 65536;

// Writes every listed chunk into `output` (already holding the fill pattern). Of several records
// naming one chunk only the last is decoded; the bytes decoded in one call are bounded by
// `decode_limit`, charged before any chunk is decoded. Chunks are decoded on the pool when the
// dataset is large enough; the result and the error (the first in list order) do not depend on it.
[[nodiscard]] error::Status assemble(const space::Space& space, const std::vector<ChunkRecord>& chunks,
                                     const Geometry& geometry, const std::vector<filters::Filter>& filters,
                                     bool dont_filter_partial, std::span<std::byte> output, uint64_t decode_limit);

}  // namespace mirvok_radar_hdf5::chunks
