/*
 * Declares and reads the arguments of the commands that inspect, draw, check, time and serve radar
 * files. Each record has a declare that adds its arguments to the command passed in, and a
 * from_matches that reads them back by the same ids and types once parsing is done. Info, dump,
 * render and validate also hand the command, and later the matches, to InputArgs for a shared set
 * of input options; bench and serve do not. A read that fails ends from_matches with that error,
 * so callers get a complete record or none.
 */
#include "mirvok_radar_cli/cmdline/inspect_args.h"

namespace mirvok_radar_cli {

using namespace cmdline;

namespace {

// Shared by info, dump, validate and bench, so the id and help text stay the same; each of their
// readers asks for "json".
ArgSpec json_flag() { return flag("json", "Print JSON instead of text"); }

}  // namespace

// Requires at least one file and accepts many, which is why the reader collects them into a list.
CommandSpec InfoArgs::declare(CommandSpec command) {
  command = std::move(command)
                .group("InfoArgs")
                .arg(positional("files", "Radar files", path_value()).value("FILE").req().many())
                .arg(json_flag())
                .arg(flag("merge", "Merge the files into one volume first (parts of one scan) and summarize that"));
  // Runs after the command's own arguments are in place, so the shared input options follow them.
  return InputArgs::declare(std::move(command));
}

ArgResult<InfoArgs> InfoArgs::from_matches(Matches& m) {
  InfoArgs r;
  r.files = m.all<std::filesystem::path>("files");
  MIRVOK_TRY_ASSIGN(r.json, m.one<bool>("json"));
  MIRVOK_TRY_ASSIGN(r.merge, m.one<bool>("merge"));
  // Reads from the same Matches as the lines above, so the ids InputArgs uses must not clash with
  // this command's own.
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

// The group tree replaces the normal dump, so fm301 excludes data and rays. An explicit flavor
// needs fm301, yet flavor also has a default, which lets the reader fetch it with one even when
// fm301 is off.
CommandSpec DumpArgs::declare(CommandSpec command) {
  command =
      std::move(command)
          .group("DumpArgs")
          .arg(positional("file", "Radar file", path_value()).req())
          .arg(json_flag())
          .arg(option("sweep", "Only this sweep (0-based index)", sweep_index_value()).value("N"))
          .arg(option("field", "Only these fields (repeatable; names such as DBZH, case-insensitive)", text_value())
                   .value("NAME")
                   .many())
          .arg(flag("data",
                    "Include every gate value (physical units; missing gates are null) and the bins of Level III data "
                    "packets"))
          .arg(flag("rays", "Include every ray's time, azimuth, elevation and per-ray variables"))
          .arg(flag("fm301", "Print the FM301 (CfRadial 2) group tree instead: groups, dimensions, variables, attributes")
                   .conflicts_with("data")
                   .conflicts_with("rays"))
          .arg(defaulted_choice<Fm301Flavor>("flavor", "Conventions for --fm301", FM301_FLAVOR_CHOICES)
                   .value("FLAVOR")
                   .requires_arg("fm301"));
  return InputArgs::declare(std::move(command));
}

ArgResult<DumpArgs> DumpArgs::from_matches(Matches& m) {
  DumpArgs r;
  MIRVOK_TRY_ASSIGN(r.file, m.one<std::filesystem::path>("file"));
  MIRVOK_TRY_ASSIGN(r.json, m.one<bool>("json"));
  // Must be read as std::size_t, the type declared through sweep_index_value. Empty means no
  // single sweep was asked for, which differs from sweep 0.
  r.sweep = m.optional<std::size_t>("sweep");
  // Repeatable here, so `--field DBZH --field VRADH` gives two entries. The render command takes a
  // single field and reads it with optional instead.
  r.field = m.all<std::string>("field");
  MIRVOK_TRY_ASSIGN(r.data, m.one<bool>("data"));
  MIRVOK_TRY_ASSIGN(r.rays, m.one<bool>("rays"));
  MIRVOK_TRY_ASSIGN(r.fm301, m.one<bool>("fm301"));
  MIRVOK_TRY_ASSIGN(r.flavor, m.one<Fm301Flavor>("flavor"));
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

// The output is required, unlike in the fetch commands, where it defaults to the current
// directory. One sweep and all sweeps exclude each other, since the output is a file in the first
// case and a directory in the second. With the default size of 1024 the half-width is 512 pixels,
// and the default range_fraction of 94 puts the last gate about 481 pixels from the center.
CommandSpec RenderArgs::declare(CommandSpec command) {
  command =
      std::move(command)
          .group("RenderArgs")
          .arg(positional("file", "Radar file", path_value()).req())
          .arg(option("output", "Output PNG. With --all-sweeps, a directory", path_value()).short_letter('o').value("PATH").req())
          .arg(option("sweep", "Sweep index (0-based). Default: the first sweep that has the field", sweep_index_value())
                   .value("N"))
          .arg(option("field",
                      "Field name (DBZH, VRADH, ...) or quantity (reflectivity, velocity, width, zdr, rhohv, phidp, kdp). "
                      "Default: reflectivity, else the sweep's first field",
                      text_value())
                   .value("NAME"))
          .arg(option("size", "Image width and height in pixels", integer_value<uint32_t>(64, 8192)).defaults(decimal_default<1024>()))
          .arg(option("range_fraction", "Percent of the half-width the last gate reaches", integer_value<uint8_t>(1, 100))
                   .defaults(decimal_default<94>()))
          .arg(flag("dealias", "Dealias radial velocity before drawing it"))
          .arg(option("palette", "GR2Analyst .pal color table to draw with", path_value()).value("FILE"))
          .arg(flag("all_sweeps", "Render the field of every sweep that has it, into the --output directory")
                   .conflicts_with("sweep"));
  return InputArgs::declare(std::move(command));
}

// An empty sweep, field or palette means the user gave none; choosing the sweep or field described
// in the help text is left to the code that uses the record.
ArgResult<RenderArgs> RenderArgs::from_matches(Matches& m) {
  RenderArgs r;
  MIRVOK_TRY_ASSIGN(r.file, m.one<std::filesystem::path>("file"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  r.sweep = m.optional<std::size_t>("sweep");
  r.field = m.optional<std::string>("field");
  MIRVOK_TRY_ASSIGN(r.size, m.one<uint32_t>("size"));
  // The declared range of 1 to 100 fits in uint8_t, and the reader has to name that same narrow
  // type.
  MIRVOK_TRY_ASSIGN(r.range_fraction, m.one<uint8_t>("range_fraction"));
  MIRVOK_TRY_ASSIGN(r.dealias, m.one<bool>("dealias"));
  r.palette = m.optional<std::filesystem::path>("palette");
  MIRVOK_TRY_ASSIGN(r.all_sweeps, m.one<bool>("all_sweeps"));
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

// Paths may be files or directories, and at least one is required. The strict flag concerns how
// warnings count, not which files are visited.
CommandSpec ValidateArgs::declare(CommandSpec command) {
  command = std::move(command)
                .group("ValidateArgs")
                .arg(positional("paths", "Files or directories", path_value()).value("PATH").req().many())
                .arg(flag("recursive", "Descend into subdirectories").short_letter('r'))
                .arg(json_flag())
                .arg(flag("strict", "Treat warnings as failures"));
  return InputArgs::declare(std::move(command));
}

ArgResult<ValidateArgs> ValidateArgs::from_matches(Matches& m) {
  ValidateArgs r;
  r.paths = m.all<std::filesystem::path>("paths");
  MIRVOK_TRY_ASSIGN(r.recursive, m.one<bool>("recursive"));
  MIRVOK_TRY_ASSIGN(r.json, m.one<bool>("json"));
  MIRVOK_TRY_ASSIGN(r.strict, m.one<bool>("strict"));
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

// The group's ids are listed by hand, so a new argument must be added there too. Iterations start
// at 1 because a run without a timed decode has nothing to measure, while warmup has no such floor
// and may be 0.
CommandSpec BenchArgs::declare(CommandSpec command) {
  return std::move(command)
      .group("BenchArgs", {"files", "iterations", "warmup", "threads", "metadata", "json"})
      .arg(positional("files", "Radar files, each read into memory once and decoded repeatedly", path_value())
               .value("FILE")
               .req()
               .many())
      .arg(option("iterations", "Timed decodes per file", integer_value<uint32_t>(1)).short_letter('n').defaults(decimal_default<5>()))
      .arg(option("warmup", "Untimed decodes per file before timing", integer_value<uint32_t>()).defaults(decimal_default<1>()))
      .arg(option("threads", "Decoder worker threads (1 for single-core timing). Default: one per core",
                  integer_value<uint32_t>(1))
               .value("N"))
      .arg(flag("metadata", "Also decode the format metadata (NEXRAD metadata messages), as `info` does"))
      .arg(json_flag());
}

// For `bench a.raw -n 3` the record holds one file, 3 iterations, a warmup of 1 and no threads
// value.
ArgResult<BenchArgs> BenchArgs::from_matches(Matches& m) {
  BenchArgs r;
  r.files = m.all<std::filesystem::path>("files");
  MIRVOK_TRY_ASSIGN(r.iterations, m.one<uint32_t>("iterations"));
  MIRVOK_TRY_ASSIGN(r.warmup, m.one<uint32_t>("warmup"));
  // Has no declared default, so an empty value stays distinct from an explicit 1: empty stands for
  // one thread per core, 1 for single-core timing.
  r.threads = m.optional<uint32_t>("threads");
  MIRVOK_TRY_ASSIGN(r.metadata, m.one<bool>("metadata"));
  MIRVOK_TRY_ASSIGN(r.json, m.one<bool>("json"));
  return r;
}

// The hidden max_requests still parses like any other option; it is just left out of the help.
CommandSpec ServeArgs::declare(CommandSpec command) {
  // Static for the same reason as current_directory in the fetch arguments: the default must not
  // refer to a string that ends with this call. The address is loopback, so unless bind is given
  // only the same machine can connect.
  static const std::string bind_default = "127.0.0.1:8080";
  return std::move(command)
      .group("ServeArgs", {"dir", "bind", "max_connections", "max_requests"})
      .arg(positional("dir", "Directory to serve", path_value()).req())
      .arg(option("bind", "Address and port to listen on (port 0 picks a free port)", text_value())
               .value("ADDR")
               .defaults(bind_default))
      .arg(option("max_connections", "Connections served at once; more wait", integer_value<uint32_t>(1, 1024))
               .defaults(decimal_default<32>()))
      .arg(option("max_requests", "Stop after this many requests (for scripts and tests)", integer_value<uint64_t>())
               .value("N")
               .hide());
}

ArgResult<ServeArgs> ServeArgs::from_matches(Matches& m) {
  ServeArgs r;
  MIRVOK_TRY_ASSIGN(r.dir, m.one<std::filesystem::path>("dir"));
  // Taken as plain text; the declaration does not check that it is a valid address and port, so
  // whoever opens the socket has to handle a malformed one.
  MIRVOK_TRY_ASSIGN(r.bind, m.one<std::string>("bind"));
  MIRVOK_TRY_ASSIGN(r.max_connections, m.one<uint32_t>("max_connections"));
  // Empty when the option was not given, which is different from an explicit 0, since the
  // declaration sets no lower bound.
  r.max_requests = m.optional<uint64_t>("max_requests");
  return r;
}

}  // namespace mirvok_radar_cli
