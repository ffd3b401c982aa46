// Noise on every gate beside the echo: a radar that thresholds nothing fills the range beyond
// its echo with values spread evenly over the Nyquist interval. Such gates show no fold, and a
// region dealiaser that joins them to the echo paints them (or the echo) whole intervals off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

// The gates of noise in a rows × gates grid, with their values, in gate order; none on a sweep
// whose wind does not stand apart from noise.
//
// Neighbouring gates of a wind differ by little, those of noise by any amount: the differences
// of neighbouring gates (along about 32 rays spread over the sweep, taken round the interval,
// as a share of the Nyquist velocity) are a peak near zero over a flat floor. The floor's
// level comes from the differences beyond half the interval, where a wind has few; the peak's
// width is the difference within which 95 % of the pairs above the floor lie. Only where that
// width is at most 0.3 of the interval, the peak holds at least 2 % of the pairs (and stands out
// from the floor's chance spread) and the floor at least a fifth of them (and NOISE_FLOOR_PAIRS)
// does noise stand apart. Then gates joined (along rays and across them) where they differ by
// no more than the width form the wind's large groups, and a group of fewer than NOISE_GROUP
// gates that meets at least as many gates of other small groups as it holds, and more of them
// than of large groups, is noise. A bad gate within the echo and a speck of echo among gates
// without values are not.
//
// `spans`, when given, must hold every value.
inline constexpr uint32_t NOISE_GROUP = 16;
inline constexpr size_t NOISE_FLOOR_PAIRS = 256;
[[nodiscard]] NoiseGates noise_gates(std::span<const float> values, std::span<const float> nyquist, size_t rows,
                                     size_t gates, bool closed, RowSpans spans = {});

// Takes the noise gates out of `values` (NaN), and returns them.
NoiseGates set_noise_aside(std::span<float> values, std::span<const float> nyquist, size_t rows, size_t gates,
                           bool closed, RowSpans spans = {});

// The same for a single-sweep method's input, whose value bits lose the gates too.
void set_noise_aside(VelocityInput& in);

// Gives the gates set aside their raw values in "VRADDH" codes (fold 0).
void code_noise_raw(const NoiseGates& noise, std::span<uint16_t> codes);

}  // namespace mirvok_radar_correct
