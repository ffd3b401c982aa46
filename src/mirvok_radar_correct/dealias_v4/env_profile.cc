/*
 * Turns a wind profile into the radial velocities a radar beam would see at the gates of a tilt,
 * and decides whether a profile may serve a volume at all. Acceptance rests on an exact time
 * comparison and on finite, ascending heights. The projection does not check these again, so
 * accept_profile has to pass first. It works out one wind per gate from the beam height, then
 * turns that wind into the azimuth of each row.
 */
#include "mirvok_radar_correct/dealias_v4/env_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace mirvok_radar_correct::dealias_v4::env_profile {

Instant volume_time(const mirvok_radar_core::model::Volume& volume) {
  if (volume.time_coverage) return volume.time_coverage->first;
  return volume.time_reference;
}

bool within_seconds(const Instant& a, const Instant& b, int64_t seconds) {
  constexpr int64_t NS = Instant::NANOS_PER_SECOND;
  const int64_t days = int64_t{a.days} - int64_t{b.days};
  // A leap-second nanosecond reaches 2e9, so two days apart can still be closer than a day.
  if (days > 2 || days < -2) return false;
  // With days held to ±2 the sum stays near 2.6e14 ns, far inside int64_t.
  const int64_t d = days * Instant::SECONDS_PER_DAY * NS +
                    (int64_t{a.second_of_day} - int64_t{b.second_of_day}) * NS +
                    (int64_t{a.nanosecond} - int64_t{b.nanosecond});
  const int64_t limit = seconds * NS;
  return d <= limit && d >= -limit;
}

bool accept_profile(const EnvProfile& profile, const Instant& time) {
  if (profile.levels.empty()) return false;
  float previous = -std::numeric_limits<float>::infinity();
  for (const Level& l : profile.levels) {
    if (!std::isfinite(l[0]) || !std::isfinite(l[1]) || !std::isfinite(l[2])) return false;
    // Equal heights fail too, so project_profile_to_tilt can bisect the levels and divide by a
    // span above zero.
    if (!(l[0] > previous)) return false;
    previous = l[0];
  }
  return within_seconds(time, profile.valid_time, 10800);
}

std::vector<float> project_profile_to_tilt(std::span<const Level> levels, std::span<const float> azimuths,
                                           size_t gates, float elevation_deg, double range_start_m,
                                           double gate_spacing_m) {
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  const size_t rows = azimuths.size();
  std::vector<float> out(rows * gates, NaN);
  if (rows == 0 || gates == 0 || levels.empty() || !std::isfinite(elevation_deg)) return out;
  constexpr double RE = 8494666.666666666;
  const double el = static_cast<double>(elevation_deg) * std::numbers::pi / 180.0;
  const double sin_el = std::sin(el);
  const auto cos_el = static_cast<float>(std::cos(el));
  std::vector<std::array<float, 2>> wind(gates);
  for (size_t i = 0; i < gates; ++i) {
    double r = range_start_m + static_cast<double>(i) * gate_spacing_m;
    if (!(r >= 0.0)) r = 0.0;
    // Height above a sphere of radius RE: at 0.5° elevation and r = 100 km, about 1461 m.
    const auto h = static_cast<float>(std::sqrt(r * r + RE * RE + 2.0 * r * RE * sin_el) - RE);
    if (h <= levels.front()[0]) {
      wind[i] = {levels.front()[1], levels.front()[2]};
    } else if (h >= levels.back()[0]) {
      wind[i] = {levels.back()[1], levels.back()[2]};
    } else {
      // A finite h here lies strictly between the end heights, so hi is neither begin() nor end()
      // and lo exists. Levels at 1000 m and 2000 m with h = 1250 give f = 0.25.
      const auto hi_it = std::upper_bound(levels.begin(), levels.end(), h,
                                          [](float x, const Level& l) { return x < l[0]; });
      const Level& hi = *hi_it;
      const Level& lo = *(hi_it - 1);
      const float span = hi[0] - lo[0];
      const float f = span > 0.0f ? (h - lo[0]) / span : 0.0f;
      wind[i] = {lo[1] + f * (hi[1] - lo[1]), lo[2] + f * (hi[2] - lo[2])};
    }
  }
  for (size_t j = 0; j < rows; ++j) {
    if (!std::isfinite(azimuths[j])) continue;
    const double az = static_cast<double>(azimuths[j]) * std::numbers::pi / 180.0;
    const auto s = static_cast<float>(std::sin(az));
    const auto c = static_cast<float>(std::cos(az));
    float* row = out.data() + j * gates;
    for (size_t i = 0; i < gates; ++i) {
      const auto [u, v] = wind[i];
      // At azimuth 90° and elevation 0° an eastward u of 10 gives +10: positive is away from the
      // radar.
      if (std::isfinite(u) && std::isfinite(v)) row[i] = (u * s + v * c) * cos_el;
    }
  }
  return out;
}

}  // namespace mirvok_radar_correct::dealias_v4::env_profile
