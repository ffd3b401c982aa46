// The CfRadial 2 / FM301 decoder: sweep groups found and ordered, the volume described from the
// root, instrument groups read, each sweep group decoded, and the rest kept.
#include "mirvok_radar_io_cfradial/cfradial2.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_io_cfradial/cfradial/coords.h"
#include "mirvok_radar_io_cfradial/cfradial/describe.h"
#include "mirvok_radar_io_cfradial/cfradial/fields.h"
#include "mirvok_radar_io_cfradial/cfradial/kept.h"
#include "mirvok_radar_io_cfradial/cfradial/params.h"
#include "mirvok_radar_io_cfradial/cfradial/rays.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"

namespace mirvok_radar_io_cfradial::cfradial2 {

namespace model = mirvok_radar_core::model;
using cfradial::invalid;
using mirvok_radar_base::fail;

namespace {

// Limit on the gates of one ray, tested in decode_sweep before the ray data is read.
constexpr uint64_t MAX_GATES = 16384;

// Per-ray lists taken from a sweep's monitoring subgroup into the model's monitoring record. A
// name added here must be one that variable_mut knows, because its result is dereferenced
// directly.
constexpr std::array<std::string_view, 9> MONITORING_NAMES = {
    "radar_measured_sky_noise", "radar_measured_cold_noise", "radar_measured_hot_noise",
    "phase_difference_transmit_hv", "antenna_pointing_accuracy_elev", "antenna_pointing_accuracy_az",
    "calibration_offset_h", "calibration_offset_v", "zdr_offset"};
// Variables along the ray dimension that RayData handles. They are left out of the extra variables
// so that they are not held twice.
constexpr std::array<std::string_view, 29> PER_RAY_NAMES = {
    "time", "azimuth", "elevation", "nyquist_velocity", "unambiguous_range", "prt", "prt_ratio", "n_samples",
    "pulse_count", "pulse_width", "scan_rate", "antenna_transition", "r_calib_index", "calib_index",
    "independent_samples", "latitude", "longitude", "altitude", "altitude_agl", "heading", "roll", "pitch", "drift",
    "rotation", "tilt", "measured_transmit_power_h", "measured_transmit_power_v", "radar_measured_transmit_power_h",
    "radar_measured_transmit_power_v"};
// Names left out of a sweep's extra variables whatever their shape, unlike the per-ray names,
// which are skipped only when they lie along the rays.
constexpr std::array<std::string_view, 20> SWEEP_SLOT_NAMES = {
    "time", "range", "azimuth", "elevation", "latitude", "longitude", "altitude", "altitude_agl", "prt_mode",
    "sweep_mode", "fixed_angle", "follow_mode", "sweep_number", "ray_angle_res", "qc_procedures", "rays_are_indexed",
    "target_scan_rate", "sweep_fixed_angle", "polarization_mode", "rays_angle_resolution"};
// Root variables that are not repeated among the volume's extra variables.
constexpr std::array<std::string_view, 20> ROOT_SLOT_NAMES = {
    "latitude", "altitude", "longitude", "frequency", "status_str", "primary_axis", "altitude_agl", "volume_number",
    "platform_type", "instrument_type", "sweep_group_name", "sweep_fixed_angle", "time_coverage_start",
    "time_coverage_end", "radar_beam_width_h", "radar_beam_width_v", "radar_rx_bandwidth", "radar_antenna_gain_h",
    "radar_antenna_gain_v", "radar_receiver_bandwidth"};
const std::vector<std::string> RADAR_PARAMETER_NAMES = {
    "frequency", "antenna_gain_h", "antenna_gain_v", "beam_width_h", "beam_width_v", "receiver_bandwidth",
    "radar_antenna_gain_h", "radar_antenna_gain_v", "radar_beam_width_h", "radar_beam_width_v",
    "radar_beam_width_h_deg", "radar_beam_width_v_deg", "radar_rx_bandwidth", "radar_receiver_bandwidth",
    "pulse_width", "prt", "unambiguous_range"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
bool among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Only leading slashes go: "//sweep_1" becomes "sweep_1", and slashes between group names stay.
std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

std::optional<float> narrow(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

}  // namespace

// A one-dimensional "time" decides; otherwise the first dimension of "azimuth" does. The index is
// valid in this view alone, so another group has to be matched by dimension name.
std::optional<std::pair<size_t, uint64_t>> ray_dimension(const netcdf::NcFile& view) {
  std::optional<size_t> d;
  if (const auto* t = view.var("time"); t && t->dims.size() == 1) d = t->dims[0];
  else if (const auto* a = view.var("azimuth"); a && !a->dims.empty()) d = a->dims[0];
  if (!d || *d >= view.dims.size()) return std::nullopt;
  return std::make_pair(*d, view.dims[*d].len);
}

// A missing group is an empty optional, not an error, while a group that exists but cannot be
// opened is an error.
Result<std::optional<netcdf::NcFile>> group_view(const h5nc::NcFile& file, const std::string& path) {
  if (!file.group(path)) return std::optional<netcdf::NcFile>();
  MIRVOK_TRY_ASSIGN(auto view, netcdf::NcFile::netcdf4_group(file, path));
  return std::optional<netcdf::NcFile>(std::move(view));
}

// Takes the first element and treats an unreadable or non-finite value, or one equal to
// _FillValue, as absent. With a fill of -9999, a stored -9999 lets the caller move on to its next
// source.
std::optional<double> scalar(const netcdf::NcFile& view, const std::string& name) {
  const auto* v = view.var(name);
  if (!v) return std::nullopt;
  auto a = view.read_var(*v);
  if (!a) return std::nullopt;
  auto x = a->get_f64(0);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  if (const auto* f = v->attrs.get("_FillValue")) {
    if (auto fill = netcdf3::first_number(*f); fill && *fill == *x) return std::nullopt;
  }
  return x;
}

// The variable comes before the attribute. An empty text from the variable ends the search, so the
// attribute does not replace it.
std::optional<std::string> text(const netcdf::NcFile& view, const std::string& name) {
  auto t = cfradial::char_var_text(view, name);
  if (t) {
    if (t->empty()) return std::nullopt;
    return t;
  }
  if (const auto* a = view.attrs.text(name)) {
    std::string s = cfradial::trim(*a);
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

// Decodes one sweep group with times relative to `reference`. Missing ray or range dimensions, no
// rays and fields that are too short are errors, while missing metadata falls back to defaults or
// stays unset. `index` is the position in the volume, and `frequencies` is the list the volume
// already holds.
Result<Sweep> decode_sweep(const h5nc::NcFile& file, const netcdf::NcFile& view, const std::string& path, uint32_t index,
                           std::optional<double> root_fixed_angle, const std::vector<double>& frequencies,
                           const Instant& reference, DecodeBudget& budget) {
  // 1-5. Dimensions and the ray charge.
  const auto ray_dim = ray_dimension(view);
  if (!ray_dim) return fail(invalid(fmt::format("CfRadial 2 sweep {} has no time coordinate", path)));
  const uint64_t n = ray_dim->second;
  std::optional<size_t> range_dim;
  // The range variable's own dimension is preferred. A dimension named "range" serves when that
  // variable is missing or has no dimensions.
  if (const auto* r = view.var("range"); r && !r->dims.empty()) range_dim = r->dims[0];
  else range_dim = view.dim("range");
  if (!range_dim) return fail(invalid(fmt::format("CfRadial 2 sweep {} has no range coordinate", path)));
  const uint64_t g = view.dim_len(*range_dim);
  // Everything below may count on at least one ray, which keeps n - 1 from wrapping.
  if (n == 0) return fail(invalid(fmt::format("CfRadial 2 sweep {} has no rays", path)));
  if (g > MAX_GATES) {
    return fail(CfRadialError::limit(fmt::format("{} declares {} gates per radial (limit {})", "CfRadial 2 range dimension", g, MAX_GATES)));
  }
  MIRVOK_TRY(cfradial::charge(budget, n, 128, "CfRadial sweep rays"));
  // 6-10. Ray data, its time unit, the monitoring subgroup and the sweep's own reference.
  MIRVOK_TRY_ASSIGN(auto rays, cfradial::RayData::read(view, ray_dim->first, n, budget));
  // Times are brought to seconds before fill adds the offset, which is in seconds. With a scale of
  // 60, a stored 2 becomes 120.
  if (const double scale = cfradial::ray_time_scale(view.vars); scale != 1.0 && rays.time) {
    for (double& t : *rays.time) t *= scale;
  }
  MIRVOK_TRY_ASSIGN(auto monitoring, group_view(file, path + "/monitoring"));
  std::optional<size_t> mon_dim;
  // Dimension indexes differ between views, so the ray dimension is looked up by name. Without a
  // match, the subgroup's per-ray lists are not read into the sweep's slots.
  if (monitoring) mon_dim = monitoring->dim(view.dims[ray_dim->first].name);
  if (mon_dim) {
    MIRVOK_TRY_ASSIGN(auto more, cfradial::RayData::instruments(*monitoring, *mon_dim, n, budget));
    // The sweep group's own lists take precedence; the subgroup only fills the gaps.
    rays.merge_missing(std::move(more));
  }
  double offset = 0.0;
  // Shifts ray times from the sweep's own reference to the volume's. A sweep that counts from
  // 12:05:00 in a volume that starts at 12:00:00 gets an offset of 300 seconds.
  if (auto s = cfradial::time_units_reference(view.vars)) offset = cfradial::millis_seconds_since(*s, reference);
  // Collected here but stored after fill, which would otherwise replace the monitoring record that
  // holds them.
  std::vector<std::pair<std::string_view, std::vector<float>>> monitored;
  if (mon_dim) {
    for (auto name : MONITORING_NAMES) {
      MIRVOK_TRY_ASSIGN(auto list, cfradial::aligned_time_values(*monitoring, std::string(name), *mon_dim, n, budget));
      if (list) monitored.emplace_back(name, std::vector<float>(list->begin(), list->end()));
    }
  }
  MIRVOK_TRY_ASSIGN(const auto range_values, cfradial::read_f64s(view, "range", budget));
  // A range dimension with a length but no values gives no gate positions, so the sweep is
  // refused.
  if (range_values.empty() && g > 0) return fail(invalid(fmt::format("CfRadial 2 sweep {} has an empty range", path)));
  // 12-18. Mode, fixed angle and per-sweep slots.
  Sweep s;
  const auto mode_text = text(view, "sweep_mode");
  // A sweep without a mode text is taken as azimuth surveillance, which also affects the fixed
  // angle fallback below.
  s.sweep_mode = mode_text ? model::SweepMode::parse(*mode_text) : model::SweepMode::of(model::SweepMode::Kind::AzimuthSurveillance);
  const bool rhi = s.sweep_mode.kind == model::SweepMode::Kind::Rhi || s.sweep_mode.kind == model::SweepMode::Kind::ManualRhi;
  // The fixed angle is sought in the sweep under two names, then in the root's list, and last
  // derived from the rays.
  auto angle = scalar(view, "sweep_fixed_angle");
  if (!angle) angle = scalar(view, "fixed_angle");
  if (!angle && root_fixed_angle && std::isfinite(*root_fixed_angle)) angle = root_fixed_angle;
  if (!angle) {
    // The lists may be longer than the ray dimension, so only the first n angles take part.
    angle = cfradial::fallback_fixed_angle(rhi, std::span(rays.azimuth).first(n), std::span(rays.elevation).first(n));
  }
  s.fixed_angle = static_cast<float>(*angle);
  s.sweep_number = index;
  // The elevation number has 16 bits and stays unset for an index that does not fit, so it cannot
  // wrap to another sweep's number.
  if (index < 65536) s.elevation_number = static_cast<uint16_t>(index);
  s.complete = true;
  if (auto t = text(view, "follow_mode")) s.follow_mode = model::FollowMode::parse(*t);
  if (auto t = text(view, "prt_mode")) s.prt_mode = model::PrtMode::parse(*t);
  if (auto t = text(view, "polarization_mode")) s.polarization_mode = model::PolarizationMode::parse(*t);
  if (auto t = text(view, "rays_are_indexed")) s.rays_are_indexed = cfradial::parse_bool(*t);
  auto res = scalar(view, "ray_angle_res");
  if (!res) res = scalar(view, "rays_angle_resolution");
  s.rays_angle_resolution = narrow(res);
  s.target_scan_rate = narrow(scalar(view, "target_scan_rate"));
  s.qc_procedures = text(view, "qc_procedures");
  // The model numbers sweeps by position. A differing number from the file is kept as an
  // attribute, so a stored 1 in the sweep at index 0 is not lost.
  if (auto sn = scalar(view, "sweep_number"); sn && *sn != static_cast<double>(index)) {
    s.attrs.emplace_back("sweep_number", model::AttrValue(model::ScalarValue(*sn)));
  }
  // 19-21. Range, rays and monitoring.
  if (g > 0) {
    // Passes no more than g values, even when the range variable holds further ones.
    s.range = cfradial::range_coordinate(std::span(range_values).first(std::min<size_t>(range_values.size(), g)),
                                         static_cast<uint32_t>(g));
  } else {
    const auto attr = [&](const char* name) {
      const auto* r = view.var("range");
      const auto* a = r ? r->attrs.get(name) : nullptr;
      auto x = a ? netcdf3::first_number(*a) : std::nullopt;
      return x && std::isfinite(*x) ? *x : 0.0;
    };
    // With no gates there are no values to derive spacing from, so the range attributes supply it,
    // with 0 for a missing or non-finite one.
    s.range = model::UniformRange{0, attr("meters_to_center_of_first_gate"), attr("meters_between_gates")};
  }
  // Must come before the monitored lists are stored, and after the time scaling and the merge.
  rays.fill(s, 0, n - 1, offset);
  if (!monitored.empty()) {
    if (!s.monitoring) s.monitoring.emplace();
    for (auto& [name, list] : monitored) *s.monitoring->variable_mut(name) = std::move(list);
  }
  for (const auto& [name, value] : view.attrs.entries()) {
    if (name != "sweep_mode") s.attrs.emplace_back(name, cfradial::attr_value(value));
  }
  // 23. Fields.
  const auto ordered = cfradial::in_file_order(view);
  // Dimension order matters: a (range, ray) variable is not a field and goes through the extra
  // variable path below.
  const auto is_field_shape = [&](const netcdf::NcVar& v) {
    return v.dims.size() == 2 && v.dims[0] == ray_dim->first && v.dims[1] == *range_dim;
  };
  uint64_t cells = 0;
  // The product is computed once, but overflow is reported only when a field is met, so a sweep
  // without fields is not rejected for it.
  const bool cells_ok = !__builtin_mul_overflow(n, g, &cells) && cells <= SIZE_MAX;
  for (const auto* v : ordered) {
    if (!is_field_shape(*v)) continue;
    MIRVOK_TRY_ASSIGN(auto array, view.read_var(*v));
    if (!cells_ok) return fail(invalid("CfRadial field dimensions overflow addressable memory"));
    // Field cells are taken from index 0 up to `cells`, so a shorter array is refused before
    // build_field uses it.
    if (array.size() < cells) {
      return fail(invalid(fmt::format("CfRadial 2 field '{}' in {} has {} values; expected {}", v->name, path, array.size(), cells)));
    }
    MIRVOK_TRY_ASSIGN(auto field, cfradial::build_field(*v, std::move(array), 0, cells, static_cast<uint32_t>(g), budget));
    if (!field) continue;
    if (auto added = s.add_field(std::move(*field)); !added) {
      return fail(invalid(fmt::format("CfRadial 2 field '{}': {}", v->name, added.error().message())));
    }
  }
  // 24-25. Sweep and monitoring variables without a slot.
  std::optional<std::optional<std::vector<double>>> own_frequencies;
  for (const auto* v : ordered) {
    if (is_field_shape(*v) || among(SWEEP_SLOT_NAMES, v->name)) continue;
    if (v->name == "frequency") {
      // The outer optional tells whether the list was looked up yet, the inner one whether it was
      // found. The lookup therefore runs at most once per sweep.
      if (!own_frequencies) own_frequencies = sweep_frequency_hz(view);
      // A frequency list equal to the volume's adds nothing and is dropped; a different one is
      // kept as an extra variable.
      if (*own_frequencies && **own_frequencies == frequencies) continue;
    }
    std::optional<cfradial::RowRange> rows;
    // Variables of one or two dimensions along the rays carry a row range over all rays. Others
    // are passed on without one.
    if ((v->dims.size() == 1 || v->dims.size() == 2) && v->dims[0] == ray_dim->first) {
      if (among(PER_RAY_NAMES, v->name)) continue;
      rows = cfradial::RowRange{0, n - 1};
    }
    MIRVOK_TRY_ASSIGN(auto e, cfradial::extra_variable(view, *v, rows, budget));
    if (e) s.extra_variables.push_back(std::move(*e));
  }
  if (monitoring) {
    const std::string& ray_name = view.dims[ray_dim->first].name;
    for (const auto* v : cfradial::in_file_order(*monitoring)) {
      std::optional<cfradial::RowRange> rows;
      const bool along = !v->dims.empty() && v->dims[0] < monitoring->dims.size() &&
                         monitoring->dims[v->dims[0]].name == ray_name;
      // Skips the lists already taken over by the merge or the monitoring record. Two-dimensional
      // variables of the same name are still kept.
      if (along && v->dims.size() == 1 && (among(PER_RAY_NAMES, v->name) || among(MONITORING_NAMES, v->name))) continue;
      if (along && v->dims.size() <= 2) rows = cfradial::RowRange{0, n - 1};
      MIRVOK_TRY_ASSIGN(auto e, cfradial::extra_variable(*monitoring, *v, rows, budget));
      if (e) s.extra_variables.push_back(std::move(*e));
    }
  }
  return s;
}

// Builds the volume in an order that later steps rely on: sweep paths and views, the time
// reference, the description, the radar parameters, then the sweeps that need all of these. A
// single budget is shared by the reads. Variables and groups without a place in the model are kept
// as extras, and the volume is sealed once all sweeps are in.
Result<Volume> decode(const h5nc::NcFile& file) {
  // 1-5. Budget, root and sweep groups.
  DecodeBudget budget;
  MIRVOK_TRY_ASSIGN(auto root, netcdf::NcFile::netcdf4_group(file, "/"));
  std::vector<std::string> paths;
  if (const auto* listed = root.var("sweep_group_name")) {
    if (auto a = root.read_var(*listed)) {
      std::vector<std::string> names;
      if (const auto* s = std::get_if<std::vector<std::string>>(&a->v)) names = *s;
      else if (const auto* c = std::get_if<netcdf3::CharData>(&a->v)) {
        // Character names are stored as fixed-width rows along the last dimension: dimensions 2
        // and 8 give two names of 8 bytes. The width is at least 1, so it cannot be zero.
        const uint64_t width = listed->dims.empty() ? 1 : std::max<uint64_t>(root.dim_len(listed->dims.back()), 1);
        names = netcdf3::char_rows(c->bytes, width);
      }
      // Names are brought to the form "/name", whether or not the file wrote a leading slash, to
      // match group paths.
      for (const auto& nm : names) paths.push_back("/" + strip_slashes(cfradial::trim(nm)));
      // One name without a group discards the whole list, and the groups are searched instead. A
      // partly usable list would lose sweeps unnoticed.
      const bool usable = !paths.empty() && !file.group_index.empty() &&
                          std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return file.group(p) != nullptr; });
      if (!usable) paths.clear();
    }
  }
  if (paths.empty() && !file.groups.empty()) {
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const auto& listed : file.groups.front().groups) {
      const std::string child = child_path("/", listed);
      if (auto num = sweep_number_of(strip_slashes(child))) found.emplace_back(*num, child);
    }
    // Sorts by the parsed number first, so sweep 2 comes before sweep 10, which sorting by name
    // would reverse.
    std::sort(found.begin(), found.end());
    for (auto& [num, p] : found) paths.push_back(std::move(p));
  }
  if (paths.empty()) return fail(invalid("netCDF-4 file has no sweep groups \u2014 not CfRadial 2"));
  // The count is limited before a view is opened for each sweep.
  if (auto c = mirvok_radar_core::check_sweep_count(paths.size(), "CfRadial 2 sweep groups"); !c) {
    return fail(CfRadialError::limit(c.error()));
  }
  std::vector<netcdf::NcFile> views;
  views.reserve(paths.size());
  for (const auto& p : paths) {
    MIRVOK_TRY_ASSIGN(auto v, netcdf::NcFile::netcdf4_group(file, p));
    views.push_back(std::move(v));
  }
  // 6-7. Time reference and volume description. Sweep and calibration times are measured from
  // the whole-second reference the volume keeps.
  const auto coverage_start = cfradial::parse_time_var_or_attr(root, "time_coverage_start");
  const auto coverage_end = cfradial::parse_time_var_or_attr(root, "time_coverage_end");
  std::optional<Instant> found_reference;
  for (const auto& v : views) {
    // The first sweep with a readable reference sets it for the volume. Sweeps with another
    // reference are shifted by decode_sweep.
    if ((found_reference = cfradial::time_units_reference(v.vars))) break;
  }
  // Without a reference in the sweeps, the coverage start is used, and the Unix epoch when that is
  // missing too.
  const Instant reference = found_reference.value_or(coverage_start.value_or(Instant::unix_epoch()));
  const auto root_time = root.dim("time");
  Volume volume = cfradial::describe_volume(root, root_time, reference, coverage_start, coverage_end);
  const Instant floored = volume.time_reference;
  volume.provenance.source_format = model::SourceFormat::CfRadial2;
  const auto* version = root.attrs.text("version");
  volume.provenance.source_version = version ? *version : std::string("CfRadial-2");
  cfradial::note_netcdf4_container(volume, file, "cfradial2-netcdf4");
  // Gathered separately because volume.variable_attrs is assigned as a whole near the end, which
  // would drop entries added to it earlier.
  std::vector<model::VariableAttrs> group_attrs;
  auto& global_extra = volume.global_attrs.attrs;
  const auto append = [&](std::vector<model::VariableAttrs> more) {
    for (auto& m : more) group_attrs.push_back(std::move(m));
  };
  // 8. Radar parameters: the group, then the sweeps, then the root.
  cfradial::RadarParameters params;
  MIRVOK_TRY_ASSIGN(auto rp, group_view(file, "/radar_parameters"));
  if (rp) {
    params = cfradial::radar_parameters(*rp);
    // Members still unset are looked up in the group under names without the "radar_" prefix.
    // Values found by the first pass are not replaced.
    if (!params.antenna_gain_h) params.antenna_gain_h = narrow(cfradial::numeric_var_first(*rp, "antenna_gain_h"));
    if (!params.antenna_gain_v) params.antenna_gain_v = narrow(cfradial::numeric_var_first(*rp, "antenna_gain_v"));
    if (!params.beam_width_h_deg) params.beam_width_h_deg = cfradial::cfradial_beam_width_deg(*rp, {"beam_width_h"});
    if (!params.beam_width_v_deg) params.beam_width_v_deg = cfradial::cfradial_beam_width_deg(*rp, {"beam_width_v"});
    if (!params.receiver_bandwidth) params.receiver_bandwidth = narrow(cfradial::numeric_var_first(*rp, "receiver_bandwidth"));
  }
  if (params.frequency_hz.empty()) {
    // The first sweep that yields a frequency list supplies it for the whole volume.
    for (const auto& v : views) {
      if (auto f = sweep_frequency_hz(v)) {
        params.frequency_hz = std::move(*f);
        break;
      }
    }
  }
  const auto root_params = cfradial::radar_parameters(root);
  // The root fills members one by one, so gains from the group can stand beside beam widths from
  // the root.
  if (params.frequency_hz.empty()) params.frequency_hz = root_params.frequency_hz;
  if (!params.antenna_gain_h) params.antenna_gain_h = root_params.antenna_gain_h;
  if (!params.antenna_gain_v) params.antenna_gain_v = root_params.antenna_gain_v;
  if (!params.beam_width_h_deg) params.beam_width_h_deg = root_params.beam_width_h_deg;
  if (!params.beam_width_v_deg) params.beam_width_v_deg = root_params.beam_width_v_deg;
  if (!params.receiver_bandwidth) params.receiver_bandwidth = root_params.receiver_bandwidth;
  // Has to run before the sweeps are decoded, because volume.frequency_hz is what they compare
  // their own frequencies with.
  params.apply_to(volume);
  if (rp) {
    MIRVOK_TRY(keep_variables(*rp, RADAR_PARAMETER_NAMES, "", "radar_parameters", volume.extra_variables, budget));
    keep_group_attrs(rp->attrs, "radar_parameters", global_extra);
    append(cfradial::slotted_variable_attrs(*rp, "radar_parameters",
                                            [](const netcdf::NcVar& v) { return !among(RADAR_PARAMETER_NAMES, v.name); }));
  }
  // 9. Calibration.
  MIRVOK_TRY_ASSIGN(auto rc, group_view(file, "/radar_calibration"));
  if (rc) {
    // `used` names the variables that the calibrations took up, which keeps them apart from those
    // stored as extras below.
    auto [cals, used] = calibration(*rc, floored);
    volume.calibrations = std::move(cals);
    MIRVOK_TRY(keep_variables(*rc, used, "radar_calibration.", "radar_calibration", volume.extra_variables, budget));
    keep_group_attrs(rc->attrs, "radar_calibration", global_extra);
    append(cfradial::slotted_variable_attrs(*rc, "radar_calibration",
                                            [&](const netcdf::NcVar& v) { return !among(used, v.name); }));
  }
  // 10. Georeferencing correction.
  for (const char* group : {"georeferencing_correction", "georeference_correction"}) {
    MIRVOK_TRY_ASSIGN(auto gv, group_view(file, std::string("/") + group));
    if (!gv) continue;
    model::GeoreferencingCorrection c;
    std::vector<std::string> used;
    bool any = false;
    // A variable that exists counts as used even when its value is absent or a fill. `any` records
    // whether at least one value was found, so a group without values sets no correction.
    const auto entry = [&](const char* name, std::optional<float>& slot) {
      if (!gv->var(name)) return;
      used.emplace_back(name);
      slot = narrow(scalar(*gv, name));
      any = any || slot.has_value();
    };
// One name serves as both the variable to look up and the member to fill, so the two cannot drift
// apart.
#define MIRVOK_GEOREFERENCE_READ(name) entry(#name, c.name);
    MIRVOK_GEOREFERENCE_ENTRIES(MIRVOK_GEOREFERENCE_READ)
#undef MIRVOK_GEOREFERENCE_READ
    if (any) volume.georeferencing_correction = c;
    MIRVOK_TRY(keep_variables(*gv, used, "", group, volume.extra_variables, budget));
    keep_group_attrs(gv->attrs, group, global_extra);
    append(cfradial::slotted_variable_attrs(*gv, "georeferencing_correction",
                                            [&](const netcdf::NcVar& v) { return !among(used, v.name); }));
  }
  // 11-12. Root variables and further root groups.
  for (const auto* v : cfradial::in_file_order(root)) {
    // Root variables along the time dimension are not kept as extras; a platform track among them
    // is read further below.
    if (root_time && !v->dims.empty() && v->dims[0] == *root_time) continue;
    if (among(ROOT_SLOT_NAMES, v->name)) continue;
    MIRVOK_TRY_ASSIGN(auto e, cfradial::extra_variable(root, *v, std::nullopt, budget));
    if (e) volume.extra_variables.push_back(std::move(*e));
  }
  if (!file.groups.empty()) {
    for (const auto& listed : file.groups.front().groups) {
      const std::string child = child_path("/", listed);
      const std::string name = strip_slashes(child);
      // Sweep groups are compared by full path, since they are decoded separately and must not be
      // kept a second time.
      if (std::find(paths.begin(), paths.end(), child) != paths.end()) continue;
      if (name == "radar_parameters" || name == "radar_calibration" || name == "georeference_correction" ||
          name == "georeferencing_correction") {
        continue;
      }
      MIRVOK_TRY(keep_group_tree(file, child, name, volume.extra_variables, global_extra, 0, budget));
    }
  }
  // 13. A platform track along the root time dimension.
  std::optional<model::PlatformTrack> root_track;
  const uint64_t root_rays = root_time ? root.dims[*root_time].len : 0;
  if (root_rays > 0) {
    MIRVOK_TRY_ASSIGN(auto d, cfradial::RayData::instruments(root, *root_time, root_rays, budget));
    // Of the root's per-ray data only the track is used; the sweeps read their other lists from
    // their own groups.
    root_track = std::move(d.track);
  }
  // 14. Sweeps.
  std::optional<netcdf::NcArray> root_angles;
  if (root.var("sweep_fixed_angle")) {
    if (auto a = root.read_var("sweep_fixed_angle")) root_angles = std::move(*a);
  }
  // Counted over all sweeps in advance, to tell whether the root track has exactly one entry per
  // ray of the volume.
  uint64_t total_rays = 0;
  for (const auto& v : views) {
    if (auto d = ray_dimension(v)) total_rays += d->second;
  }
  uint64_t ray_offset = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    const auto& view = views[i];
    // Angles are matched to sweeps by position in `paths`, not by sweep number.
    std::optional<double> angle = root_angles ? root_angles->get_f64(i) : std::nullopt;
    MIRVOK_TRY_ASSIGN(Sweep s, decode_sweep(file, view, paths[i], static_cast<uint32_t>(i), angle, volume.frequency_hz,
                                            floored, budget));
    const std::string key = fmt::format("sweep_{}", i);
    std::vector<std::string> extra_names;
    // Names are copied while the sweep is still at hand. They tell the attribute step which
    // variables already went into the extras.
    for (const auto& e : s.extra_variables) extra_names.push_back(e.name);
    const auto rd = ray_dimension(view);
    std::optional<size_t> range_first;
    if (const auto* r = view.var("range"); r && !r->dims.empty()) range_first = r->dims[0];
    append(cfradial::slotted_variable_attrs(view, key, [&](const netcdf::NcVar& v) {
      // True for variables with the field shape, whose attributes are left to the field itself.
      if (rd && range_first && v.dims.size() == 2 && v.dims[0] == rd->first && v.dims[1] == *range_first) return true;
      return among(extra_names, v.name);
    }));
    MIRVOK_TRY_ASSIGN(auto mon, group_view(file, paths[i] + "/monitoring"));
    if (mon) {
      append(cfradial::slotted_variable_attrs(*mon, key + "/monitoring",
                                              [&](const netcdf::NcVar& v) { return among(extra_names, v.name); }));
      keep_group_attrs(mon->attrs, "monitoring", s.attrs);
    }
    if (const auto* g = file.group(paths[i])) {
      for (const auto& listed : g->groups) {
        const std::string child = child_path(paths[i], listed);
        const std::string name = child.substr(child.rfind('/') + 1);
        // The monitoring subgroup was decoded with the sweep, so keeping its tree here would store
        // it twice.
        if (name == "monitoring") continue;
        MIRVOK_TRY(keep_group_tree(file, child, name, s.extra_variables, s.attrs, 0, budget));
      }
    }
    // The group name is kept when it differs from the position: "/sweep_1" at index 0 has key
    // "sweep_0" and so stores "sweep_1".
    if (strip_slashes(paths[i]) != key) s.attrs.emplace_back("sweep_group_name", model::AttrValue(strip_slashes(paths[i])));
    const uint64_t n = s.ray_count();
    // The root track is shared out only if the sweep has none of its own and the ray totals agree.
    // With two sweeps of 360 rays and 720 root entries, the second sweep gets entries 360 to 719.
    if (!s.platform_track && total_rays == root_rays && root_track && n > 0 && ray_offset + n <= root_rays) {
      s.platform_track = cfradial::slice(*root_track, ray_offset, ray_offset + n - 1);
    }
    // Advances even when no slice was taken, so that later sweeps still start at their own place
    // in the root track.
    ray_offset += n;
    volume.sweeps.push_back(std::move(s));
  }
  // 15-19. Root attributes, budget, statistics, seal and coverage.
  std::vector<std::string> volume_extra_names;
  for (const auto& e : volume.extra_variables) volume_extra_names.push_back(e.name);
  // Sets the root's entries first; the ones gathered from the groups are appended after them.
  volume.variable_attrs = cfradial::slotted_variable_attrs(
      root, "", [&](const netcdf::NcVar& v) { return among(volume_extra_names, v.name); });
  for (auto& g : group_attrs) volume.variable_attrs.push_back(std::move(g));
  // Runs once the extras and attributes of the root, groups and sweeps are in place, so all of
  // them are charged together.
  MIRVOK_TRY(cfradial::charge_passthrough(volume, budget));
  volume.provenance.message_count = paths.size();
  for (const auto& s : volume.sweeps) volume.provenance.decoded_ray_count += s.ray_count();
  if (auto sealed = volume.seal(); !sealed) return fail(invalid(sealed.error().message()));
  // A coverage that is already set is kept. Otherwise it is taken from the ray times, which
  // requires the sweeps to be in the volume.
  if (!volume.time_coverage) volume.time_coverage = volume.ray_time_extent();
  return volume;
}

}  // namespace mirvok_radar_io_cfradial::cfradial2
