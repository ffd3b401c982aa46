/*
 * Builds the volume-level record from the file's global attributes and a handful of small
 * variables. describe_volume runs in one pass: each step reads an attribute or variable through
 * the helpers, checks it, and fills a slot or leaves it at its default, so bad metadata never
 * raises an error. Global attributes that no slot can represent are copied to the volume's
 * attribute list, so that a later rewrite can restore them. Step order matters for the simulated
 * flag, which the simulation texts may override after the attribute has set it.
 */
#include "mirvok_radar_io_cfradial/cfradial/describe.h"

#include <array>
#include <cmath>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_cfradial/cfradial/coords.h"
#include "mirvok_radar_io_cfradial/cfradial/kept.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"

namespace mirvok_radar_io_cfradial::cfradial {

namespace model = mirvok_radar_core::model;

namespace {

// Global attributes that a later step turns into a slot. A name outside this list is copied to the
// attribute list, so a new slot needs its name added here or the value is held twice.
constexpr std::array<std::string_view, 31> MAPPED = {
    "Conventions", "version", "title", "institution", "references", "source", "history", "comment",
    "instrument_name", "site_name", "scan_name", "scan_id", "platform_is_mobile", "ray_times_increase",
    "simulated", "vcp_pattern", "vcp_source_document", "vcp_source_revision", "vcp_source_rda_build",
    "vcp_source_figure", "vcp_pulse_length", "vcp_adaptations", "polarization", "calibration",
    "forward_operator", "forward_operator_config", "source_model", "microphysics_scheme", "scattering_model",
    "time_coverage_start", "time_coverage_end"};

// The index of a name is cast straight to model::PlatformType, so the order here must stay equal
// to the order of that enum.
constexpr std::array<std::string_view, 12> PLATFORMS = {
    "fixed", "vehicle", "ship", "aircraft", "aircraft_fore", "aircraft_aft", "aircraft_tail", "aircraft_belly",
    "aircraft_roof", "aircraft_nose", "satellite_orbit", "satellite_geostat"};
// Indexed like PLATFORMS, with the position cast to model::PrimaryAxis.
constexpr std::array<std::string_view, 6> AXES = {"axis_z", "axis_y", "axis_x", "axis_z_prime", "axis_y_prime", "axis_x_prime"};

// Text goes through parse_bool and numbers count as true unless zero, NaN included. None means
// absent or not understood, and the attribute loop relies on that to decide whether to keep the
// original.
std::optional<bool> flag_value(const netcdf3::NcValue* v) {
  if (!v) return std::nullopt;
  if (const auto* t = std::get_if<std::string>(v)) return parse_bool(*t);
  if (auto n = netcdf3::first_number(*v)) return *n != 0.0 || std::isnan(*n);
  return std::nullopt;
}

// The trimmed text of a text attribute when it is not empty.
std::optional<std::string> nonempty(const netcdf::NcFile& file, std::string_view name) {
  const auto* t = file.attrs.text(name);
  if (!t) return std::nullopt;
  std::string s = trim(*t);
  if (s.empty()) return std::nullopt;
  return s;
}

// Absent variables and failed reads both give none, so an unreadable optional variable does not
// stop the description.
std::optional<double> var_first_number(const netcdf::NcFile& file, const std::string& name) {
  const auto* v = file.var(name);
  if (!v) return std::nullopt;
  auto a = file.read_var(*v);
  if (!a) return std::nullopt;
  return a->get_f64(0);
}

// Accepts one optional sign and then digits only: "+7" gives 7, while "-", "12a" and "1.0" give
// none.
std::optional<int64_t> parse_i64(std::string_view s) {
  size_t at = 0;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  if (at >= s.size()) return std::nullopt;
  __int128 v = 0;
  for (; at < s.size(); ++at) {
    if (s[at] < '0' || s[at] > '9') return std::nullopt;
    v = v * 10 + (s[at] - '0');
    // Stopping just past 2^63 keeps the 128-bit sum from overflowing on long digit runs. 2^63
    // itself must pass here because its negative is the smallest int64; the check after the sign
    // is applied rejects it when positive.
    if (v > (__int128{1} << 63)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// Any other text gives none rather than false, so callers can tell an unknown word from a clear no
// and keep the attribute as written.
std::optional<bool> parse_bool(std::string_view text) {
  const std::string t = lower(trim(text));
  if (t == "1" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "false") return false;
  return std::nullopt;
}

// Numeric variables give none, as do absent or unreadable ones and a string variable without
// elements.
std::optional<std::string> char_var_text(const netcdf::NcFile& file, const std::string& name) {
  const auto* v = file.var(name);
  if (!v) return std::nullopt;
  auto a = file.read_var(*v);
  if (!a) return std::nullopt;
  if (const auto* c = std::get_if<netcdf3::CharData>(&a->v)) return netcdf3::text_of(c->bytes);
  if (const auto* s = std::get_if<std::vector<std::string>>(&a->v)) {
    if (s->empty()) return std::nullopt;
    return trim(s->front());
  }
  return std::nullopt;
}

// time_dimension is an index into file.dims and is needed only to recognise per-ray site
// positions. The coverage pair is set only when both ends are given.
Volume describe_volume(const netcdf::NcFile& file, std::optional<size_t> time_dimension, const Instant& reference,
                       std::optional<Instant> coverage_start, std::optional<Instant> coverage_end) {
  Volume v;
  auto& g = v.global_attrs;
  // 1-4. Names.
  const auto* instrument = file.attrs.text("instrument_name");
  const auto* site = file.attrs.text("site_name");
  // Presence decides, not content: a blank instrument_name does not fall through to site_name but
  // ends up as "CFRAD".
  std::string name = instrument ? trim(*instrument) : site ? trim(*site) : std::string();
  g.instrument_name = name.empty() ? "CFRAD" : name;
  v.time_reference = model::floor_to_second(reference);
  // Stored untrimmed, unlike the instrument name derived from it above.
  if (site) g.site_name = *site;
  g.title = nonempty(file, "title");
  g.institution = nonempty(file, "institution");
  g.references = nonempty(file, "references");
  g.source = nonempty(file, "source");
  g.history = nonempty(file, "history");
  g.comment = nonempty(file, "comment");
  // 5. Flags.
  const auto mobile = flag_value(file.attrs.get("platform_is_mobile"));
  const auto increase = flag_value(file.attrs.get("ray_times_increase"));
  const auto simulated = flag_value(file.attrs.get("simulated"));
  g.platform_is_mobile = mobile.value_or(false);
  // Stays optional, so an unstated ray order remains distinct from a stated false; the other two
  // flags default to false.
  g.ray_times_increase = increase;
  g.simulated = simulated.value_or(false);
  // 6. Global attributes without a slot.
  for (const auto& [aname, value] : file.attrs.entries()) {
    bool mapped = false;
    for (auto m : MAPPED) mapped = mapped || m == aname;
    bool keep = !mapped;
    const auto* t = std::get_if<std::string>(&value);
    if (aname == "platform_is_mobile" || aname == "ray_times_increase" || aname == "simulated") {
      // A flag that could not be read, such as "maybe", leaves its slot at the default, so the
      // original value has to survive in the attribute list.
      keep = !flag_value(&value).has_value();
    } else if (aname == "time_coverage_start" || aname == "time_coverage_end") {
      // The coverage variables say the same, but a rewrite keeps the attribute as the file had it.
      keep = true;
    } else if (mapped && t != nullptr && trim(*t).empty() && aname != "Conventions" && aname != "version" &&
               aname != "instrument_name" && aname != "site_name") {
      // An empty text has no slot (the slots hold texts with content); kept so a rewrite has it.
      keep = true;
    }
    if (keep) g.attrs.emplace_back(aname, attr_value(value));
  }
  // 7. Volume number.
  if (auto n = var_first_number(file, "volume_number");
      n && std::isfinite(*n) && std::trunc(*n) == *n && *n >= -2147483648.0 && *n <= 2147483647.0) {
    // The tests above make this cast exact and in range. A value such as 7.5 or NaN leaves the
    // volume number unset by this step.
    v.volume_number = static_cast<int32_t>(*n);
  }
  // 8. Character variables.
  const auto text_var = [&](const std::string& n) -> std::optional<std::string> {
    // Trimmed so that padded text still compares equal to the table entries.
    auto t = char_var_text(file, n);
    if (t) t = trim(*t);
    return t;
  };
  if (auto t = text_var("platform_type")) {
    // A text that matches no entry leaves the default platform type in place.
    for (size_t i = 0; i < PLATFORMS.size(); ++i)
      if (PLATFORMS[i] == *t) v.platform_type = static_cast<model::PlatformType>(i);
  }
  if (auto t = text_var("instrument_type"); t && *t == "lidar") v.instrument_type = model::InstrumentType::Lidar;
  if (auto t = text_var("primary_axis")) {
    for (size_t i = 0; i < AXES.size(); ++i)
      if (AXES[i] == *t) v.primary_axis = static_cast<model::PrimaryAxis>(i);
  }
  if (auto t = text_var("status_str"); t && !t->empty()) v.status_str = *t;
  // 9. Site position.
  const auto position = [&](const std::string& n) -> std::optional<double> {
    const auto* var = file.var(n);
    if (!var) return std::nullopt;
    // A scalar is accepted, and so is a variable along time alone, whose first value then stands
    // for the whole volume. Any other shape gives none.
    if (!var->dims.empty()) {
      if (var->dims.size() != 1) return std::nullopt;
      const size_t d = var->dims[0];
      // Without a known time dimension the dimension's name decides, and the index is checked
      // before the lookup.
      if (time_dimension ? d != *time_dimension : (d >= file.dims.size() || file.dims[d].name != "time")) return std::nullopt;
    }
    auto x = var_first_number(file, n);
    if (!x || !std::isfinite(*x)) return std::nullopt;
    return x;
  };
  v.latitude = position("latitude");
  v.longitude = position("longitude");
  v.altitude = position("altitude");
  v.altitude_agl = position("altitude_agl");
  // 10. Format texts.
  const auto* version = file.attrs.text("version");
  v.provenance.source_version = version ? *version : std::string("CfRadial-1");
  if (const auto* c = file.attrs.text("Conventions")) v.provenance.source_conventions = *c;
  v.provenance.compression = "cfradial1-netcdf3";
  // 11. Scan name and id.
  auto& scan = v.scan_strategy;
  scan.scan_name = nonempty(file, "scan_name");
  std::optional<std::string> scan_id_text = nonempty(file, "scan_id");
  // A numeric scan_id is turned into text first, so both forms go through the same parse below.
  if (!scan_id_text) {
    if (const auto* a = file.attrs.get("scan_id")) {
      if (auto n = netcdf3::first_number(*a); n && std::isfinite(*n)) scan_id_text = mirvok_radar_base::shortest_float_text(*n);
    }
  }
  // The text is kept only when the integer cannot reproduce it. "42" prints back as "42" and is
  // dropped; "007" parses to 7 but prints as "7", so it is kept, as is "A12", which does not
  // parse.
  std::optional<std::string> kept_id_text = scan_id_text;
  if (scan_id_text) {
    if (auto n = parse_i64(*scan_id_text)) {
      scan.scan_id = *n;
      if (std::to_string(*n) == *scan_id_text) kept_id_text.reset();
    }
  }
  // 12. Coverage pattern.
  if (const auto* a = file.attrs.get("vcp_pattern")) {
    // Zero, fractions and anything above 65535 are refused, so the cast to 16 bits cannot change
    // the value.
    if (auto n = netcdf3::first_number(*a); n && std::isfinite(*n) && std::trunc(*n) == *n && *n >= 1 && *n <= 65535) {
      scan.vcp = static_cast<uint16_t>(*n);
    }
  }
  // 13. Scan definition.
  model::ScanDefinition def;
  def.source_document = nonempty(file, "vcp_source_document");
  def.source_revision = nonempty(file, "vcp_source_revision");
  def.source_rda_build = nonempty(file, "vcp_source_rda_build");
  def.source_figure = nonempty(file, "vcp_source_figure");
  def.pulse_length = nonempty(file, "vcp_pulse_length");
  def.adaptations = nonempty(file, "vcp_adaptations");
  def.scan_id_text = kept_id_text;
  // A definition is attached only if some member was filled, which keeps "no definition" distinct
  // from an empty one. A kept scan id text alone is enough.
  if (!(def == model::ScanDefinition{})) scan.definition = std::move(def);
  // 14. Polarization and calibration notes.
  v.provenance.polarization_note = nonempty(file, "polarization");
  v.provenance.calibration_note = nonempty(file, "calibration");
  // 15. Simulation provenance.
  model::SimulationProvenance sim;
  sim.forward_operator = nonempty(file, "forward_operator");
  sim.forward_operator_config = nonempty(file, "forward_operator_config");
  sim.source_model = nonempty(file, "source_model");
  sim.microphysics_scheme = nonempty(file, "microphysics_scheme");
  sim.scattering_model = nonempty(file, "scattering_model");
  if (sim.forward_operator || sim.forward_operator_config || sim.source_model || sim.microphysics_scheme ||
      sim.scattering_model) {
    v.simulation = std::move(sim);
    // Any simulation text marks the volume as simulated, even where the attribute said false.
    g.simulated = true;
  }
  // 16-17.
  if (coverage_start && coverage_end) v.time_coverage = std::make_pair(*coverage_start, *coverage_end);
  v.provenance.source_format = model::SourceFormat::CfRadial1;
  return v;
}

}  // namespace mirvok_radar_io_cfradial::cfradial
