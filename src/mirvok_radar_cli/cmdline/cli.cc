/*
 * Builds the command tree as a value and turns an argument list into either a typed command or
 * text to print. `parse_cli` builds the tree, parses the words after the program name against it,
 * and reads the matches back through `Cli::from_matches` and `Command::from_matches`. The two
 * halves meet in the subcommand names: a name added in `declare_commands` needs a branch with the
 * same spelling in `Command::from_matches`, or a line that parses is refused at read-back.
 * Failures travel as values and end as a printed refusal.
 */
#include "mirvok_radar_cli/cmdline/cli.h"

#include <fmt/format.h>

namespace mirvok_radar_cli {

using namespace cmdline;

namespace {

CommandSpec named(std::string_view name) {
  CommandSpec c;
  c.name = std::string(name);
  return c;
}

// The record adds its options to a spec that already has its name, and the about text comes from
// the caller. That is how `section` and `grid` share the options of `MappingArgs` under different
// texts.
template <class R>
CommandSpec declared(std::string_view name, std::string about) {
  return R::declare(named(name)).with_about(std::move(about));
}

// An error passes through unchanged; a record is moved into the alternative of its own type. `R`
// therefore has to be an alternative of `Variant`, which `MappingArgs` and `FetchSource` are not,
// so their commands are wrapped by hand in `Command::from_matches`.
template <class Variant, class R>
ArgResult<Command> as_command(ArgResult<R> r) {
  if (!r) return mirvok_radar_base::fail(std::move(r).error());
  return Command{Variant{std::move(*r)}};
}

}  // namespace

CommandSpec Command::declare_commands(CommandSpec root) {
  CommandSpec fetch = FetchSource::declare(named("fetch").group("FetchArgs"))
                          .with_about("Download radar data: AWS Level II, real-time chunks, Level III, international feeds, "
                                      "polling servers");
  // Needed because `fetch` does nothing without a source: a bare `fetch` gives its help page as a
  // refusal with status 2.
  fetch.subcommand_required = true;
  fetch.help_on_empty = true;
  // The order of these calls is the order of the commands in the root's help.
  return std::move(root)
      .subcommand(declared<InfoArgs>("info", "Summarize radar files: format, site, time, scan, sweeps and fields"))
      .subcommand(declared<DumpArgs>("dump", "Print every decoded value of a file: metadata, sweeps, fields, and optionally gate data"))
      .subcommand(declared<RenderArgs>("render", "Render one field of one sweep to a PNG image"))
      .subcommand(declared<process::ProcessArgs>("process", "Compute products and write the augmented volume"))
      .subcommand(named("products").with_about("List product IDs available to process in the CLI and Python"))
      .subcommand(declared<mapping::MappingArgs>(
          "section", "Reconstruct a vertical cross section or sample a native RHI (JSON options)"))
      .subcommand(declared<mapping::MappingArgs>("grid", "Grid one or more radar volumes (JSON options)"))
      .subcommand(std::move(fetch))
      .subcommand(declared<ValidateArgs>("validate", "Decode files and check them; exits 1 when any file fails"))
      .subcommand(declared<BenchArgs>("bench", "Time the decoding of files"))
      .subcommand(declared<ConvertArgs>("convert", "Convert a file to NEXRAD Level II, CfRadial 1, ODIM_H5 or FM301"))
      .subcommand(declared<PublishArgs>("publish",
                                        "Write volumes into a GR2Analyst polling directory (site folders with dir.list)"))
      .subcommand(declared<ServeArgs>("serve", "Serve a directory, such as a polling directory, over HTTP"));
}

ArgResult<Command> Command::from_matches(Matches& m) {
  auto chosen = m.take_subcommand();
  if (!chosen) {
    return mirvok_radar_base::fail(
        ArgError{ArgError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"});
  }
  auto& [name, sub] = *chosen;
  using V = decltype(Command::args);
  // The entry tested here marks an undeclared subcommand. With it present, even a name spelled
  // like a declared one skips the branches and ends in the refusal below.
  if (!sub.contains("")) {
    if (name == "info") return as_command<V>(InfoArgs::from_matches(sub));
    if (name == "dump") return as_command<V>(DumpArgs::from_matches(sub));
    if (name == "render") return as_command<V>(RenderArgs::from_matches(sub));
    if (name == "process") return as_command<V>(process::ProcessArgs::from_matches(sub));
    if (name == "products") return Command{V{ProductsArgs{}}};
    // Both commands read the same record, so `SectionArgs` and `GridArgs` are what tells them
    // apart in the variant once the name is gone.
    if (name == "section" || name == "grid") {
      auto r = mapping::MappingArgs::from_matches(sub);
      if (!r) return mirvok_radar_base::fail(std::move(r).error());
      if (name == "section") return Command{V{SectionArgs{std::move(*r)}}};
      return Command{V{GridArgs{std::move(*r)}}};
    }
    if (name == "fetch") {
      auto r = FetchSource::from_matches(sub);
      if (!r) return mirvok_radar_base::fail(std::move(r).error());
      return Command{V{FetchArgs{std::move(*r)}}};
    }
    if (name == "validate") return as_command<V>(ValidateArgs::from_matches(sub));
    if (name == "bench") return as_command<V>(BenchArgs::from_matches(sub));
    if (name == "convert") return as_command<V>(ConvertArgs::from_matches(sub));
    if (name == "publish") return as_command<V>(PublishArgs::from_matches(sub));
    if (name == "serve") return as_command<V>(ServeArgs::from_matches(sub));
  }
  return mirvok_radar_base::fail(
      ArgError{ArgError::Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)});
}

CommandSpec Cli::command() {
  CommandSpec root = Command::declare_commands(named(NAME).group("Cli"));
  // Set on the root alone, so `info x --version` is refused as an unexpected argument.
  root.version = std::string(VERSION);
  root.subcommand_required = true;
  root.help_on_empty = true;
  root.about = "Inspect, validate, render, fetch, convert and publish weather radar files";
  root.long_about =
      "Inspect, validate, render, fetch, convert and publish weather radar files.\n\n"
      "Reads NEXRAD Level II (uncompressed, gzip, bzip2, LDM records), NEXRAD and TDWR Level III, ODIM_H5, CfRadial 1 and "
      "2 (classic netCDF and netCDF-4), DORADE sweep files and mobile archives, and JMA radar GRIB2 tars. The format is "
      "detected from the file contents. Writes NEXRAD Level II, CfRadial 1, ODIM_H5 and FM301.";
  // Set last and on the root alone: the commands below keep no footer of their own.
  root.footer =
      "Exit status: 0 success, 1 failure, 2 invalid arguments, 3 not available in this build.\n"
      "Guide: docs/guide/cli.md";
  return root;
}

ArgResult<Cli> Cli::from_matches(Matches& m) {
  MIRVOK_TRY_ASSIGN(auto chosen, Command::from_matches(m));
  return Cli{std::move(chosen)};
}

std::variant<Cli, Printed> parse_cli(std::span<const std::string> argv) {
  const CommandSpec root = Cli::command();
  // `subspan(1)` on an empty span is undefined, so an argv without even a program name is passed
  // on as it is and treated as an empty command line.
  const auto args = argv.empty() ? argv : argv.subspan(1);
  auto outcome = parse_command_line(root, args);
  // Help, version and parse refusals leave here; past this point the outcome holds `Parsed`.
  if (auto* printed = std::get_if<Printed>(&outcome)) return std::move(*printed);
  auto cli = Cli::from_matches(std::get<Parsed>(outcome).matches);
  // A read-back failure is reported with the root's usage, like a refusal found while parsing.
  if (!cli) return refusal(root, {}, cli.error().message);
  return std::move(*cli);
}

}  // namespace mirvok_radar_cli
