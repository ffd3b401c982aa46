// The FM301 root group: volume-wide variables, global attributes of each flavour, the
// instrument groups (radar parameters, calibrations, georeferencing) and the sweep groups.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_core/fm301/dims.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace mirvok_radar_core::fm301 {

namespace {

// Marks a missing double in this file: calibration times, site coordinates and source-kept
// calibration entries that cannot be read as a number.
constexpr double NAN_F64 = std::numeric_limits<double>::quiet_NaN();

// Unit class of a named calibration entry.
uint8_t calibration_class(std::string_view n) {
  // The first match wins. The returned number is an index that unit() turns into the units text of
  // the chosen flavour, so a change of numbering here has to agree with that table.
  if (n == "pulse_width") return 3;
  if (n == "system_phidp") return 4;
  if (n == "receiver_slope_hc" || n == "receiver_slope_vc" || n == "receiver_slope_hx" ||
      n == "receiver_slope_vx" || n == "dielectric_factor_used" || n == "probert_jones_correction") {
    return 5;
  }
  // Whole families of entries are recognised by prefix, so a new entry whose name starts the same
  // way gets its units without a change here.
  if (n.starts_with("base_1km_")) return 2;
  if (n.starts_with("xmit_power_") || n.starts_with("noise_") || n.starts_with("sun_power_") ||
      n.starts_with("test_power_")) {
    return 1;
  }
  // A name that matched nothing above falls into class 0, so a named entry always gets a units
  // attribute, unlike the source-kept entries below.
  return 0;
}

// Unit class of another (source-kept) calibration entry, when it has one.
std::optional<uint8_t> other_calibration_class(std::string_view n) {
  // This test has to come before the one for "_db": a name such as "noise_dbm" contains both
  // pieces of text and would otherwise get class 0 instead of 1.
  if (n.find("dbm") != std::string_view::npos) return 1;
  if (n == "noise_power") return 1;
  if (n.find("_db") != std::string_view::npos) return 0;
  // The suffix "_correction" is 11 characters long and "gain" below is 4. ends_with() is already
  // false for shorter names, so the size tests do not change the outcome.
  if (n.size() >= 11 && n.ends_with("_correction")) return 0;
  if (n.size() >= 4 && n.ends_with("gain")) return 0;
  if (n == "k_squared_water") return 5;
  // No class means that radar_calibration() writes the variable without a units attribute rather
  // than with a guessed one.
  return std::nullopt;
}

}  // namespace

// Collects the volume's optional antenna and receiver values as scalar variables. The result is
// empty when the volume has none of them, and root() then adds no group at all.
std::optional<Group> Builder::radar_parameters() const {
  const bool wmo = options.wmo;
  const std::string_view angle = unit_text(wmo, 4);
  struct Param {
    const char* wmo_name;
    const char* xradar_name;
    std::string_view units;
    // A reference, so the table copies nothing. It stays valid because the table lives only for
    // this call while the volume member outlives it.
    const std::optional<float>& value;
  };
  // The order of the rows is the order of the variables in the group. Each row holds both
  // spellings of the name, and only the beam widths have units that depend on the flavour.
  const Param params[] = {
      {"antenna_gain_h", "radar_antenna_gain_h", "dB", volume.antenna_gain_h_db},
      {"antenna_gain_v", "radar_antenna_gain_v", "dB", volume.antenna_gain_v_db},
      {"beam_width_h", "radar_beam_width_h", angle, volume.beam_width_h_deg},
      {"beam_width_v", "radar_beam_width_v", angle, volume.beam_width_v_deg},
      {"receiver_bandwidth", "radar_receiver_bandwidth", "s-1", volume.receiver_bandwidth_hz}};
  Group g;
  for (const Param& p : params) {
    // An absent value leaves its variable out; no fill value is written in its place.
    if (!p.value) continue;
    g.variables.push_back(var(TreeText::borrowed(wmo ? p.wmo_name : p.xradar_name), access::scalar(*p.value), {},
                              AttrList{{"units", access::text(p.units)}}));
  }
  if (g.variables.empty()) return std::nullopt;
  g.name = "radar_parameters";
  return g;
}

// Turns the list of calibrations into columns: each variable has one element per calibration, and
// gaps are filled so that position i means calibration i in all of them. An empty optional means
// there is nothing to write, while an error means an index could not be represented.
mirvok_radar_base::Result<std::optional<Group>, ViewError> Builder::radar_calibration() const {
  const bool wmo = options.wmo;
  const auto& cals = volume.calibrations;
  // This is a success without a group, which root() tells apart from a failure. It also makes the
  // later call to entries.front() valid, since the list holds at least one calibration from here
  // on.
  if (cals.empty()) return std::optional<Group>();
  const std::size_t n = cals.size();
  // xradar's trees (and its CfRadial 1 export, which renames "calib" dimensions) use "r_calib".
  const TreeText dim = TreeText::borrowed(wmo ? "calib" : "r_calib");
  const std::vector<TreeText> dims{dim};
  Group g;
  g.name = "radar_calibration";
  g.dims.push_back(Dim{dim, n});

  if (std::any_of(cals.begin(), cals.end(), [](const auto& c) { return c.calib_index.has_value(); })) {
    // The two flavours store the index in different integer types, so each has its own fill value:
    // -128 in int8_t for WMO and -9999 in int32_t for xradar.
    if (wmo) {
      std::vector<int8_t> idx;
      idx.reserve(n);
      for (const auto& c : cals) {
        if (!c.calib_index) {
          idx.push_back(-128);
        } else if (!std::in_range<int8_t>(*c.calib_index)) {
          // One index that does not fit fails the whole build, because root() passes the error on.
          // Narrowing it instead would change its meaning: 128 cast to int8_t gives -128, which is
          // the fill value, so a real index would read back as missing.
          return mirvok_radar_base::fail(ViewError{.kind = ViewError::Kind::OutOfRange,
                                                   .path = "radar_calibration/calib_index",
                                                   .attr = "calib_index"});
        } else {
          idx.push_back(static_cast<int8_t>(*c.calib_index));
        }
      }
      g.variables.push_back(var("calib_index", access::array(std::move(idx)), dims,
                                AttrList{{"_FillValue", access::scalar_attr<int8_t>(-128)}}));
    } else {
      std::vector<int32_t> idx;
      idx.reserve(n);
      for (const auto& c : cals) idx.push_back(c.calib_index.value_or(-9999));
      g.variables.push_back(var("calib_index", access::array(std::move(idx)), dims,
                                AttrList{{"_FillValue", access::scalar_attr<int32_t>(-9999)}}));
    }
  }
  if (std::any_of(cals.begin(), cals.end(), [](const auto& c) { return c.time.has_value(); })) {
    std::vector<double> t;
    t.reserve(n);
    // A calibration without a time still takes its place in the column, as NaN. The numbers count
    // from the volume's time reference, the same one that the units attribute spells out.
    for (const auto& c : cals) t.push_back(c.time.value_or(NAN_F64));
    g.variables.push_back(
        var("time", access::array(std::move(t)), dims,
            AttrList{{"standard_name", access::text("time")},
                     {"units", access::text(fmt::format("seconds since {}", time_string(volume.time_reference)))}}));
  }
  // The named entries, in their fixed order; each that any calibration has becomes a variable.
  std::vector<std::array<std::pair<std::string_view, std::optional<float>>, model::RadarCalibration::ENTRY_COUNT>>
      entries;
  entries.reserve(n);
  // Each call gives an array of the same length in the same order, so position e names the same
  // entry in every calibration. The loop below relies on this when it reads a column across all of
  // them.
  for (const auto& c : cals) entries.push_back(c.entries());
  for (std::size_t e = 0; e < model::RadarCalibration::ENTRY_COUNT; ++e) {
    // An entry that no calibration has is dropped. If at least one has it, the others get NaN:
    // values of 1.5, absent and 2.0 become 1.5, NaN, 2.0.
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& c) { return c[e].second.has_value(); })) continue;
    std::vector<float> vals;
    vals.reserve(n);
    for (const auto& c : entries) vals.push_back(c[e].second.value_or(NAN_F32));
    // The name is the same in every calibration, so the first one serves. The tree borrows it, so
    // the text behind this view has to outlive the local entries vector.
    const std::string_view name = entries.front()[e].first;
    g.variables.push_back(var(TreeText::borrowed(name), access::array(std::move(vals)), dims,
                              AttrList{{"units", unit(wmo, calibration_class(name))},
                                       {"_FillValue", access::scalar_attr(NAN_F32)}}));
  }
  // Entries kept from the source under their own names belong to the xradar flavour; WMO output
  // has them only when everything is passed through.
  if (!wmo || options.passthrough_all) {
    std::vector<std::string_view> names;
    for (const auto& c : cals) {
      for (const auto& [name, value] : c.attrs) {
        // Keeps the names unique and in the order of first appearance: calibrations with {a, b}
        // and {b, c} give a, b, c. The linear search also keeps the output order independent of
        // any hashing.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
    for (std::string_view name : names) {
      // Looks each name up once per calibration and remembers the pointers, since the element type
      // has to be settled before any value is written. A null pointer marks a calibration without
      // the entry.
      std::vector<const model::AttrValue*> taken;
      taken.reserve(n);
      bool all_f32 = true;
      for (const auto& c : cals) {
        const model::AttrValue* v = model::find_attr(c.attrs, name);
        taken.push_back(v);
        if (v != nullptr) {
          const model::ScalarValue* s = v->as_scalar();
          // One value that is not a scalar float turns the whole column into doubles. A missing
          // entry does not count against float, as NaN exists in both types.
          if (s == nullptr || !std::holds_alternative<float>(*s)) all_f32 = false;
        }
      }
      AttrList attrs;
      if (auto cls = other_calibration_class(name)) attrs.push_back({"units", unit(wmo, *cls)});
      Values values;
      if (all_f32) {
        std::vector<float> vals;
        // all_f32 guarantees that each non-null pointer is a scalar holding a float, so neither
        // the dereference nor std::get can fail here.
        for (const auto* v : taken) vals.push_back(v ? std::get<float>(*v->as_scalar()) : NAN_F32);
        values = access::array(std::move(vals));
        attrs.push_back({"_FillValue", access::scalar_attr(NAN_F32)});
      } else {
        std::vector<double> vals;
        // A value with no numeric reading becomes NaN, the same as a missing one, so the column
        // keeps its length.
        for (const auto* v : taken) vals.push_back(v ? v->as_f64().value_or(NAN_F64) : NAN_F64);
        values = access::array(std::move(vals));
        attrs.push_back({"_FillValue", access::scalar_attr(NAN_F64)});
      }
      g.variables.push_back(var(TreeText::borrowed(name), std::move(values), dims, std::move(attrs)));
    }
  }
  return std::optional<Group>(std::move(g));
}

// Needs corrections in the volume and, for WMO output, the passthrough option. Unlike
// radar_parameters(), it returns the group even when none of the entries has a value.
std::optional<Group> Builder::georeferencing_correction() const {
  if (!volume.georeferencing_correction) return std::nullopt;
  if (options.wmo && !options.passthrough_all) return std::nullopt;
  Group g;
  g.name = "georeferencing_correction";
  for (const auto& [name, value] : volume.georeferencing_correction->entries()) {
    if (value) g.variables.push_back(var(TreeText::borrowed(name), access::scalar(*value)));
  }
  return g;
}

// Assembles the whole tree: root variables, then attributes, then the child groups. An error from
// radar_calibration() or from a sweep ends the build and is returned in place of a partial tree.
// The method is not const because building the sweeps and extra variables can append to the
// warnings.
mirvok_radar_base::Result<Group, ViewError> Builder::root() {
  const bool wmo = options.wmo;
  const model::Volume& v = volume;
  const model::GlobalAttrs& ga = v.global_attrs;
  const char* length = wmo ? "metres" : "meters";
  const char* angle = wmo ? "degree" : "degrees";
  Group root;
  root.name = "";
  // Declared even for a volume without sweeps, where its size is 0 and the two sweep arrays below
  // are empty.
  root.dims.push_back(Dim{"sweep", v.sweeps.size()});
  auto& vars = root.variables;

  // The number is written in any case; a volume that has none gets 0.
  vars.push_back(var("volume_number", access::scalar<int32_t>(v.volume_number.value_or(0))));
  vars.push_back(var("platform_type", TreeText::borrowed(model::fm301_text(v.platform_type))));
  vars.push_back(var("instrument_type",
                     TreeText::borrowed(model::fm301_text(v.instrument_type))));
  if (v.primary_axis) {
    vars.push_back(var("primary_axis", TreeText::borrowed(model::fm301_text(*v.primary_axis))));
  }
  if (v.status_str) vars.push_back(var("status_str", TreeText::borrowed(*v.status_str)));

  // The recorded coverage comes first, then the extent of the ray times. With neither, start and
  // end both stay at the time reference, so the two variables exist in any case and describe a
  // span of zero length.
  model::Instant start = v.time_reference;
  model::Instant end = v.time_reference;
  if (v.time_coverage) {
    start = v.time_coverage->first;
    end = v.time_coverage->second;
  } else if (auto extent = v.ray_time_extent()) {
    start = extent->first;
    end = extent->second;
  }
  // The text is made here and has no other owner, so the tree has to own it; the names and modes
  // above are only borrowed.
  vars.push_back(var("time_coverage_start", TreeText::owned(coverage_time_string(start))));
  vars.push_back(var("time_coverage_end", TreeText::owned(coverage_time_string(end))));

  // Writes the coordinate whether or not it is known. A missing one becomes NaN, and only then is
  // a _FillValue declared, so a known position carries no such attribute.
  auto location = [&](const char* name, const std::optional<double>& value, AttrList attrs) {
    if (!value) attrs.push_back({"_FillValue", access::scalar_attr(NAN_F64)});
    vars.push_back(var(TreeText::borrowed(name), access::scalar(value.value_or(NAN_F64)), {}, std::move(attrs)));
  };
  {
    AttrList lat{{"long_name", access::text("latitude")}, {"units", access::text("degrees_north")}};
    if (!wmo) lat.push_back({"positive", access::text("up")});
    lat.push_back({"standard_name", access::text("latitude")});
    location("latitude", v.latitude, std::move(lat));
    location("longitude", v.longitude,
             AttrList{{"long_name", access::text("longitude")},
                      {"units", access::text("degrees_east")},
                      {"standard_name", access::text("longitude")}});
    location("altitude", v.altitude,
             AttrList{{"long_name", access::text("altitude")},
                      {"units", access::text(length)},
                      {"positive", access::text("up")},
                      {"standard_name", access::text("altitude")}});
  }
  // Unlike the three coordinates above, this one is left out when unknown.
  if (v.altitude_agl) {
    vars.push_back(var("altitude_agl", access::scalar(*v.altitude_agl), {},
                       AttrList{{"long_name", access::text("altitude_above_ground_level")},
                                {"units", access::text(length)},
                                {"positive", access::text("up")}}));
  }
  {
    std::vector<std::string> names;
    std::vector<float> angles;
    names.reserve(v.sweeps.size());
    angles.reserve(v.sweeps.size());
    for (std::size_t i = 0; i < v.sweeps.size(); ++i) {
      // These names have to match the ones sweep() gives its groups, as readers find the groups
      // through them. Both come from the position in the list and not from the sweep's own number:
      // three sweeps give sweep_0, sweep_1 and sweep_2.
      names.push_back(fmt::format("sweep_{}", i));
      angles.push_back(v.sweeps[i].fixed_angle);
    }
    vars.push_back(var("sweep_group_name", access::array(std::move(names)), {"sweep"}));
    vars.push_back(var("sweep_fixed_angle", access::array(std::move(angles)), {"sweep"},
                       AttrList{{"units", access::text(angle)}}));
  }
  if (options.passthrough_all) {
    for (const model::ExtraVariable& extra : v.extra_variables) {
      // No ray context is passed, since no ray order applies at the root. The dimensions have to
      // be declared before the variable is moved into the list.
      Variable ev = extra_variable(extra, std::nullopt);
      declare_extra_dims(root.dims, extra, false, ev, "", 0, warnings);
      vars.push_back(std::move(ev));
    }
  }

  // Global attributes.
  auto& attrs = root.attrs;
  // Appends without looking for an existing attribute of that name, so callers that could repeat a
  // name have to check first.
  auto add = [&](TreeText name, model::AttrValue value) { attrs.push_back(Attr{std::move(name), std::move(value)}); };
  auto add_opt = [&](const char* name, const std::optional<std::string>& value) {
    if (value) add(TreeText::borrowed(name), access::text(*value));
  };
  auto or_none = [](const std::optional<std::string>& value) {
    return access::text(value ? std::string_view(*value) : std::string_view("None"));
  };
  const model::SourceFormat format = v.provenance.source_format;
  // The source family decides which attributes the xradar flavour gets below; the WMO branch does
  // not look at it.
  const bool cfradial = format == model::SourceFormat::CfRadial1 || format == model::SourceFormat::CfRadial2;
  std::optional<model::AttrValue> scan_id;
  // A textual identifier takes precedence over a numeric one. A number is stored in the smaller
  // type when it fits: 2147483647 becomes an int32_t, and 2147483648 an int64_t.
  if (v.scan_strategy.definition && v.scan_strategy.definition->scan_id_text) {
    scan_id = access::text(*v.scan_strategy.definition->scan_id_text);
  } else if (v.scan_strategy.scan_id) {
    const int64_t id = *v.scan_strategy.scan_id;
    scan_id = std::in_range<int32_t>(id) ? access::scalar_attr<int32_t>(static_cast<int32_t>(id))
                                         : access::scalar_attr<int64_t>(id);
  }
  // The flavours treat missing text differently: WMO leaves the attribute out, whereas xradar
  // output writes the word "None" for its basic set, so those names are present in any case.
  if (wmo) {
    add("Conventions", access::text("CF-1.8, WMO CF-1.0"));
    add("wmo__cf_profile", access::text("FM 301-2022"));
    add_opt("title", ga.title);
    add_opt("institution", ga.institution);
    add_opt("references", ga.references);
    add_opt("source", ga.source);
    add_opt("history", ga.history);
    add_opt("comment", ga.comment);
    add("instrument_name", access::text(ga.instrument_name));
    add_opt("site_name", ga.site_name);
    add_opt("scan_name", v.scan_strategy.scan_name);
    if (scan_id) add("scan_id", *scan_id);
    add("platform_is_mobile", access::truth_text(ga.platform_is_mobile));
    if (ga.ray_times_increase) add("ray_times_increase", access::truth_text(*ga.ray_times_increase));
    add("simulated", access::truth_text(ga.simulated));
    add_opt("wmo__wsi", ga.wmo.wsi);
    add_opt("wmo__id", ga.wmo.id);
    if (ga.wmo.originating_centre) add("wmo__originating_centre", access::scalar_attr(*ga.wmo.originating_centre));
    if (ga.wmo.originating_sub_centre) {
      add("wmo__originating_sub_centre", access::scalar_attr(*ga.wmo.originating_sub_centre));
    }
    if (ga.wmo.data_category) add("wmo__data_category", access::scalar_attr(*ga.wmo.data_category));
    if (ga.wmo.data_policy) {
      add("wmo__data_policy", access::text(model::fm301_text(*ga.wmo.data_policy)));
    }
    if (ga.wmo.update_sequence_number) {
      add("wmo__update_sequence_number", access::scalar_attr(*ga.wmo.update_sequence_number));
    }
    // The source attributes are appended further down under this same option. If they already hold
    // a source_version, adding it here would give the group two attributes of that name.
    if (options.passthrough_all && v.provenance.source_version &&
        model::find_attr(ga.attrs, "source_version") == nullptr) {
      add("source_version", access::text(*v.provenance.source_version));
    }
  } else {
    add("Conventions", or_none(v.provenance.source_conventions));
    add("instrument_name", access::text(ga.instrument_name.empty() ? std::string_view("None")
                                                                   : std::string_view(ga.instrument_name)));
    // A version from the source is shown only for CfRadial input or when everything is passed
    // through; otherwise the attribute reads "None" even if the volume knows one.
    const bool version = (cfradial || options.passthrough_all) && v.provenance.source_version;
    add("version", access::text(version ? std::string_view(*v.provenance.source_version) : std::string_view("None")));
    add("title", or_none(ga.title));
    add("institution", or_none(ga.institution));
    add("references", or_none(ga.references));
    add("source", or_none(ga.source));
    add("history", or_none(ga.history));
    add("comment", access::text(ga.comment ? std::string_view(*ga.comment) : std::string_view("im/exported using xradar")));
    if (cfradial) add("platform_is_mobile", access::truth_text(ga.platform_is_mobile));
    add_opt("site_name", ga.site_name);
    add_opt("scan_name", v.scan_strategy.scan_name);
    // For NEXRAD Level 2 input the identifier is left out of xradar output, though WMO output
    // still has it.
    if (format != model::SourceFormat::NexradLevel2 && scan_id) add("scan_id", *scan_id);
    if (ga.ray_times_increase) add("ray_times_increase", access::truth_text(*ga.ray_times_increase));
    // Written only when true, while the WMO branch states it either way.
    if (ga.simulated) add("simulated", access::text("true"));
  }
  if (extra != nullptr) {
    for (auto& [name, value] : extra->root_attrs(wmo)) add(TreeText::owned(std::move(name)), std::move(value));
  }
  if (options.passthrough_all) {
    for (const auto& [name, value] : ga.attrs) add(TreeText::borrowed(name), value);
  }

  // Instrument groups, then the sweeps.
  if (auto g = radar_parameters()) root.groups.push_back(std::move(*g));
  // The macro returns early on an error. An empty optional is not an error and simply adds no
  // group.
  MIRVOK_TRY_ASSIGN(auto calibration, radar_calibration());
  if (calibration) root.groups.push_back(std::move(*calibration));
  if (auto g = georeferencing_correction()) root.groups.push_back(std::move(*g));
  for (std::size_t i = 0; i < v.sweeps.size(); ++i) {
    // The index is the position in the volume and becomes part of the group's name, so sweeps have
    // to be passed in list order to agree with sweep_group_name.
    MIRVOK_TRY_ASSIGN(Group g, sweep(i, v.sweeps[i]));
    root.groups.push_back(std::move(g));
  }
  // Comes last because it is handed the whole tree, with the groups and variables of every sweep
  // already in place.
  if (options.passthrough_all && !v.variable_attrs.empty()) source_variable_attrs(v, root, "");
  return root;
}

}  // namespace mirvok_radar_core::fm301
