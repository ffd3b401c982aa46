// The render command's arguments as the dispatcher and the Python render function fill them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mirvok_radar_cli/cmdline/option_groups.h"

namespace mirvok_radar_cli::render {

struct RenderArgs {
  std::filesystem::path file;    // "Radar file"
  std::filesystem::path output;  // "Output PNG. With --all-sweeps, a directory"
  std::optional<size_t> sweep;   // 0-based; default: the first sweep that has the field
  std::optional<std::string> field;
  uint32_t size = 1024;         // 64 .. 8192
  uint8_t range_fraction = 94;  // 1 .. 100
  bool dealias = false;
  std::optional<std::filesystem::path> palette;
  bool all_sweeps = false;  // the command line refuses it together with `sweep`
  InputArgs input;

  bool operator==(const RenderArgs&) const = default;
};

}  // namespace mirvok_radar_cli::render
