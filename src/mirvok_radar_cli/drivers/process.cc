// The process command: derived products computed into a copy of one volume, written by the
// chosen writer through an atomic file, and the report on standard output.
#include <fmt/format.h>

#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/mapping/mapping.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_cli/process/pipeline.h"
#include "mirvok_radar_cli/process/unmade.h"

namespace mirvok_radar_cli::drivers {

namespace {

using mirvok_radar_base::fail;

CliError usage(std::string message) { return CliError::of(CliError::Kind::Usage, std::move(message)); }

// The one volume of an input; `refusal` when it holds another count.
mirvok_radar_base::Result<open::Loaded, CliError> one_volume(const std::filesystem::path& path,
                                                             const open::OpenSettings& settings, const char* refusal) {
  MIRVOK_TRY_ASSIGN(auto input, open::open_path(path, settings));
  auto volumes = std::move(input).into_volumes();
  if (volumes.size() != 1) return fail(usage(refusal));
  return std::move(volumes.front());
}

mirvok_radar_base::Result<process::EnvironmentProfile, CliError> read_profile(const std::filesystem::path& path) {
  // The same bounded read as an options file: a FIFO or a device must not read forever.
  MIRVOK_TRY_ASSIGN(auto text, mapping::read_options_file(path));
  auto profile = process::read_environment_profile(text);
  if (!profile) return fail(usage(fmt::format("invalid environment profile: {}", profile.error().display())));
  return std::move(*profile);
}

nlohmann::json texts(const std::vector<std::string>& list) {
  auto a = nlohmann::json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

Status<CliError> process(const process::ProcessArgs& args, Frame& frame) {
  // The volume is written to one file: a directory in its place is refused before anything is read.
  MIRVOK_TRY(output::refuse_directory_output(args.output));
  const open::OpenSettings settings{args.input.station, args.input.all_stations, true};
  MIRVOK_TRY_ASSIGN(auto loaded, one_volume(args.file, settings,
                                            "process requires one volume; select a station or split the input first"));
  process::ProcessOptions options;
  options.products = args.products;
  options.band = args.band;
  if (args.sweeps) options.sweeps.emplace(args.sweeps->begin(), args.sweeps->end());
  options.overwrite = args.overwrite;
  options.threshold_dbz = args.threshold_dbz;
  options.height_m = args.height_m;
  options.freezing_level_m = args.freezing_level_m;
  options.minus20c_level_m = args.minus20c_level_m;
  options.dealias_method = args.dealias_method;
  if (args.environment_profile) {
    MIRVOK_TRY_ASSIGN(options.environment, read_profile(*args.environment_profile));
  }
  std::optional<open::Loaded> previous;
  if (args.previous) {
    MIRVOK_TRY_ASSIGN(previous, one_volume(*args.previous, settings, "previous input must contain one volume"));
  }
  MIRVOK_TRY_ASSIGN(auto processed, process::process(loaded, options, previous ? &previous->volume : nullptr));
  const auto& report = processed.report;
  for (const auto& line : report.warnings) (void)frame.err.write(line + "\n");
  // A product not made is said on standard error; a run that makes nothing writes nothing.
  const auto unmade = process::unmade_lines(report, options, process::Spelling::CommandLine);
  if (auto refusal = process::nothing_made(report, unmade)) return fail(CliError::of(CliError::Kind::Failed, *refusal));
  if (args.strict && !unmade.empty()) return fail(CliError::of(CliError::Kind::Failed, process::strict_refusal(unmade)));
  for (const auto& line : unmade) (void)frame.err.write(line + "\n");

  CliError backend_failure;
  backend_failure.kind = CliError::Kind::Backend;
  auto writer = frame.backends.find(args.to);
  if (!writer) {
    backend_failure.backend = std::move(writer).error();
    return fail(std::move(backend_failure));
  }
  backend::WriteRequest request;
  request.strict = args.strict;
  const backend::WriteSource source{&processed.output.volume, &processed.output.format_metadata, open::path_text(args.file)};
  backend::VectorSink bytes;
  auto written_report = (*writer)->write(source, request, bytes);
  if (!written_report) {
    backend_failure.backend = std::move(written_report).error();
    return fail(std::move(backend_failure));
  }

  MIRVOK_TRY_ASSIGN(auto file, output::AtomicFile::create(args.output, args.force));
  if (auto w = file.write(bytes.bytes); !w) return fail(output_error(w.error()));
  MIRVOK_TRY(std::move(file).commit());
  // What readers of the file will take for something the volume is not (a Level II cut of one
  // radial reads as cut short): said on standard error as convert says it, and kept with the notes.
  convert::print_warnings(*written_report, error_lines(frame));

  nlohmann::json doc;
  doc["left_out"] = texts(written_report->left_out);
  doc["notes"] = texts(written_report->notes);
  for (const auto& w : written_report->warnings) doc["notes"].push_back(w);
  doc["output"] = open::path_text(args.output);
  doc["processing"] = process::report_json(report);
  return written(frame.out.write(mirvok_radar_base::json_pretty(doc) + "\n"));
}

}  // namespace mirvok_radar_cli::drivers
