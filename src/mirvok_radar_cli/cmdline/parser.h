// Parsing a command line against a command description. CLI11 places positionals and checks
// required arguments, conflicts and requirements; a pass of our own before it keeps to the
// tool's rules where CLI11 differs: a separate word beginning with '-' is never a value (unless
// the option allows it), no option or flag may repeat unless it accumulates, a flag takes no
// "=value", and help, version and a missing subcommand are answered here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirvok_radar_cli/cmdline/matches.h"
#include "mirvok_radar_cli/cmdline/arg_table.h"

namespace mirvok_radar_cli::cmdline {

// Text the tool prints instead of running: a help page or version (standard output, status
// 0), or a refusal (standard error, status 2).
struct Printed {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// The parse of one command line: the path of chosen commands with their typed values, or what
// to print. `args` excludes the program name.
struct Parsed {
  Matches matches;
  std::vector<std::string> path;  // names of the chosen subcommands, outermost first
};
using ParseOutcome = std::variant<Parsed, Printed>;

[[nodiscard]] ParseOutcome parse_command_line(const CommandSpec& root, std::span<const std::string> args);

// The help page of the command reached by `path` below the root.
[[nodiscard]] std::string render_help(const CommandSpec& root, std::span<const std::string> path, bool long_help);
// A refusal with the usage of the command reached by `path`, as the parser prints it.
[[nodiscard]] Printed refusal(const CommandSpec& root, std::span<const std::string> path, std::string_view message);

}  // namespace mirvok_radar_cli::cmdline
