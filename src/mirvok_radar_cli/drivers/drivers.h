// The command drivers the dispatcher calls: each takes its command's record and the shared
// frame, writes results to standard output and returns success or one `CliError`.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/cmdline/cli.h"
#include "mirvok_radar_cli/convert/convert.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli::drivers {

// What every driver may use: the writer registry and the two output streams.
struct Frame {
  const backend::Backends& backends;
  mirvok_radar_base::TextOut& out;
  mirvok_radar_base::TextOut& err;
};

using mirvok_radar_base::Status;

// The answer of a command whose work this build does not hold (status 3).
[[nodiscard]] inline CliError not_in_this_build(std::string_view command) {
  return CliError::of(CliError::Kind::Unsupported, fmt::format("{} is not part of this build yet", command));
}

// An operating-system error of a write to standard output.
[[nodiscard]] CliError output_error(std::error_code error);
[[nodiscard]] Status<CliError> written(Status<std::error_code> r);
// Lines for standard error, each written to the frame's error stream with its line end.
[[nodiscard]] convert::ErrorLines error_lines(Frame& frame);

Status<CliError> info(const InfoArgs& args, Frame& frame);
Status<CliError> dump(const DumpArgs& args, Frame& frame);
Status<CliError> render(const RenderArgs& args, Frame& frame);
Status<CliError> process(const process::ProcessArgs& args, Frame& frame);
Status<CliError> products(Frame& frame);
Status<CliError> section(const mapping::MappingArgs& args, Frame& frame);
Status<CliError> grid(const mapping::MappingArgs& args, Frame& frame);
Status<CliError> fetch(FetchArgs args, Frame& frame);
Status<CliError> validate(const ValidateArgs& args, Frame& frame);
Status<CliError> bench(const BenchArgs& args, Frame& frame);
Status<CliError> convert(const ConvertArgs& args, Frame& frame);
Status<CliError> publish(const PublishArgs& args, Frame& frame);
Status<CliError> serve(const ServeArgs& args, Frame& frame);

}  // namespace mirvok_radar_cli::drivers
