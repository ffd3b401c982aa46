/*
 * Declares and reads back the arguments of two commands that write volumes, one converting inputs
 * to a chosen format and one publishing them into a polling directory. Each declare adds its own
 * arguments around the shared groups of Level2Args, EditArgs and InputArgs, and each from_matches
 * collects the same groups into members of its record. Argument names tie the two sides together,
 * so a renamed option needs the same change in the reader, and the type asked for must fit the
 * value reader declared.
 */
#include "mirvok_radar_cli/cmdline/write_args.h"

#include <fmt/format.h>

#include "mirvok_radar_cli/cmdline/endpoints.h"

namespace mirvok_radar_cli {

using namespace cmdline;

CommandSpec ConvertArgs::declare(CommandSpec command) {
  command =
      std::move(command)
          .group("ConvertArgs")
          .arg(positional("inputs",
                          "Input files. Several files need --merge (split scans such as DWD sweeps or ODIM per-moment files)",
                          path_value())
                   .value("FILE")
                   .req()
                   .many())
          .arg(choice_option<backend::OutputFormat>("to", "Output format", backend::OUTPUT_FORMAT_CHOICES).value("FORMAT").req())
          .arg(option("output", "Output file (with --chunks, a directory); missing parent folders are created, as Python's Volume.write does", path_value()).short_letter('o').value("PATH").req())
          .arg(flag("chunks", fmt::format("Write NEXRAD real-time chunks instead of one file: the S, I and E files of the {} "
                                          "bucket, as --output/SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-K",
                                          endpoints::LEVEL2_CHUNKS_BUCKET))
                   .conflicts_with("gzip"))
          .arg(flag("merge", "Merge the inputs into one volume (parts of one scan)"))
          .arg(option("volume", "Which volume of a multi-volume input (mobile archive, --all-stations tar), 0-based",
                      integer_value<std::size_t>())
                   .value("N"));
  // The calls run from the inside out: Level2Args adds its options first, then EditArgs. They take
  // the whole command as an argument, so the builder chain is broken off here and resumed below.
  command = EditArgs::declare(Level2Args::declare(std::move(command)));
  command = std::move(command)
                .arg(pool_threads_option())
                .arg(flag("gzip", "Wrap the output in gzip"))
                .arg(option("site", "Radar identifier to write instead of the volume's (Level II: 4 characters)", text_value())
                         .value("ID"))
                .arg(flag("force", "Replace an existing output file (or chunk files)").short_letter('f'));
  return InputArgs::declare(std::move(command));
}

// Runs on the matches of a command built by declare. That --chunks excludes --gzip is stated in
// the declaration, so the two flags are read here without a second check.
ArgResult<ConvertArgs> ConvertArgs::from_matches(Matches& m) {
  ConvertArgs r;
  r.inputs = m.all<std::filesystem::path>("inputs");
  // Unlike the process command, this one gives the format no default: it is a required option, so
  // the member's value comes from the command line.
  MIRVOK_TRY_ASSIGN(r.to, m.one<backend::OutputFormat>("to"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  MIRVOK_TRY_ASSIGN(r.chunks, m.one<bool>("chunks"));
  MIRVOK_TRY_ASSIGN(r.merge, m.one<bool>("merge"));
  // Stays empty when not given, which is distinct from 0, the first volume.
  r.volume = m.optional<std::size_t>("volume");
  MIRVOK_TRY_ASSIGN(r.level2, Level2Args::from_matches(m));
  MIRVOK_TRY_ASSIGN(r.edit, EditArgs::from_matches(m));
  // The key is not spelled out in declare; it has to match the name that pool_threads_option gives
  // its option. PublishArgs relies on the same name.
  r.threads = m.optional<uint32_t>("threads");
  MIRVOK_TRY_ASSIGN(r.gzip, m.one<bool>("gzip"));
  r.site = m.optional<std::string>("site");
  MIRVOK_TRY_ASSIGN(r.force, m.one<bool>("force"));
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

CommandSpec PublishArgs::declare(CommandSpec command) {
  command = std::move(command)
                .group("PublishArgs")
                .arg(positional("inputs", "Input files; each volume is published as one Level II file", path_value())
                         .value("FILE")
                         .req()
                         .many())
                .arg(option("dir", "Root of the polling directory", path_value()).req())
                .arg(option("site", "Site folder and file-name prefix (default: the volume's radar id)", text_value()).value("ID"))
                .arg(option("keep", "Volumes to keep listed in each site's dir.list", integer_value<uint32_t>(1))
                         .defaults(decimal_default<30>()))
                .arg(flag("merge", "Merge all inputs into one volume first (parts of one scan)"));
  // Same nesting as in ConvertArgs, so both commands get the Level II options before the edit
  // options.
  command = EditArgs::declare(Level2Args::declare(std::move(command)));
  command = std::move(command)
                .arg(pool_threads_option())
                .arg(flag("no_site_config", "Do not add the site to config.cfg and grlevel2.cfg"));
  return InputArgs::declare(std::move(command));
}

ArgResult<PublishArgs> PublishArgs::from_matches(Matches& m) {
  PublishArgs r;
  r.inputs = m.all<std::filesystem::path>("inputs");
  MIRVOK_TRY_ASSIGN(r.dir, m.one<std::filesystem::path>("dir"));
  // An absent option leaves this empty, which the help text describes as using the volume's radar
  // id.
  r.site = m.optional<std::string>("site");
  // Read with one rather than optional because the declaration supplies 30 as the default.
  MIRVOK_TRY_ASSIGN(r.keep, m.one<uint32_t>("keep"));
  MIRVOK_TRY_ASSIGN(r.merge, m.one<bool>("merge"));
  MIRVOK_TRY_ASSIGN(r.level2, Level2Args::from_matches(m));
  MIRVOK_TRY_ASSIGN(r.edit, EditArgs::from_matches(m));
  r.threads = m.optional<uint32_t>("threads");
  // A negative switch: false, its state when the flag is absent, means the site is added to the
  // configuration files.
  MIRVOK_TRY_ASSIGN(r.no_site_config, m.one<bool>("no_site_config"));
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

}  // namespace mirvok_radar_cli
