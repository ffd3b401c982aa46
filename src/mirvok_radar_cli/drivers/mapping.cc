// The section and grid commands (vertical sections and Cartesian grids).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> section(const mapping::MappingArgs&, Frame&) { return mirvok_radar_base::fail(not_in_this_build("section")); }

Status<CliError> grid(const mapping::MappingArgs&, Frame&) { return mirvok_radar_base::fail(not_in_this_build("grid")); }

}  // namespace mirvok_radar_cli::drivers
