// The bzip2 path of RDA log data: one bzip2 stream decoded with the thread's decoder under a
// limit. Kept apart so the log decoder does not depend on how the reader holds its bzip2 decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad::messages {

// Appends the decoded stream to `out`; Compression "{} expands beyond the {}-byte limit" (what,
// limit) past the limit, Compression "{}: {}" (what, the codec's text) for any other failure.
[[nodiscard]] mirvok_radar_base::Status<NexradError> decompress_log_bzip2(
    mirvok_radar_base::Bytes stream, std::vector<std::byte>& out, uint64_t limit,
    std::string_view what);

}  // namespace mirvok_radar_io_nexrad::messages
