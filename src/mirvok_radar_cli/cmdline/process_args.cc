/*
 * Declares the options of one command on a CommandSpec and reads the parsed matches back into a
 * ProcessArgs record. The two halves meet through the option names: a string given to positional,
 * option or flag in declare is the key that from_matches asks for, so a name or value type changed
 * on one side must change on the other. Both end by handing over to InputArgs, whose options live
 * on the same command. Declaring comes before the parse, reading after it.
 */
#include "mirvok_radar_cli/cmdline/process_args.h"

#include "mirvok_radar_base/float_text.h"

namespace mirvok_radar_cli::process {

using namespace cmdline;

namespace {

// Help line and aliases stay empty here. The chosen value is read back as plain text, not as an
// enum, so these spellings are what later code compares against.
constexpr std::array<Choice, 3> BANDS{{{"s", {}, {}}, {"c", {}, {}}, {"x", {}, {}}}};
constexpr std::array<Choice, 3> DEALIAS_METHODS{{{"region", {}, {}}, {"pyart", {}, {}}, {"volume", {}, {}}}};

// The numeric defaults as the shortest text of their 32-bit values, made once per process.
const std::string& threshold_default() {
  // Must stay equal to the initializer of threshold_dbz in ProcessArgs. The f suffix matters: the
  // shortest text that gives back this 32-bit value is 18.3, while the same value widened to
  // double would print as 18.299999....
  static const std::string text = mirvok_radar_base::shortest_float_text(18.3f);
  return text;
}
const std::string& height_default() {
  // Must stay equal to the initializer of height_m in ProcessArgs.
  static const std::string text = mirvok_radar_base::shortest_float_text(3000.0f);
  return text;
}

}  // namespace

CommandSpec ProcessArgs::declare(CommandSpec command) {
  command = std::move(command)
                .group("ProcessArgs")
                .arg(positional("file", "Input radar file (one volume)", path_value()).req())
                .arg(option("products", "Comma-separated product IDs; see `products`", text_value()).req().many().split())
                .arg(option("output", "Output file. FM301 preserves derived fields without NEXRAD restrictions", path_value())
                         .short_letter('o')
                         .req())
                .arg(choice_option<backend::OutputFormat>("to", "Output format", backend::OUTPUT_FORMAT_CHOICES).defaults("fm301"))
                .arg(text_choice_option("band", "Radar band (s, c, x) for band-dependent products", BANDS))
                .arg(option("sweeps", "Selected sweep indices for sweep products (columns still use all sweeps)",
                            sweep_index_value())
                         .many()
                         .split())
                .arg(flag("overwrite", "Replace existing derived fields in the output volume"))
                .arg(option("threshold_dbz", "Reflectivity threshold for echo products (dBZ)", float32_value())
                         .defaults(threshold_default()))
                .arg(option("height_m", "Low-level composite ceiling above the radar (metres)", float32_value())
                         .defaults(height_default()))
                .arg(option("freezing_level_m", "Freezing level above the radar (metres)", float32_value()))
                .arg(option("minus20c_level_m", "Minus-20-C level above the radar (metres)", float32_value()))
                .arg(text_choice_option("dealias_method", "Dealiasing engine", DEALIAS_METHODS).defaults("region"))
                .arg(option("previous", "Previous radar file for the volume dealiaser", path_value()))
                .arg(option("environment_profile",
                            "Environmental wind profile JSON (valid_time and levels) for the volume dealiaser", path_value()))
                .arg(flag("strict", "Refuse unavailable products or writer omissions before writing"))
                .arg(flag("force", "Replace an existing output file"));
  return InputArgs::declare(std::move(command));
}

// Arguments that are required, have a default or are flags are read with one, whose result can be
// an error; options that may be absent without a default use optional and stay empty.
ArgResult<ProcessArgs> ProcessArgs::from_matches(Matches& m) {
  ProcessArgs r;
  MIRVOK_TRY_ASSIGN(r.file, m.one<std::filesystem::path>("file"));
  r.products = m.all<std::string>("products");
  MIRVOK_TRY_ASSIGN(r.output, m.one<std::filesystem::path>("output"));
  MIRVOK_TRY_ASSIGN(r.to, m.one<backend::OutputFormat>("to"));
  r.band = m.optional<std::string>("band");
  // The test keeps "not given" apart from a list: assigning the vector from all directly would
  // fill the optional even when no sweep was named.
  if (m.contains("sweeps")) r.sweeps = m.all<std::size_t>("sweeps");
  MIRVOK_TRY_ASSIGN(r.overwrite, m.one<bool>("overwrite"));
  MIRVOK_TRY_ASSIGN(r.threshold_dbz, m.one<float>("threshold_dbz"));
  MIRVOK_TRY_ASSIGN(r.height_m, m.one<float>("height_m"));
  r.freezing_level_m = m.optional<float>("freezing_level_m");
  r.minus20c_level_m = m.optional<float>("minus20c_level_m");
  MIRVOK_TRY_ASSIGN(r.dealias_method, m.one<std::string>("dealias_method"));
  r.previous = m.optional<std::filesystem::path>("previous");
  r.environment_profile = m.optional<std::filesystem::path>("environment_profile");
  MIRVOK_TRY_ASSIGN(r.strict, m.one<bool>("strict"));
  MIRVOK_TRY_ASSIGN(r.force, m.one<bool>("force"));
  MIRVOK_TRY_ASSIGN(r.input, InputArgs::from_matches(m));
  return r;
}

}  // namespace mirvok_radar_cli::process
