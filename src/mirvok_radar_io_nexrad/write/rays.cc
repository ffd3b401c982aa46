// Which rays are written and in which order, their Level II times, and the per-ray and per-cut
// values of the Message 31 header and constant blocks.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_nexrad/write/plan.h"

namespace mirvok_radar_io_nexrad::write {

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::saturating_round;
using mirvok_radar_base::shortest_float_text;


// Used for comparing times and taking differences, so it does not matter that Level II dates count
// from 1.
int64_t absolute_ms(const RayTime& t) { return static_cast<int64_t>(t.second) * MS_PER_DAY + t.first; }

// Finds the first variable of that name, or null; the pointer is borrowed from the sweep.
const model::ExtraVariable* extra(const model::Sweep& sweep, std::string_view name) {
  for (const auto& v : sweep.extra_variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace

// Turns offsets in seconds from the reference into a millisecond of the day and a Level II date.
// One unusable time fails the whole call, and the error names the ray.
mirvok_radar_base::Result<std::vector<RayTime>, WriteError> ray_times(size_t sweep_index, std::span<const double> times,
                                                                      int64_t reference_ms) {
  std::vector<RayTime> out;
  out.reserve(times.size());
  for (size_t r = 0; r < times.size(); ++r) {
    const double t = times[r];
    // NaN needs the finite test because it would pass the size comparison. The size limit keeps
    // the offset in milliseconds far inside int64_t.
    if (!std::isfinite(t) || std::fabs(t) > 1e11) {
      return fail(WriteError::ray_error(sweep_index, r, fmt::format("time {} s is not a usable offset", shortest_float_text(t))));
    }
    const int64_t offset = saturating_round<int64_t>(t * 1000.0);
    // An overflowing sum saturates towards the sign of the offset and is then refused by the date
    // check below.
    const int64_t ms = mirvok_radar_base::checked_add(offset, reference_ms)
                           .value_or(offset < 0 ? INT64_MIN : INT64_MAX);
    int64_t days = ms / MS_PER_DAY;
    int64_t rem = ms % MS_PER_DAY;
    // Division truncates towards zero, so a negative time has to be moved back one day. For -1 ms
    // this gives day -1 instead of day 0 with a negative remainder, and the date check can refuse
    // it.
    if (rem < 0) {
      rem += MS_PER_DAY;
      days -= 1;
    }
    // 1 January 1970 is date 1, so 65534 days is the most that still fits 16 bits after adding
    // one.
    if (days < 0 || days > 65534) {
      return fail(WriteError::ray_error(
          sweep_index, r, fmt::format("time {} ms since 1970 is outside the Level II dates (1970 to 2149)", ms)));
    }
    out.emplace_back(static_cast<uint32_t>(rem), static_cast<uint16_t>(days + 1));
  }
  return out;
}

// Lists the rays to write: those that at least one moment has, in stored order, or turned to start
// at the earliest ray when `rotate` is set and the times show a single wrap. Without moments
// nothing is written.
std::vector<size_t> ray_order(size_t rays, std::span<const MomentPlan> moments, std::span<const RayTime> times,
                              bool rotate) {
  std::vector<size_t> order;
  if (moments.empty()) return order;
  order.reserve(rays);
  for (size_t r = 0; r < rays; ++r) {
    if (std::any_of(moments.begin(), moments.end(), [&](const MomentPlan& m) { return m.has_ray(r); })) {
      order.push_back(r);
    }
  }
  if (!rotate || order.size() < 2) return order;
  // Rays without a time count as 0.
  const auto time_of = [&](size_t r) { return r < times.size() ? absolute_ms(times[r]) : 0; };
  size_t decreases = 0;
  size_t at = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    if (time_of(order[i]) < time_of(order[i - 1])) {
      ++decreases;
      at = i;
    }
  }
  // One drop in time, with the first ray no earlier than the last, means the rays are in time
  // order but start partway through. Times 30, 40, 10, 20 drop once at index 2 and become 10, 20,
  // 30, 40. Times 10, 40, 20, 30 also drop once, but turning them would not sort them, so they
  // stay.
  if (decreases == 1 && time_of(order.front()) >= time_of(order.back())) {
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at), order.end());
  }
  return order;
}

void note_ray_order(size_t sweep_index, size_t rays, const std::vector<size_t>& order, WriteSummary& summary) {
  // The indices are distinct, so a sorted list as long as the sweep is the plain stored order and
  // needs no entry.
  if (!std::is_sorted(order.begin(), order.end()) || order.size() < rays) {
    summary.written_rays.push_back({order, sweep_index});
  }
}

// Looks first for data with this sweep index, which must also agree on the elevation number when
// one is given. The result points into `data`.
const SweepElevationData* source_blocks(std::span<const SweepElevationData> data, size_t sweep_index,
                                        std::optional<uint16_t> elevation_number) {
  for (const auto& d : data) {
    if (d.sweep_index != sweep_index) continue;
    if (elevation_number && *elevation_number != d.elevation_number) continue;
    return &d;
  }
  // Falls back to the elevation number alone, as sweeps may have been renumbered since the data
  // was read. A number that occurs twice gives null, because there is no telling which cut is
  // meant.
  if (!elevation_number) return nullptr;
  const SweepElevationData* found = nullptr;
  for (const auto& d : data) {
    if (d.elevation_number != *elevation_number) continue;
    if (found != nullptr) return nullptr;
    found = &d;
  }
  return found;
}

// Leaves the coverage pattern number unset; place_on_site fills it in and must run afterwards.
static VolValues vol_values(const messages::VolumeDataBlock& b) {
  VolValues v;
  // 52 is the basic 44 bytes plus the 8 that radial_layout adds for an extended block.
  v.extended = b.block_size >= 52 ? 1 : 0;
  v.zdr_bias = b.zdr_bias_estimate_raw.value_or(0);
  v.latitude = b.latitude_deg;
  v.longitude = b.longitude_deg;
  v.calibration = b.calibration_constant_db;
  v.tx_power_h = b.horizontal_shv_tx_power_kw;
  v.tx_power_v = b.vertical_shv_tx_power_kw;
  v.system_zdr = b.system_differential_reflectivity_db;
  v.system_phidp = b.initial_system_differential_phase_deg;
  v.site_height = b.site_height_m;
  v.feedhorn_height = b.feedhorn_height_m;
  v.processing_status = b.processing_status.bits;
  v.version_major = b.version_major;
  v.version_minor = b.version_minor;
  return v;
}

static ElvValues elv_values(const messages::ElevationDataBlock& b) {
  ElvValues e;
  e.elv_calibration = b.calibration_constant_db;
  e.atmos = b.atmospheric_attenuation_raw;
  return e;
}

static RadValues rad_values(const messages::RadialDataBlock& b) {
  RadValues r;
  r.has_calibration = b.horizontal_calibration_constant_dbz ? 1 : 0;
  r.calibration_h = b.horizontal_calibration_constant_dbz.value_or(0.0f);
  r.has_calibration_v = b.vertical_calibration_constant_dbz ? 1 : 0;
  // A missing vertical constant takes the horizontal value, which is 0 when that is missing too.
  r.calibration_v = b.vertical_calibration_constant_dbz.value_or(r.calibration_h);
  r.noise_h = b.horizontal_noise_level_dbm;
  r.noise_v = b.vertical_noise_level_dbm;
  r.rad_spare = b.radial_flags;
  return r;
}

// The volume's own position and height over what a source block says.
static void place_on_site(const model::Volume& volume, uint16_t vcp, VolValues& vol) {
  const auto lat = static_cast<float>(volume.latitude.value_or(0.0));
  const auto lon = static_cast<float>(site_longitude(volume));
  if (vol.latitude != lat || vol.longitude != lon) {
    vol.latitude = lat;
    vol.longitude = lon;
  }
  // The source's split between site and feedhorn height is kept while its sum matches the volume's
  // altitude. With 300 + 20 and an altitude of 320 nothing changes; an altitude of 325 is written
  // as 325 and 0.
  if (volume.altitude &&
      *volume.altitude != static_cast<double>(vol.site_height) + static_cast<double>(vol.feedhorn_height)) {
    vol.site_height = saturating_round<int16_t>(*volume.altitude);
    vol.feedhorn_height = 0;
  }
  vol.vcp = vcp;
}

// Builds the cut's blocks in layers: values from the volume's first calibration, with 0 for
// missing ones, then each source block that exists in place of the whole block.
CutConstants sweep_constants(const model::Volume& volume, uint16_t vcp, const SweepElevationData* data) {
  CutConstants c;
  const model::RadarCalibration* cal = volume.calibrations.empty() ? nullptr : &volume.calibrations.front();
  const auto entry = [&](const std::optional<float> model::RadarCalibration::*m) {
    return cal != nullptr ? (cal->*m).value_or(0.0f) : 0.0f;
  };
  const float base_h = entry(&model::RadarCalibration::base_1km_hc);
  c.rad.calibration_h = base_h;
  c.rad.calibration_v = cal != nullptr && cal->base_1km_vc ? *cal->base_1km_vc : base_h;
  c.rad.noise_h = entry(&model::RadarCalibration::noise_hc);
  c.rad.noise_v = entry(&model::RadarCalibration::noise_vc);
  c.vol.latitude = static_cast<float>(volume.latitude.value_or(0.0));
  c.vol.longitude = static_cast<float>(site_longitude(volume));
  c.vol.calibration = base_h;
  c.vol.system_zdr = entry(&model::RadarCalibration::zdr_correction);
  c.vol.system_phidp = entry(&model::RadarCalibration::system_phidp);
  c.elv.elv_calibration = base_h;
  if (data != nullptr) {
    if (data->volume) c.vol = vol_values(*data->volume);
    if (data->elevation) c.elv = elv_values(*data->elevation);
    if (data->radial) c.rad = rad_values(*data->radial);
  }
  // Has to come last, since a source volume block would otherwise bring back its own position and
  // lose the pattern number.
  place_on_site(volume, vcp, c.vol);
  return c;
}

// Makes one header for each source radial, in the same order, because the encoder looks them up by
// ray index. Each starts from the cut's blocks and replaces those the radial has itself.
std::vector<SourceHeader> source_headers(const model::Volume& volume, uint16_t vcp, const SweepElevationData& data,
                                         const CutConstants& cut) {
  std::vector<SourceHeader> out;
  out.reserve(data.radials.size());
  for (const auto& r : data.radials) {
    SourceHeader h;
    h.blocks = cut;
    if (r.volume) h.blocks.vol = vol_values(*r.volume);
    if (r.elevation) h.blocks.elv = elv_values(*r.elevation);
    if (r.radial) h.blocks.rad = rad_values(*r.radial);
    // Repeated for each ray because the radial's own volume block has just replaced the placed
    // one.
    place_on_site(volume, vcp, h.blocks.vol);
    h.site = r.radar_identifier;
    h.azimuth_number = r.azimuth_number;
    h.spare = r.spare;
    h.azimuthal_spacing = r.azimuth_resolution_code;
    h.radial_status = r.radial_status_code;
    h.cut_sector = r.cut_sector_number;
    h.spot_blanking = r.spot_blanking.bits;
    h.azimuth_indexing = r.azimuth_indexing_raw;
    out.push_back(h);
  }
  return out;
}

uint8_t waveform(std::span<const MomentPlan> moments) {
  const auto has = [&](Moment m) {
    return std::any_of(moments.begin(), moments.end(), [&](const MomentPlan& p) { return p.moment == m; });
  };
  const bool ref = has(Moment::Ref);
  const bool doppler = has(Moment::Vel) || has(Moment::Sw);
  if (ref && doppler) return 3;
  if (doppler) return 2;
  if (ref) return 1;
  // With neither reflectivity nor Doppler moments the result is the same as with both.
  return 3;
}

// Gives 1 for half-degree and 2 for one-degree spacing. It tries the source code of the first
// written ray, then the sweep's stated resolution, then the azimuths themselves.
uint8_t azimuthal_spacing(const model::Sweep& sweep, const SweepPlan& plan) {
  if (!plan.rays.empty() && plan.rays.front() < plan.source_headers.size()) {
    const uint8_t code = plan.source_headers[plan.rays.front()].azimuthal_spacing;
    if (code == 1 || code == 2) return code;
  }
  if (sweep.rays_angle_resolution && std::isfinite(*sweep.rays_angle_resolution) && *sweep.rays_angle_resolution > 0) {
    // 0.65 separates the two nominal spacings, so 0.5 gives 1 and 1.0 gives 2.
    return *sweep.rays_angle_resolution > 0.65f ? 2 : 1;
  }
  std::vector<double> steps;
  for (size_t i = 1; i < sweep.azimuth.size(); ++i) {
    // Steps are taken modulo a circle: from 359.5 to 0 the difference of -359.5 becomes 0.5.
    // Repeated azimuths and NaN add no step.
    double d = std::fmod(static_cast<double>(sweep.azimuth[i]) - static_cast<double>(sweep.azimuth[i - 1]), 360.0);
    if (d < 0) d += 360.0;
    if (d > 0) steps.push_back(d);
  }
  if (steps.empty()) return 2;
  std::sort(steps.begin(), steps.end());
  // The median keeps a few gaps or uneven steps from deciding the result.
  return steps[steps.size() / 2] > 0.65 ? 2 : 1;
}

// Scales values to whole numbers from 0 to 32767, one for each ray. The option fills in where a
// ray has no usable value, and does not override one that has.
std::vector<uint16_t> per_ray_raw(const std::optional<std::vector<float>>& values, size_t rays,
                                  std::optional<float> option, double scale) {
  uint16_t fallback = 0;
  if (option) {
    fallback = static_cast<uint16_t>(std::clamp(std::round(static_cast<double>(*option) * scale), 0.0, 32767.0));
  }
  std::vector<uint16_t> out(rays, fallback);
  if (!values) return out;
  for (size_t r = 0; r < rays && r < values->size(); ++r) {
    const double x = std::round(static_cast<double>((*values)[r]) * scale);
    // Zero, NaN and infinity fail this test and keep the fallback, while a large finite value is
    // capped. A value of 27.5 with a scale of 100 is stored as 2750.
    if (std::isnormal(x) && x > 0) out[r] = static_cast<uint16_t>(std::min(x, 32767.0));
  }
  return out;
}

// Degrees per second over the rays in written order, unless the sweep states a finite target rate,
// which is returned as it is.
float azimuth_rate(const model::Sweep& sweep, std::span<const RayTime> times, std::span<const size_t> order) {
  if (sweep.target_scan_rate && std::isfinite(*sweep.target_scan_rate)) return *sweep.target_scan_rate;
  if (order.size() < 2) return 0.0f;
  const auto az = [&](size_t r) { return r < sweep.azimuth.size() ? static_cast<double>(sweep.azimuth[r]) : 0.0; };
  const auto t = [&](size_t r) { return r < times.size() ? absolute_ms(times[r]) : 0; };
  double sum = 0.0;
  for (size_t i = 1; i < order.size(); ++i) {
    double d = std::fmod(az(order[i]) - az(order[i - 1]), 360.0);
    if (d < 0) d += 360.0;
    // Taking the shorter way round makes the sum independent of the turning direction: from 10 to
    // 9.5 is 359.5 forwards but counts as 0.5.
    sum += std::min(d, 360.0 - d);
  }
  const double seconds = static_cast<double>(t(order.back()) - t(order.front())) / 1000.0;
  // Written as negations so that a NaN sum also gives 0. For 720 rays half a degree and 0.05 s
  // apart, 359.5 degrees in 35.95 s give 10.
  if (!(seconds > 0) || !(sum > 0)) return 0.0f;
  return static_cast<float>(sum / seconds);
}

float fixed_angle(size_t sweep_index, const model::Sweep& sweep, WriteSummary& summary) {
  if (std::isfinite(sweep.fixed_angle)) return sweep.fixed_angle;
  std::vector<float> e;
  // Values that are not finite are left out before sorting, because NaN has no place in the order.
  for (float x : sweep.elevation) {
    if (std::isfinite(x)) e.push_back(x);
  }
  std::sort(e.begin(), e.end());
  // An even count takes the upper of the two middle values; with no usable elevation the angle is
  // 0.
  const float median = e.empty() ? 0.0f : e[e.size() / 2];
  summary.notes.push_back(fmt::format("sweep {}: fixed angle {} is not finite; Message 5 has the median ray elevation, {} degrees",
                                      sweep_index, shortest_float_text(sweep.fixed_angle), shortest_float_text(median)));
  return median;
}

uint8_t azimuth_indexing_raw(const model::Sweep& sweep) {
  std::optional<double> angle;
  if (const auto* a = model::find_attr(sweep.attrs, "nexrad_azimuth_indexing_angle_deg")) {
    // Only a floating-point attribute is accepted; one of another type is ignored and the
    // resolution below is tried.
    if (const auto* s = a->as_scalar(); s != nullptr && (std::holds_alternative<float>(*s) || std::holds_alternative<double>(*s))) {
      angle = model::scalar_as_f64(*s);
    }
  }
  if (!angle && sweep.rays_are_indexed.value_or(false) && sweep.rays_angle_resolution) {
    angle = static_cast<double>(*sweep.rays_angle_resolution);
  }
  if (!angle) return 0;
  const double raw = std::round(*angle * 100.0);
  // The raw value is in hundredths of a degree, so 0.5 gives 50. Anything that rounds outside 1 to
  // 255, NaN included, is written as 0.
  return raw >= 1 && raw <= 255 ? static_cast<uint8_t>(raw) : 0;
}

// Prefers a variable with one channel for each ray, then a single attribute repeated for all of
// them. A variable of another type or length is passed over, and an empty result means neither
// form was usable.
std::vector<uint8_t> source_channels(const model::Sweep& sweep) {
  const size_t rays = sweep.ray_count();
  if (const auto* v = extra(sweep, "nexrad_message_channels")) {
    if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&v->values.base()); u8 != nullptr && u8->size() == rays) {
      return *u8;
    }
  }
  if (const auto* a = model::find_attr(sweep.attrs, "nexrad_message_channels")) {
    if (const auto* s = a->as_scalar(); s != nullptr && std::holds_alternative<uint8_t>(*s)) {
      return std::vector<uint8_t>(rays, std::get<uint8_t>(*s));
    }
  }
  return {};
}

std::vector<RayTime> source_message_times(const model::Sweep& sweep) {
  const size_t rays = sweep.ray_count();
  const auto* d = extra(sweep, "nexrad_message_date");
  const auto* m = extra(sweep, "nexrad_message_milliseconds");
  if (d == nullptr || m == nullptr) return {};
  const auto* dates = std::get_if<std::vector<uint16_t>>(&d->values.base());
  const auto* ms = std::get_if<std::vector<uint32_t>>(&m->values.base());
  // Both variables must have the expected type and one value for each ray; otherwise neither is
  // used, so a date is never paired with another ray's milliseconds.
  if (dates == nullptr || ms == nullptr || dates->size() != rays || ms->size() != rays) return {};
  std::vector<RayTime> out(rays);
  // RayTime holds the milliseconds first and the date second.
  for (size_t r = 0; r < rays; ++r) out[r] = {(*ms)[r], (*dates)[r]};
  return out;
}

}  // namespace mirvok_radar_io_nexrad::write
