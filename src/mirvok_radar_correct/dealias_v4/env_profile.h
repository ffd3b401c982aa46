// An environmental wind profile (height above the radar, eastward and northward wind) as the
// volume dealiaser receives it, its acceptance against the volume time and its projection onto
// the gates of one tilt as expected radial velocities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_correct::dealias_v4::env_profile {

using mirvok_radar_core::model::Instant;

// (height m, u m/s, v m/s), in the order given.
using Level = std::array<float, 3>;

struct EnvProfile {
  std::vector<Level> levels;
  Instant valid_time;
};

// The start of the time coverage when present, else the time reference.
[[nodiscard]] Instant volume_time(const mirvok_radar_core::model::Volume& volume);

// Whether |a − b| ≤ `seconds` exactly to the nanosecond; far-apart dates compare by whole days
// first, so no difference overflows.
[[nodiscard]] bool within_seconds(const Instant& a, const Instant& b, int64_t seconds);

// Non-empty levels, every number finite, heights strictly increasing, and the valid time
// within 3 hours of the volume time.
[[nodiscard]] bool accept_profile(const EnvProfile& profile, const Instant& volume_time);

// rows × gates expected radial velocities (rows = azimuths.size()); NaN where none.
[[nodiscard]] std::vector<float> project_profile_to_tilt(std::span<const Level> levels,
                                                         std::span<const float> azimuths, size_t gates,
                                                         float elevation_deg, double range_start_m,
                                                         double gate_spacing_m);

}  // namespace mirvok_radar_correct::dealias_v4::env_profile
