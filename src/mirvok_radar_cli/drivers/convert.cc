// The convert and publish drivers: the work runs on the calling thread, or inside a pool of
// exactly --threads threads; its report lines are printed only after it has succeeded.
#include "mirvok_radar_cli/convert/convert.h"
#include "mirvok_radar_cli/drivers/drivers.h"

namespace mirvok_radar_cli::drivers {

namespace {

convert::Level2Options level2_of(const Level2Args& a) {
  // Filled by position, so the order must follow the fields of Level2Options. The two optional
  // floats and the two bools at the end could be swapped without a compile error.
  return {a.level2_compression, a.quantization, a.nyquist, a.unambiguous_range, a.drop_negative_range_gates, a.strict};
}

convert::EditOptions edit_of(const EditArgs& a) {
  convert::EditOptions e;
  // Left unset without a sweep selection, so "not given" stays distinct from an empty list.
  if (a.sweeps) e.sweeps = a.sweeps->indices;
  e.sweeps_in_time_order = a.sweeps_in_time_order;
  e.split_scan_cycles = a.split_scan_cycles;
  e.position = a.position;
  e.position_from = a.position_from;
  return e;
}

convert::InputOptions convert_input(const InputArgs& a) { return {a.station, a.all_stations}; }

// Runs the work, then prints what it collected.
Status<CliError> run_and_print(std::optional<uint32_t> threads, Frame& frame,
                               const std::function<Status<CliError>(std::string&)>& work) {
  std::string lines;
  // A failure returns here and drops `lines`, so standard output gets nothing from a failed run.
  // The captures by reference hold because with_threads waits for the body.
  MIRVOK_TRY(convert::with_threads(threads, [&] { return work(lines); }));
  return written(frame.out.write(lines));
}

}  // namespace

convert::ErrorLines error_lines(Frame& frame) {
  // ErrorLines passes each line without its end, so it is added here. A failed write is ignored
  // and does not change the command's result. The callback holds a reference to `frame` and must
  // not outlive it.
  return [&frame](const std::string& line) { (void)frame.err.write(line + "\n"); };
}

Status<CliError> convert(const ConvertArgs& args, Frame& frame) {
  convert::ConvertOptions o;
  o.inputs = args.inputs;
  o.to = args.to;
  o.output = args.output;
  o.chunks = args.chunks;
  o.merge = args.merge;
  o.volume = args.volume;
  o.gzip = args.gzip;
  o.site = args.site;
  o.force = args.force;
  o.level2 = level2_of(args.level2);
  o.edit = edit_of(args.edit);
  o.input = convert_input(args.input);
  return run_and_print(args.threads, frame,
                       [&](std::string& lines) { return convert::run(o, frame.backends, lines, error_lines(frame)); });
}

Status<CliError> publish(const PublishArgs& args, Frame& frame) {
  convert::PublishOptions o;
  o.inputs = args.inputs;
  o.dir = args.dir;
  o.site = args.site;
  o.keep = args.keep;
  o.merge = args.merge;
  o.no_site_config = args.no_site_config;
  o.level2 = level2_of(args.level2);
  o.edit = edit_of(args.edit);
  o.input = convert_input(args.input);
  // Notes sent through error_lines are written as the work goes on, so they appear even when
  // publishing then fails, unlike `lines`.
  return run_and_print(args.threads, frame,
                       [&](std::string& lines) { return convert::publish(o, frame.backends, lines, error_lines(frame)); });
}

}  // namespace mirvok_radar_cli::drivers
