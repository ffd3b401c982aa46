// Radials missing inside a Level II sweep. Every radial of a cut carries its azimuth number,
// counted from 1 at the start of the cut in scan order, so radials lost from the middle of a
// file (a dropped LDM record or real-time chunk, frames cut out) show as a jump in the numbers.
// A sweep that does not start with a start-of-elevation (or start-of-volume) radial lost its
// beginning; one that has no end-of-elevation (or end-of-volume) radial lost its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirvok_radar_io_nexrad {

// A run of radials missing from a sweep, between two of its rays or before its first.
struct RadialGap {
  std::optional<uint16_t> after;  // the azimuth number the run follows; none: before the first ray
  uint16_t before = 0;            // the azimuth number that follows the run
  uint64_t missing = 0;           // 0: the count is not known
  // The gap was found by the angles alone (the numbers repeat or wrap there): the azimuth, in
  // degrees, of the ray the run follows (before the first ray: of the first ray).
  std::optional<float> azimuth;
};

struct SweepGaps {
  std::vector<RadialGap> gaps;  // in ray order
  // The sweep has no end-of-elevation radial: the azimuth number of its last ray.
  std::optional<uint16_t> open_end;
  // ... and, when its numbers do not count the radials, the azimuth of that ray (degrees).
  std::optional<float> open_end_azimuth;
  [[nodiscard]] bool empty() const { return gaps.empty() && !open_end; }
};

// The gaps of one sweep from its rays' azimuth numbers, azimuth angles (degrees) and radial
// status bytes. A jump of the numbers is a gap only where the angles jump too: a skipped number
// between rays a normal step apart is no radial missing (some legacy volumes skip numbers), and
// a step of more than one and a half times the sweep's usual one is. A jump whose angle cannot
// tell (over half a turn, or no usual step) counts as it stands. Where the numbers repeat or go
// back, and in a sweep whose numbers do not run at all (all 0 or all 1, as some writers leave
// them) or wrap (kept modulo 256), the angles alone tell: a step of more than one and a half
// usual ones is a gap. `ended`: some ray of the sweep is an end-of-elevation or end-of-volume
// radial.
[[nodiscard]] SweepGaps find_sweep_gaps(std::span<const uint16_t> azimuth_numbers, std::span<const float> azimuths,
                                        std::span<const uint16_t> statuses, bool ended);

// The median of `values` (not empty; of an even count, the upper of the middle two), reordering
// them: a sweep's usual azimuth step, its usual elevation.
[[nodiscard]] double median(std::vector<double>& values);

// An angle in degrees as the read's warnings give it: to a hundredth, shortest ("2.4", "59.75").
[[nodiscard]] std::string angle_text(float deg);

// What the gaps say of sweep `sweep`, one text (none when nothing is missing), for example
// "sweep 0: 120 radials missing after azimuth number 120". The open end is left out when
// `with_open_end` is false (the read names the end of its last sweep itself).
[[nodiscard]] std::optional<std::string> sweep_gap_text(size_t sweep, const SweepGaps& gaps, bool with_open_end);

}  // namespace mirvok_radar_io_nexrad
