// The options of the convert and publish commands and their records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_cli/cmdline/option_groups.h"

namespace mirvok_radar_cli {

// An empty optional means the option was not given, which keeps `--volume 0` apart from no
// `--volume`. The defaulted equality compares every field, so a new field joins the comparison by
// itself.
struct ConvertArgs {
  std::vector<std::filesystem::path> inputs;
  backend::OutputFormat to = backend::OutputFormat::Fm301;
  std::filesystem::path output;
  bool chunks = false;
  bool merge = false;
  std::optional<std::size_t> volume;
  Level2Args level2;
  EditArgs edit;
  std::optional<uint32_t> threads;
  bool gzip = false;
  std::optional<std::string> site;
  bool force = false;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<ConvertArgs> from_matches(Matches& m);
  bool operator==(const ConvertArgs&) const = default;
};

// `keep` starts at 30 and the help text shows the same number, so the two change together.
// `level2`, `edit` and `input` are the same option groups that ConvertArgs carries, which gives
// both commands one spelling for them.
struct PublishArgs {
  std::vector<std::filesystem::path> inputs;
  std::filesystem::path dir;
  std::optional<std::string> site;
  uint32_t keep = 30;
  bool merge = false;
  Level2Args level2;
  EditArgs edit;
  std::optional<uint32_t> threads;
  bool no_site_config = false;
  InputArgs input;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<PublishArgs> from_matches(Matches& m);
  bool operator==(const PublishArgs&) const = default;
};

}  // namespace mirvok_radar_cli
