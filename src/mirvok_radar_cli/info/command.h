// The info command: one record per named file (or one for all files merged), as JSON or text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli::info {

// The station choice handed to the opening layer.
struct InputArgs {
  std::optional<std::string> station;
  bool all_stations = false;
};

struct InfoArgs {
  std::vector<std::filesystem::path> files;
  bool json = false;
  bool merge = false;
  InputArgs input;
};

// Writes the records to `out` and per-file errors to `err` ("mirvok-radar: {}").
mirvok_radar_base::Status<CliError> run(const InfoArgs& args, mirvok_radar_base::TextOut& out,
                                        mirvok_radar_base::TextOut& err);

}  // namespace mirvok_radar_cli::info
