// The info record of one opened input: path, size, format, the Level III block or the Level II
// record summary, and one entry per decoded volume with its sweeps.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::info {

[[nodiscard]] nlohmann::json file_info(const open::Input& input);
[[nodiscard]] nlohmann::json volume_info(const std::optional<std::string>& label,
                                         const mirvok_radar_core::model::Volume& volume,
                                         const open::FormatMetadata& format_metadata);
// "NEXRAD Level III", "NEXRAD Level II records", the first volume's format, or "unknown".
[[nodiscard]] std::string format_name(const open::Contents& contents);
// The RDA build as text: 190 and 1900 give "19.0", 1805 gives "18.05".
[[nodiscard]] std::string rda_build_text(uint16_t build);
// The Level III elevation angle of a product whose code carries one (halfword 30 × 0.1, f32).
[[nodiscard]] std::optional<float> level3_elevation_deg(int16_t product_code, uint16_t halfword30);

}  // namespace mirvok_radar_cli::info
