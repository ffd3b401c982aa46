// PNG output of rendered images: 8-bit RGBA, encoded in memory with only the IHDR, IDAT and
// IEND chunks, then written to the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_render/render.h"

namespace mirvok_radar_cli::render {

using mirvok_radar_render::RgbaImage;

// The PNG bytes of the image (fast compression, each row's filter chosen for it); the
// encoder's message on failure.
[[nodiscard]] mirvok_radar_base::Result<std::vector<uint8_t>, std::string> encode_png(const RgbaImage& image);

// Encodes the image and replaces whatever is at `path` with it.
[[nodiscard]] mirvok_radar_base::Status<CliError> save_png(const RgbaImage& image, const std::filesystem::path& path);

}  // namespace mirvok_radar_cli::render
