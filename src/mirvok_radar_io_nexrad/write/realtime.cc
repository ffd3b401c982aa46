/*
 * Turns a volume into numbered chunks whose bytes, joined in order, are the volume header followed
 * by the compressed records. encode_chunks checks the options, plans, checks the record count,
 * compresses, and hands header and records to chunks_of for framing. The plan must outlive those
 * steps, so its summary is moved out last.
 */
#include "mirvok_radar_io_nexrad/write/realtime.h"

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/records.h"

namespace mirvok_radar_io_nexrad::write::realtime {

using mirvok_radar_base::fail;

char kind_letter(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::Start: return 'S';
    case ChunkKind::Intermediate: return 'I';
    case ChunkKind::End: return 'E';
  }
  // Reached only by a value outside the three enumerators.
  return 'S';
}

// With three records the result is S 1, I 2, E 3; a single record gives a lone start chunk and no
// end chunk, and no records give an empty list without the header.
mirvok_radar_base::Result<std::vector<Chunk>, WriteError> chunks_of(std::span<const uint8_t> header,
                                                                   std::vector<std::vector<uint8_t>> ldm_records) {
  const size_t n = ldm_records.size();
  if (n > MAX_CHUNKS) return fail(WriteError::limit_exceeded(fmt::format("{} records exceed the chunk numbering", n)));
  std::vector<Chunk> chunks;
  chunks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Chunk c;
    // Numbers start at 1, and the limit above keeps i + 1 within 16 bits.
    c.number = static_cast<uint16_t>(i + 1);
    if (i == 0) {
      c.kind = ChunkKind::Start;
      c.bytes.reserve(header.size() + ldm_records[0].size());
      c.bytes.insert(c.bytes.end(), header.begin(), header.end());
      c.bytes.insert(c.bytes.end(), ldm_records[0].begin(), ldm_records[0].end());
    } else {
      c.kind = i + 1 == n ? ChunkKind::End : ChunkKind::Intermediate;
      c.bytes = std::move(ldm_records[i]);
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

mirvok_radar_base::Result<Chunks, WriteError> encode_chunks(const model::Volume& volume, const PlanSource& source,
                                                           const WriteOptions& options) {
  if (options.compression != Compression::Bzip2LdmRecords || options.gzip) {
    return fail(WriteError::invalid_option(
        "real-time chunks are LDM bzip2 records: use Compression::Bzip2LdmRecords without gzip"));
  }
  MIRVOK_TRY_ASSIGN(Plan plan, plan_with_codings(volume, source, options));
  const auto header = volume_header(plan);
  // Counting the planned records first refuses an oversized volume before compression is paid for.
  if (const size_t n = record_plans(plan).size(); n > MAX_CHUNKS) {
    return fail(WriteError::limit_exceeded(fmt::format("{} records exceed the chunk numbering", n)));
  }
  MIRVOK_TRY_ASSIGN(auto ldm, ldm_records(plan));
  Chunks out;
  MIRVOK_TRY_ASSIGN(out.chunks, chunks_of(header, std::move(ldm)));
  for (const auto& c : out.chunks) out.total_bytes += c.bytes.size();
  out.summary = std::move(plan.summary);
  out.volume_number = plan.volume_number;
  return out;
}

}  // namespace mirvok_radar_io_nexrad::write::realtime
