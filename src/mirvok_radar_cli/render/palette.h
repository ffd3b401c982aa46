// Palette files for rendering: GR2Analyst-style .pal texts read as banded colour tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_render/color/table.h"

namespace mirvok_radar_cli::render {

// A palette file is read whole up to this size; a longer one (or a device or pipe that never
// ends) is refused.
inline constexpr uint64_t PALETTE_LIMIT = 16 * 1024 * 1024;

// The table's name: the stem of the path's last component, "palette" when it has none.
[[nodiscard]] std::string palette_name(const std::filesystem::path& path);

[[nodiscard]] mirvok_radar_base::Result<mirvok_radar_render::color::ColorTable, CliError> load_palette(
    const std::filesystem::path& path);

}  // namespace mirvok_radar_cli::render
