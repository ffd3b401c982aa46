// The CfRadial 1 decoder: dimensions and coordinates, volume description, sweeps cut from the
// sweep index variables, fields, per-ray data and kept content, then the sealed volume.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"
#include "mirvok_radar_io_cfradial/cfradial/calibration.h"
#include "mirvok_radar_io_cfradial/cfradial/coords.h"
#include "mirvok_radar_io_cfradial/cfradial/describe.h"
#include "mirvok_radar_io_cfradial/cfradial/fields.h"
#include "mirvok_radar_io_cfradial/cfradial/kept.h"
#include "mirvok_radar_io_cfradial/cfradial/params.h"
#include "mirvok_radar_io_cfradial/cfradial/ragged.h"
#include "mirvok_radar_io_cfradial/cfradial/rays.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"

namespace mirvok_radar_io_cfradial::cfradial {

namespace model = mirvok_radar_core::model;
using mirvok_radar_base::fail;
using model::Sweep;

namespace {

// Bounds the range dimension before arrays are read, because the gate count later multiplies the
// ray count in the field offsets.
constexpr uint64_t MAX_GATES = 16384;

// Names on the time axis that are not kept as per-ray extras. The volume loop passes over
// time-axis variables as well, so a name added here loses its values unless another reader takes
// them. Names such as latitude also stand in the next list, because they may lie on the time axis
// or on none.
constexpr std::array<std::string_view, 29> PER_RAY_NAMES = {
    "time", "azimuth", "elevation", "nyquist_velocity", "unambiguous_range", "prt", "prt_ratio", "n_samples",
    "pulse_count", "pulse_width", "scan_rate", "antenna_transition", "r_calib_index", "calib_index",
    "independent_samples", "latitude", "longitude", "altitude", "altitude_agl", "heading", "roll", "pitch", "drift",
    "rotation", "tilt", "measured_transmit_power_h", "measured_transmit_power_v", "radar_measured_transmit_power_h",
    "radar_measured_transmit_power_v"};
constexpr std::array<std::string_view, 18> VOLUME_SLOT_NAMES = {
    "latitude", "longitude", "altitude", "altitude_agl", "frequency", "status_str", "primary_axis", "volume_number",
    "platform_type", "instrument_type", "time_coverage_start", "time_coverage_end", "radar_beam_width_h",
    "radar_beam_width_v", "radar_rx_bandwidth", "radar_antenna_gain_h", "radar_antenna_gain_v",
    "radar_receiver_bandwidth"};
constexpr std::array<std::string_view, 21> SWEEP_SLOT_NAMES = {
    "range", "prt_mode", "sweep_mode", "fixed_angle", "follow_mode", "sweep_number", "ray_angle_res",
    "target_scan_rate", "rays_are_indexed", "vcp_azimuth_rate", "polarization_mode", "vcp_source_period",
    "vcp_waveform_code", "sweep_end_ray_index", "vcp_source_row_index", "vcp_doppler_prf_code",
    "sweep_start_ray_index", "vcp_doppler_pulse_count", "vcp_moment_coverage_code", "vcp_surveillance_prf_code",
    "vcp_surveillance_pulse_count"};
// The order is fixed: decode_file reads these into vcp[0] to vcp[8] and fills the scan leg by
// those positions, so a reordered name would land in the wrong slot.
constexpr std::array<std::string_view, 9> VCP_NAMES = {
    "vcp_source_row_index", "vcp_azimuth_rate", "vcp_source_period", "vcp_waveform_code", "vcp_moment_coverage_code",
    "vcp_surveillance_prf_code", "vcp_surveillance_pulse_count", "vcp_doppler_prf_code", "vcp_doppler_pulse_count"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> waveform(std::optional<uint8_t> code) {
  static constexpr std::array<const char*, 6> W = {"CS", "CD/W", "B", "CD/WO", "SZCS", "SZCD"};
  // Codes count from 1, so 2 gives "CD/W" at index 1, while 0 and 7 give nothing.
  if (!code || *code < 1 || *code > 6) return std::nullopt;
  return W[*code - 1];
}

std::optional<std::string> moment_coverage(std::optional<uint8_t> code) {
  // scan_leg_allows_quantity compares against the first two of these texts literally, so both
  // places must change together.
  static constexpr std::array<const char*, 3> M = {"surveillance", "doppler", "all"};
  if (!code || *code < 1 || *code > 3) return std::nullopt;
  return M[*code - 1];
}

// A sweep index entry: finite, not negative, whole; saturating above 2^64 - 1.
std::optional<uint64_t> ray_index(const std::optional<std::vector<double>>& list, size_t i, bool& present) {
  // present separates two kinds of empty result. An entry that is not there lets the caller use a
  // default, while one that is there but unusable makes the caller drop the sweep.
  present = list && i < list->size();
  if (!present) return std::nullopt;
  const double v = (*list)[i];
  if (!std::isfinite(v) || v < 0 || std::trunc(v) != v) return std::nullopt;
  return mirvok_radar_base::saturating_cast<uint64_t>(v);
}

// A sweep under construction. The sweep loop fills it, then the field loop uses first, last
// (inclusive) and gates to cut each field's rows for it. The leg stays apart because legs end up
// in the volume's scan definition, not in the sweep.
struct SweepBuild {
  Sweep sweep;
  model::ScanLeg leg;
  uint64_t gates = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};

// How the range variable is laid out: one row for the file, one per sweep or one per ray.
enum class RangeLayout : uint8_t { File, PerSweep, PerRay };

// The rays of the time axis that no decoded sweep holds ("rays 0..=1, 62..=63"), told in one
// warning: a volume holds its rays in sweeps only, so such rays cannot be kept.
std::optional<std::string> unclaimed_rays(std::span<const std::optional<SweepRays>> ranges, uint64_t rays) {
  std::vector<std::pair<uint64_t, uint64_t>> held;
  for (const auto& r : ranges)
    if (r) held.emplace_back(r->first, r->last);
  std::sort(held.begin(), held.end());
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  // With 64 rays and one sweep 2..=61, the loop records the gap 0..=1 and moves next to 62; the
  // test after the loop adds 62..=63, so count becomes 4. With no held range, the whole axis is a
  // single gap.
  uint64_t next = 0;  // the first ray not yet known to be held
  for (const auto& [first, last] : held) {
    if (first > next) gaps.emplace_back(next, first - 1);
    next = std::max(next, last + 1);
  }
  if (next < rays) gaps.emplace_back(next, rays - 1);
  if (gaps.empty()) return std::nullopt;
  uint64_t count = 0;
  for (const auto& [first, last] : gaps) count += last - first + 1;
  constexpr size_t SHOWN = 8;
  std::string where;
  for (size_t i = 0; i < gaps.size() && i < SHOWN; ++i) {
    if (i > 0) where += ", ";
    where += gaps[i].first == gaps[i].second ? fmt::format("{}", gaps[i].first)
                                             : fmt::format("{}..={}", gaps[i].first, gaps[i].second);
  }
  if (gaps.size() > SHOWN) where += fmt::format(" and {} more runs", gaps.size() - SHOWN);
  return fmt::format("{} of the file's {} rays {} to no sweep (sweep_start_ray_index/sweep_end_ray_index) and {} "
                     "left out: {} {}",
                     count, rays, count == 1 ? "belongs" : "belong", count == 1 ? "is" : "are",
                     count == 1 ? "ray" : "rays", where);
}

}  // namespace

// After sorting by first ray only neighbours need comparing, since any overlap shows up in some
// adjacent pair. Ranges are inclusive, so 0..=359 and 359..=719 collide at ray 359. The original
// index travels along so that the message names the file's sweeps, whatever order they were listed
// in; sweeps without a range take no part.
Status check_disjoint_sweeps(std::span<const std::optional<SweepRays>> ranges) {
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> t;
  for (size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i]) t.emplace_back(ranges[i]->first, ranges[i]->last, i);
  std::sort(t.begin(), t.end());
  for (size_t k = 1; k < t.size(); ++k) {
    const auto& [pf, pl, pi] = t[k - 1];
    const auto& [nf, nl, ni] = t[k];
    if (nf <= pl) {
      return fail(invalid(fmt::format(
          "CfRadial sweeps {} and {} overlap: sweep_start_ray_index/sweep_end_ray_index put rays {}..={} in both",
          std::min(pi, ni), std::max(pi, ni), nf, std::min(pl, nl))));
    }
  }
  return {};
}

// Stands in for a missing fixed angle. Scans other than RHI use the mean of the finite elevations,
// or 0 when there are none. An RHI uses the mean direction of its azimuths, summed as unit vectors
// so that 350 and 10 average to 0 and not to 180.
double fallback_fixed_angle(bool is_rhi, std::span<const double> azimuths, std::span<const double> elevations) {
  if (!is_rhi) {
    double sum = 0;
    size_t n = 0;
    for (double e : elevations) {
      if (!std::isfinite(e)) continue;
      sum += e;
      ++n;
    }
    return n ? sum / static_cast<double>(n) : 0.0;
  }
  constexpr double RAD = 0.017453292519943295, DEG = 57.29577951308232;
  double x = 0, y = 0;
  std::optional<double> first;
  for (double a : azimuths) {
    if (!std::isfinite(a)) continue;
    if (!first) first = a;
    x += std::cos(a * RAD);
    y += std::sin(a * RAD);
  }
  double r = 0;
  // Opposite azimuths cancel and leave no direction: 0 and 180 sum to a vector of about 1e-16, so
  // the first finite azimuth, 0, is used. Without any finite azimuth the result is 0.
  if (first && std::hypot(x, y) > 2.220446049250313e-16) r = std::atan2(y, x) * DEG;
  else r = first.value_or(0.0);
  r = std::fmod(r, 360.0);
  if (r < 0) r += 360.0;
  // Adding 360 to a tiny negative angle can round to exactly 360, which would break the range of 0
  // up to but not including 360.
  if (r >= 360.0) r = 0.0;
  return r;
}

// A "doppler" leg takes the two velocities and spectrum width, a "surveillance" leg everything
// else. Absent coverage or any other text allows all quantities. The field loop uses this to leave
// out fields a sweep does not measure.
bool scan_leg_allows_quantity(const std::optional<std::string>& coverage, Quantity q) {
  const bool doppler = q == Quantity::RadialVelocity || q == Quantity::DealiasedRadialVelocity || q == Quantity::SpectrumWidth;
  if (coverage && *coverage == "doppler") return doppler;
  if (coverage && *coverage == "surveillance") return !doppler;
  return true;
}

// One budget runs through all reads, so their cost adds up and a limit ends the decode. Ray ranges
// are settled before sweeps are built, and sweeps before fields, because each field is cut by the
// ranges stored in builds. Sealing comes after all sweeps and extras are in the volume.
Result<Volume> decode_file(const netcdf::NcFile& file) {
  // 1-2. Budget and dimensions.
  mirvok_radar_core::DecodeBudget budget;
  const auto time_dim = file.dim("time");
  const auto range_dim = file.dim("range");
  if (!time_dim || !range_dim) return fail(invalid("netCDF file lacks time/range dimensions \u2014 not CfRadial 1.x"));
  const uint64_t time_len = file.dims[*time_dim].len, range_len = file.dims[*range_dim].len;
  if (time_len == 0 || range_len == 0) return fail(invalid("CfRadial volume has no rays or gates"));
  if (range_len > MAX_GATES) {
    return fail(CfRadialError::limit(
        fmt::format("{} declares {} gates per radial (limit {})", "CfRadial range dimension", range_len, MAX_GATES)));
  }
  // 3-5. Ray data, ragged form, sweep dimension.
  MIRVOK_TRY_ASSIGN(RayData rays, RayData::read(file, *time_dim, time_len, budget));
  const auto points_dim = file.dim("n_points");
  std::optional<Ragged> ragged;
  if (points_dim) {
    MIRVOK_TRY_ASSIGN(ragged, Ragged::read(file, *time_dim, time_len, file.dims[*points_dim].len, range_len, budget));
  }
  const auto sweep_dim = file.dim("sweep");
  // 6-7. Range.
  const auto* range_var = file.var("range");
  if (!range_var) return fail(invalid("CfRadial file lacks the range variable"));
  RangeLayout layout;
  const auto& rd = range_var->dims;
  if (rd.size() == 1 && rd[0] == *range_dim) layout = RangeLayout::File;
  else if (rd.size() == 2 && sweep_dim && rd[0] == *sweep_dim && rd[1] == *range_dim) layout = RangeLayout::PerSweep;
  else if (rd.size() == 2 && rd[0] == *time_dim && rd[1] == *range_dim) layout = RangeLayout::PerRay;
  else return fail(invalid("CfRadial range variable is not range(range), range(sweep, range) or range(time, range)"));
  MIRVOK_TRY_ASSIGN(const auto range_values, read_f64s(file, "range", budget));
  // A nonempty multiple of range_len holds at least one full row, which the first(range_len) below
  // relies on. The minimum of two counts values, not gates, so one gate with two sweeps passes
  // here.
  if (range_values.size() < 2 || range_values.size() % range_len != 0) {
    return fail(invalid("range coordinate needs at least two gates"));
  }
  const RangeCoord file_range =
      range_coordinate(std::span(range_values).first(range_len), static_cast<uint32_t>(range_len));
  // A row beyond the data comes back empty instead of running off the span. row_coordinate then
  // reports an error, and the per-ray comparison treats it as a mismatch.
  const auto row_of = [&](uint64_t r) -> std::span<const double> {
    if (r >= range_values.size() / range_len) return {};
    return std::span(range_values).subspan(r * range_len, range_len);
  };
  // 8. Per-ray gate geometry.
  MIRVOK_TRY_ASSIGN(auto start_ranges, aligned_time_values(file, "ray_start_range", *time_dim, time_len, budget));
  MIRVOK_TRY_ASSIGN(auto gate_spacings, aligned_time_values(file, "ray_gate_spacing", *time_dim, time_len, budget));
  // 9-10. Sweep lists.
  MIRVOK_TRY_ASSIGN(auto fixed_angles, optional_f64s(file, "fixed_angle", budget));
  const size_t angle_count = fixed_angles ? fixed_angles->size() : 0;
  if (auto s = mirvok_radar_core::check_sweep_count(angle_count, "CfRadial fixed_angle"); !s) {
    return fail(CfRadialError::limit(s.error()));
  }
  // The number of sweeps follows fixed_angle, not the sweep dimension. Without that variable the
  // file is read as one sweep whose angle is computed from its rays.
  const size_t file_sweeps = std::max<size_t>(angle_count, 1);
  MIRVOK_TRY_ASSIGN(auto starts, optional_f64s(file, "sweep_start_ray_index", budget));
  MIRVOK_TRY_ASSIGN(auto ends, optional_f64s(file, "sweep_end_ray_index", budget));
  const auto modes = read_sweep_strings(file, "sweep_mode", file_sweeps);
  const auto follow = read_sweep_strings(file, "follow_mode", file_sweeps);
  const auto prt_modes = read_sweep_strings(file, "prt_mode", file_sweeps);
  const auto pol_modes = read_sweep_strings(file, "polarization_mode", file_sweeps);
  MIRVOK_TRY_ASSIGN(auto scan_rates, optional_f64s(file, "target_scan_rate", budget));
  const auto indexed = read_sweep_strings(file, "rays_are_indexed", file_sweeps);
  MIRVOK_TRY_ASSIGN(auto angle_res, optional_f64s(file, "ray_angle_res", budget));
  // 11. Volume description. Ray times are kept relative to the whole-second reference: the
  // fraction the reference loses is added to every ray time, and times in other units than
  // seconds are scaled.
  const auto coverage_start = parse_time_var_or_attr(file, "time_coverage_start");
  const auto coverage_end = parse_time_var_or_attr(file, "time_coverage_end");
  // The reference is the one in the time units if there is one, then the coverage start, then the
  // Unix epoch.
  model::Instant reference = time_units_reference(file.vars).value_or(coverage_start.value_or(model::Instant::unix_epoch()));
  const model::Instant floored = model::floor_to_second(reference);
  // A reference of 12:00:00.250 gives an offset of 0.25, so a ray at 1.5 s is kept as 1.75 s after
  // 12:00:00.
  const double time_offset = static_cast<double>(reference.nanosecond) * 1e-9;
  // Scaling has to come before the offset is added in rays.fill, because the offset is already in
  // seconds.
  if (const double scale = ray_time_scale(file.vars); scale != 1.0 && rays.time) {
    for (double& t : *rays.time) t *= scale;
  }
  Volume volume = describe_volume(file, *time_dim, reference, coverage_start, coverage_end);
  radar_parameters(file).apply_to(volume);
  // Calibrations get the floored reference so that times given as text count from the same whole
  // second as the ray times.
  volume.calibrations = read_radar_calibration(file, floored);
  // The definition is taken out of the volume so that the scan legs can be added to it. It goes
  // back near the end only if it then differs from an empty one.
  model::ScanDefinition scan_def = volume.scan_strategy.definition ? *volume.scan_strategy.definition : model::ScanDefinition{};
  volume.scan_strategy.definition.reset();
  // 12. Coverage pattern lists and variable selections.
  std::array<std::optional<std::vector<double>>, 9> vcp;
  bool has_vcp = false;
  for (size_t k = 0; k < VCP_NAMES.size(); ++k) {
    MIRVOK_TRY_ASSIGN(vcp[k], optional_f64s(file, std::string(VCP_NAMES[k]), budget));
    has_vcp = has_vcp || vcp[k].has_value();
  }
  const auto ordered = in_file_order(file);
  const auto is_field_shape = [&](const netcdf::NcVar& v) {
    return v.dims.size() == 2 && v.dims[0] == *time_dim && v.dims[1] == *range_dim;
  };
  const auto is_ragged_field = [&](const netcdf::NcVar& v) {
    return ragged && points_dim && v.dims.size() == 1 && v.dims[0] == *points_dim;
  };
  std::vector<const netcdf::NcVar*> fields, per_ray, sweep_vars;
  for (const auto* v : ordered) {
    // A range variable on (time, range) has the shape of a field and must be excluded by name.
    if ((v->name != "range" && is_field_shape(*v)) || is_ragged_field(*v)) fields.push_back(v);
  }
  if (fields.empty()) return fail(invalid("CfRadial volume has no (time, range) fields"));
  for (const auto* v : ordered) {
    // The dimension count is tested first, so a scalar never has dims[0] read. Variables on (time,
    // range) are fields and stay out, while (time, other) is kept per ray.
    if ((v->dims.size() == 1 || v->dims.size() == 2) && v->dims[0] == *time_dim &&
        !(v->dims.size() == 2 && v->dims[1] == *range_dim) && !among(PER_RAY_NAMES, v->name)) {
      per_ray.push_back(v);
    }
  }
  const auto r_calib_dim = file.dim("r_calib");
  // The georeferencing correction: scalar root variables named after its entries, as the writer
  // puts them; one without a value stays a kept variable.
  model::GeoreferencingCorrection georef;
  bool any_georef = false;
  // Both tests and stores: a scalar whose name matches an entry is written into georef, and true
  // tells the loop below not to keep it again as an extra variable.
  const auto georef_entry = [&](const netcdf::NcVar& v) {
    if (!v.dims.empty()) return false;
    bool taken = false;
    const auto entry = [&](std::string_view name, std::optional<float>& slot) {
      if (name != v.name) return;
      if (auto x = cfradial2::scalar(file, v.name)) slot = static_cast<float>(*x), taken = true;
    };
// The macro list expands to one call per entry, giving the name as text and the member of the same
// name as the slot, so a new entry in the list is read without a change here.
#define MIRVOK_GEOREFERENCE_READ(name) entry(#name, georef.name);
    MIRVOK_GEOREFERENCE_ENTRIES(MIRVOK_GEOREFERENCE_READ)
#undef MIRVOK_GEOREFERENCE_READ
    any_georef = any_georef || taken;
    return taken;
  };
  for (const auto* v : ordered) {
    const auto& d = v->dims;
    if (georef_entry(*v)) continue;
    // Variables led by the time or sweep dimension belong to the sweeps and are handled through
    // per_ray and sweep_vars, so they are not copied whole into the volume.
    if (!d.empty() && (d[0] == *time_dim || (sweep_dim && d[0] == *sweep_dim))) continue;
    if (d.size() == 1 && d[0] == *range_dim) continue;
    if (d.size() == 1 && ragged && points_dim && d[0] == *points_dim) continue;
    // Only r_calib_ variables on the r_calib dimension are passed over, the same ones
    // read_radar_calibration looks at. A scalar with that prefix stays a kept variable.
    if (v->name.rfind("r_calib_", 0) == 0 && !d.empty() && d[0] < file.dims.size() && file.dims[d[0]].name == "r_calib") continue;
    if (among(VOLUME_SLOT_NAMES, v->name)) continue;
    MIRVOK_TRY_ASSIGN(auto extra, extra_variable(file, *v, std::nullopt, budget));
    if (extra) volume.extra_variables.push_back(std::move(*extra));
  }
  (void)r_calib_dim;
  if (any_georef) volume.georeferencing_correction = georef;
  if (sweep_dim) {
    for (const auto* v : ordered) {
      if (!v->dims.empty() && v->dims[0] == *sweep_dim && !among(SWEEP_SLOT_NAMES, v->name)) sweep_vars.push_back(v);
    }
  }
  // Kept per-ray and per-sweep variables are read once and cut per sweep.
  std::vector<std::optional<netcdf::NcArray>> per_ray_values, sweep_values;
  // An empty result is pushed too, so that per_ray_values[k] still belongs to per_ray[k] in the
  // sweep loop; the same holds for sweep_values.
  for (const auto* v : per_ray) {
    MIRVOK_TRY_ASSIGN(auto a, read_kept(file, *v, budget));
    per_ray_values.push_back(std::move(a));
  }
  for (const auto* v : sweep_vars) {
    MIRVOK_TRY_ASSIGN(auto a, read_kept(file, *v, budget));
    sweep_values.push_back(std::move(a));
  }
  // 13-14. Sweep numbers and ray ranges.
  MIRVOK_TRY_ASSIGN(auto sweep_numbers, optional_f64s(file, "sweep_number", budget));
  std::vector<std::optional<SweepRays>> ray_ranges(file_sweeps);
  // A missing start means ray 0 and a missing end the last ray, so a file with one sweep and no
  // index lists gets one sweep of all rays. An unusable entry leaves the sweep without a range.
  // Several sweeps without lists would all claim every ray and fail the overlap check.
  for (size_t i = 0; i < file_sweeps; ++i) {
    bool present = false;
    auto f = ray_index(starts, i, present);
    if (!present) f = 0;
    if (!f) continue;
    auto l = ray_index(ends, i, present);
    if (!present) l = time_len - 1;
    if (!l) continue;
    // The end is clamped to the time axis. With 360 rays, 100..=500 becomes 100..=359, while a
    // start of 400 lies past the clamped end and gives no range.
    l = std::min<uint64_t>(*l, time_len - 1);
    if (*f <= *l) ray_ranges[i] = SweepRays{*f, *l};
  }
  // Disjoint ranges also mean that the sweeps together hold at most time_len rays, so the copies
  // made per sweep cannot multiply the file's data.
  MIRVOK_TRY(check_disjoint_sweeps(ray_ranges));
  if (auto left_out = unclaimed_rays(ray_ranges, time_len)) volume.provenance.warn(std::move(*left_out));
  // 15-21. Sweeps.
  std::vector<SweepBuild> builds;
  for (size_t i = 0; i < file_sweeps; ++i) {
    if (!ray_ranges[i]) {
      // A skipped sweep adds nothing to builds, so from here on i and builds.size() may differ.
      ++volume.provenance.skipped_message_count;
      continue;
    }
    const uint64_t f = ray_ranges[i]->first, l = ray_ranges[i]->last, n = l - f + 1;
    const model::SweepMode mode = modes[i] ? model::SweepMode::parse(*modes[i])
                                           : model::SweepMode::of(model::SweepMode::Kind::AzimuthSurveillance);
    const bool rhi = mode.kind == model::SweepMode::Kind::Rhi || mode.kind == model::SweepMode::Kind::ManualRhi;
    const double angle = i < angle_count ? (*fixed_angles)[i]
                                         : fallback_fixed_angle(rhi, std::span(rays.azimuth).subspan(f, n),
                                                                std::span(rays.elevation).subspan(f, n));
    // The rays are charged before they are filled in, so a large sweep meets the limit before its
    // storage is built.
    MIRVOK_TRY(charge(budget, n, 128, "CfRadial sweep rays"));
    SweepBuild b;
    Sweep& s = b.sweep;
    s.fixed_angle = static_cast<float>(angle);
    // sweep_number counts decoded sweeps without gaps, while elevation_number keeps the file's
    // index. If file sweep 1 of 0, 1 and 2 is skipped, the last one gets sweep number 1 and
    // elevation number 2.
    s.sweep_number = static_cast<uint32_t>(builds.size());
    if (i < 65536) s.elevation_number = static_cast<uint16_t>(i);
    s.complete = true;
    s.sweep_mode = mode;
    if (follow[i]) s.follow_mode = model::FollowMode::parse(*follow[i]);
    if (prt_modes[i]) s.prt_mode = model::PrtMode::parse(*prt_modes[i]);
    if (pol_modes[i]) s.polarization_mode = model::PolarizationMode::parse(*pol_modes[i]);
    s.target_scan_rate = numeric_f32_at(scan_rates, i);
    if (indexed[i]) s.rays_are_indexed = parse_bool(*indexed[i]);
    s.rays_angle_resolution = numeric_f32_at(angle_res, i);
    // 18. Gates and range coordinate.
    const uint64_t gates = ragged ? ragged->sweep_gates(f, l) : range_len;
    if (gates == 0) return fail(invalid(fmt::format("CfRadial sweep {} has no gates", i)));
    const auto g32 = static_cast<uint32_t>(gates);
    switch (layout) {
      case RangeLayout::PerSweep: {
        MIRVOK_TRY_ASSIGN(s.range, row_coordinate(row_of(i), g32));
        break;
      }
      case RangeLayout::PerRay: {
        const auto rf = row_of(f);
        // A sweep has one range coordinate, so every ray's row must match that of the first ray
        // over the gates in use; otherwise the file is refused.
        for (uint64_t r = f; r <= l; ++r) {
          const auto rr = row_of(r);
          bool same = rr.size() >= gates && rf.size() >= gates;
          for (uint64_t j = 0; same && j < gates; ++j) {
            // The tolerance grows slowly with distance: 0.001 at a centre of 0 and (10 + 1) *
            // 0.001 = 0.011 at 100000. A NaN on either side makes the comparison false and counts
            // as a mismatch.
            same = std::fabs(rr[j] - rf[j]) <= (std::fabs(rf[j]) * 0.0001 + 1) * 0.001;
          }
          if (!same) return fail(CfRadialError::mixed_gate_geometry(i));
        }
        MIRVOK_TRY_ASSIGN(s.range, row_coordinate(rf, g32));
        break;
      }
      case RangeLayout::File: {
        s.range = gates != range_len ? truncated(file_range, g32) : file_range;
        // Only this layout consults the per-ray starts and spacings. If the sweep's rays agree on
        // a geometry that differs from the file's range, theirs is used.
        const auto geometry = ray_geometry(start_ranges, gate_spacings, f, l, s.range);
        if (geometry.kind == RayGeometry::Kind::Mixed) return fail(CfRadialError::mixed_gate_geometry(i));
        if (geometry.kind == RayGeometry::Kind::Use) {
          s.range = model::UniformRange{g32, geometry.first_center_m, geometry.spacing_m};
        }
        break;
      }
    }
    // 19-20. Rays, attributes and kept variables.
    rays.fill(s, f, l, time_offset);
    if (sweep_numbers && i < sweep_numbers->size()) {
      const double sn = (*sweep_numbers)[i];
      // The file's own number is kept as an attribute only when it says more than the decoded one.
      // builds.size() is still this sweep's number, because the sweep is appended at the end of
      // the pass.
      if (std::isfinite(sn) && sn != MISSING && sn != static_cast<double>(builds.size())) {
        s.attrs.emplace_back("sweep_number", model::AttrValue(model::ScalarValue(sn)));
      }
    }
    for (size_t k = 0; k < sweep_vars.size(); ++k) {
      if (!sweep_values[k]) continue;
      // Rows of the file's sweep variables are picked by i, the file's index, not by the position
      // in builds.
      if (auto e = sweep_scalar_variable(file, *sweep_vars[k], *sweep_values[k], i)) s.extra_variables.push_back(std::move(*e));
    }
    for (size_t k = 0; k < per_ray.size(); ++k) {
      if (!per_ray_values[k]) continue;
      if (auto e = extra_variable(file, *per_ray[k], *per_ray_values[k], RowRange{f, l})) s.extra_variables.push_back(std::move(*e));
    }
    // 21. Scan leg.
    b.leg.source_row_index = numeric_u16_at(vcp[0], i);
    b.leg.azimuth_rate_deg_per_second = numeric_f32_at(vcp[1], i);
    b.leg.source_period_seconds = numeric_f32_at(vcp[2], i);
    b.leg.waveform = waveform(numeric_u8_at(vcp[3], i));
    b.leg.moment_coverage = moment_coverage(numeric_u8_at(vcp[4], i));
    b.leg.surveillance_prf_code = numeric_u8_at(vcp[5], i);
    b.leg.surveillance_pulse_count = numeric_u16_at(vcp[6], i);
    b.leg.doppler_prf_code = numeric_u8_at(vcp[7], i);
    b.leg.doppler_pulse_count = numeric_u16_at(vcp[8], i);
    // The elevation is set only if the file has coverage pattern variables. Set without them, it
    // would make each leg differ from an empty one and give the volume a scan definition the file
    // never had.
    if (has_vcp) b.leg.elevation_deg = s.fixed_angle;
    b.gates = gates;
    b.first = f;
    b.last = l;
    builds.push_back(std::move(b));
  }
  // 22-23. Fields.
  if (builds.empty()) return fail(invalid("CfRadial volume decoded no sweeps"));
  uint64_t cells = 0;
  // Once this product is known to fit in size_t, the cell offsets of every sweep fit too, since no
  // sweep ends after time_len rays.
  if (__builtin_mul_overflow(time_len, range_len, &cells) || cells > SIZE_MAX) {
    return fail(invalid("CfRadial field dimensions overflow addressable memory"));
  }
  for (const auto* v : fields) {
    const auto* std_name = v->attr_str("standard_name");
    const Quantity q =
        model::classify(v->name, std_name ? std::optional<std::string_view>(*std_name) : std::nullopt).first;
    const bool is_ragged = is_ragged_field(*v);
    const uint64_t expected = is_ragged ? file.dims[*points_dim].len : cells;
    MIRVOK_TRY_ASSIGN(auto array, file.read_var(*v));
    // Extra values are tolerated but missing ones are not, because the cuts below index up to the
    // expected count without checking again.
    if (array.size() < expected) {
      return fail(invalid(fmt::format("CfRadial field '{}' has {} values; expected at least {}", v->name, array.size(), expected)));
    }
    for (size_t k = 0; k < builds.size(); ++k) {
      auto& b = builds[k];
      // One array spans the rays of all sweeps, so a sweep whose leg does not measure the quantity
      // skips its part here instead of getting an unmeasured field.
      if (!scan_leg_allows_quantity(b.leg.moment_coverage, q)) continue;
      std::optional<model::Field> field;
      if (is_ragged) {
        MIRVOK_TRY_ASSIGN(auto rows, ragged->gather(array, b.first, b.last, b.gates, *v, budget));
        // The gathered rows hold this sweep alone, so the cut runs from 0 to their full size with
        // b.gates per ray. The branch below cuts from the whole array with range_len per ray.
        MIRVOK_TRY_ASSIGN(field, build_field(*v, rows.first, 0, rows.first.size(), static_cast<uint32_t>(b.gates), budget));
        if (field && rows.second) default_fill(field->data);
      } else {
        // The end is exclusive: rays 360..=719 with 1000 gates are cells 360000 up to 720000.
        const size_t from = b.first * range_len, to = (b.last + 1) * range_len;
        // The last sweep may take the array's storage when it is the whole array.
        if (k + 1 == builds.size()) {
          // Only the last pass may move the array, because earlier ones leave it to be read again
          // by the sweeps that follow.
          MIRVOK_TRY_ASSIGN(field, build_field(*v, std::move(array), from, to, static_cast<uint32_t>(range_len), budget));
        } else {
          MIRVOK_TRY_ASSIGN(field, build_field(*v, array, from, to, static_cast<uint32_t>(range_len), budget));
        }
      }
      if (!field) continue;
      if (auto added = b.sweep.add_field(std::move(*field)); !added) {
        return fail(invalid(fmt::format("CfRadial field '{}': {}", v->name, added.error().message())));
      }
    }
  }
  // 24-26. Scan legs, scan definition and sweeps.
  std::vector<model::ScanLeg> legs;
  bool any_leg = false;
  for (const auto& b : builds) {
    // Empty legs are added too, so that leg k belongs to sweep k. The list is dropped only if all
    // its legs are empty.
    legs.push_back(b.leg);
    any_leg = any_leg || !(b.leg == model::ScanLeg{});
  }
  if (any_leg) scan_def.legs = std::move(legs);
  if (!(scan_def == model::ScanDefinition{})) volume.scan_strategy.definition = std::move(scan_def);
  // This counts all sweeps of the file, the skipped ones included, while the ray count below
  // covers decoded sweeps only.
  volume.provenance.message_count = file_sweeps;
  for (auto& b : builds) {
    volume.provenance.decoded_ray_count += b.sweep.ray_count();
    volume.sweeps.push_back(std::move(b.sweep));
  }
  // 27-28. Attributes of slotted variables, and the charge of everything kept.
  const auto kept = kept_names(volume);
  // The test marks (time, range) variables and those already kept. The kept names are gathered
  // only now because they are taken from the volume, which must already hold its sweeps and
  // extras.
  volume.variable_attrs = slotted_variable_attrs(file, "", [&](const netcdf::NcVar& v) {
    return is_field_shape(v) || kept.count(v.name) > 0;
  });
  MIRVOK_TRY(charge_passthrough(volume, budget));
  // 29-30. Seal and coverage.
  if (auto sealed = volume.seal(); !sealed) return fail(invalid(sealed.error().message()));
  // Coverage stated by the file wins; the extent of the ray times only fills the gap.
  if (!volume.time_coverage) volume.time_coverage = volume.ray_time_extent();
  return volume;
}

// The root group is presented as the same view type a classic file gives, so decode_file serves
// both containers.
Result<Volume> decode_netcdf4(const mirvok_radar_hdf5::netcdf4::NcFile& file) {
  MIRVOK_TRY_ASSIGN(auto view, netcdf::NcFile::netcdf4_group(file, "/"));
  MIRVOK_TRY_ASSIGN(Volume volume, decode_file(view));
  note_netcdf4_container(volume, file, "cfradial1-netcdf4");
  return volume;
}

// In decode_netcdf4 this runs on a volume that is already sealed; it changes only the provenance
// and the global attributes, not sweeps or rays.
void note_netcdf4_container(Volume& volume, const mirvok_radar_hdf5::netcdf4::NcFile& file, std::string_view tag) {
  volume.provenance.compression = std::string(tag);
  if (file.properties) volume.global_attrs.attrs.emplace_back("_NCProperties", model::AttrValue(*file.properties));
}

}  // namespace mirvok_radar_io_cfradial::cfradial

namespace mirvok_radar_io_cfradial {

namespace cfradial2 {

// Accepts leading zeros and one plus sign: "sweep_0007" is 7 and "sweep_+3" is 3. "sweep_" and
// "sweep_group_name" give nothing.
std::optional<uint32_t> sweep_number_of(std::string_view name) {
  if (name.size() < 6 || name.substr(0, 6) != "sweep_") return std::nullopt;
  std::string_view rest = name.substr(6);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot wrap
    // however long the name is; 4294967296 is refused.
    if (v > 4294967295u) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace cfradial2

// The marks of version 2, a sweep_group_name variable or a sweep_<n> child group, are tested
// first, so a root that also has time, range and azimuth is not taken for version 1.
CfRadialLayout cfradial_layout(const mirvok_radar_hdf5::netcdf4::NcFile& file) {
  if (file.groups.empty()) return CfRadialLayout::Neither;
  const auto& root = file.groups.front();
  if (root.variable("sweep_group_name")) return CfRadialLayout::Version2;
  for (const auto& child : root.groups) {
    std::string_view name = child;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (cfradial2::sweep_number_of(name)) return CfRadialLayout::Version2;
  }
  // Dimensions are looked up through the root group's own ids, so a time or range dimension
  // declared only in another group does not count.
  const auto has_dim = [&](std::string_view n) {
    for (size_t id : root.dims)
      if (id < file.dims.size() && file.dims[id].name == n) return true;
    return false;
  };
  if (!has_dim("time") || !has_dim("range")) return CfRadialLayout::Neither;
  return root.variable("azimuth") ? CfRadialLayout::Version1 : CfRadialLayout::Neither;
}

}  // namespace mirvok_radar_io_cfradial
