// The process command (derived products written with the volume).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> process(const process::ProcessArgs&, Frame&) { return mirvok_radar_base::fail(not_in_this_build("process")); }

}  // namespace mirvok_radar_cli::drivers
