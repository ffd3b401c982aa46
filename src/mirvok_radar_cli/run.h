// The dispatcher: runs one parsed command of the tool to its end through that command's driver.
#pragma once

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/cmdline/cli.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli {

// Runs `command`, which it owns until the command ends. Regular output goes to `out` (the
// locked standard output), in the order the command produces it; `err` takes the few lines a
// command writes to standard error. Failures are returned, never printed: a failed write to
// `out` is the output-write kind, a broken pipe included.
[[nodiscard]] mirvok_radar_base::Status<CliError> run(Command command, const backend::Backends& backends,
                                                      mirvok_radar_base::TextOut& out, mirvok_radar_base::TextOut& err);

}  // namespace mirvok_radar_cli
