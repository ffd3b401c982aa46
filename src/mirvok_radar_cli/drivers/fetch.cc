// The fetch command (downloads from archives, real-time stores, providers and polling servers).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> fetch(FetchArgs, Frame&) { return mirvok_radar_base::fail(not_in_this_build("fetch")); }

}  // namespace mirvok_radar_cli::drivers
