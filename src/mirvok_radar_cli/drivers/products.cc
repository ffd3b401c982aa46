// The products command (the catalogue of derived products).
#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/process/options.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> products(Frame& frame) {
  return written(frame.out.write(mirvok_radar_base::json_pretty(process::products_json()) + "\n"));
}

}  // namespace mirvok_radar_cli::drivers
