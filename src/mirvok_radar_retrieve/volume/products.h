// Volume column products: echo base and top at a threshold, echo depth, height of maximum
// reflectivity and low-level composite reflectivity, on the base sweep's rays and gates.
#pragma once

#include <optional>

#include "mirvok_radar_retrieve/volume/columns.h"

namespace mirvok_radar_retrieve::volume {

// "ET" (top) or "EBASE", metres above the radar.
[[nodiscard]] std::optional<Field> echo_boundary(const Volume& volume, bool top, float threshold_dbz);
// "EDEPTH": top minus base, at least 0.
[[nodiscard]] std::optional<Field> echo_depth(const Volume& volume, float threshold_dbz);
// "HMAX": the height of the largest value (the highest among equal ones).
[[nodiscard]] std::optional<Field> height_of_max_reflectivity(const Volume& volume);
// "LLCREF": the largest value at most `height_m` above the radar; none unless height_m > 0 and finite.
[[nodiscard]] std::optional<Field> low_level_composite_reflectivity(const Volume& volume, float height_m);

}  // namespace mirvok_radar_retrieve::volume
