/*
 * Turns the per-ray header values and the platform block of each ray into columns with one entry
 * per ray, and hangs them on the sweep. attach_ray_blocks gathers the columns, blanks missing
 * values to NaN for the typed variables, and passes the untouched columns to
 * push_verbatim_sentinels, which keeps them when a sentinel would otherwise be lost. Column k
 * follows the order of the ASIB table, so the table, the MOTION indices and the literal indices in
 * attach_ray_blocks must change together. first_track_position works apart from this, on finished
 * ray records, and applies the same test for clean values.
 */
#include "mirvok_radar_io_dorade/ray_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace mirvok_radar_io_dorade {

namespace {

constexpr std::string_view VERBATIM_COMMENT =
    "as stored, missing-value sentinels included (NaN: the ray has no such block)";

struct AsibValue {
  std::string_view verbatim_name;
  std::string_view units;
  std::string_view long_name;
};

// The 18 ASIB values in file order.
constexpr AsibValue ASIB[ASIB_VALUES] = {
    {"dorade_asib_longitude_deg", "degrees", "ASIB platform longitude"},
    {"dorade_asib_latitude_deg", "degrees", "ASIB platform latitude"},
    {"dorade_asib_altitude_msl_km", "km", "ASIB platform altitude MSL"},
    {"dorade_asib_altitude_agl_km", "km", "ASIB platform altitude AGL"},
    {"dorade_asib_ew_velocity_mps", "m/s", "ASIB east-west velocity"},
    {"dorade_asib_ns_velocity_mps", "m/s", "ASIB north-south velocity"},
    {"dorade_asib_vert_velocity_mps", "m/s", "ASIB vertical velocity"},
    {"dorade_asib_heading_deg", "degrees", "ASIB heading"},
    {"dorade_asib_roll_deg", "degrees", "ASIB roll"},
    {"dorade_asib_pitch_deg", "degrees", "ASIB pitch"},
    {"dorade_asib_drift_angle_deg", "degrees", "ASIB drift angle"},
    {"dorade_asib_rotation_angle_deg", "degrees", "ASIB rotation angle"},
    {"dorade_asib_tilt_deg", "degrees", "ASIB tilt"},
    {"dorade_asib_ew_horiz_wind_mps", "m/s", "ASIB east-west wind"},
    {"dorade_asib_ns_horiz_wind_mps", "m/s", "ASIB north-south wind"},
    {"dorade_asib_vert_wind_mps", "m/s", "ASIB vertical wind"},
    {"dorade_asib_heading_change_deg_per_s", "degrees/s", "ASIB heading change rate"},
    {"dorade_asib_pitch_change_deg_per_s", "degrees/s", "ASIB pitch change rate"},
};

// The asib member is an index into the ASIB table and into the columns built by attach_ray_blocks,
// so reordering that table silently changes what is published here.
struct MotionVariable {
  std::string_view name;
  size_t asib;
  std::string_view long_name;
  std::string_view units;
};

// Covers the ASIB values that the platform track does not take: 4 to 6 and 13 to 17. Values 0 to 3
// and 7 to 12 go into the track instead.
constexpr MotionVariable MOTION[] = {
    {"eastward_velocity", 4, "ASIB east-west velocity of the platform", "m/s"},
    {"northward_velocity", 5, "ASIB north-south velocity of the platform", "m/s"},
    {"vertical_velocity", 6, "ASIB vertical velocity of the platform", "m/s"},
    {"eastward_wind", 13, "ASIB east-west wind at the platform", "m/s"},
    {"northward_wind", 14, "ASIB north-south wind at the platform", "m/s"},
    {"vertical_wind", 15, "ASIB vertical wind at the platform", "m/s"},
    {"heading_change_rate", 16, "ASIB heading change rate", "degrees/s"},
    {"pitch_change_rate", 17, "ASIB pitch change rate", "degrees/s"},
};

// The bound itself is excluded: -999 is missing while -998.9 is kept. NaN and infinities fail the
// finite test.
bool is_clean(float v) { return std::isfinite(v) && v > -999.0f; }
// NaN is neither clean nor a sentinel. That matters because NaN fills the rays without a block,
// and such filling alone must not trigger a verbatim variable.
bool is_sentinel(float v) { return !std::isnan(v) && (v <= -999.0f || std::isinf(v)); }
bool any_finite(const std::vector<float>& v) {
  return std::any_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Keeps the length and order, so entry i still belongs to ray i after blanking.
std::vector<float> cleaned(const std::vector<float>& v) {
  std::vector<float> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), [](float x) { return is_clean(x) ? x : NAN_F; });
  return out;
}

// The product is formed in 32 bits and widened afterwards, which gives the same digits as the
// altitude in first_track_position. NaN entries stay NaN.
std::vector<double> widened(const std::vector<float>& v, float factor) {
  std::vector<double> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), [&](float x) { return static_cast<double>(x * factor); });
  return out;
}

// Lets an optional track member stay unset when no ray has a usable value, rather than holding a
// column of NaN. An empty column also gives no value.
std::optional<std::vector<float>> when_finite(std::vector<float> v) {
  if (!any_finite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<TrackPosition> first_track_position(std::span<const RayRecord> rays) {
  for (const RayRecord& r : rays) {
    if (!r.ray.asib) continue;
    const std::array<float, ASIB_VALUES>& a = *r.ray.asib;
    // The position is rejected when both values are exactly 0, but a single 0 passes, so a radar
    // on the equator or the prime meridian is still found. The search then moves on to the next
    // ray.
    if (!is_clean(a[0]) || !is_clean(a[1]) || (a[0] == 0.0f && a[1] == 0.0f)) continue;
    TrackPosition p{static_cast<double>(a[1]), static_cast<double>(a[0]), std::nullopt};
    // As the platform track holds it: kilometres times 1000 in 32 bits, widened.
    if (is_clean(a[2])) p.altitude = static_cast<double>(a[2] * 1000.0f);
    return p;
  }
  return std::nullopt;
}

model::ExtraVariable per_ray_variable(std::string_view name, model::ArrayBuf values,
                                      std::span<const std::pair<std::string_view, std::string_view>> attributes) {
  model::ExtraVariable v;
  v.name = std::string(name);
  v.dims = {"time"};
  // The shape holds 32-bit sizes, so a longer length is capped instead of wrapping round. The
  // length is read before values is moved from on the next line.
  v.shape = {static_cast<uint32_t>(std::min<size_t>(values.len(), std::numeric_limits<uint32_t>::max()))};
  v.values = std::move(values);
  for (const auto& [key, value] : attributes) v.attrs.emplace_back(std::string(key), value);
  return v;
}

void push_verbatim_sentinels(model::Sweep& sweep, std::string_view name, std::string_view units,
                             std::string_view long_name, const std::vector<float>& values) {
  // Without a sentinel the cleaned column already carries the same information, so no second copy
  // is added.
  if (std::none_of(values.begin(), values.end(), is_sentinel)) return;
  const std::pair<std::string_view, std::string_view> attrs[] = {
      {"long_name", long_name}, {"units", units}, {"comment", VERBATIM_COMMENT}};
  sweep.extra_variables.push_back(per_ray_variable(name, model::ArrayBuf(values), attrs));
}

void attach_ray_blocks(model::Sweep& sweep, std::span<const PendingRay> rays) {
  const size_t n = rays.size();
  std::vector<uint8_t> transition(n);
  std::vector<int32_t> status(n), sweep_num(n);
  std::vector<float> scan_rate(n), peak(n);
  for (size_t i = 0; i < n; ++i) {
    // Status 1 alone sets the flag: a bad ray with status 2 gives 0 here and stays distinguishable
    // through the ray status variable.
    transition[i] = rays[i].ray_status == 1 ? 1 : 0;
    status[i] = rays[i].ray_status;
    sweep_num[i] = rays[i].sweep_num;
    scan_rate[i] = rays[i].true_scan_rate;
    peak[i] = rays[i].peak_power_kw;
  }
  sweep.ray_variables.antenna_transition = std::move(transition);
  const std::pair<std::string_view, std::string_view> status_attrs[] = {
      {"long_name", "RYIB ray status"}, {"comment", "0 normal, 1 antenna in transition, 2 bad"}};
  sweep.extra_variables.push_back(per_ray_variable("dorade_ryib_ray_status", model::ArrayBuf(std::move(status)), status_attrs));
  const std::pair<std::string_view, std::string_view> sweep_attrs[] = {{"long_name", "RYIB sweep number"}};
  sweep.extra_variables.push_back(per_ray_variable("dorade_ryib_sweep_num", model::ArrayBuf(std::move(sweep_num)), sweep_attrs));
  if (auto rate = when_finite(cleaned(scan_rate))) sweep.ray_variables.scan_rate = std::move(*rate);
  push_verbatim_sentinels(sweep, "dorade_ryib_true_scan_rate", "degrees/s", "RYIB true scan rate", scan_rate);
  // Power has its own test: 0 or less counts as missing here, not just values down to -999. A NaN
  // fails both comparisons and adds nothing by itself.
  if (std::any_of(peak.begin(), peak.end(), [](float kw) { return kw <= 0.0f || std::isinf(kw); })) {
    const std::pair<std::string_view, std::string_view> attrs[] = {
        {"long_name", "RYIB peak transmitted power"}, {"units", "kW"}, {"comment", VERBATIM_COMMENT}};
    sweep.extra_variables.push_back(per_ray_variable("dorade_ryib_peak_power_kw", model::ArrayBuf(peak), attrs));
  }
  // A sweep in which no ray has the block keeps its platform_track as it was and gets no motion
  // variables.
  if (std::none_of(rays.begin(), rays.end(), [](const PendingRay& r) { return r.asib.has_value(); })) return;

  // Each ASIB value as stored, NaN for rays without the block.
  std::vector<std::vector<float>> stored(ASIB_VALUES, std::vector<float>(n, NAN_F));
  for (size_t i = 0; i < n; ++i) {
    if (!rays[i].asib) continue;
    for (size_t k = 0; k < ASIB_VALUES; ++k) stored[k][i] = (*rays[i].asib)[k];
  }
  std::vector<std::vector<float>> clean(ASIB_VALUES);
  // Both versions are kept: clean feeds the track and the motion variables, stored feeds the
  // verbatim variables at the end.
  for (size_t k = 0; k < ASIB_VALUES; ++k) clean[k] = cleaned(stored[k]);

  model::PlatformTrack track;
  // Latitude, longitude and altitude are filled even when every entry is NaN, while the members
  // below are set just when some ray has a finite value. The factor 1000 turns kilometres into
  // metres, so 1.5 becomes 1500.
  track.latitude = widened(clean[1], 1.0f);
  track.longitude = widened(clean[0], 1.0f);
  track.altitude = widened(clean[2], 1000.0f);
  if (any_finite(clean[3])) track.altitude_agl = widened(clean[3], 1000.0f);
  track.heading = when_finite(clean[7]);
  track.roll = when_finite(clean[8]);
  track.pitch = when_finite(clean[9]);
  track.drift = when_finite(clean[10]);
  track.rotation = when_finite(clean[11]);
  track.tilt = when_finite(clean[12]);
  sweep.platform_track = std::move(track);

  for (const MotionVariable& m : MOTION) {
    if (!any_finite(clean[m.asib])) continue;
    const std::pair<std::string_view, std::string_view> attrs[] = {{"long_name", m.long_name}, {"units", m.units}};
    sweep.extra_variables.push_back(per_ray_variable(m.name, model::ArrayBuf(clean[m.asib]), attrs));
  }
  for (size_t k = 0; k < ASIB_VALUES; ++k) {
    // Takes the stored column, since the cleaned one has already lost the sentinels this looks
    // for.
    push_verbatim_sentinels(sweep, ASIB[k].verbatim_name, ASIB[k].units, ASIB[k].long_name, stored[k]);
  }
}

}  // namespace mirvok_radar_io_dorade
