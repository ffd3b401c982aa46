// The section and grid commands (vertical sections and Cartesian grids).
#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/mapping/mapping.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> section(const mapping::MappingArgs& args, Frame& frame) { return mapping::run(args, false, frame.out); }

Status<CliError> grid(const mapping::MappingArgs& args, Frame& frame) { return mapping::run(args, true, frame.out); }

}  // namespace mirvok_radar_cli::drivers
