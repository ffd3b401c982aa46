// The dump command: the dump document of one input as pretty JSON or indented text, or with
// `fm301` the FM301 group tree of each of its volumes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/info/command.h"
#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::dump {

enum class Fm301Flavor : uint8_t { Xradar, Wmo };

struct DumpArgs {
  std::filesystem::path file;
  bool json = false;
  bool data = false;
  bool rays = false;
  bool fm301 = false;
  std::optional<size_t> sweep;
  std::vector<std::string> field;
  Fm301Flavor flavor = Fm301Flavor::Xradar;
  info::InputArgs input;
};

// The FM301 trees of the input's volumes as JSON (one object, or an array for several) or text.
mirvok_radar_base::Status<CliError> write_fm301(const open::Input& input, Fm301Flavor flavor, bool json,
                                                mirvok_radar_base::TextOut& out);

mirvok_radar_base::Status<CliError> run(const DumpArgs& args, mirvok_radar_base::TextOut& out);

}  // namespace mirvok_radar_cli::dump
