// The ODIM_H5 volume writer: checks before anything is written, the root groups, and one
// datasetN group per sweep with its ray order, geometry, per-ray angles and times.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "mirvok_radar_io_odim/write.h"
#include "mirvok_radar_io_odim/write_internal.h"

namespace mirvok_radar_io_odim::write {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;

namespace {

// Upper bound on gates per ray; check_volume refuses a sweep of 16385 gates and passes one of
// 16384.
constexpr uint64_t MAX_GATES = 16384;
// Bound on the raw bytes of all fields of all sweeps together, 1 GiB. It is compared with the size
// in memory, before any encoding.
constexpr uint64_t MAX_PLANE_BYTES = 1073741824;

// Saturates at UINT64_MAX instead of wrapping, so an overflowing size still exceeds
// MAX_PLANE_BYTES and is refused. A wrapped product could come out small and pass the check.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Returns a pointer into d, so it is valid only as long as d is. Null means floating-point data
// stored without a transform; integer data always has one.
const m::LinearTransform* transform_of(const m::FieldData& d) {
  return std::visit(
      [](const auto& x) -> const m::LinearTransform* {
        using D = std::decay_t<decltype(x)>;
        if constexpr (std::is_floating_point_v<typename D::Element>) {
          return x.coding.transform ? &*x.coding.transform : nullptr;
        } else {
          return &x.coding.transform;
        }
      },
      d.base());
}

// Runs over the whole volume before the writer exists, so these refusals cost no output. A sweep
// with zero gates or rays counts as zero bytes here and is refused later by write_sweep.
mirvok_radar_base::Status<OdimWriteError> check_volume(const m::Volume& v) {
  if (v.sweeps.empty()) return fail(OdimWriteError::unrepresentable("a volume without sweeps"));
  uint64_t total = 0;
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    const auto& s = v.sweeps[i];
    const uint64_t gates = s.range.gate_count();
    if (gates > MAX_GATES)
      return fail(OdimWriteError::too_large(fmt::format("sweep {}: {} gates per ray (at most {})", i, gates, MAX_GATES)));
    // Bytes per gate summed over the fields. Two fields of 1 and 2 bytes give a width of 3, so 360
    // rays of 1000 gates add 1080000 bytes to the total.
    uint64_t width = 0;
    for (const auto& f : s.fields) width = sat_add(width, f.data.element_size());
    total = sat_add(total, sat_mul(sat_mul(s.ray_count(), gates), width));
  }
  if (total > MAX_PLANE_BYTES)
    return fail(OdimWriteError::too_large(fmt::format("{} bytes of planes (at most {})", total, MAX_PLANE_BYTES)));
  for (size_t i = 0; i < v.sweeps.size(); ++i)
    for (const auto& f : v.sweeps[i].fields)
      if (const auto* t = transform_of(f.data); t && std::holds_alternative<m::LevelTable>(t->base()))
        return fail(OdimWriteError::unrepresentable(fmt::format(
            "sweep {} field {}: a level-table coding (NEXRAD Level III), which gain and offset cannot state", i,
            f.name.as_str())));
  return {};
}

hw::Value text(std::string_view t) { return hw::Value::text_nul(t); }

// An ODIM volume gives back its own source string, or an empty one. Other volumes get the known
// identifiers joined by commas, for example "NOD:abc,PLC:Town"; with none known the result is
// empty.
std::string source_text(const m::Volume& v, bool odim) {
  if (odim) return v.global_attrs.source.value_or("");
  std::vector<std::string> parts;
  if (!v.global_attrs.instrument_name.empty()) parts.push_back("NOD:" + v.global_attrs.instrument_name);
  if (v.global_attrs.wmo.id) parts.push_back("WMO:" + *v.global_attrs.wmo.id);
  if (v.global_attrs.wmo.wsi) parts.push_back("WIGOS:" + *v.global_attrs.wmo.wsi);
  if (v.global_attrs.site_name) parts.push_back("PLC:" + *v.global_attrs.site_name);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Tells whether the source's own attributes will put this name in the how group. The placement
// level 1 must match the one write_sweep passes to kept, or the answer would concern a different
// layout.
bool kept_how(const m::Attrs& attrs, std::string_view name) {
  for (const auto& [t, n] : place_all(attrs, 1))
    if (t && t->kind == Target::Kind::How && n == name) return true;
  return false;
}

// fmod keeps the sign of its dividend, so -0.5 stays -0.5 and needs the extra turn to become
// 359.5; 360.5 becomes 0.5 directly.
double positive_mod360(double x) {
  double r = std::fmod(x, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

// IEEE total order on f32 for a stable azimuth sort.
int32_t total_key(float f) {
  // Negative floats grow in magnitude as their bits grow, so their lower 31 bits are flipped to
  // reverse them: -2 then sorts below -1, and -0 gets key -1, just below +0. NaN gets a fixed
  // place too, whereas comparing it with < would break the strict ordering that std::stable_sort
  // requires.
  const auto b = std::bit_cast<int32_t>(f);
  return b < 0 ? static_cast<int32_t>(b ^ 0x7fffffff) : b;
}

// Yields a value only if the list exists, is not empty and holds one value throughout. A NaN
// differs from itself, so a list that contains one yields nothing.
template <class T>
std::optional<T> common_value(const std::optional<std::vector<T>>& list) {
  if (!list || list->empty()) return std::nullopt;
  const T first = list->front();
  for (T x : *list)
    if (!(x == first)) return std::nullopt;
  return first;
}

// Writes sweep i as group dataset(i+1). Every refusal of the sweep's shape comes before the group
// is added. Attributes are then collected, derived ones first and kept ones after, and written
// together before the planes.
mirvok_radar_base::Status<OdimWriteError> write_sweep(hw::Writer& writer, const m::Volume& v, size_t i,
                                                      bool conventions_metres, bool odim,
                                                      const OdimWriteOptions& options,
                                                      const std::vector<std::string>& data_fields,
                                                      std::vector<std::string>& left_out) {
  const m::Sweep& s = v.sweeps[i];
  const std::string ctx = fmt::format("sweep {}", i);
  using K = m::SweepMode::Kind;
  const auto mode = s.sweep_mode.kind;
  const std::string_view word = s.sweep_mode.as_str();
  // Grids, profiles and cross sections are not polar scans: their rays carry no azimuths.
  if (mode == K::Rhi || mode == K::ElevationSurveillance || mode == K::ManualRhi ||
      (mode == K::Other && (word == "raster" || word == "quasi_vertical_profile" || word == "vertical_cross_section")))
    return fail(OdimWriteError::unrepresentable(fmt::format("{}: {} sweeps (a PVOL holds PPIs)", ctx, word)));
  // The where group describes the range axis by a start, a step and a count alone, so gate centres
  // that are not evenly spaced have no place in it.
  const auto* u = s.range.uniform();
  if (u == nullptr) return fail(OdimWriteError::unrepresentable(fmt::format("{}: explicit (non-uniform) gate centres", ctx)));
  const uint64_t rays = s.ray_count();
  // The negated comparison also refuses a NaN spacing, which a test for <= 0 would let through.
  if (!(u->spacing_m > 0) || rays == 0 || u->gates == 0)
    return fail(OdimWriteError::unrepresentable(fmt::format("{}: a sweep without rays or gates", ctx)));
  if (s.fields.empty()) return fail(OdimWriteError::unrepresentable(fmt::format("{}: a sweep without fields", ctx)));
  const uint64_t gates = u->gates;

  // order[k] is the source index of the ray written at row k. Azimuths 350, 10, 20 give 1, 2, 0.
  // An ODIM source keeps the identity order; otherwise the sort is stable, so rays of equal
  // azimuth stay in their source sequence.
  std::vector<uint64_t> order(rays);
  std::iota(order.begin(), order.end(), 0);
  if (!odim)
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return total_key(s.azimuth[a]) < total_key(s.azimuth[b]); });

  auto group = writer.add_group(0, fmt::format("dataset{}", i + 1));
  if (!group) return fail(OdimWriteError::from(group.error()));

  // The days are widened before the multiplication, because more than 24855 days in seconds no
  // longer fit in 32 bits.
  const double t0 = static_cast<double>(static_cast<int64_t>(v.time_reference.days) * 86400 + v.time_reference.second_of_day);
  std::vector<double> t(rays);
  // From here t is indexed by output row, not by source ray. A ray beyond the end of the time list
  // gets NaN, which the steps below filter out or pass on.
  for (uint64_t k = 0; k < rays; ++k) t[k] = t0 + (order[k] < s.time.size() ? s.time[order[k]] : std::nan(""));

  Attrs attrs;
  if (!odim) {
    attrs.derived(Target::what(), "product", text("SCAN"));
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : t)
      if (std::isfinite(x)) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    double start = t0, end = t0;
    // lo is still infinite when no ray has a finite time, and then both ends stay at the reference
    // time. Otherwise the span is widened to whole seconds: 100.4 to 459.2 becomes 100 to 460.
    if (std::isfinite(lo)) {
      start = std::floor(lo);
      end = std::ceil(hi);
    }
    auto instant = [&](double secs) {
      // Converting a double outside the int64 range is undefined behaviour, so the range is tested
      // before the cast. Values outside it, or that from_unix_seconds rejects, fall back to the
      // volume's reference time.
      if (secs >= -9.2e18 && secs <= 9.2e18)
        if (auto at = m::Instant::from_unix_seconds(static_cast<int64_t>(secs))) return *at;
      return v.time_reference;
    };
    for (auto [label, secs] : {std::pair{"start", start}, std::pair{"end", end}}) {
      auto [d, tm] = date_time(instant(secs));
      attrs.derived(Target::what(), fmt::format("{}date", label), text(d));
      attrs.derived(Target::what(), fmt::format("{}time", label), text(tm));
    }
  }
  // The model holds the centre of the first gate, while rstart is its near edge. A centre at 2125
  // m with 250 m spacing gives 2000 m.
  const double first_edge = u->first_center_m - u->spacing_m / 2.0;
  attrs.derived(Target::where(), "elangle", f64_value(static_cast<double>(s.fixed_angle)));
  attrs.derived(Target::where(), "nbins", i64_value(static_cast<int64_t>(gates)));
  // Only rstart changes unit with the conventions: the 2000 m edge is written as 2000 in metres or
  // as 2 in kilometres. rscale below is in metres either way.
  attrs.derived(Target::where(), "rstart", f64_value(conventions_metres ? first_edge : first_edge / 1000.0));
  attrs.derived(Target::where(), "rscale", f64_value(u->spacing_m));
  attrs.derived(Target::where(), "nrays", i64_value(static_cast<int64_t>(rays)));
  if (!odim) {
    // The output row of the earliest ray. If azimuths 350, 10, 20 were measured at seconds 0, 1,
    // 2, the rows hold times 1, 2, 0 and a1gate is 2. The first row wins a tie, and 0 stands when
    // no time is finite.
    int64_t a1 = 0;
    double best = std::numeric_limits<double>::infinity();
    for (uint64_t k = 0; k < rays; ++k)
      if (std::isfinite(t[k]) && t[k] < best) {
        best = t[k];
        a1 = static_cast<int64_t>(k);
      }
    attrs.derived(Target::where(), "a1gate", i64_value(a1));

    // Half a ray's width, from the stated resolution if it is positive, else from an even split of
    // the circle: 400 rays give 0.9 degrees and a half of 0.45.
    double half = (s.rays_angle_resolution && *s.rays_angle_resolution > 0 ? static_cast<double>(*s.rays_angle_resolution)
                                                                           : 360.0 / static_cast<double>(rays)) /
                  2.0;
    // Rounds the half width down to a power of two, so 0.45 becomes 0.25 and 0.5 stays 0.5. Adding
    // such a step to an ordinary float azimuth widened to double is exact, so the middle of start
    // and stop is the azimuth again.
    const double q = (!std::isfinite(half) || half < 0) ? 0.25 : std::exp2(std::floor(std::log2(half)));
    std::vector<double> startaz(rays), stopaz(rays), el(rays);
    for (uint64_t k = 0; k < rays; ++k) {
      const double az = s.azimuth[order[k]];
      // The edges wrap at north: azimuth 0.2 with q 0.5 runs from 359.7 to 0.7, so a start may
      // exceed its stop. A non-finite azimuth is passed through unchanged.
      startaz[k] = std::isfinite(az) ? positive_mod360(az - q) : az;
      stopaz[k] = std::isfinite(az) ? positive_mod360(az + q) : az;
      el[k] = order[k] < s.elevation.size() ? static_cast<double>(s.elevation[order[k]]) : std::nan("");
    }
    attrs.derived(Target::how(), "startazA", hw::Value::vector(hw::Data(std::move(startaz))));
    attrs.derived(Target::how(), "stopazA", hw::Value::vector(hw::Data(std::move(stopaz))));
    // When the source already carries its own elangles, the measured elevations go out as equal
    // start and stop lists, so the two do not compete for one name. The first list copies el and
    // the second moves it, in that order.
    if (kept_how(s.attrs, "elangles")) {
      attrs.derived(Target::how(), "startelA", hw::Value::vector(hw::Data(el)));
      attrs.derived(Target::how(), "stopelA", hw::Value::vector(hw::Data(std::move(el))));
    } else {
      attrs.derived(Target::how(), "elangles", hw::Value::vector(hw::Data(std::move(el))));
    }
    // Times are sorted without their NaNs, since the gaps wanted are between neighbours in time
    // and the rows are in azimuth order.
    std::vector<double> finite;
    for (double x : t)
      if (std::isfinite(x)) finite.push_back(x);
    std::sort(finite.begin(), finite.end());
    std::vector<double> diffs;
    for (size_t k = 1; k < finite.size(); ++k) {
      const double d = finite[k] - finite[k - 1];
      // Rays that share a time would add zero gaps and pull the median down, so only positive gaps
      // count.
      if (d > 0 && std::isfinite(d)) diffs.push_back(d);
    }
    std::sort(diffs.begin(), diffs.end());
    // Half the median gap, so a pause in the scan does not stretch every ray. Times 0, 1, 2, 4
    // have gaps 1, 1, 2, median 1, and c is 0.5. An even number of gaps takes the upper middle
    // one; no gaps give 0.
    const double c = diffs.empty() ? 0.0 : diffs[diffs.size() / 2] / 2.0;
    std::vector<double> startt(rays), stopt(rays);
    for (uint64_t k = 0; k < rays; ++k) {
      const double a = t[k] - c, b = t[k] + c;
      // The pair is kept only if its middle gives the ray time back to within a microsecond.
      // Otherwise, and for a NaN time, start and stop both repeat the time itself.
      if (!std::isfinite(a) || !std::isfinite(b) || std::abs((a + b) / 2.0 - t[k]) > 1e-6) {
        startt[k] = stopt[k] = t[k];
      } else {
        startt[k] = a;
        stopt[k] = b;
      }
    }
    attrs.derived(Target::how(), "startazT", hw::Value::vector(hw::Data(std::move(startt))));
    attrs.derived(Target::how(), "stopazT", hw::Value::vector(hw::Data(std::move(stopt))));
  }
  // The file takes one NI per sweep, so the per-ray values are reduced to their median, the upper
  // middle one for an even count: 8, 8, 16, 16 gives 16. Non-finite values are dropped first, as
  // NaN cannot be sorted.
  if (const auto& ni = s.ray_variables.nyquist_velocity) {
    std::vector<float> f;
    for (float x : *ni)
      if (std::isfinite(x)) f.push_back(x);
    if (!f.empty()) {
      std::sort(f.begin(), f.end());
      const float med = f[f.size() / 2];
      if (med > 0) attrs.derived(Target::how(), "NI", f64_value(static_cast<double>(med)));
    }
  }
  if (s.target_scan_rate && *s.target_scan_rate > 0) {
    // A kept antspeed holds that name, so the model's rate is then stated as rpm. One turn a
    // minute is 6 degrees a second, so a rate of 18 becomes 3 rpm.
    if (kept_how(s.attrs, "antspeed")) {
      attrs.derived(Target::how(), "rpm", f64_value(static_cast<double>(*s.target_scan_rate / 6.0f)));
    } else {
      attrs.derived(Target::how(), "antspeed", f64_value(static_cast<double>(*s.target_scan_rate)));
    }
  }
  // A pulse width that varies between rays cannot be one sweep attribute, so the volume's value is
  // used instead, if there is one. Seconds become microseconds below.
  std::optional<float> pw = common_value(s.ray_variables.pulse_width);
  if (pw && std::isnan(*pw)) pw.reset();
  if (!pw) pw = v.pulse_width_s;
  if (pw) {
    const double us = static_cast<double>(*pw) * 1000000.0;
    if (us > 0 && std::isfinite(us)) attrs.derived(Target::how(), "pulsewidth", f64_value(us));
  }
  // Calibration constants are written only if all rays share one calibration index, and only from
  // the first entry that matches it.
  if (auto idx = common_value(s.ray_variables.calib_index)) {
    for (const auto& cal : v.calibrations) {
      if (cal.calib_index != idx) continue;
      if (cal.radar_constant_h) attrs.derived(Target::how(), "radconstH", f64_value(static_cast<double>(*cal.radar_constant_h)));
      if (cal.radar_constant_v) attrs.derived(Target::how(), "radconstV", f64_value(static_cast<double>(*cal.radar_constant_v)));
      // The root already states the volume's gain, so the sweep repeats it only when its
      // calibration differs. A volume without a gain counts as different.
      if (cal.antenna_gain_h && v.antenna_gain_h_db != cal.antenna_gain_h)
        attrs.derived(Target::how(), "antgainH", f64_value(static_cast<double>(*cal.antenna_gain_h)));
      if (cal.antenna_gain_v && v.antenna_gain_v_db != cal.antenna_gain_v)
        attrs.derived(Target::how(), "antgainV", f64_value(static_cast<double>(*cal.antenna_gain_v)));
      break;
    }
  }
  if (odim) {
    MIRVOK_TRY(attrs.kept(s.attrs, 1));
  } else {
    // Kept per-ray arrays follow the rays into azimuth order, as every derived list does.
    m::Attrs kept = s.attrs;
    // The sweep is const, so the reordering is done on a copy; values that ray_alignment does not
    // tie to the rays are left as they are.
    std::vector<uint32_t> order32(order.begin(), order.end());
    for (auto& [n, value] : kept)
      if (value.ray_alignment(n, rays) != m::RayAlignment::NotPerRay) value = value.in_ray_order(rays, order32);
    MIRVOK_TRY(attrs.kept(kept, 1));
  }
  MIRVOK_TRY(std::move(attrs).write(writer, *group, false, left_out, ctx));
  // The planes get the same order as the per-ray lists above, so row k of the data and entry k of
  // each list belong to one ray.
  return detail::write_planes(writer, s, *group, order, rays, gates, odim, options, ctx, data_fields, left_out);
}

}  // namespace

// The checks come first, then the root, then the sweeps in sequence. The first error ends the call
// and no bytes are returned.
Result<std::vector<uint8_t>> write_odim_h5_volume(const m::Volume& v, const OdimWriteOptions& options,
                                                  std::vector<std::string>* left_out) {
  std::vector<std::string> skipped;
  MIRVOK_TRY(check_volume(v));
  const bool odim = v.source_format() == m::SourceFormat::OdimH5;
  hw::Writer writer;
  std::optional<std::string> conventions;
  if (!odim) {
    conventions = "ODIM_H5/V2_3";
  } else {
    // An ODIM source that stated no conventions gets no Conventions attribute, and its rstart is
    // then written in kilometres.
    conventions = v.provenance.source_conventions;
  }
  if (conventions)
    if (auto s = writer.add_attribute(0, "Conventions", text(*conventions)); !s) return fail(OdimWriteError::from(s.error()));
  // Surrounding white space is ignored for this comparison only; the attribute above is written as
  // the source had it.
  const bool metres = conventions && [&] {
    std::string_view c = *conventions;
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.remove_prefix(1);
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.remove_suffix(1);
    return c == "ODIM_H5/V2_4";
  }();

  const auto [date, time] = date_time(v.time_reference);
  Attrs root;
  // Every file names its object, also one from an ODIM source that kept none (readers, ours
  // included, refuse a file without what/object); a kept object still replaces it.
  root.derived(Target::what(), "object", text("PVOL"));
  root.derived(Target::what(), "version", text(odim && v.provenance.source_version ? *v.provenance.source_version : "H5rad 2.3"));
  root.derived(Target::what(), "date", text(date));
  root.derived(Target::what(), "time", text(time));
  root.derived(Target::what(), "source", text(source_text(v, odim)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An unknown position is written as NaN for other sources but left out for an ODIM one. Latitude
  // and height follow the same rule.
  if (v.longitude || !odim) root.derived(Target::where(), "lon", f64_value(v.longitude.value_or(nan)));
  if (v.latitude || !odim) root.derived(Target::where(), "lat", f64_value(v.latitude.value_or(nan)));
  if (v.altitude || !odim) root.derived(Target::where(), "height", f64_value(v.altitude.value_or(nan)));
  auto widen = [](float x) { return f64_value(static_cast<double>(x)); };
  if (v.beam_width_h_deg) root.derived(Target::how(), "beamwH", widen(*v.beam_width_h_deg));
  if (v.beam_width_v_deg) root.derived(Target::how(), "beamwV", widen(*v.beam_width_v_deg));
  if (v.antenna_gain_h_db) root.derived(Target::how(), "antgainH", widen(*v.antenna_gain_h_db));
  if (v.antenna_gain_v_db) root.derived(Target::how(), "antgainV", widen(*v.antenna_gain_v_db));
  if (v.receiver_bandwidth_hz) root.derived(Target::how(), "RXbandwidth", widen(*v.receiver_bandwidth_hz / 1000000.0f));
  if (!odim) {
    if (!v.frequency_hz.empty() && v.frequency_hz[0] > 0)
      root.derived(Target::how(), "wavelength", f64_value(299792458.0 / v.frequency_hz[0] * 100.0));
    root.derived(Target::how(), "software", text("mirvok-radar-tools"));
    root.derived(Target::how(), "sw_version", text("0.1.0"));
    const auto& g = v.global_attrs;
    // The pairs hold pointers to optional strings, so one dereference tests for presence and the
    // second reads the text.
    for (auto [name, value] : {std::pair{"title", &g.title}, std::pair{"institution", &g.institution},
                               std::pair{"references", &g.references}, std::pair{"history", &g.history},
                               std::pair{"comment", &g.comment}})
      if (*value) root.derived(Target::how(), name, text(**value));
  }
  MIRVOK_TRY(root.kept(v.global_attrs.attrs, 0));
  MIRVOK_TRY(std::move(root).write(writer, 0, true, skipped, "the root"));

  // Built once from the whole volume and handed to each sweep, so all of them work from the same
  // list.
  const auto data_fields = detail::data_field_list(v);
  for (size_t i = 0; i < v.sweeps.size(); ++i) MIRVOK_TRY(write_sweep(writer, v, i, metres, odim, options, data_fields, skipped));
  auto bytes = std::move(writer).finish();
  if (!bytes) return fail(OdimWriteError::from(bytes.error()));
  // Reached only on success, so after an error the caller's list is unchanged. On success its
  // former contents are replaced, not extended.
  if (left_out != nullptr) *left_out = std::move(skipped);
  return std::move(*bytes);
}

}  // namespace mirvok_radar_io_odim::write
