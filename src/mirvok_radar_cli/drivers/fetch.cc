// The fetch command (downloads from archives, real-time stores, providers and polling servers).
#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/fetch/fetch.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> fetch(FetchArgs args, Frame& frame) {
  return fetch::run(std::move(args), frame.out, mirvok_radar_data::default_data_access());
}

}  // namespace mirvok_radar_cli::drivers
