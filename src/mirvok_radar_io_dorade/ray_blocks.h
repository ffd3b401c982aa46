// The per-ray RYIB and ASIB values of a DORADE sweep: ray variables, the platform track of a
// moving radar, motion variables, and the values as stored wherever a missing-value sentinel
// occurred.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {

// Adds the ray-block values of `rays` (all rays of the sweep, in file order) to `sweep`.
void attach_ray_blocks(model::Sweep& sweep, std::span<const PendingRay> rays);

// Where a ray's platform block puts the radar: degrees north and east, metres above mean sea
// level (when that value is clean).
struct TrackPosition {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> altitude;
};

// The platform position of the first ray whose ASIB block holds a clean latitude and longitude
// that are not both 0: the place of a moving radar whose descriptors leave it unset.
[[nodiscard]] std::optional<TrackPosition> first_track_position(std::span<const RayRecord> rays);

// A per-ray extra variable: dimension "time" of the values' length, text attributes in order.
[[nodiscard]] model::ExtraVariable per_ray_variable(std::string_view name, model::ArrayBuf values,
                                                    std::span<const std::pair<std::string_view, std::string_view>> attributes);

// Appends the values as stored when one of them is a sentinel (at most −999 or infinite).
void push_verbatim_sentinels(model::Sweep& sweep, std::string_view name, std::string_view units,
                             std::string_view long_name, const std::vector<float>& values);

}  // namespace mirvok_radar_io_dorade
