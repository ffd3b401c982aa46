// The options of the process command and their record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_cli/cmdline/option_groups.h"

namespace mirvok_radar_cli::process {

// Holds one parsed command line of the process command as typed values: declare adds the options
// to a command, and from_matches fills the record after the parse. The initializers of to,
// threshold_dbz, height_m and dealias_method repeat the defaults that declare gives as text, so
// both must change together.
struct ProcessArgs {
  std::filesystem::path file;
  std::vector<std::string> products;
  std::filesystem::path output;
  backend::OutputFormat to = backend::OutputFormat::Fm301;
  std::optional<std::string> band;
  // Empty when the option was not given.
  std::optional<std::vector<std::size_t>> sweeps;
  bool overwrite = false;
  float threshold_dbz = 18.3f;
  float height_m = 3000.0f;
  std::optional<float> freezing_level_m;
  std::optional<float> minus20c_level_m;
  std::string dealias_method = "region";
  std::optional<std::filesystem::path> previous;
  std::optional<std::filesystem::path> environment_profile;
  bool strict = false;
  bool force = false;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<ProcessArgs> from_matches(Matches& m);
  bool operator==(const ProcessArgs&) const = default;
};

}  // namespace mirvok_radar_cli::process
