/*
 * Reads the per-ray lists of a group as doubles over the whole ray dimension, then cuts and
 * converts them for one sweep at a time. RayData::read takes the angles and times and calls
 * instruments for the rest, while instruments alone serves groups without angles. The merge step
 * fills gaps from a second group, and fill writes one inclusive ray range into a sweep. Unit
 * factors are stored beside the lists and applied in fill, so a list and its factor must stay
 * together.
 */
#include "mirvok_radar_io_cfradial/cfradial/rays.h"

#include <cmath>
#include <limits>

#include "mirvok_radar_io_cfradial/cfradial/coords.h"
#include "mirvok_radar_io_cfradial/cfradial/params.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_base::fail;

namespace {

// The file names of each list: the second is read only when the first gives nothing.
constexpr std::array<std::pair<const char*, const char*>, RAY_LIST_COUNT> NAMES = {{
    {"nyquist_velocity", nullptr},
    {"unambiguous_range", nullptr},
    {"prt", nullptr},
    {"prt_ratio", nullptr},
    {"n_samples", nullptr},
    {"pulse_count", nullptr},
    {"pulse_width", nullptr},
    {"scan_rate", nullptr},
    {"antenna_transition", nullptr},
    {"r_calib_index", "calib_index"},
    {"independent_samples", nullptr},
    {"measured_transmit_power_h", "radar_measured_transmit_power_h"},
    {"measured_transmit_power_v", "radar_measured_transmit_power_v"},
}};

// Both bounds are inclusive, hence the + 1 on the end iterator. A range that does not fit
// completely gives an empty list, not a shortened one.
template <class T>
std::vector<T> cut(const std::vector<double>& v, uint64_t first, uint64_t last) {
  if (first > last || last >= v.size()) return {};
  return std::vector<T>(v.begin() + static_cast<ptrdiff_t>(first), v.begin() + static_cast<ptrdiff_t>(last) + 1);
}

// An absent list stays absent, while a present list that does not cover the range becomes an empty
// one. Infinities as well as NaN come out as NaN.
std::optional<std::vector<float>> as_f32(const std::optional<std::vector<double>>& v, uint64_t first, uint64_t last,
                                         double factor = 1.0) {
  if (!v) return std::nullopt;
  std::vector<float> out;
  if (first <= last && last < v->size()) {
    out.reserve(last - first + 1);
    for (uint64_t j = first; j <= last; ++j) {
      const double x = (*v)[j];
      out.push_back(std::isfinite(x) ? static_cast<float>(x * factor) : std::numeric_limits<float>::quiet_NaN());
    }
  }
  return out;
}

// Fractions, non-finite values and values outside int32_t become -9999, so 12.5 is not rounded to
// 12. The limits are compared as doubles because converting an out-of-range double to an integer
// is undefined.
std::optional<std::vector<int32_t>> as_i32(const std::optional<std::vector<double>>& v, uint64_t first, uint64_t last) {
  if (!v) return std::nullopt;
  std::vector<int32_t> out;
  if (first <= last && last < v->size()) {
    for (uint64_t j = first; j <= last; ++j) {
      const double x = (*v)[j];
      const bool ok = std::isfinite(x) && std::trunc(x) == x && x >= -2147483648.0 && x <= 2147483647.0;
      out.push_back(ok ? static_cast<int32_t>(x) : -9999);
    }
  }
  return out;
}

// Maps finite angles into 0 up to but not including 360: -10 gives 350 and 725 gives 5. Non-finite
// angles pass through unchanged.
float reduce_azimuth(double az) {
  if (!std::isfinite(az)) return static_cast<float>(az);
  double a = std::fmod(az, 360.0);
  if (a < 0) a += 360.0;
  // A tiny negative angle such as -1e-20 becomes exactly 360 after the addition above, and has to
  // wrap to 0.
  if (a >= 360.0) a = 0.0;
  float f = static_cast<float>(a);
  if (std::isfinite(f)) {
    // Narrowing can round up to the limit again: 359.99999999 becomes 360.0f. The reduction is
    // therefore repeated in float.
    f = std::fmod(f, 360.0f);
    if (f < 0) f += 360.0f;
    if (f >= 360.0f) f = 0.0f;
  }
  return f;
}

}  // namespace

// Latitude, longitude and altitude are needed together; if one is missing there is no track and
// the remaining lists are not read. The other lists are optional one by one.
Result<std::optional<PlatformTrack>> read_platform_track(const netcdf::NcFile& file, size_t time_dim, uint64_t rays,
                                                         mirvok_radar_core::DecodeBudget& budget) {
  MIRVOK_TRY_ASSIGN(auto lat, aligned_time_values(file, "latitude", time_dim, rays, budget));
  if (!lat) return std::optional<PlatformTrack>();
  MIRVOK_TRY_ASSIGN(auto lon, aligned_time_values(file, "longitude", time_dim, rays, budget));
  if (!lon) return std::optional<PlatformTrack>();
  MIRVOK_TRY_ASSIGN(auto alt, aligned_time_values(file, "altitude", time_dim, rays, budget));
  if (!alt) return std::optional<PlatformTrack>();
  PlatformTrack t;
  t.latitude = std::move(*lat);
  t.longitude = std::move(*lon);
  t.altitude = std::move(*alt);
  MIRVOK_TRY_ASSIGN(t.altitude_agl, aligned_time_values(file, "altitude_agl", time_dim, rays, budget));
  const auto narrow = [&](const char* name, std::optional<std::vector<float>>& slot) -> Status {
    MIRVOK_TRY_ASSIGN(auto v, aligned_time_values(file, name, time_dim, rays, budget));
    if (v) slot = std::vector<float>(v->begin(), v->end());
    return {};
  };
  MIRVOK_TRY(narrow("heading", t.heading));
  MIRVOK_TRY(narrow("roll", t.roll));
  MIRVOK_TRY(narrow("pitch", t.pitch));
  MIRVOK_TRY(narrow("drift", t.drift));
  MIRVOK_TRY(narrow("rotation", t.rotation));
  MIRVOK_TRY(narrow("tilt", t.tilt));
  return std::optional<PlatformTrack>(std::move(t));
}

// The three position lists come out empty when the range does not fit. An optional list keeps its
// absent state, so an absent heading is not turned into an empty one.
PlatformTrack slice(const PlatformTrack& t, uint64_t first, uint64_t last) {
  PlatformTrack out;
  out.latitude = cut<double>(t.latitude, first, last);
  out.longitude = cut<double>(t.longitude, first, last);
  out.altitude = cut<double>(t.altitude, first, last);
  const auto opt = [&](const auto& src, auto& dst) {
    using V = typename std::decay_t<decltype(*src)>::value_type;
    if (!src) return;
    if (first > last || last >= src->size()) dst.emplace();
    else dst = std::vector<V>(src->begin() + static_cast<ptrdiff_t>(first), src->begin() + static_cast<ptrdiff_t>(last) + 1);
  };
  opt(t.altitude_agl, out.altitude_agl);
  opt(t.heading, out.heading);
  opt(t.roll, out.roll);
  opt(t.pitch, out.pitch);
  opt(t.drift, out.drift);
  opt(t.rotation, out.rotation);
  opt(t.tilt, out.tilt);
  return out;
}

// Reads neither angles nor times, which lets it run on a monitoring subgroup or the root. Lists
// that are missing stay empty, while a read error ends the call.
Result<RayData> RayData::instruments(const netcdf::NcFile& file, size_t time_dim, uint64_t rays,
                                     mirvok_radar_core::DecodeBudget& budget) {
  RayData d;
  for (size_t i = 0; i < RAY_LIST_COUNT; ++i) {
    const auto [first, second] = NAMES[i];
    MIRVOK_TRY_ASSIGN(d.lists[i], aligned_time_values(file, first, time_dim, rays, budget));
    if (!d.lists[i] && second) {
      MIRVOK_TRY_ASSIGN(d.lists[i], aligned_time_values(file, second, time_dim, rays, budget));
    }
  }
  // The scale gives kilometres per unit, and the 1000 turns that into metres per unit. A range in
  // kilometres gets factor 1000, one in metres gets 1.
  d.range_m_factor = range_units_to_km_scale(var_units(file, "unambiguous_range")) * 1000.0;
  d.prt_s_factor = time_units_scale(var_units(file, "prt"));
  d.pulse_width_s_factor = time_units_scale(var_units(file, "pulse_width"));
  MIRVOK_TRY_ASSIGN(d.track, read_platform_track(file, time_dim, rays, budget));
  return d;
}

Result<RayData> RayData::read(const netcdf::NcFile& file, size_t time_dim, uint64_t rays,
                              mirvok_radar_core::DecodeBudget& budget) {
  MIRVOK_TRY_ASSIGN(auto azimuth, read_f64s(file, "azimuth", budget));
  MIRVOK_TRY_ASSIGN(auto elevation, read_f64s(file, "elevation", budget));
  // Longer lists are accepted. Shorter ones are refused here because fill indexes both without a
  // check of its own.
  if (azimuth.size() < rays || elevation.size() < rays) {
    return fail(invalid("azimuth/elevation shorter than the time dimension"));
  }
  MIRVOK_TRY_ASSIGN(RayData d, instruments(file, time_dim, rays, budget));
  d.azimuth = std::move(azimuth);
  d.elevation = std::move(elevation);
  auto t = read_f64s(file, "time", budget);
  if (t) d.time = std::move(*t);
  else if (t.error().kind == CfRadialError::Kind::LimitExceeded) return fail(std::move(t).error());
  return d;
}

// Lists already present win over those of `other`. Where a list with a unit factor is taken over,
// its factor comes along, since the two groups may use different units.
void RayData::merge_missing(RayData other) {
  for (size_t i = 0; i < RAY_LIST_COUNT; ++i) {
    if (lists[i] || !other.lists[i]) continue;
    lists[i] = std::move(other.lists[i]);
    if (i == static_cast<size_t>(RayList::UnambiguousRange)) range_m_factor = other.range_m_factor;
    if (i == static_cast<size_t>(RayList::Prt)) prt_s_factor = other.prt_s_factor;
    if (i == static_cast<size_t>(RayList::PulseWidth)) pulse_width_s_factor = other.pulse_width_s_factor;
  }
  if (!track && other.track) track = std::move(other.track);
}

// Needs azimuth and elevation to reach `last`, which `read` ensures for indexes below its `rays`.
// The stored times must already be in seconds, because `offset` is added to them directly.
void RayData::fill(Sweep& sweep, uint64_t first, uint64_t last, double offset) const {
  const auto at = [&](RayList l) -> const std::optional<std::vector<double>>& { return lists[static_cast<size_t>(l)]; };
  if (first <= last) {
    sweep.reserve_rays(last - first + 1);
    for (uint64_t j = first; j <= last; ++j) {
      const double t = (time && j < time->size() ? (*time)[j] : 0.0) + offset;
      sweep.push_ray(t, reduce_azimuth(azimuth[j]), static_cast<float>(elevation[j]));
    }
  }
  auto& rv = sweep.ray_variables;
  rv.nyquist_velocity = as_f32(at(RayList::NyquistVelocity), first, last);
  rv.unambiguous_range = as_f32(at(RayList::UnambiguousRange), first, last, range_m_factor);
  rv.prt = as_f32(at(RayList::Prt), first, last, prt_s_factor);
  rv.prt_ratio = as_f32(at(RayList::PrtRatio), first, last);
  // The pulse count stands in when there is no sample list. The choice is made for the whole list,
  // not ray by ray.
  rv.n_samples = at(RayList::NSamples) ? as_i32(at(RayList::NSamples), first, last) : as_i32(at(RayList::PulseCount), first, last);
  rv.pulse_width = as_f32(at(RayList::PulseWidth), first, last, pulse_width_s_factor);
  rv.scan_rate = as_f32(at(RayList::ScanRate), first, last);
  if (const auto& a = at(RayList::AntennaTransition)) {
    std::vector<uint8_t> flags;
    if (first <= last && last < a->size()) {
      // A non-finite flag counts as not in transition, and a finite value other than zero counts
      // as set.
      for (uint64_t j = first; j <= last; ++j) flags.push_back(std::isfinite((*a)[j]) && (*a)[j] != 0.0 ? 1 : 0);
    }
    rv.antenna_transition = std::move(flags);
  } else {
    rv.antenna_transition.reset();
  }
  rv.calib_index = as_i32(at(RayList::CalibIndex), first, last);
  rv.independent_samples = as_f32(at(RayList::IndependentSamples), first, last);
  // Without a track the sweep's own value is left alone, so a caller can supply one afterwards.
  if (track) sweep.platform_track = slice(*track, first, last);
  // Replaces the whole monitoring record when a transmit power list exists. Other monitoring
  // values have to be added to the sweep after this call.
  if (at(RayList::TransmitPowerH) || at(RayList::TransmitPowerV)) {
    mirvok_radar_core::model::Monitoring m;
    m.radar_measured_transmit_power_h = as_f32(at(RayList::TransmitPowerH), first, last);
    m.radar_measured_transmit_power_v = as_f32(at(RayList::TransmitPowerV), first, last);
    sweep.monitoring = std::move(m);
  }
}

}  // namespace mirvok_radar_io_cfradial::cfradial
