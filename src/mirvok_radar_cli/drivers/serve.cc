// The serve command (a static HTTP file server).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> serve(const ServeArgs&, Frame&) { return mirvok_radar_base::fail(not_in_this_build("serve")); }

}  // namespace mirvok_radar_cli::drivers
