/*
 * Adds shared groups of options to a command and later moves their parsed values into records.
 * Each declare consumes the CommandSpec and returns the extended one, so calls can be chained, and
 * the matching from_matches looks the values up by the ids declared here. Values travel as
 * std::any, so the type named in a read has to be exactly the type its value parser stored, or
 * any_cast throws. Reads with one fail when nothing is stored, while reads with optional leave the
 * member empty.
 */
#include "mirvok_radar_cli/cmdline/option_groups.h"

namespace mirvok_radar_cli {

using namespace cmdline;

// The conflict is stated on one side only; the parser hands it to CLI11's excludes, which applies
// it in both directions. Both ids have to belong to the same command, since the parser looks the
// other one up there.
CommandSpec InputArgs::declare(CommandSpec command) {
  return std::move(command)
      .group("InputArgs", {"station", "all_stations"})
      .arg(option("station", "JMA tars: decode this station (JMA id such as ITOK, or station number) instead of the first",
                  text_value())
               .value("ID"))
      .arg(flag("all_stations", "JMA tars: decode every station").conflicts_with("station"));
}

ArgResult<InputArgs> InputArgs::from_matches(Matches& m) {
  InputArgs r;
  r.station = m.optional<std::string>("station");
  MIRVOK_TRY_ASSIGN(r.all_stations, m.one<bool>("all_stations"));
  return r;
}


CommandSpec Level2Args::declare(CommandSpec command) {
  return std::move(command)
      .group("Level2Args", {"level2_compression", "quantization", "nyquist", "unambiguous_range", "drop_negative_range_gates",
                            "strict"})
      .arg(defaulted_choice<backend::Level2Compression>("level2_compression", "Level II record packing",
                                                        backend::LEVEL2_COMPRESSION_CHOICES))
      .arg(defaulted_choice<backend::Level2Quantization>(
          "quantization",
          "Level II value coding: precise never codes a value more coarsely than its source; compatible keeps NEXRAD's "
          "word sizes (what xradar 0.12 reads); standard writes NOAA's codings where they hold every value. No policy "
          "clips a value",
          backend::LEVEL2_QUANTIZATION_CHOICES))
      .arg(option("nyquist",
                  "The radar's Nyquist velocity (m/s), written in every radial whose source has none (JMA volumes have "
                  "none). Without it such radials carry 0, which readers take as unknown",
                  float32_value())
               .value("M/S"))
      .arg(option("unambiguous_range", "The radar's unambiguous range (m), written in every radial whose source has none",
                  float32_value())
               .value("M"))
      .arg(flag("drop_negative_range_gates",
                "Leave out gates centred before the radar instead of refusing the field (Message 1 volumes place their "
                "Doppler gates from -375 m)"))
      .arg(flag("strict", "Fail, writing nothing, when the output would leave out a field or a sweep of the volume"));
}

// The two choices are read with one, so they need a stored value even when the user leaves the
// options out. The two float members stay empty in that case, which keeps "not given" apart from a
// given 0.
ArgResult<Level2Args> Level2Args::from_matches(Matches& m) {
  Level2Args r;
  MIRVOK_TRY_ASSIGN(r.level2_compression, m.one<backend::Level2Compression>("level2_compression"));
  MIRVOK_TRY_ASSIGN(r.quantization, m.one<backend::Level2Quantization>("quantization"));
  r.nyquist = m.optional<float>("nyquist");
  r.unambiguous_range = m.optional<float>("unambiguous_range");
  MIRVOK_TRY_ASSIGN(r.drop_negative_range_gates, m.one<bool>("drop_negative_range_gates"));
  MIRVOK_TRY_ASSIGN(r.strict, m.one<bool>("strict"));
  return r;
}

CommandSpec EditArgs::declare(CommandSpec command) {
  // Hands the whole comma list to SweepList::from_str as one word and wraps the result for
  // storage. On failure the string error travels back and is shown after the offending value.
  const ValueParser sweeps = [](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(auto list, SweepList::from_str(text));
    return std::any(std::move(list));
  };
  const ValueParser position = [](std::string_view text) -> Result<std::any, std::string> {
    MIRVOK_TRY_ASSIGN(auto p, backend::SitePosition::from_str(text));
    return std::any(p);
  };
  // A southern site such as -33.9,151.2,40 starts with a hyphen, which the parser would otherwise
  // take as a sign that the value is missing; hyphen_values is there for that case.
  return std::move(command)
      .group("EditArgs", {"sweeps", "sweeps_in_time_order", "split_scan_cycles", "position", "position_from"})
      .arg(option("sweeps",
                  "Keep only these sweeps, in this order: 0-based indices and ranges such as 0,2,5-9 (the numbers `info` "
                  "lists). Level II holds at most 32",
                  sweeps)
               .value("LIST"))
      .arg(flag("sweeps_in_time_order", "Put the sweeps in the order their first rays were collected"))
      .arg(flag("split_scan_cycles",
                "Write each scan cycle of the input as its own volume, its sweeps in the order they were collected (a JMA "
                "10-minute tar holds two 5-minute cycles; a Level II file holds one): convert writes cycle N to --output "
                "with _N before its extension (out_1.ar2v), publish publishes each"))
      .arg(option("position",
                  "Site position to write, as LAT,LON,HEIGHT: degrees north, degrees east, metres above sea level "
                  "(Message 1 volumes carry none)",
                  position)
               .value("LAT,LON,HEIGHT")
               .hyphen_values()
               .conflicts_with("position_from"))
      .arg(option("position_from",
                  "Take the site position from another file of the same radar (a Message 31 file for a Message 1 volume, "
                  "for example)",
                  path_value())
               .value("FILE"));
}

// Values are moved out and their ids erased, so a second call on the same Matches would find the
// flags missing and fail.
ArgResult<EditArgs> EditArgs::from_matches(Matches& m) {
  EditArgs r;
  r.sweeps = m.optional<SweepList>("sweeps");
  MIRVOK_TRY_ASSIGN(r.sweeps_in_time_order, m.one<bool>("sweeps_in_time_order"));
  MIRVOK_TRY_ASSIGN(r.split_scan_cycles, m.one<bool>("split_scan_cycles"));
  r.position = m.optional<backend::SitePosition>("position");
  r.position_from = m.optional<std::filesystem::path>("position_from");
  return r;
}

// Returns a bare ArgSpec, so the command that wants it attaches it and reads threads back itself.
// The default in the help text is words only: with the option left out nothing is stored, so read
// it with optional.
ArgSpec cmdline::pool_threads_option() {
  return option("threads",
                "Worker threads for decoding and compressing (default: one per core). Each Level II compressing thread "
                "holds about 18 MB",
                integer_value<uint32_t>(1, 1024))
      .value("N");
}

}  // namespace mirvok_radar_cli
