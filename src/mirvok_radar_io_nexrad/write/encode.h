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
                 uint8_t segments, uint16_t segment_number, std::span<const uint8_t> body);
void adaptation_frames(const Plan& plan, std::vector<uint8_t>& buffer);

// ---- The file -----------------------------------------------------------------------------

[[nodiscard]] std::array<uint8_t, VOLUME_HEADER_BYTES> volume_header(const Plan& plan);

// The radial status the cut's position gives a radial, adjusted by a kept source status.
[[nodiscard]] uint8_t radial_status(const Plan& plan, size_t cut, size_t position, size_t ray);

// The metadata record, then the radial records of the plan, each handed to `push` in order.
mirvok_radar_base::Status<WriteError> write_records(
    const Plan& plan, const std::function<mirvok_radar_base::Status<WriteError>(std::vector<uint8_t>)>& push);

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
