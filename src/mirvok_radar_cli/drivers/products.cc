// The products command (the catalogue of derived products).
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> products(Frame&) { return mirvok_radar_base::fail(not_in_this_build("products")); }

}  // namespace mirvok_radar_cli::drivers
