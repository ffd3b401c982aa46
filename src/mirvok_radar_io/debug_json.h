// JSON from the debug text of a record: records become objects with their "@type", variants
// objects keyed by the variant name, lists arrays, Some(x) its value, None null. A text that does
// not parse in full becomes one JSON string.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace mirvok_radar_io {

inline constexpr int DEBUG_JSON_MAX_DEPTH = 128;

// Never fails.
[[nodiscard]] nlohmann::json to_json(std::string_view debug_text);

}  // namespace mirvok_radar_io
