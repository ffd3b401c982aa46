// The bench command (decoder timing).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> bench(const BenchArgs&, Frame&) { return mirvok_radar_base::fail(not_in_this_build("bench")); }

}  // namespace mirvok_radar_cli::drivers
