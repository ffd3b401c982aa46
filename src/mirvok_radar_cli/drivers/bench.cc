// The bench command (decoder timing).
#include "mirvok_radar_cli/bench/bench.h"
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

Status<CliError> bench(const BenchArgs& args, Frame& frame) { return bench::run(args, frame.out); }

}  // namespace mirvok_radar_cli::drivers
