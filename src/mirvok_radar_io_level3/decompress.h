// bzip2-compressed product bodies, decoded with this thread's reusable decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/error.h"

namespace mirvok_radar_io_level3::decompress {

inline constexpr size_t BZIP2_OUTPUT_LIMIT = 16'777'216;

// Appends the one bzip2 stream at the start of `stream` to `output`.
[[nodiscard]] mirvok_radar_base::Status<Level3Error> bunzip2_into(mirvok_radar_base::Bytes stream,
                                                                  std::vector<uint8_t>& output);

}  // namespace mirvok_radar_io_level3::decompress
