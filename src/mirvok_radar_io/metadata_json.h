// The JSON form of a volume's format metadata: an object with the single key "nexrad" for the
// NEXRAD Level II metadata, nothing for any other format.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "mirvok_radar_io/router.h"

namespace mirvok_radar_io {

[[nodiscard]] std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata);

}  // namespace mirvok_radar_io
