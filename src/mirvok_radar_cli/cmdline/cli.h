// The tool's command line: the thirteen commands under the root, the parsed `Command`, and the
// one parse entry that gives either the command or the text to print with its stream and status.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "mirvok_radar_cli/cmdline/fetch_args.h"
#include "mirvok_radar_cli/cmdline/inspect_args.h"
#include "mirvok_radar_cli/cmdline/mapping_args.h"
#include "mirvok_radar_cli/cmdline/parser.h"
#include "mirvok_radar_cli/cmdline/process_args.h"
#include "mirvok_radar_cli/cmdline/write_args.h"

namespace mirvok_radar_cli {

// The records of the commands that carry nothing of their own or share a record type.
struct ProductsArgs {
  bool operator==(const ProductsArgs&) const = default;
};
struct SectionArgs {
  mapping::MappingArgs args;
  bool operator==(const SectionArgs&) const = default;
};
struct GridArgs {
  mapping::MappingArgs args;
  bool operator==(const GridArgs&) const = default;
};

// The parsed command, one variant per subcommand in help order.
struct Command {
  std::variant<InfoArgs, DumpArgs, RenderArgs, process::ProcessArgs, ProductsArgs, SectionArgs, GridArgs, FetchArgs,
               ValidateArgs, BenchArgs, ConvertArgs, PublishArgs, ServeArgs>
      args;

  // Appends the thirteen subcommands with their about texts and options.
  static CommandSpec declare_commands(CommandSpec root);
  // Reads the chosen subcommand out of the root's result.
  static ArgResult<Command> from_matches(Matches& m);
  bool operator==(const Command&) const = default;
};

struct Cli {
  Command chosen;

  static constexpr std::string_view NAME = "mirvok-radar";
  static constexpr std::string_view VERSION = "0.1.0";

  // The whole definition: the root, its texts and settings, and every command below it.
  static CommandSpec command();
  static ArgResult<Cli> from_matches(Matches& m);
};

// Parses argv (the program name first) through the whole definition: the command, or what to
// print: help and version on standard output with status 0, a refusal or the help asked for by
// an empty command line on standard error with status 2.
[[nodiscard]] std::variant<Cli, cmdline::Printed> parse_cli(std::span<const std::string> argv);

}  // namespace mirvok_radar_cli
