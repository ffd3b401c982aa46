// The sections of the CfRadial 1 writer other than the field variables.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"
#include "mirvok_radar_io_cfradial/write/writer.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_base::fail;
using mirvok_radar_core::fm301::coverage_time_string;
using mirvok_radar_core::fm301::time_string;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::Sweep;

namespace {
// Marks missing values in the double variables below and doubles as their _FillValue.
constexpr double NAND = std::numeric_limits<double>::quiet_NaN();
// Indexed by the numeric value of platform_type, so the order has to follow that enum; a new enum
// value needs an entry here.
constexpr std::string_view PLATFORM_TYPES[] = {"fixed", "vehicle", "ship", "aircraft", "aircraft_fore", "aircraft_aft",
                                               "aircraft_tail", "aircraft_belly", "aircraft_roof", "aircraft_nose",
                                               "satellite_orbit", "satellite_geostat"};
// Indexed by primary_axis in the same way, so its order is fixed by that enum.
constexpr std::string_view PRIMARY_AXES[] = {"axis_z", "axis_y", "axis_x", "axis_z_prime", "axis_y_prime", "axis_x_prime"};
}  // namespace

// Writes the file-level attributes in a fixed order: conventions, descriptive texts, scan
// identity, flags, scan definition, notes and simulation, then the volume's remaining attributes.
// Optional values that are absent are left out, not written empty, and the first failure ends the
// method.
WStatus Writer::global_attrs() {
  const auto& v = vol();
  const auto& g = v.global_attrs;
  const auto& p = v.provenance;
  // A volume that came from CfRadial 1 keeps the convention and version strings of its source, and
  // has none if the source had none. Others get the fixed pair.
  if (!from_cfradial1) {
    MIRVOK_TRY(global("Conventions", text("CF/Radial instrument_parameters radar_parameters radar_calibration")));
    MIRVOK_TRY(global("version", text("1.4")));
  } else {
    if (p.source_conventions) MIRVOK_TRY(global("Conventions", text(*p.source_conventions)));
    if (p.source_version) MIRVOK_TRY(global("version", text(*p.source_version)));
  }
  // The table holds pointers to the optionals, so the texts are not copied just to test whether
  // they are present.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"title", &g.title}, {"institution", &g.institution}, {"references", &g.references},
      {"source", &g.source}, {"history", &g.history}, {"comment", &g.comment}};
  for (const auto& [n, t] : texts) {
    if (*t) MIRVOK_TRY(global(n, text(**t)));
  }
  MIRVOK_TRY(global("instrument_name", text(g.instrument_name)));
  if (g.site_name) MIRVOK_TRY(global("site_name", text(*g.site_name)));
  const auto& scan = v.scan_strategy;
  if (scan.scan_name) MIRVOK_TRY(global("scan_name", text(*scan.scan_name)));
  const auto* def = scan.definition.get();
  // A textual scan id wins over the numeric one, so scan_id is written at most once here, with the
  // type of its source.
  if (def != nullptr && def->scan_id_text) {
    MIRVOK_TRY(global("scan_id", text(*def->scan_id_text)));
  } else if (scan.scan_id) {
    MIRVOK_TRY(global("scan_id", int_or_double(static_cast<double>(*scan.scan_id))));
  }
  MIRVOK_TRY(global("platform_is_mobile", text(g.platform_is_mobile ? "true" : "false")));
  if (g.ray_times_increase) MIRVOK_TRY(global("ray_times_increase", text(*g.ray_times_increase ? "true" : "false")));
  // The bare flag is written only without a simulation description; with one, the attributes taken
  // from it further down stand in for the flag.
  if (g.simulated && !v.simulation) MIRVOK_TRY(global("simulated", text("true")));
  if (scan.vcp) MIRVOK_TRY(global("vcp_pattern", ints({*scan.vcp})));
  if (def != nullptr) {
    const std::pair<std::string_view, const std::optional<std::string>*> d[] = {
        {"vcp_source_document", &def->source_document}, {"vcp_source_revision", &def->source_revision},
        {"vcp_source_rda_build", &def->source_rda_build}, {"vcp_source_figure", &def->source_figure},
        {"vcp_pulse_length", &def->pulse_length}, {"vcp_adaptations", &def->adaptations}};
    for (const auto& [n, t] : d) {
      if (*t) MIRVOK_TRY(global(n, text(**t)));
    }
  }
  if (p.polarization_note) MIRVOK_TRY(global("polarization", text(*p.polarization_note)));
  if (p.calibration_note) MIRVOK_TRY(global("calibration", text(*p.calibration_note)));
  if (const auto* sim = v.simulation.get()) {
    const std::pair<std::string_view, const std::optional<std::string>*> d[] = {
        {"forward_operator", &sim->forward_operator}, {"forward_operator_config", &sim->forward_operator_config},
        {"source_model", &sim->source_model}, {"microphysics_scheme", &sim->microphysics_scheme},
        {"scattering_model", &sim->scattering_model}};
    for (const auto& [n, t] : d) {
      if (*t) MIRVOK_TRY(global(n, text(**t)));
    }
  }
  // Two names are not copied through. _NCProperties records the library that wrote a netCDF-4
  // file, which would be untrue of this one, and n_gates_vary has to describe the grid built for
  // this output, not the one the volume was read with.
  for (const auto& [n, value] : g.attrs) {
    if (n == "_NCProperties") continue;
    if (n == "n_gates_vary") {
      MIRVOK_TRY(global(n, text(grid.ragged ? "true" : "false")));
      continue;
    }
    MIRVOK_TRY(global(n, attr_values(value)));
  }
  // Covers volumes whose attributes lack the name. If the loop has already written it, both values
  // come from the same flag and agree.
  if (grid.ragged) MIRVOK_TRY(global("n_gates_vary", text("true")));
  return {};
}

// Writes the variables that belong to the volume as a whole: numbers and texts without a sweep
// dimension, the time coverage, the fixed position, the frequencies and the antenna values. Most
// appear only if the volume has them; the platform and instrument types and the time coverage are
// written in any case.
WStatus Writer::root_variables() {
  const auto& v = vol();
  if (v.volume_number) slotted("volume_number", {}, ints({*v.volume_number}), {attr("long_name", "data_volume_index_number")}, {});
  MIRVOK_TRY(text_variable("platform_type", PLATFORM_TYPES[static_cast<size_t>(v.platform_type)], {attr("long_name", "platform_type")}));
  MIRVOK_TRY(text_variable("instrument_type", v.instrument_type == mirvok_radar_core::model::InstrumentType::Lidar ? "lidar" : "radar",
                           {attr("long_name", "type_of_instrument")}));
  if (v.primary_axis) {
    MIRVOK_TRY(text_variable("primary_axis", PRIMARY_AXES[static_cast<size_t>(*v.primary_axis)], {attr("long_name", "primary_axis_of_rotation")}));
  }
  if (v.status_str) MIRVOK_TRY(text_variable("status_str", *v.status_str, {}));
  // Coverage falls back in steps: the stated pair, then the extent of the ray times, then the
  // reference time for both ends. The two coverage variables therefore have a value even for a
  // volume without rays.
  auto coverage = v.time_coverage;
  if (!coverage) coverage = v.ray_time_extent();
  if (!coverage) coverage = std::make_pair(v.time_reference, v.time_reference);
  MIRVOK_TRY(text_variable("time_coverage_start", coverage_time_string(coverage->first),
                           {attr("standard_name", "data_volume_start_time_utc"), attr("comment", "ray times are relative to start time in secs")}));
  MIRVOK_TRY(text_variable("time_coverage_end", coverage_time_string(coverage->second), {attr("standard_name", "data_volume_end_time_utc")}));

  // The single position is dropped only when each sweep carries its own platform track. With a
  // mixture it stays, as the sweeps without a track still need it.
  const bool all_tracks = std::all_of(v.sweeps.begin(), v.sweeps.end(), [](const Sweep& s) { return s.platform_track.has_value(); });
  if (!all_tracks) {
    const std::tuple<std::string_view, const std::optional<double>*, std::string_view> pos[] = {
        {"latitude", &v.latitude, "degrees_north"}, {"longitude", &v.longitude, "degrees_east"}, {"altitude", &v.altitude, "meters"}};
    for (const auto& [n, value, units] : pos) {
      Nc3Attrs defaults{attr("long_name", n), attr("standard_name", n), attr("units", units)};
      // A missing coordinate is written as NaN with a matching _FillValue. The exception is a
      // volume read from CfRadial 1 with no recorded attributes for that variable in the root
      // group: there the variable is left out, so output does not gain one the source lacked.
      if (!value->has_value()) {
        const bool recorded = std::any_of(v.variable_attrs.begin(), v.variable_attrs.end(),
                                          [&](const auto& r) { return r.group.empty() && r.variable == n; });
        if (from_cfradial1 && !recorded) continue;
        defaults.push_back(attr("_FillValue", doubles({NAND})));
      }
      slotted(std::string(n), {}, doubles({value->value_or(NAND)}), std::move(defaults), {});
    }
    if (v.altitude_agl) slotted("altitude_agl", {}, doubles({*v.altitude_agl}), {attr("units", "meters")}, {});
  }
  // The dimension is made only when there are frequencies, because add_dim refuses a length of 0.
  if (!v.frequency_hz.empty()) {
    MIRVOK_TRY_ASSIGN(auto d, nc.add_dim("frequency", v.frequency_hz.size()));
    slotted("frequency", {d}, doubles(v.frequency_hz), {attr("standard_name", "radiation_frequency"), attr("units", "s-1")}, {});
  }
  const std::tuple<std::string_view, const std::optional<float>*, std::string_view> params[] = {
      {"radar_antenna_gain_h", &v.antenna_gain_h_db, "dB"}, {"radar_antenna_gain_v", &v.antenna_gain_v_db, "dB"},
      {"radar_beam_width_h", &v.beam_width_h_deg, "degrees"}, {"radar_beam_width_v", &v.beam_width_v_deg, "degrees"},
      {"radar_rx_bandwidth", &v.receiver_bandwidth_hz, "s-1"}};
  for (const auto& [n, value, units] : params) {
    if (*value) slotted(std::string(n), {}, floats({**value}), {attr("units", units)}, {});
  }
  if (const auto* geo = v.georeferencing_correction.get()) {
    for (const auto& [n, value] : geo->entries()) {
      if (value) slotted(std::string(n), {}, floats({*value}), {}, {});
    }
  }
  return {};
}

namespace {

// Collects one optional mode word per sweep. If only the second of three sweeps has one, the
// result is an empty string, the word and an empty string, which keeps positions aligned with
// sweeps. When no sweep has one it returns nothing, and the caller leaves the variable out.
template <class W>
std::optional<std::vector<std::string>> mode_words(const std::vector<Sweep>& sweeps, const std::optional<W> Sweep::*slot) {
  bool any = false;
  std::vector<std::string> out;
  for (const auto& s : sweeps) {
    const auto& w = s.*slot;
    any = any || w.has_value();
    out.emplace_back(w ? std::string(w->as_str()) : std::string());
  }
  if (!any) return std::nullopt;
  return out;
}

// The shortest decimal that reads back to the same double, without exponent.
std::string number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Tries ever more decimals until the text reads back exactly: 250 stops at p = 0 and gives
  // "250", 0.1 stops at p = 1.
  for (int p = 0; p <= 17; ++p) {
    std::string t = fmt::format("{:.{}f}", x, p);
    if (std::stod(t) == x) return t;
  }
  // Reached by values that 17 decimals cannot hold, such as 1e-30, which print as zero in the loop
  // and so do not compare equal.
  return fmt::format("{}", x);
}

}  // namespace

// Writes the variables with one entry per sweep. Their entries follow the order of the volume's
// sweeps, the same order in which coordinates joins the rays, so the start and end indexes point
// into its time, azimuth and elevation arrays.
WStatus Writer::sweep_variables() {
  const auto& sweeps = vol().sweeps;
  std::vector<int32_t> numbers, starts, ends;
  std::vector<float> angles;
  int32_t running = 0;
  for (size_t i = 0; i < sweeps.size(); ++i) {
    // The position serves as number unless the attribute holds a whole number that fits 32 bits. A
    // value of 7.0 is taken; 2.5, NaN or 3e9 is ignored, which also keeps the cast defined.
    int32_t number = static_cast<int32_t>(i);
    if (const auto* a = mirvok_radar_core::model::find_attr(sweeps[i].attrs, "sweep_number")) {
      if (auto x = a->as_f64(); x && *x == std::trunc(*x) && std::abs(*x) <= 2147483647.0) number = static_cast<int32_t>(*x);
    }
    numbers.push_back(number);
    angles.push_back(sweeps[i].fixed_angle);
    const auto n = static_cast<int32_t>(sweeps[i].ray_count());
    starts.push_back(running);
    // The end index is inclusive: sweeps of 360 and 180 rays start at 0 and 360 and end at 359 and
    // 539. An empty sweep ends one before its start. The sums run in unsigned arithmetic because
    // signed overflow would be undefined.
    ends.push_back(static_cast<int32_t>(static_cast<uint32_t>(running) + static_cast<uint32_t>(n) - 1u));
    running = static_cast<int32_t>(static_cast<uint32_t>(running) + static_cast<uint32_t>(n));
  }
  slotted("sweep_number", {sweep_dim}, ints(numbers), {attr("long_name", "sweep_index_number_0_based")}, {});
  slotted("fixed_angle", {sweep_dim}, floats(angles), {attr("long_name", "ray_target_fixed_angle"), attr("units", "degrees")}, {});
  slotted("sweep_start_ray_index", {sweep_dim}, ints(starts), {attr("long_name", "index_of_first_ray_in_sweep")}, {});
  slotted("sweep_end_ray_index", {sweep_dim}, ints(ends), {attr("long_name", "index_of_last_ray_in_sweep")}, {});
  std::vector<std::string> modes;
  for (const auto& s : sweeps) modes.emplace_back(s.sweep_mode.as_str());
  MIRVOK_TRY(sweep_strings("sweep_mode", modes, "scan_mode_for_sweep"));
  if (auto w = mode_words(sweeps, &Sweep::polarization_mode)) MIRVOK_TRY(sweep_strings("polarization_mode", *w, "polarization_mode_for_sweep"));
  if (auto w = mode_words(sweeps, &Sweep::prt_mode)) MIRVOK_TRY(sweep_strings("prt_mode", *w, "transmit_pulse_mode"));
  if (auto w = mode_words(sweeps, &Sweep::follow_mode)) MIRVOK_TRY(sweep_strings("follow_mode", *w, "follow_mode_for_scan_strategy"));
  // Three states are kept apart: an empty string for a sweep that does not say, "true" and
  // "false". If no sweep says, the variable is left out.
  if (std::any_of(sweeps.begin(), sweeps.end(), [](const Sweep& s) { return s.rays_are_indexed.has_value(); })) {
    std::vector<std::string> t;
    for (const auto& s : sweeps) t.emplace_back(!s.rays_are_indexed ? "" : *s.rays_are_indexed ? "true" : "false");
    MIRVOK_TRY(sweep_strings("rays_are_indexed", t, "flag_for_indexed_rays"));
  }
  // Writes nothing if no sweep has the value; otherwise the gaps are filled with -9999, which is
  // also declared as _FillValue.
  auto optional_floats = [&](std::string name, const std::optional<float> Sweep::*slot, std::string_view long_name, std::string_view units) {
    if (std::none_of(sweeps.begin(), sweeps.end(), [&](const Sweep& s) { return (s.*slot).has_value(); })) return;
    std::vector<float> v;
    for (const auto& s : sweeps) v.push_back((s.*slot).value_or(-9999.0f));
    slotted(std::move(name), {sweep_dim}, floats(v), {attr("long_name", long_name), attr("units", units), attr("_FillValue", floats({-9999.0f}))}, {});
  };
  optional_floats("target_scan_rate", &Sweep::target_scan_rate, "target_scan_rate_for_sweep", "degrees per second");
  optional_floats("ray_angle_res", &Sweep::rays_angle_resolution, "angular_resolution_between_rays", "degrees");

  const auto* def = vol().scan_strategy.definition.get();
  // Legs are matched to sweeps by position alone, so a definition with another number of legs is
  // not written at all.
  if (def != nullptr && def->legs.size() == sweeps.size()) {
    // The getters return -9999 for a missing value, and a column holding nothing else is left out.
    // A new getter has to use the same marker for this test to work.
    auto leg_ints = [&](std::string name, auto get) {
      std::vector<int32_t> v;
      for (const auto& l : def->legs) v.push_back(get(l));
      if (std::all_of(v.begin(), v.end(), [](int32_t x) { return x == -9999; })) return;
      slotted(std::move(name), {sweep_dim}, ints(v), {}, {});
    };
    auto leg_floats = [&](std::string name, auto get) {
      std::vector<float> v;
      for (const auto& l : def->legs) v.push_back(get(l));
      if (std::all_of(v.begin(), v.end(), [](float x) { return x == -9999.0f; })) return;
      slotted(std::move(name), {sweep_dim}, floats(v), {}, {});
    };
    // Turns a word into its position in the list, counted from 1: waveform "B" becomes 3. An
    // absent or unlisted word gives -9999. The lists therefore define the codes in the file, and
    // new words belong at their end.
    auto code = [](const std::optional<std::string>& t, std::initializer_list<std::string_view> words) {
      int32_t i = 1;
      for (auto w : words) {
        if (t && *t == w) return i;
        ++i;
      }
      return -9999;
    };
    using Leg = mirvok_radar_core::model::ScanLeg;
    leg_ints("vcp_source_row_index", [](const Leg& l) { return l.source_row_index ? int32_t{*l.source_row_index} : -9999; });
    leg_floats("vcp_azimuth_rate", [](const Leg& l) { return l.azimuth_rate_deg_per_second.value_or(-9999.0f); });
    leg_floats("vcp_source_period", [](const Leg& l) { return l.source_period_seconds.value_or(-9999.0f); });
    leg_ints("vcp_waveform_code", [&](const Leg& l) { return code(l.waveform, {"CS", "CD/W", "B", "CD/WO", "SZCS", "SZCD"}); });
    leg_ints("vcp_moment_coverage_code", [&](const Leg& l) { return code(l.moment_coverage, {"surveillance", "doppler", "all"}); });
    leg_ints("vcp_surveillance_prf_code", [](const Leg& l) { return l.surveillance_prf_code ? int32_t{*l.surveillance_prf_code} : -9999; });
    leg_ints("vcp_surveillance_pulse_count", [](const Leg& l) { return l.surveillance_pulse_count ? int32_t{*l.surveillance_pulse_count} : -9999; });
    leg_ints("vcp_doppler_prf_code", [](const Leg& l) { return l.doppler_prf_code ? int32_t{*l.doppler_prf_code} : -9999; });
    leg_ints("vcp_doppler_pulse_count", [](const Leg& l) { return l.doppler_pulse_count ? int32_t{*l.doppler_pulse_count} : -9999; });
  }
  if (!from_cfradial1) MIRVOK_TRY(sweep_attributes());
  return {};
}

// Turns leftover sweep attributes into variables, since a classic file has no groups to hold them.
// Each name gets one shape that suits all its sweeps: text, one number per sweep, one number per
// ray, or rows padded to equal length.
WStatus Writer::sweep_attributes() {
  const auto& sweeps = vol().sweeps;
  std::vector<std::string> names;
  for (const auto& s : sweeps) {
    for (const auto& [n, v] : s.attrs) {
      // Gathers the names of all sweeps without repeats, in the order first seen, so a name that
      // just one sweep has still gets a variable.
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  for (const auto& name : names) {
    const std::string var = sanitize_name(name);
    // The tests use the cleaned name, because that is the one the variable would get in the file.
    if (var == "sweep_group_name" || var == "sweep_fixed_angle" || queued(var)) continue;
    std::vector<const AttrValue*> values;
    // The flags describe all sweeps together, and a sweep without the attribute does not change
    // them. Text is tested first below, so a single text or boolean value turns the whole variable
    // into text; per_ray holds only while each value is an array as long as its sweep's ray count.
    bool textual = false, scalars = true, per_ray = true;
    for (const auto& s : sweeps) {
      const auto* a = mirvok_radar_core::model::find_attr(s.attrs, name);
      values.push_back(a);
      if (a == nullptr) continue;
      const auto* arr = a->as_array();
      textual = textual || a->as_text() || a->as_bool() || (arr && arr->is_text());
      scalars = scalars && a->as_scalar() != nullptr;
      per_ray = per_ray && arr != nullptr && arr->len() == s.ray_count();
    }
    if (textual) {
      std::vector<std::string> texts;
      for (const auto* a : values) {
        std::string t;
        // A missing attribute leaves its text empty, which keeps one entry per sweep.
        if (a == nullptr) {
        } else if (const auto* s = a->as_text()) {
          t = *s;
        } else if (const auto* b = a->as_bool()) {
          t = *b ? "true" : "false";
        } else if (const auto* sc = a->as_scalar()) {
          t = number_text(mirvok_radar_core::model::scalar_as_f64(*sc));
        } else if (const auto* arr = a->as_array()) {
          // Arrays become one string: the numbers 1 and 2.5 give "1, 2.5". An element that cannot
          // be read as a number is written as "NaN".
          std::vector<std::string> parts;
          if (const auto* ts = std::get_if<std::vector<std::string>>(&arr->base())) parts = *ts;
          else
            for (size_t k = 0; k < arr->len(); ++k) parts.push_back(number_text(arr->get_f64(k).value_or(NAND)));
          for (size_t k = 0; k < parts.size(); ++k) t += (k ? ", " : "") + parts[k];
        }
        texts.push_back(std::move(t));
      }
      // Starting at 1 keeps the string length above zero even when all texts are empty, as a
      // dimension cannot have length 0.
      size_t width = 1;
      for (const auto& t : texts) width = std::max(width, t.size());
      MIRVOK_TRY_ASSIGN(auto dim, string_dim(width));
      std::string bytes;
      for (const auto& t : texts) {
        bytes += t;
        // The text is already appended, so this adds just the missing part of the row: "abc" in a
        // width of 5 gets two NULs. Equal rows are needed because the file stores them as one
        // block of characters.
        bytes.resize(bytes.size() + width - t.size(), '\0');
      }
      other_vars.push_back(Nc3Variable{text(bytes), var, {sweep_dim, dim}, {}});
      continue;
    }
    Nc3Attrs fill{attr("_FillValue", doubles({NAND}))};
    if (scalars) {
      std::vector<double> d;
      for (const auto* a : values) d.push_back(a ? a->as_f64().value_or(NAND) : NAND);
      other_vars.push_back(Nc3Variable{doubles(d), var, {sweep_dim}, fill});
    } else if (per_ray) {
      std::vector<double> d;
      for (size_t i = 0; i < sweeps.size(); ++i) {
        // A sweep without the attribute still takes one NaN per ray. Without these the values of
        // later sweeps would shift onto the wrong rays and the count would not match the time
        // dimension.
        if (values[i] == nullptr) {
          d.insert(d.end(), sweeps[i].ray_count(), NAND);
          continue;
        }
        const auto* arr = values[i]->as_array();
        for (size_t k = 0; k < arr->len(); ++k) d.push_back(arr->get_f64(k).value_or(NAND));
      }
      other_vars.push_back(Nc3Variable{doubles(d), var, {time_dim}, fill});
    } else {
      // The mixed case: scalars become rows of one value and arrays keep their length. A sweep
      // without the attribute gives an empty row, and len ends as the longest row but at least 1.
      std::vector<std::vector<double>> rows;
      size_t len = 1;
      for (const auto* a : values) {
        std::vector<double> r;
        if (a != nullptr && a->as_scalar()) r.push_back(a->as_f64().value_or(NAND));
        if (a != nullptr && a->as_array()) {
          for (size_t k = 0; k < a->as_array()->len(); ++k) r.push_back(a->as_array()->get_f64(k).value_or(NAND));
        }
        len = std::max(len, r.size());
        rows.push_back(std::move(r));
      }
      const std::string dname = sanitize_name(fmt::format("{}_len", var));
      size_t dim = 0;
      // A dimension of this name can be shared only if its length is the same. find_dim returns a
      // pointer into nc.dims, so the distance from its start is the index that variables use.
      if (const auto* d = nc.find_dim(dname)) {
        if (d->second != len) return fail(CfWriteError::invalid(fmt::format("dimension {} exists with another length", dname)));
        dim = static_cast<size_t>(d - nc.dims.data());
      } else {
        MIRVOK_TRY_ASSIGN(dim, nc.add_dim(dname, len));
      }
      std::vector<double> d;
      for (auto& r : rows) {
        // Rows of 1, 2, 3 and of 4 are stored as 1, 2, 3, 4, NaN, NaN, which gives the count that
        // the two dimensions ask for.
        r.resize(len, NAND);
        d.insert(d.end(), r.begin(), r.end());
      }
      other_vars.push_back(Nc3Variable{doubles(d), var, {sweep_dim, dim}, fill});
    }
  }
  return {};
}

// Writes the calibrations as columns: one variable per quantity, with one entry per calibration
// along r_calib. Without calibrations neither the dimension nor a variable is made, as a zero
// length would be refused.
WStatus Writer::calibration() {
  const auto& v = vol();
  const auto& cals = v.calibrations;
  if (cals.empty()) return {};
  MIRVOK_TRY_ASSIGN(auto dim, nc.add_dim("r_calib", cals.size()));
  if (std::any_of(cals.begin(), cals.end(), [](const auto& c) { return c.time.has_value(); })) {
    std::vector<std::string> texts;
    for (const auto& c : cals) {
      std::string t;
      if (c.time) {
        // A time that cannot be turned into an instant leaves an empty string, so the row stays in
        // place. Fractions are cut to milliseconds, not rounded: 123,999,999 ns is written as
        // .123.
        if (auto i = v.instant(*c.time)) {
          const auto ymd = i->date();
          t = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), i->hour(), i->minute(), i->second(), i->nanosecond / 1000000);
        }
      }
      texts.push_back(std::move(t));
    }
    // The formatted time takes 24 characters for a four-digit year, so rows are normally 32 wide
    // and filled up with NULs.
    size_t width = 32;
    for (const auto& t : texts) width = std::max(width, t.size());
    MIRVOK_TRY_ASSIGN(auto sdim, string_dim(width));
    std::string bytes;
    for (const auto& t : texts) {
      bytes += t;
      bytes.resize(bytes.size() + width - t.size(), '\0');
    }
    slotted("r_calib_time", {dim, sdim}, text(bytes), {attr("long_name", "calibration_time_utc")}, {});
  }
  // Walks the entries by index and reads the same one from each calibration, which relies on
  // entries() having the same order for all of them. A quantity that no calibration has is
  // skipped; otherwise gaps become NaN.
  for (size_t e = 0; e < mirvok_radar_core::model::RadarCalibration::ENTRY_COUNT; ++e) {
    std::vector<float> values;
    bool any = false;
    std::string_view entry;
    for (const auto& c : cals) {
      const auto [n, value] = c.entries()[e];
      entry = n;
      any = any || value.has_value();
      values.push_back(value.value_or(NANF));
    }
    if (!any) continue;
    // The prefix is 9 characters long and is replaced, so base_1km_hc becomes
    // r_calib_base_dbz_1km_hc. Other entries just get r_calib_ before them.
    std::string name = entry.starts_with("base_1km_") ? fmt::format("r_calib_base_dbz_1km_{}", entry.substr(9)) : fmt::format("r_calib_{}", entry);
    slotted(std::move(name), {dim}, floats(values), {}, {});
  }
  std::vector<std::string> extra;
  for (const auto& c : cals) {
    for (const auto& [n, val] : c.attrs) {
      if (std::find(extra.begin(), extra.end(), n) == extra.end()) extra.push_back(n);
    }
  }
  // Attributes outside the fixed entries become variables too. A calibration that lacks one, or
  // has a value that is no number, gets NaN. The name is cleaned after the prefix is added, so the
  // prefix supplies a valid first character.
  for (const auto& n : extra) {
    std::vector<float> values;
    for (const auto& c : cals) {
      const auto* a = mirvok_radar_core::model::find_attr(c.attrs, n);
      const auto x = a ? a->as_f64() : std::nullopt;
      values.push_back(x ? static_cast<float>(*x) : NANF);
    }
    slotted(sanitize_name(fmt::format("r_calib_{}", n)), {dim}, floats(values), {}, {});
  }
  return {};
}

// Writes range, time, azimuth and elevation. Range follows the grid, either as one row shared by
// all sweeps or as one row per sweep; the other three join the rays of all sweeps end to end.
WStatus Writer::coordinates() {
  if (grid.sweeps.empty()) return fail(CfWriteError::unrepresentable("a volume without sweeps"));
  size_t chosen = 0;
  for (size_t i = 0; i < grid.sweeps.size(); ++i) {
    // The comparison lets a later sweep win a tie, so the last of the longest sweeps supplies the
    // shared range row.
    if (grid.sweeps[i].cells >= grid.sweeps[chosen].cells) chosen = i;
  }
  const auto& c = grid.sweeps[chosen];
  // Appends one full row of n_range centres. A uniform sweep runs on past its own last gate, so
  // 125 and 250 give 125, 375, 625 and so on; an explicit list is filled up with NaN. Each centre
  // is computed from k, so rounding errors do not add up along the row.
  auto row = [&](const SweepGrid& g, std::vector<float>& out) {
    for (uint64_t k = 0; k < grid.n_range; ++k) {
      if (g.kind == 1) out.push_back(static_cast<float>(g.first_m + static_cast<double>(k) * g.spacing_m));
      else out.push_back(k < g.centres.size() ? static_cast<float>(g.centres[k]) : NANF);
    }
  };
  Nc3Attrs defaults{attr("long_name", "range_to_center_of_measurement_volume"), attr("standard_name", "projection_range_coordinate"),
                    attr("units", "meters"), attr("axis", "radial_range_coordinate")};
  std::vector<float> values;
  Nc3Attrs required;
  if (!grid.per_sweep) {
    row(c, values);
    defaults.push_back(attr("spacing_is_constant", c.kind == 1 ? "true" : "false"));
    if (c.kind == 1) {
      defaults.push_back(attr("meters_to_center_of_first_gate", floats({static_cast<float>(c.first_m)})));
      defaults.push_back(attr("meters_between_gates", floats({static_cast<float>(c.spacing_m)})));
      // The two gate attributes repeat the defaults as required ones only when the volume did not
      // come from CfRadial 1.
      if (!from_cfradial1) {
        required.push_back(attr("meters_to_center_of_first_gate", floats({static_cast<float>(c.first_m)})));
        required.push_back(attr("meters_between_gates", floats({static_cast<float>(c.spacing_m)})));
      }
    }
    slotted("range", {range_dim}, floats(std::move(values)), std::move(defaults), std::move(required));
  } else {
    std::vector<float> firsts, spacings;
    // Rows are appended sweep by sweep, so the values match the order of the dimensions, sweep
    // before range. firsts and spacings get one entry per sweep alongside; explicit centres have
    // no single spacing and get NaN.
    for (const auto& g : grid.sweeps) {
      row(g, values);
      firsts.push_back(g.kind == 1 ? static_cast<float>(g.first_m) : g.centres.empty() ? NANF : static_cast<float>(g.centres[0]));
      spacings.push_back(g.kind == 1 ? static_cast<float>(g.spacing_m) : NANF);
    }
    required = {attr("spacing_is_constant", "true"), attr("meters_to_center_of_first_gate", floats(firsts)),
                attr("meters_between_gates", floats(spacings))};
    slotted("range", {sweep_dim, range_dim}, floats(std::move(values)), std::move(defaults), std::move(required));
  }

  // time: the reference's whole second is named in the units, so its fraction moves into the values.
  const auto& v = vol();
  const auto reference = mirvok_radar_core::model::floor_to_second(v.time_reference);
  const std::string units = fmt::format("seconds since {}", time_string(reference));
  std::vector<double> times;
  std::vector<float> az, el;
  // Rays are joined in sweep order without gaps, which the start and end indexes in
  // sweep_variables count on. Each time gets the same shift, so the differences between rays stay
  // as they were.
  for (const auto& s : v.sweeps) {
    for (double t : s.time) times.push_back(t + time_shift);
    az.insert(az.end(), s.azimuth.begin(), s.azimuth.end());
    el.insert(el.end(), s.elevation.begin(), s.elevation.end());
  }
  // The source's own units text may stay only if the instant after "since" is exactly the volume's
  // reference and no shift was applied. In any other case, including text that cannot be parsed,
  // it would give the times a wrong origin.
  bool keep_units = false;
  if (const auto* src = attr_source.source("time")) {
    if (const auto* u = mirvok_radar_core::model::find_attr(*src, "units"); u != nullptr && u->as_text()) {
      const auto& t = *u->as_text();
      if (const auto at = t.find("since"); at != std::string::npos) {
        // The 5 skips the word "since" itself; the space after it is left to the parser.
        const auto i = cfradial::parse_iso_instant(std::string_view(t).substr(at + 5));
        keep_units = i && *i == v.time_reference && time_shift == 0.0;
      }
    }
  }
  Nc3Attrs required_time;
  // New units go in as a required attribute only when the source's text cannot stand; otherwise
  // they are just offered among the defaults.
  if (!keep_units) required_time.push_back(attr("units", units));
  slotted("time", {time_dim}, doubles(std::move(times)),
          {attr("standard_name", "time"), attr("long_name", "time_in_seconds_since_volume_start"), attr("units", units), attr("calendar", "gregorian")},
          std::move(required_time));
  slotted("azimuth", {time_dim}, floats(std::move(az)),
          {attr("standard_name", "ray_azimuth_angle"), attr("long_name", "azimuth_angle_from_true_north"), attr("units", "degrees"),
           attr("axis", "radial_azimuth_coordinate")},
          {});
  slotted("elevation", {time_dim}, floats(std::move(el)),
          {attr("standard_name", "ray_elevation_angle"), attr("long_name", "elevation_angle_from_horizontal_plane"), attr("units", "degrees"),
           attr("axis", "radial_elevation_coordinate"), attr("positive", "up")},
          {});
  return {};
}

}  // namespace mirvok_radar_io_cfradial::write
