// Writing one volume as one Archive II file: the volume header, the metadata record and the
// Message 31 radials, packed as bzip2 LDM records or written as they are, optionally gzipped.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/write/plan.h"
#include "mirvok_radar_io_nexrad/write/records.h"

namespace mirvok_radar_io_nexrad::write {

inline constexpr size_t FRAME_BYTES = 2432;
inline constexpr size_t METADATA_FRAMES = 134;
inline constexpr size_t VOLUME_HEADER_BYTES = 24;

// ---- Metadata record ----------------------------------------------------------------------

[[nodiscard]] std::vector<uint8_t> metadata_record_bytes(const Plan& plan);
[[nodiscard]] std::vector<uint8_t> vcp_body(const Plan& plan);
void fixed_frame(std::vector<uint8_t>& buffer, uint8_t type, uint16_t sequence, uint32_t ms, uint16_t date,
                 uint8_t segments, uint16_t segment_number, std::span<const uint8_t> body, uint8_t channel = 8);
void adaptation_frames(const Plan& plan, std::vector<uint8_t>& buffer);

// ---- The file -----------------------------------------------------------------------------

[[nodiscard]] std::array<uint8_t, VOLUME_HEADER_BYTES> volume_header(const Plan& plan);

// The radial status the cut's position gives a radial, adjusted by a kept source status.
[[nodiscard]] uint8_t radial_status(const Plan& plan, size_t cut, size_t position, size_t ray);

// One record of the file: the metadata record, or a run of radials in write order, which may
// run on from one cut into the next (unless the plan starts a record at every cut).
struct RecordPlan {
  bool metadata = false;
  size_t cut = 0;         // the cut of the first radial
  size_t position = 0;    // its position in that cut's ray order
  size_t radials = 0;
  uint16_t sequence = 0;  // the message sequence number of the first radial
  size_t size_hint = 0;   // about the record's bytes
  size_t first_radial = 0;  // index of its first radial over the volume
  // The plan's carried records [carried_begin, carried_end) it holds, each before its radial.
  size_t carried_begin = 0;
  size_t carried_end = 0;
};

// The metadata record, then the radial records, in file order.
[[nodiscard]] std::vector<RecordPlan> record_plans(const Plan& plan);
// Appends the bytes of one record to `out`.
mirvok_radar_base::Status<WriteError> record_bytes(const Plan& plan, const RecordPlan& record, std::vector<uint8_t>& out);

// The metadata record, then the radial records of the plan, each handed to `push` in order.
mirvok_radar_base::Status<WriteError> write_records(
    const Plan& plan, const std::function<mirvok_radar_base::Status<WriteError>(std::vector<uint8_t>)>& push);

// Every record of the plan as an LDM record, in order, the records made and compressed in
// parallel; the last one's control word is negated.
mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> ldm_records(const Plan& plan);

struct Encoded {
  uint64_t bytes = 0;
  WriteSummary summary;
};

// Plans and writes the volume into the sink; the byte count is what the sink accepted.
mirvok_radar_base::Result<Encoded, WriteError> encode(const model::Volume& volume, const PlanSource& source,
                                                      const WriteOptions& options, ByteSink& sink);
// The same into memory.
mirvok_radar_base::Result<std::pair<std::vector<uint8_t>, WriteSummary>, WriteError> encode_to_bytes(
    const model::Volume& volume, const PlanSource& source, const WriteOptions& options);

}  // namespace mirvok_radar_io_nexrad::write
