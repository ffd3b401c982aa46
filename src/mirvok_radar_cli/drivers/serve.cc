// The serve command (a static HTTP file server).
#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/serve/server.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> serve(const ServeArgs& args, Frame& frame) { return serve::run(args, frame.out); }

}  // namespace mirvok_radar_cli::drivers
