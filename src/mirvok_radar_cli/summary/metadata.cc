/*
 * Turns the radar model into JSON summaries of a volume, a sweep and a field, and computes the
 * gate counts and statistics that a field report carries. Small converters build objects in which
 * an unset value is null; drop_nulls then removes those keys, and summarize_arrays condenses long
 * numeric lists unless the caller asks for whole arrays. No state is kept between calls, so the
 * entry points can run in any order. A field summary also needs its sweep, because gate positions
 * are worked out from the sweep's range.
 */
#include "mirvok_radar_cli/summary/metadata.h"

#include <limits>

#include "mirvok_radar_cli/summary/values.h"

namespace mirvok_radar_cli::summary {

namespace m = mirvok_radar_core::model;

namespace {

// An unset list becomes null, which drop_nulls later removes together with its key. A list that is
// set but empty stays an empty array, so the two cases remain distinct in the output.
template <class T>
json opt_list(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  return numbers(std::span<const T>(*v));
}

// Both branches are wrapped in json because the conditional operator needs one common type. An
// empty string counts as set and is kept.
json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// JSON objects sort their keys, so the order of these assignments does not shape the output. The
// wmo object stays as {} when none of its values are set, because drop_nulls removes nulls but not
// empty objects.
json global_attrs(const m::GlobalAttrs& g) {
  json o = json::object();
  o["title"] = opt_text(g.title);
  o["institution"] = opt_text(g.institution);
  o["references"] = opt_text(g.references);
  o["source"] = opt_text(g.source);
  o["history"] = opt_text(g.history);
  o["comment"] = opt_text(g.comment);
  o["instrument_name"] = g.instrument_name;
  o["site_name"] = opt_text(g.site_name);
  o["platform_is_mobile"] = g.platform_is_mobile;
  o["ray_times_increase"] = optional_value(g.ray_times_increase);
  o["simulated"] = g.simulated;
  json w = json::object();
  w["wsi"] = opt_text(g.wmo.wsi);
  w["id"] = opt_text(g.wmo.id);
  w["originating_centre"] = optional_value(g.wmo.originating_centre);
  w["originating_sub_centre"] = optional_value(g.wmo.originating_sub_centre);
  w["data_category"] = optional_value(g.wmo.data_category);
  // A set policy other than Core is written as Recommended, so a further enum value would need its
  // own case here.
  w["data_policy"] = g.wmo.data_policy ? json(*g.wmo.data_policy == m::WmoDataPolicy::Core ? "Core" : "Recommended")
                                       : json(nullptr);
  w["update_sequence_number"] = optional_value(g.wmo.update_sequence_number);
  o["wmo"] = std::move(w);
  // With no pairs this leaves no "other" key at all. Pairs that share a name are gathered in
  // order: n=a and n=b give "n":["a","b"]. It runs before drop_nulls, so a null directly under
  // "other" is removed as well.
  replace_pairs(o, "other", g.attrs);
  return drop_nulls(std::move(o));
}

json scan_strategy(const m::ScanStrategy& s, bool full) {
  json o = json::object();
  o["name"] = opt_text(s.scan_name);
  o["id"] = optional_value(s.scan_id);
  o["vcp_pattern"] = optional_value(s.vcp);
  if (s.definition) {
    const m::ScanDefinition& d = *s.definition;
    json def = json::object();
    def["source_document"] = opt_text(d.source_document);
    def["source_revision"] = opt_text(d.source_revision);
    def["source_rda_build"] = opt_text(d.source_rda_build);
    def["source_figure"] = opt_text(d.source_figure);
    def["pulse_length"] = opt_text(d.pulse_length);
    def["adaptations"] = opt_text(d.adaptations);
    def["scan_id_text"] = opt_text(d.scan_id_text);
    json legs = json::array();
    // drop_nulls does not descend into arrays, so each leg keeps its full set of keys, with null
    // for an unset value. The definition around the legs does lose its unset keys.
    for (const m::ScanLeg& l : d.legs) {
      json leg = json::object();
      leg["source_row_index"] = optional_value(l.source_row_index);
      leg["elevation_deg"] = optional_value(l.elevation_deg);
      leg["azimuth_rate_deg_per_second"] = optional_value(l.azimuth_rate_deg_per_second);
      leg["source_period_seconds"] = optional_value(l.source_period_seconds);
      leg["waveform"] = opt_text(l.waveform);
      leg["moment_coverage"] = opt_text(l.moment_coverage);
      leg["surveillance_prf_code"] = optional_value(l.surveillance_prf_code);
      leg["surveillance_pulse_count"] = optional_value(l.surveillance_pulse_count);
      leg["doppler_prf_code"] = optional_value(l.doppler_prf_code);
      leg["doppler_pulse_count"] = optional_value(l.doppler_pulse_count);
      legs.push_back(std::move(leg));
    }
    def["legs"] = std::move(legs);
    o["definition"] = std::move(def);
  } else {
    o["definition"] = nullptr;
  }
  // A missing definition was set to null above and vanishes here, so a strategy with nothing set
  // gives {}. Only numeric lists are affected by the full flag.
  return summarize_arrays(drop_nulls(std::move(o)), full);
}

// The frequency list is not optional, so its key stays even when the list is empty. A non-finite
// frequency becomes null inside the array and keeps its place, since drop_nulls leaves array
// elements alone. Nothing here is condensed, whatever the caller's full flag says.
json radar_parameters(const m::Volume& v) {
  json o = json::object();
  o["frequency_hz"] = numbers(std::span<const double>(v.frequency_hz));
  o["antenna_gain_h_db"] = optional_value(v.antenna_gain_h_db);
  o["antenna_gain_v_db"] = optional_value(v.antenna_gain_v_db);
  o["beam_width_h_deg"] = optional_value(v.beam_width_h_deg);
  o["beam_width_v_deg"] = optional_value(v.beam_width_v_deg);
  o["receiver_bandwidth_hz"] = optional_value(v.receiver_bandwidth_hz);
  o["pulse_width_s"] = optional_value(v.pulse_width_s);
  o["prt_s"] = optional_value(v.prt_s);
  o["unambiguous_range_m"] = optional_value(v.unambiguous_range_m);
  return drop_nulls(std::move(o));
}

// Model entry names without their unit suffix; the reports add it.
std::string calibration_key(std::string_view entry) {
  // These names are matched whole, before the prefixes and the default below. An empty suffix
  // marks a quantity that must be written without a unit; without its row it would end in _db. A
  // new model entry that is not in decibels needs a row here or a prefix below.
  static constexpr std::pair<std::string_view, std::string_view> SUFFIX[] = {
      {"pulse_width", "_s"},
      {"radar_constant_h", ""},
      {"radar_constant_v", ""},
      {"probert_jones_correction", ""},
      {"dielectric_factor_used", ""},
      {"receiver_slope_hc", ""},
      {"receiver_slope_vc", ""},
      {"receiver_slope_hx", ""},
      {"receiver_slope_vx", ""},
      {"system_phidp", "_deg"},
  };
  for (const auto& [name, suffix] : SUFFIX) {
    if (entry == name) return std::string(entry) + std::string(suffix);
  }
  // Each prefix covers a family of names, so noise_hc becomes noise_hc_dbm. Whatever matches
  // neither the table nor a prefix is taken to be in plain decibels.
  if (entry.starts_with("noise_") || entry.starts_with("xmit_power") || entry.starts_with("sun_power") ||
      entry.starts_with("test_power") || entry.starts_with("noise_source_power"))
    return std::string(entry) + "_dbm";
  if (entry.starts_with("base_1km")) return std::string(entry) + "_dbz";
  return std::string(entry) + "_db";
}

// The values come from entries(), so an entry added to the model shows up here by itself, and only
// its suffix needs thought in calibration_key. A NaN becomes null and is dropped: noise_hc set to
// NaN leaves no noise_hc_dbm key.
json calibration(const m::RadarCalibration& c) {
  json o = json::object();
  o["calib_index"] = optional_value(c.calib_index);
  o["time_s"] = optional_value(c.time);
  for (const auto& [name, value] : c.entries()) o[calibration_key(name)] = optional_value(value);
  // Free attributes go under their own key, so one that happens to share a name with a calibration
  // value cannot overwrite it.
  replace_pairs(o, "extra", c.attrs);
  return drop_nulls(std::move(o));
}

// The decode counts are plain numbers, so a zero is reported, while unset texts lose their keys.
json provenance(const m::Provenance& p) {
  json o = json::object();
  o["source_format"] = m::variant_name(p.source_format);
  o["source_path"] = opt_text(p.source_path);
  o["source_version"] = opt_text(p.source_version);
  o["source_conventions"] = opt_text(p.source_conventions);
  o["compression"] = opt_text(p.compression);
  o["decode"] = {{"message_count", p.message_count},
                 {"decoded_ray_count", p.decoded_ray_count},
                 {"skipped_message_count", p.skipped_message_count}};
  o["polarization_note"] = opt_text(p.polarization_note);
  o["calibration_note"] = opt_text(p.calibration_note);
  return drop_nulls(std::move(o));
}

// A range is either uniform or a list of centres. explicit_centers() is dereferenced without a
// test, which relies on it being non-null whenever uniform() is null; max_range_km and
// field_metadata rely on the same rule.
json range_json(const m::RangeCoord& range) {
  if (const auto* u = range.uniform()) {
    // The JSON library reads a brace list as an object when each element is a pair that starts
    // with a string. The doubled braces therefore give an object with the single key "Uniform",
    // not an array.
    return {{"Uniform", {{"first_center_m", number(u->first_center_m)}, {"ngates", u->gates},
                         {"spacing_m", number(u->spacing_m)}}}};
  }
  return {{"Explicit", {{"centers_m", numbers(std::span<const float>(range.explicit_centers()->centers_m))}}}};
}

// Unset lists are left as null on purpose of the caller's next step: sweep_metadata drops them and
// then decides from what remains whether to write ray_vars.
json ray_variables(const m::RayVariables& r) {
  json o = json::object();
  o["nyquist_velocity_mps"] = opt_list(r.nyquist_velocity);
  o["unambiguous_range_m"] = opt_list(r.unambiguous_range);
  o["prt_s"] = opt_list(r.prt);
  o["prt_ratio"] = opt_list(r.prt_ratio);
  // The sequence values are one flat list, so nprt is written beside them and stays readable when
  // summarize_arrays condenses the list.
  o["prt_sequence_s"] = r.prt_sequence ? json{{"nprt", r.prt_sequence->nprt},
                                              {"values_s", numbers(std::span<const float>(r.prt_sequence->values_s))}}
                                       : json(nullptr);
  o["n_samples"] = opt_list(r.n_samples);
  o["pulse_width_s"] = opt_list(r.pulse_width);
  o["scan_rate_deg_per_s"] = opt_list(r.scan_rate);
  o["antenna_transition"] = opt_list(r.antenna_transition);
  o["calib_index"] = opt_list(r.calib_index);
  o["rx_range_resolution_m"] = opt_list(r.rx_range_resolution);
  o["independent_samples"] = opt_list(r.independent_samples);
  return o;
}

// Nulls are again left for the caller to drop. A monitoring block that exists but has nothing set
// therefore ends up as {}, which differs from a sweep without the block.
json monitoring(const m::Monitoring& mon) {
  json o = json::object();
  o["radar_measured_transmit_power_h_dbm"] = opt_list(mon.radar_measured_transmit_power_h);
  o["radar_measured_transmit_power_v_dbm"] = opt_list(mon.radar_measured_transmit_power_v);
  o["radar_measured_sky_noise_dbm"] = opt_list(mon.radar_measured_sky_noise);
  o["radar_measured_cold_noise_dbm"] = opt_list(mon.radar_measured_cold_noise);
  o["radar_measured_hot_noise_dbm"] = opt_list(mon.radar_measured_hot_noise);
  o["phase_difference_transmit_hv_deg"] = opt_list(mon.phase_difference_transmit_hv);
  o["antenna_pointing_accuracy_elev_deg"] = opt_list(mon.antenna_pointing_accuracy_elev);
  o["antenna_pointing_accuracy_az_deg"] = opt_list(mon.antenna_pointing_accuracy_az);
  o["calibration_offset_h_db"] = opt_list(mon.calibration_offset_h);
  o["calibration_offset_v_db"] = opt_list(mon.calibration_offset_v);
  o["zdr_offset_db"] = opt_list(mon.zdr_offset);
  return o;
}

// The three position lists are not optional, so their keys are written even when the lists are
// empty. The remaining lists can be unset and are then dropped by the caller.
json platform_track(const m::PlatformTrack& t) {
  json o = json::object();
  o["latitude_deg"] = numbers(std::span<const double>(t.latitude));
  o["longitude_deg"] = numbers(std::span<const double>(t.longitude));
  o["altitude_m"] = numbers(std::span<const double>(t.altitude));
  o["altitude_agl_m"] = opt_list(t.altitude_agl);
  o["heading_deg"] = opt_list(t.heading);
  o["roll_deg"] = opt_list(t.roll);
  o["pitch_deg"] = opt_list(t.pitch);
  o["drift_deg"] = opt_list(t.drift);
  o["rotation_deg"] = opt_list(t.rotation);
  o["tilt_deg"] = opt_list(t.tilt);
  return o;
}

// Integer codes stay exact JSON integers. Floating codes go through number, which turns NaN and
// infinity into null, so in coding_json a NaN fill value looks the same as no fill value and loses
// its key.
template <class T>
json code_value(T v) {
  if constexpr (std::is_floating_point_v<T>) return number(v);
  else return json(v);
}

}  // namespace

std::optional<double> max_range_km(const m::RangeCoord& range) {
  if (const auto* u = range.uniform()) {
    // Without gates there is no last gate, so gates - 1 below would have no meaning.
    if (u->gates == 0) return std::nullopt;
    const double f = u->first_center_m;
    const double s = u->spacing_m;
    // Steps from the first centre to the last one, then adds half a gate to reach its far edge.
    // For 100 gates, first centre 125 m and spacing 250 m: 125 + 99 * 250 + 125 = 25000 m, or 25.0
    // km.
    return (f + static_cast<double>(u->gates - 1) * s + s / 2.0) / 1000.0;
  }
  const auto& c = range.explicit_centers()->centers_m;
  if (c.empty()) return std::nullopt;
  // Explicit centres carry no gate width, so nothing is added: centres at 250, 500 and 1000 m give
  // 1.0 km.
  return static_cast<double>(c.back()) / 1000.0;
}

// base() gives the std::variant underneath, which std::visit works on. The values are written as
// stored; coding_json adds the converted scale and offset. The last branch takes everything that
// is neither of the two scale forms to be a level table, so a new transform kind must be tested
// for before it.
json transform_json(const m::LinearTransform& t) {
  return std::visit([](const auto& x) -> json {
    using X = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<X, m::IcdScaleOffset>) {
      return {{"IcdScaleOffset", {{"offset", number(x.offset)}, {"scale", number(x.scale)}}}};
    } else if constexpr (std::is_same_v<X, m::CfScaleOffset>) {
      return {{"CfScaleOffset", {{"add_offset", number(x.add_offset)}, {"attr_width", m::variant_name(x.attr_width)},
                                 {"scale_factor", number(x.scale_factor)}}}};
    } else {
      // The level table is itself a variant and needs a second visit. Its last branch assumes the
      // linear and log form in the same way.
      const json table = std::visit([](const auto& l) -> json {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, m::Sixteen>) {
          return {{"Sixteen", numbers(std::span<const float>(l.levels))}};
        } else if constexpr (std::is_same_v<L, m::Masked>) {
          return {{"Masked", {{"mask", l.mask}, {"offset", number(l.offset)}, {"scale", number(l.scale)}}}};
        } else {
          return {{"LinearLog", {{"linear_offset", number(l.linear_offset)}, {"linear_scale", number(l.linear_scale)},
                                 {"log_offset", number(l.log_offset)}, {"log_scale", number(l.log_scale)},
                                 {"log_start", l.log_start}}}};
        }
      }, x.base());
      return {{"Levels", table}};
    }
  }, t.base());
}

// The finished object is not passed through drop_nulls, so volume_number appears as null when
// unset, while the values guarded by an if are left out altogether. Sections such as location and
// scan stay as {} when empty. Readers of the dump can see these differences, so cleaning the whole
// object at the end would change the format.
json volume_metadata(const m::Volume& v, bool full) {
  json o = json::object();
  o["attrs"] = global_attrs(v.global_attrs);
  o["volume_number"] = optional_value(v.volume_number);
  o["time_reference"] = m::time_text(v.time_reference);
  if (v.time_coverage) {
    o["time_coverage"] = {{"start", m::time_text(v.time_coverage->first)},
                          {"end", m::time_text(v.time_coverage->second)}};
  }
  o["location"] = drop_nulls({{"latitude_deg", optional_value(v.latitude)},
                              {"longitude_deg", optional_value(v.longitude)},
                              {"altitude_m", optional_value(v.altitude)},
                              {"altitude_agl_m", optional_value(v.altitude_agl)}});
  o["platform_type"] = m::fm301_text(v.platform_type);
  o["instrument_type"] = m::fm301_text(v.instrument_type);
  if (v.primary_axis) o["primary_axis"] = m::fm301_text(*v.primary_axis);
  if (v.status_str) o["status_str"] = *v.status_str;
  o["scan"] = scan_strategy(v.scan_strategy, full);
  o["radar_parameters"] = radar_parameters(v);
  if (!v.calibrations.empty()) {
    json cal = json::array();
    // Each calibration drops its own nulls before it enters the array, because drop_nulls would
    // not reach it there.
    for (const auto& c : v.calibrations) cal.push_back(calibration(c));
    o["radar_calibration"] = std::move(cal);
  }
  if (v.georeferencing_correction) {
    json g = json::object();
    for (const auto& [name, value] : v.georeferencing_correction->entries()) g[std::string(name)] = optional_value(value);
    o["georeferencing_correction"] = drop_nulls(std::move(g));
  }
  if (!v.extra_variables.empty()) o["extra_vars"] = extra_variables(v.extra_variables, full);
  o["provenance"] = provenance(v.provenance);
  if (v.simulation) {
    const auto& s = *v.simulation;
    o["simulation"] = drop_nulls({{"forward_operator", opt_text(s.forward_operator)},
                                  {"forward_operator_config", opt_text(s.forward_operator_config)},
                                  {"source_model", opt_text(s.source_model)},
                                  {"microphysics_scheme", opt_text(s.microphysics_scheme)},
                                  {"scattering_model", opt_text(s.scattering_model)}});
  }
  return o;
}

// The index is the position given by the caller and sweep_number is what the sweep itself holds;
// they can differ, so both are written. The rays flag does for a sweep what full does for a
// volume: it keeps each long list whole, the range centres included.
json sweep_metadata(const m::Sweep& s, size_t index, bool rays) {
  json o = json::object();
  o["index"] = index;
  o["sweep_number"] = s.sweep_number;
  o["sweep_mode"] = s.sweep_mode.as_str();
  if (s.follow_mode) o["follow_mode"] = s.follow_mode->as_str();
  if (s.prt_mode) o["prt_mode"] = s.prt_mode->as_str();
  if (s.polarization_mode) o["polarization_mode"] = s.polarization_mode->as_str();
  if (s.polarization_sequence) o["polarization_sequence"] = *s.polarization_sequence;
  o["fixed_angle_deg"] = number(s.fixed_angle);
  if (s.target_scan_rate) o["target_scan_rate_deg_per_s"] = number(*s.target_scan_rate);
  if (s.rays_angle_resolution) o["rays_angle_resolution_deg"] = number(*s.rays_angle_resolution);
  if (s.rays_are_indexed) o["rays_are_indexed"] = *s.rays_are_indexed;
  if (s.qc_procedures) o["qc_procedures"] = *s.qc_procedures;
  if (s.elevation_number) o["elevation_number"] = *s.elevation_number;
  o["complete"] = s.complete;
  o["nrays"] = s.ray_count();
  // Each list is condensed by itself, so 360 rays give three small objects with count 360 unless
  // rays is set.
  o["rays"] = summarize_arrays({{"time_s", numbers(std::span<const double>(s.time))},
                                {"azimuth_deg", numbers(std::span<const float>(s.azimuth))},
                                {"elevation_deg", numbers(std::span<const float>(s.elevation))}},
                               rays);
  o["range"] = summarize_arrays(range_json(s.range), rays);
  if (const auto km = max_range_km(s.range)) o["max_range_km"] = number(*km);
  // The nulls must go before the emptiness test. ray_variables sets all of its keys, so without
  // this step rv would never be empty and ray_vars would be written for every sweep.
  json rv = drop_nulls(ray_variables(s.ray_variables));
  if (!rv.empty()) o["ray_vars"] = summarize_arrays(std::move(rv), rays);
  if (s.monitoring) o["monitoring"] = summarize_arrays(drop_nulls(monitoring(*s.monitoring)), rays);
  if (s.platform_track) o["platform_track"] = summarize_arrays(drop_nulls(platform_track(*s.platform_track)), rays);
  if (!s.extra_variables.empty()) o["extra_vars"] = extra_variables(s.extra_variables, rays);
  // These attributes do not pass through drop_nulls, so one that converts to null would keep its
  // key, unlike the volume's attributes.
  if (!s.attrs.empty()) o["other"] = attrs_object(s.attrs);
  return o;
}

namespace {

json field_attrs(const m::FieldAttrs& a) {
  json o = json::object();
  o["other"] = nullptr;  // raw form, replaced below
  o["standard_name"] = opt_text(a.standard_name);
  o["long_name"] = opt_text(a.long_name);
  o["units"] = opt_text(a.units);
  o["sampling_ratio"] = optional_value(a.sampling_ratio);
  o["is_discrete"] = optional_value(a.is_discrete);
  o["field_folds"] = optional_value(a.field_folds);
  o["fold_limit_lower"] = optional_value(a.fold_limit_lower);
  o["fold_limit_upper"] = optional_value(a.fold_limit_upper);
  o["is_quality_field"] = optional_value(a.is_quality_field);
  json q = json::array();
  for (const auto& n : a.qualified_variables) q.push_back(n.as_str());
  o["qualified_variables"] = std::move(q);
  json anc = json::array();
  for (const auto& n : a.ancillary_variables) anc.push_back(n.as_str());
  o["ancillary_variables"] = std::move(anc);
  o["thresholding_xml"] = opt_text(a.thresholding_xml);
  o["flag_values"] = a.flag_values;
  o["flag_masks"] = a.flag_masks;
  o["flag_meanings"] = a.flag_meanings;
  replace_pairs(o, "other", a.extra);
  o = drop_nulls(std::move(o));
  // Empty lists are removed only at the top level and after the nulls, so a field with no
  // attributes gives {}. Erasing invalidates the iterator, so the loop continues from the one that
  // erase returns and steps forward only when nothing was removed.
  for (auto it = o.begin(); it != o.end();) {
    if (it->is_array() && it->empty()) it = o.erase(it);
    else ++it;
  }
  return o;
}

// Works in two passes: the first writes the coding as the field stores it, the second adds
// scale_factor and add_offset so that both scale forms can be read the same way.
json coding_json(const m::FieldData& data) {
  json o = std::visit([](const auto& d) -> json {
    using D = std::decay_t<decltype(d)>;
    json c = json::object();
    const auto& k = d.coding;
    // Floating data may have no transform at all, so it is tested first. The other storage types
    // hold one directly and can also carry a folded code and a valid range.
    if constexpr (std::is_same_v<D, m::FloatData<float>> || std::is_same_v<D, m::FloatData<double>>) {
      c["transform"] = k.transform ? transform_json(*k.transform) : json(nullptr);
      c["fill_value"] = k.fill ? code_value(*k.fill) : json(nullptr);
      c["undetect"] = k.undetect ? code_value(*k.undetect) : json(nullptr);
    } else {
      c["transform"] = transform_json(k.transform);
      c["fill_value"] = k.fill ? code_value(*k.fill) : json(nullptr);
      c["undetect"] = k.undetect ? code_value(*k.undetect) : json(nullptr);
      c["range_folded"] = k.range_folded ? code_value(*k.range_folded) : json(nullptr);
      c["valid_range"] = k.valid_range ? json::array({code_value(k.valid_range->first), code_value(k.valid_range->second)})
                                       : json(nullptr);
    }
    return c;
  }, data.base());
  // Runs before the derived keys are added, so a derived value that turns out null keeps its key.
  o = drop_nulls(std::move(o));
  // The pointer refers into data and is null only for floating data stored without a transform.
  const m::LinearTransform* t = std::visit([](const auto& d) -> const m::LinearTransform* {
    using D = std::decay_t<decltype(d)>;
    if constexpr (std::is_same_v<D, m::FloatData<float>> || std::is_same_v<D, m::FloatData<double>>) {
      return d.coding.transform ? &*d.coding.transform : nullptr;
    } else {
      return &d.coding.transform;
    }
  }, data.base());
  if (t != nullptr) {
    if (const auto* icd = std::get_if<m::IcdScaleOffset>(&t->base())) {
      const double scale = icd->scale;
      const double offset = icd->offset;
      // The ICD form decodes as (code - offset) / scale, while scale_factor and add_offset mean
      // code * scale_factor + add_offset. Scale 2 and offset 66 thus give 0.5 and -33, and code 70
      // is 2.0 either way. A zero scale makes the division non-finite, which number writes as
      // null. A level table gets neither key.
      o["scale_factor"] = number(1.0 / scale);
      o["add_offset"] = number(-offset / scale);
    } else if (const auto* cf = std::get_if<m::CfScaleOffset>(&t->base())) {
      o["scale_factor"] = number(cf->scale_factor);
      o["add_offset"] = number(cf->add_offset);
    }
  }
  return o;
}

}  // namespace

GateStats gate_stats(const m::Field& f) {
  GateStats st;
  // One buffer, sized to a full row, is reused for each row.
  std::vector<m::GateReading> row(f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) {
    if (!f.read_row(r, row)) {
      // Rows beyond the stored values read as the all-ones status: counted as missing.
      st.missing += f.gates;
      continue;
    }
    for (const m::GateReading& g : row) {
      switch (g.status) {
        case m::GateStatus::Value:
          // Non-finite values are counted apart and kept out of the sum, since a single NaN would
          // spoil the mean.
          if (std::isfinite(g.value)) {
            ++st.values;
            st.sum += static_cast<double>(g.value);
            // The first finite value replaces the initial 0; otherwise a field with only positive
            // values would report a minimum of 0.
            if (st.values == 1 || g.value < st.min) st.min = g.value;
            if (st.values == 1 || g.value > st.max) st.max = g.value;
          } else {
            ++st.non_finite;
          }
          break;
        case m::GateStatus::NoData: ++st.missing; break;
        case m::GateStatus::Undetect: ++st.undetect; break;
        case m::GateStatus::RangeFolded: ++st.range_folded; break;
      }
    }
  }
  return st;
}

json field_metadata(const m::Field& f, const m::Sweep& sweep, bool rays) {
  json o = json::object();
  o["name"] = f.name.as_str();
  o["quantity"] = m::variant_name(f.quantity);
  o["polarization"] = m::variant_name(f.polarization);
  o["attrs"] = field_attrs(f.attrs);
  o["dtype"] = f.data.storage_name();
  o["nrays"] = f.rows;
  o["ngates"] = f.gates;
  o["gates"] = {{"start", f.first_gate}, {"stride", f.gate_stride}};
  if (const auto* u = sweep.range.uniform()) {
    // A stride of 0 is treated as 1, so the spacing never collapses to zero because of it.
    const double k = f.gate_stride == 0 ? 1.0 : static_cast<double>(f.gate_stride);
    const double s = u->spacing_m;
    // Starts at the near edge of the sweep's first gate, moves to the near edge of the field's
    // first gate, then adds half a field gate. With first centre 125 m, spacing 250 m, first_gate
    // 0 and stride 4: 0 + 0 + 500 gives a centre of 500 m and a spacing of 1000 m.
    o["native_range"] = {{"first_center_m", number((u->first_center_m - s / 2.0) + static_cast<double>(f.first_gate) * s + (k * s) / 2.0)},
                         {"spacing_m", number(k * s)}};
  } else {
    const auto& c = sweep.range.explicit_centers()->centers_m;
    // A first gate beyond the listed centres has no position, so native_range is left out.
    if (f.first_gate < c.size()) {
      const double first = c[f.first_gate];
      // The last centre has no successor to measure against, so its spacing is written as 0.
      const double spacing = f.first_gate + 1 < c.size() ? static_cast<double>(c[f.first_gate + 1]) - first : 0.0;
      o["native_range"] = {{"first_center_m", number(first)}, {"spacing_m", number(spacing)}};
    }
  }
  o["coding"] = coding_json(f.data);
  o["absent_rows"] = f.absent_rows.size();
  if (rays && !f.absent_rows.empty()) o["absent_row_indices"] = f.absent_rows;
  // Reads every row whatever the rays flag says, so even a short report costs time in proportion
  // to the field's size.
  const GateStats st = gate_stats(f);
  json stats = {{"values", st.values}, {"missing", st.missing}, {"undetect", st.undetect},
                {"range_folded", st.range_folded}, {"non_finite", st.non_finite}};
  // Without a finite value the min and max in GateStats are only their initial zeros and the mean
  // would divide by zero, so all three are written as null.
  if (st.values > 0) {
    stats["min"] = number(st.min);
    stats["max"] = number(st.max);
    stats["mean"] = number(st.sum / static_cast<double>(st.values));
  } else {
    stats["min"] = nullptr;
    stats["max"] = nullptr;
    stats["mean"] = nullptr;
  }
  o["stats"] = std::move(stats);
  return o;
}

}  // namespace mirvok_radar_cli::summary
