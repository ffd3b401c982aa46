// The info, dump and validate drivers: the command-line records handed to the report bodies.
#include "mirvok_radar_cli/dump/command.h"
#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/info/command.h"
#include "mirvok_radar_cli/validate/run.h"

namespace mirvok_radar_cli::drivers {

// Marks a failed write as an output failure and keeps the system's error code in `io`, so the
// cause is not lost.
CliError output_error(std::error_code error) {
  CliError e;
  e.kind = CliError::Kind::Output;
  e.io = error;
  return e;
}

// Lets a driver return the result of its last write directly: success stays success, and an error
// code becomes a `CliError`.
Status<CliError> written(Status<std::error_code> r) {
  if (r) return {};
  return mirvok_radar_base::fail(output_error(r.error()));
}

namespace {

// Filled by position: the station first, then the all-stations flag.
info::InputArgs info_input(const InputArgs& input) { return {input.station, input.all_stations}; }

}  // namespace

Status<CliError> info(const InfoArgs& args, Frame& frame) {
  // The command-line record and the report's record are separate types, copied field by field. An
  // option added to one must also be copied here, or the report sees its default.
  info::InfoArgs a;
  a.files = args.files;
  a.json = args.json;
  a.merge = args.merge;
  a.input = info_input(args.input);
  return info::run(a, frame.out, frame.err);
}

Status<CliError> dump(const DumpArgs& args, Frame& frame) {
  dump::DumpArgs a;
  a.file = args.file;
  a.json = args.json;
  a.data = args.data;
  a.rays = args.rays;
  a.fm301 = args.fm301;
  a.sweep = args.sweep;
  a.field = args.field;
  // The two enums are distinct types; whatever is not `Wmo` becomes `Xradar`.
  a.flavor = args.flavor == Fm301Flavor::Wmo ? dump::Fm301Flavor::Wmo : dump::Fm301Flavor::Xradar;
  a.input = info_input(args.input);
  return dump::run(a, frame.out);
}

Status<CliError> validate(const ValidateArgs& args, Frame& frame) {
  validate::ValidateArgs a;
  a.paths = args.paths;
  a.recursive = args.recursive;
  a.json = args.json;
  a.strict = args.strict;
  a.input = info_input(args.input);
  return validate::run(a, frame.out);
}

}  // namespace mirvok_radar_cli::drivers
