// The options of the section and grid commands and their shared record.
#pragma once

#include <filesystem>
#include <vector>

#include "mirvok_radar_cli/cmdline/matches.h"
#include "mirvok_radar_cli/cmdline/arg_table.h"

namespace mirvok_radar_cli::mapping {

struct MappingArgs {
  std::vector<std::filesystem::path> files;
  std::filesystem::path options;
  std::filesystem::path output;
  bool force = false;

  static cmdline::CommandSpec declare(cmdline::CommandSpec command);
  static cmdline::ArgResult<MappingArgs> from_matches(cmdline::Matches& m);
  bool operator==(const MappingArgs&) const = default;
};

}  // namespace mirvok_radar_cli::mapping
