// FM301 sweep groups: ray order and dimensions, coordinates, sweep-level and per-ray variables,
// monitoring, moving platform, extra variables, field variables and group attributes.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_core/fm301/dims.h"
#include "mirvok_radar_core/fm301/field_vars.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace mirvok_radar_core::fm301 {

namespace {


// The tree keeps only a view, so the text has to be a literal or live as long as the volume; a
// temporary string would leave the view dangling.
Values text_value(std::string_view borrowed) { return TreeText::borrowed(borrowed); }

// Naming the type at the call, as in scalar_value<int32_t>, fixes the element type of the stored
// variable.
template <class T>
Values scalar_value(T v) {
  return access::scalar(v);
}

}  // namespace

// Appends the per-ray columns that the sweep has. Each goes through the same ray order as the
// coordinates written by sweep(), so element i describes the same ray everywhere; an empty order
// keeps the rays as they are stored.
void Builder::ray_variables(const model::Sweep& sweep, std::string_view ray_dim,
                            const RayOrder& order, std::vector<Variable>& variables) const {
  const bool wmo = options.wmo;
  const model::RayVariables& rv = sweep.ray_variables;
  const std::size_t rays = sweep.azimuth.size();
  const std::vector<TreeText> dims{TreeText::borrowed(ray_dim)};
  const char* metre = wmo ? "m" : "meters";
  const char* second = wmo ? "s" : "seconds";
  const char* one = wmo ? "1" : "";
  auto units = [](const char* u) { return AttrList{Attr{"units", access::text(u)}}; };

  // A missing column adds nothing, so callers need no test of their own.
  auto column = [&](TreeText name, const std::optional<std::vector<float>>& col, AttrList attrs) {
    if (col) variables.push_back(var(std::move(name), ray_values(std::span<const float>(*col), order), dims, std::move(attrs)));
  };
  // A per-ray column, else the volume's value repeated on every ray, else nothing.
  auto column_or_constant = [&](TreeText name, const std::optional<std::vector<float>>& col,
                                const std::optional<float>& fallback, AttrList attrs) {
    // The column wins even when the volume also has a value. The constant needs no reordering
    // because all rays are equal: with 360 rays and a volume value of 0.001, the variable holds
    // 0.001 360 times.
    if (col) {
      column(std::move(name), col, std::move(attrs));
    } else if (fallback) {
      variables.push_back(var(std::move(name), access::array(std::vector<float>(rays, *fallback)), dims,
                              std::move(attrs)));
    }
  };

  column("nyquist_velocity", rv.nyquist_velocity,
         AttrList{{"standard_name", access::text("nyquist_velocity")}, {"units", access::text("m s-1")}});
  column_or_constant("unambiguous_range", rv.unambiguous_range, volume.unambiguous_range_m, units(metre));
  column_or_constant("prt", rv.prt, volume.prt_s, units(second));
  column("prt_ratio", rv.prt_ratio, units(one));
  if (rv.prt_sequence) {
    const model::PrtSequence& seq = *rv.prt_sequence;
    Values values;
    // Without a new order the tree refers straight to the sweep's values, which therefore have to
    // outlive it. Otherwise the rows are copied, each ray's nprt values moving together: with nprt
    // 2 and order {1, 0}, the values a b c d become c d a b.
    if (!order) {
      values = RefValues{ArrayRef(std::span<const float>(seq.values_s))};
    } else {
      const model::ArrayBuf copy = access::array(seq.values_s);
      auto rows = copy.take_rows(seq.nprt, std::span<const uint32_t>(*order));
      values = rows ? std::move(*rows) : access::array(std::vector<float>{});
    }
    // The "prt" dimension used here is declared by sweep() with the size nprt whenever this
    // sequence exists.
    variables.push_back(var("prt_sequence", std::move(values),
                            {TreeText::borrowed(ray_dim), "prt"}, units(second)));
  }
  if (rv.n_samples) {
    variables.push_back(var("n_samples", ray_values(std::span<const int32_t>(*rv.n_samples), order), dims,
                            AttrList{{"units", access::text(one)},
                                     {"_FillValue", access::scalar_attr<int32_t>(-9999)}}));
  }
  column_or_constant("pulse_width", rv.pulse_width, volume.pulse_width_s, units(second));
  column("scan_rate", rv.scan_rate, units(wmo ? "degree s-1" : "degrees/s"));
  if (rv.antenna_transition) {
    variables.push_back(var("antenna_transition",
                            ray_values(std::span<const uint8_t>(*rv.antenna_transition), order), dims));
  }
  if (rv.calib_index) {
    // xradar output uses the "r_calib" prefix here too, in line with the calibration dimension in
    // the root's radar_calibration group.
    variables.push_back(var(TreeText::borrowed(wmo ? "calib_index" : "r_calib_index"),
                            ray_values(std::span<const int32_t>(*rv.calib_index), order), dims));
  }
  column("rx_range_resolution", rv.rx_range_resolution, units(metre));
  // Written only when everything is passed through, and without units.
  if (options.passthrough_all) column("independent_samples", rv.independent_samples, {});
}

// Builds one sweep group. The ray order is settled first and then applied to each per-ray array,
// so coordinates, ray variables, monitoring and fields stay aligned. Dimensions are declared
// before the variables that use them, and extra variables may add more later. The only errors come
// from field_attrs(); doubts about the ray times become a warning.
mirvok_radar_base::Result<Group, ViewError> Builder::sweep(std::size_t index,
                                                           const model::Sweep& sweep) {
  const bool wmo = options.wmo;
  const char* metre = wmo ? "metres" : "meters";
  const char* angle = wmo ? "degree" : "degrees";
  // The number of azimuths defines the number of rays. The other per-ray arrays are expected to
  // match it, and fields with fewer rows are padded below.
  const std::size_t rays = sweep.azimuth.size();
  const std::size_t gates = sweep.range.gate_count();

  // Yields the order to apply and the name of the ray dimension, both of which depend on the
  // options and the source format. An empty order means that the stored order is kept, which
  // allows arrays to be used without copying.
  RayOrdering ordering = view_ray_order(sweep, options, volume.provenance.source_format);
  if (ordering.warn) warnings.push_back(ViewWarning::ray_times(static_cast<uint32_t>(index)));
  // A reference into ordering, which therefore has to stay in scope until the last per-ray array
  // and attribute is done.
  const RayOrder& order = ordering.order;
  const TreeText ray_dim = TreeText::borrowed(ordering.dim);
  const std::vector<TreeText> ray_dims{ray_dim};

  Group group;
  group.name = TreeText::owned(fmt::format("sweep_{}", index));

  // Dimensions.
  group.dims.push_back(Dim{ray_dim, rays});
  group.dims.push_back(Dim{"range", gates});
  // Declared under the same condition as the frequency variable below, so neither appears without
  // the other.
  if (!volume.frequency_hz.empty()) group.dims.push_back(Dim{"frequency", volume.frequency_hz.size()});
  // The polarization sequence lies on the "prt" dimension when it has one entry per pulse of
  // the PRT sequence (or there is no PRT sequence). A sequence of another length would
  // contradict the dimension's size: it goes on a dimension "prt_{length}" of its own, as extra
  // variables with a clashing size do.
  std::string polarization_dim = "prt";
  if (sweep.ray_variables.prt_sequence) {
    group.dims.push_back(Dim{"prt", sweep.ray_variables.prt_sequence->nprt});
    // With nprt 2, a polarization sequence of 2 entries shares "prt". One of 3 entries gets a
    // dimension "prt_3" of size 3, and the variable below uses that name.
    if (sweep.polarization_sequence &&
        sweep.polarization_sequence->size() != sweep.ray_variables.prt_sequence->nprt) {
      polarization_dim = fmt::format("prt_{}", sweep.polarization_sequence->size());
      group.dims.push_back(Dim{TreeText::owned(polarization_dim), sweep.polarization_sequence->size()});
    }
  } else if (sweep.polarization_sequence) {
    group.dims.push_back(Dim{"prt", sweep.polarization_sequence->size()});
  }

  // Coordinates.
  auto& vars = group.variables;
  // The values are seconds from the volume's time reference, so the units text has to be made from
  // that same reference.
  vars.push_back(var("time", ray_values(std::span<const double>(sweep.time), order), ray_dims,
                     AttrList{{"standard_name", access::text("time")},
                              {"units", access::text(fmt::format("seconds since {}",
                                                                 time_string(volume.time_reference)))}}));
  {
    AttrList attrs{{"units", access::text(metre)},
                   {"standard_name", access::text("projection_range_coordinate")},
                   {"long_name", access::text("range_to_measurement_volume")},
                   {"axis", access::text("radial_range_coordinate")}};
    // Evenly spaced gates are described by spacing and first centre. In the other case the range
    // has explicit centres, which the dereference in that branch relies on.
    if (const auto* u = sweep.range.uniform()) {
      attrs.push_back({"meters_between_gates", access::scalar_attr(static_cast<float>(u->spacing_m))});
      attrs.push_back({"spacing_is_constant", access::text("true")});
      attrs.push_back({"meters_to_center_of_first_gate", access::scalar_attr(static_cast<float>(u->first_center_m))});
    } else {
      const auto& centers = sweep.range.explicit_centers()->centers_m;
      attrs.push_back({"spacing_is_constant", access::text("false")});
      // front() on an empty list is undefined, so a sweep without gates gets NaN as its first
      // centre.
      attrs.push_back({"meters_to_center_of_first_gate",
                       access::scalar_attr(centers.empty() ? NAN_F32 : centers.front())});
    }
    // Full centre values are written in both cases, so a reader does not have to rebuild them from
    // the attributes.
    vars.push_back(var("range", access::array(sweep.range.centers_f32()), {"range"}, std::move(attrs)));
  }
  {
    AttrList attrs{{"standard_name", access::text(wmo ? "sensor_to_target_azimuth_angle" : "ray_azimuth_angle")},
                   {"long_name", access::text("azimuth_angle_from_true_north")},
                   {"units", access::text(angle)}};
    if (!wmo) attrs.push_back({"axis", access::text("radial_azimuth_coordinate")});
    vars.push_back(var("azimuth", ray_values(std::span<const float>(sweep.azimuth), order), ray_dims, std::move(attrs)));
  }
  {
    AttrList attrs{{"standard_name", access::text(wmo ? "sensor_to_target_elevation_angle" : "ray_elevation_angle")},
                   {"long_name", access::text("elevation_angle_from_horizontal_plane")},
                   {"units", access::text(angle)},
                   {"positive", access::text("up")}};
    if (!wmo) attrs.push_back({"axis", access::text("radial_elevation_coordinate")});
    vars.push_back(var("elevation", ray_values(std::span<const float>(sweep.elevation), order), ray_dims, std::move(attrs)));
  }
  if (!volume.frequency_hz.empty()) {
    AttrList attrs;
    if (wmo) attrs = {{"standard_name", access::text("radiation_frequency")}, {"units", access::text("s-1")}};
    // Refers to the volume's own array instead of copying it, so the volume has to outlive the
    // tree.
    vars.push_back(var("frequency", RefValues{ArrayRef(std::span<const double>(volume.frequency_hz))},
                       {"frequency"}, std::move(attrs)));
  }

  // Sweep-level variables.
  vars.push_back(var("sweep_number",
                     scalar_value<int32_t>(static_cast<int32_t>(std::min<uint32_t>(sweep.sweep_number, 2147483647u)))));
  vars.push_back(var("sweep_mode", text_value(sweep.sweep_mode.as_str())));
  // The follow and PRT modes are always written, with "not_set" for an unknown one, whereas an
  // unknown polarization mode leaves its variable out.
  vars.push_back(var("follow_mode", text_value(sweep.follow_mode ? sweep.follow_mode->as_str() : "not_set")));
  vars.push_back(var("prt_mode", text_value(sweep.prt_mode ? sweep.prt_mode->as_str() : "not_set")));
  if (sweep.polarization_mode) {
    vars.push_back(var("polarization_mode", text_value(sweep.polarization_mode->as_str())));
  }
  vars.push_back(var(TreeText::borrowed(wmo ? "fixed_angle" : "sweep_fixed_angle"), scalar_value(sweep.fixed_angle), {},
                     AttrList{{"units", access::text(angle)}}));
  // The dimension name is a local string, so the tree takes its own copy. It is "prt" unless the
  // length clashed with the PRT sequence above.
  if (sweep.polarization_sequence) {
    vars.push_back(
        var("polarization_sequence", access::array(*sweep.polarization_sequence), {TreeText::owned(polarization_dim)}));
  }
  if (sweep.rays_are_indexed) {
    vars.push_back(var("rays_are_indexed", text_value(*sweep.rays_are_indexed ? "true" : "false")));
  }
  if (sweep.rays_angle_resolution) {
    vars.push_back(var("rays_angle_resolution", scalar_value(*sweep.rays_angle_resolution), {},
                       AttrList{{"units", access::text(angle)}}));
  }
  if (sweep.qc_procedures) vars.push_back(var("qc_procedures", text_value(*sweep.qc_procedures)));
  if (sweep.target_scan_rate) {
    vars.push_back(var("target_scan_rate", scalar_value(*sweep.target_scan_rate), {},
                       AttrList{{"units", access::text("degrees/s")}}));
  }

  ray_variables(sweep, ordering.dim, order, vars);

  // Monitoring.
  std::vector<Variable> monitoring;
  // Monitoring variables are gathered on the side first, because they end up in a child group,
  // apart from the two that xradar output keeps on the sweep itself.
  if (sweep.monitoring) {
    for (const auto& [name, values] : sweep.monitoring->variables()) {
      // Class 0 applies to names not listed below. Measured powers and noise levels use class 1,
      // and phase and pointing angles use class 4, with the same numbering for unit() as the
      // calibration entries.
      uint8_t unit_class = 0;
      if (name == "radar_measured_transmit_power_h" || name == "radar_measured_transmit_power_v" ||
          name == "radar_measured_sky_noise" || name == "radar_measured_cold_noise" ||
          name == "radar_measured_hot_noise") {
        unit_class = 1;
      } else if (name == "phase_difference_transmit_hv" || name == "antenna_pointing_accuracy_elev" ||
                 name == "antenna_pointing_accuracy_az") {
        unit_class = 4;
      }
      Variable v = var(TreeText::borrowed(name), ray_values(std::span<const float>(values), order), ray_dims,
                       AttrList{{"units", unit(wmo, unit_class)}});
      // xradar output has the two transmit powers directly on the sweep, without the "radar_"
      // prefix. WMO output leaves them in the monitoring group under their full names.
      if (!wmo && name == "radar_measured_transmit_power_h") {
        v.name = "measured_transmit_power_h";
        vars.push_back(std::move(v));
      } else if (!wmo && name == "radar_measured_transmit_power_v") {
        v.name = "measured_transmit_power_v";
        vars.push_back(std::move(v));
      } else {
        monitoring.push_back(std::move(v));
      }
    }
  }

  // WMO output has the platform track and the extra variables only when everything is passed
  // through.
  if (!wmo || options.passthrough_all) {
    // Moving platform.
    if (sweep.platform_track) {
      const model::PlatformTrack& t = *sweep.platform_track;
      vars.push_back(var("latitude", ray_values(std::span<const double>(t.latitude), order), ray_dims,
                         AttrList{{"units", access::text("degrees_north")}}));
      vars.push_back(var("longitude", ray_values(std::span<const double>(t.longitude), order), ray_dims,
                         AttrList{{"units", access::text("degrees_east")}}));
      vars.push_back(var("altitude", ray_values(std::span<const double>(t.altitude), order), ray_dims,
                         AttrList{{"units", access::text(metre)}, {"positive", access::text("up")}}));
      if (t.altitude_agl) {
        vars.push_back(var("altitude_agl", ray_values(std::span<const double>(*t.altitude_agl), order), ray_dims,
                           AttrList{{"units", access::text(metre)}, {"positive", access::text("up")}}));
      }
      // Pointers to the optionals avoid copying the columns. In the loop, *col tests whether a
      // column exists and **col is the vector itself.
      const std::pair<const char*, const std::optional<std::vector<float>>*> attitude[] = {
          {"heading", &t.heading}, {"roll", &t.roll},         {"pitch", &t.pitch},
          {"drift", &t.drift},     {"rotation", &t.rotation}, {"tilt", &t.tilt}};
      for (const auto& [name, col] : attitude) {
        if (*col) {
          vars.push_back(var(TreeText::borrowed(name), ray_values(std::span<const float>(**col), order), ray_dims,
                             AttrList{{"units", access::text(angle)}}));
        }
      }
    }
    // Extra variables; their dimensions join the group's, the first "time" being the rays.
    const std::string group_name(group.name.view());
    for (const model::ExtraVariable& extra : sweep.extra_variables) {
      // The ray context gives the extra variable the sweep's ray dimension and order, so it lines
      // up with the coordinates.
      Variable v = extra_variable(extra, RayContext{ordering.dim, &order});
      // Has to run before the variable is moved away. It adds to the group's dimensions and can
      // record a warning, for which it needs the group name and the sweep index.
      declare_extra_dims(group.dims, extra, true, v, group_name, static_cast<uint32_t>(index), warnings);
      vars.push_back(std::move(v));
    }
  }

  // Fields.
  for (std::size_t fi = 0; fi < sweep.fields.size(); ++fi) {
    const model::Field& field = sweep.fields[fi];
    const FieldSource source{static_cast<uint32_t>(index), static_cast<uint32_t>(fi)};
    // A level-coded field gives two variables: the decoded values under the field's own name, and
    // the stored codes under that name with "_level" added.
    const bool levels = is_level_coded(field);
    // A stride of 0 counts as 1 in the tests and the coverage sum below.
    const uint32_t stride = std::max<uint32_t>(field.gate_stride, 1);
    // Makes a typed view over whichever element type the field is stored in; no values are copied.
    const ArrayRef storage = access::visit_storage(field.data, [](const auto& s) {
      using T = typename access::StorageTraits<std::decay_t<decltype(s)>>::Element;
      return ArrayRef(std::span<const T>(s.values));
    });
    Values values;
    std::optional<model::ScalarValue> declared_fill;
    // The storage can stand for the variable as it is only if it already has the output shape:
    // stored ray order, first gate 0, stride 1 and the same counts of rays and gates. If any of
    // these fails, values would land on the wrong ray or gate, so a mapping is used.
    if (!order && field.first_gate == 0 && stride == 1 && field.gates == gates && field.rows == rays) {
      values = RefValues{storage};
    } else {
      // Records how output cells relate to stored ones, together with the view of the storage,
      // instead of building the reshaped array here.
      FieldMapping m;
      m.fill = storage_fill(field);
      m.source = source;
      m.nrays = rays;
      m.native_gates = field.gates;
      m.start = field.first_gate;
      m.stride = field.gate_stride;
      m.out_gates = gates;
      m.order = order;
      // Gates the field does not cover are padded; an integer field without a fill code gets a
      // declared one there, so padded gates do not read back as data.
      const uint64_t covered = uint64_t{field.first_gate} + uint64_t{stride} * field.gates;
      const bool pads = field.first_gate > 0 || covered < gates || field.rows < rays;
      if (pads) {
        // The fill found here is used twice, in the mapping and in field_attrs() below, so the
        // padded cells and the declared attribute agree. When there is none, the storage's own
        // fill stays in place.
        declared_fill = padding_fill(field);
        if (declared_fill) m.fill = *declared_fill;
      }
      values = MappedValues{storage, std::move(m)};
    }
    const std::vector<TreeText> field_dims{ray_dim, "range"};
    if (levels) {
      // The last argument tells field_attrs() which variable it describes: 2 for the decoded
      // values, 1 for the stored codes next to them and 0 for an ordinary field. An error here
      // ends the sweep and, through root(), the whole build.
      MIRVOK_TRY_ASSIGN(AttrList companion_attrs, field_attrs(index, field, sweep, order, 2));
      vars.push_back(var(TreeText::borrowed(field.name.as_str()), decoded_levels(field, sweep, order),
                         field_dims, std::move(companion_attrs)));
    }
    MIRVOK_TRY_ASSIGN(AttrList attrs, field_attrs(index, field, sweep, order, levels ? 1 : 0, declared_fill));
    Variable v = var(levels ? TreeText::owned(fmt::format("{}_level", field.name.as_str()))
                            : TreeText::borrowed(field.name.as_str()),
                     std::move(values), field_dims, std::move(attrs));
    // Ties the variable to its field by sweep and field position. The decoded companion above does
    // not get this mark.
    v.source = source;
    vars.push_back(std::move(v));
  }

  // Group attributes.
  // `source_name` is the attribute's own name, which tells whether it holds one value per ray.
  auto sweep_attr = [&](TreeText name, std::string_view source_name, const model::AttrValue& value) {
    // An attribute is reordered only when it is known to hold one value per ray; otherwise a list
    // that merely has some other meaning would be shuffled. Without a new order nothing has to
    // move.
    if (order && value.ray_alignment(source_name, rays) == model::RayAlignment::KnownPerRay) {
      group.attrs.push_back(Attr{std::move(name), value.in_ray_order(rays, std::span<const uint32_t>(*order))});
    } else {
      group.attrs.push_back(Attr{std::move(name), value});
    }
  };
  if (options.passthrough_all) {
    for (const auto& [name, value] : sweep.attrs) sweep_attr(TreeText::borrowed(name), name, value);
  }
  if (field_attrs_on_sweep()) {
    for (const model::Field& field : sweep.fields) {
      for (const auto& [name, value] : field.attrs.extra) {
        // The key joins the attribute and field names, so "offset" on a field DBZH becomes
        // "offset_DBZH". The plain name is still passed along, as the joined one would not be
        // recognised when deciding whether the values are per ray.
        std::string key = fmt::format("{}_{}", name, field.name.as_str());
        // An attribute already on the group wins, for example one copied from the sweep just
        // above.
        if (!has_attr(group.attrs, key)) sweep_attr(TreeText::owned(std::move(key)), name, value);
      }
    }
  }
  if (extra != nullptr) {
    for (auto& [name, value] : extra->sweep_attrs(index, wmo)) {
      group.attrs.push_back(Attr{TreeText::owned(std::move(name)), std::move(value)});
    }
  }

  // The values were put in ray order when they were gathered, so they are moved as they are. The
  // group declares the ray dimension itself, and it is left out when nothing was gathered, as in
  // xradar output with only the two transmit powers.
  if (!monitoring.empty()) {
    Group mon;
    mon.name = "monitoring";
    mon.dims.push_back(Dim{ray_dim, rays});
    mon.variables = std::move(monitoring);
    group.groups.push_back(std::move(mon));
  }
  return group;
}

}  // namespace mirvok_radar_core::fm301
