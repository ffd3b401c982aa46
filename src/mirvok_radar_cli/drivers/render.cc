// The render command (one field of one sweep to a PNG image).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> render(const RenderArgs&, Frame&) { return mirvok_radar_base::fail(not_in_this_build("render")); }

}  // namespace mirvok_radar_cli::drivers
