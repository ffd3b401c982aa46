// One volume cut into real-time Level II chunks: a start chunk (volume header and metadata
// record), intermediate chunks and an end chunk, each one whole LDM record.
#pragma once

#include <cstdint>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/write/plan.h"

namespace mirvok_radar_io_nexrad::write::realtime {

enum class ChunkKind : uint8_t { Start, Intermediate, End };

// "S", "I" or "E".
[[nodiscard]] char kind_letter(ChunkKind kind);

struct Chunk {
  std::vector<uint8_t> bytes;
  uint16_t number = 1;
  ChunkKind kind = ChunkKind::Start;
};

struct Chunks {
  std::vector<Chunk> chunks;  // in number order
  WriteSummary summary;
  uint16_t volume_number = 1;
  uint64_t total_bytes = 0;
};

inline constexpr size_t MAX_CHUNKS = 65535;

mirvok_radar_base::Result<Chunks, WriteError> encode_chunks(const model::Volume& volume, const PlanSource& source,
                                                           const WriteOptions& options);

// The chunks of already compressed LDM records (the first preceded by the volume header).
mirvok_radar_base::Result<std::vector<Chunk>, WriteError> chunks_of(std::span<const uint8_t> header,
                                                                   std::vector<std::vector<uint8_t>> ldm_records);

}  // namespace mirvok_radar_io_nexrad::write::realtime
