// gzip-wrapped Level II payloads inflated whole: every member, joined, under the 512 MiB limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"

namespace mirvok_radar_io_nexrad::gzip {

// All members inflated and joined, or the error text (never partial output). Bytes after the
// last member that do not start another member are ignored.
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> inflate_gzip_members_limited(
    mirvok_radar_base::Bytes bytes, std::string_view what);

}  // namespace mirvok_radar_io_nexrad::gzip
