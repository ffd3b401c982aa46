/*
 * Describes four arguments under string ids and reads them back under the same ids into one
 * record, so the ids in the two functions have to stay identical.
 */
#include "mirvok_radar_cli/cmdline/mapping_args.h"

namespace mirvok_radar_cli::mapping {

using namespace cmdline;

CommandSpec MappingArgs::declare(CommandSpec command) {
  return std::move(command)
      .group("MappingArgs", {"files", "options", "output", "force"})
      .arg(positional("files", "One file for sections, one or more for grids", path_value()).req().many())
      .arg(option("options", "JSON options; see docs/guide/frontend-processing.md", path_value()).req())
      .arg(option("output", "Output JSON containing shape, coordinates, and values (null for missing)", path_value())
               .short_letter('o')
               .req())
      .arg(flag("force", "Replace an existing output file"));
}

// Missing files would give an empty vector here, not an error, so declare has to mark them
// required. Reading force with one works because the parser stores false for an absent flag.
ArgResult<MappingArgs> MappingArgs::from_matches(Matches& m) {
  MappingArgs r;
  r.files = m.all<std::filesystem::path>("files");
  MIRVOK_TRY_ASSIGN(r.options, m.one<std::filesystem::path>("options"));
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  MIRVOK_TRY_ASSIGN(r.force, m.one<bool>("force"));
  return r;
}

}  // namespace mirvok_radar_cli::mapping
