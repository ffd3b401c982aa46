// The option groups that several commands take in: input selection (JMA stations), the Level II
// writer options and the edits made before writing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mirvok_radar_cli/cmdline/choices.h"
#include "mirvok_radar_cli/cmdline/matches.h"
#include "mirvok_radar_cli/cmdline/arg_table.h"
#include "mirvok_radar_cli/cmdline/values.h"

namespace mirvok_radar_cli {

using cmdline::ArgResult;
using cmdline::CommandSpec;
using cmdline::Matches;

struct InputArgs {
  std::optional<std::string> station;
  bool all_stations = false;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<InputArgs> from_matches(Matches& m);
  bool operator==(const InputArgs&) const = default;
};

struct Level2Args {
  backend::Level2Compression level2_compression = backend::Level2Compression::Bzip2;
  backend::Level2Quantization quantization = backend::Level2Quantization::Precise;
  std::optional<float> nyquist;
  std::optional<float> unambiguous_range;
  bool drop_negative_range_gates = false;
  bool strict = false;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<Level2Args> from_matches(Matches& m);
  bool operator==(const Level2Args&) const = default;
};

struct EditArgs {
  std::optional<SweepList> sweeps;
  bool sweeps_in_time_order = false;
  bool split_scan_cycles = false;
  std::optional<backend::SitePosition> position;
  std::optional<std::filesystem::path> position_from;

  static CommandSpec declare(CommandSpec command);
  static ArgResult<EditArgs> from_matches(Matches& m);
  bool operator==(const EditArgs&) const = default;
};

namespace cmdline {
// The --threads option of convert and publish: 1 to 1024 workers.
[[nodiscard]] ArgSpec pool_threads_option();
}  // namespace cmdline

}  // namespace mirvok_radar_cli
