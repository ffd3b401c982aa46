// The public data endpoints that help texts name: the object-store buckets of NEXRAD data and
// an example polling server. The data-access layer forms its addresses from the same names.
#pragma once

#include <string_view>

namespace mirvok_radar_cli::endpoints {

inline constexpr std::string_view LEVEL2_ARCHIVE_BUCKET = "unidata-nexrad-level2";
inline constexpr std::string_view LEVEL2_CHUNKS_BUCKET = "unidata-nexrad-level2-chunks";
inline constexpr std::string_view LEVEL3_ARCHIVE_BUCKET = "unidata-nexrad-level3";
inline constexpr std::string_view OBJECT_STORE = "AWS";
inline constexpr std::string_view POLLING_EXAMPLE = "https://mesonet-nexrad.agron.iastate.edu/level2/raw";

}  // namespace mirvok_radar_cli::endpoints
