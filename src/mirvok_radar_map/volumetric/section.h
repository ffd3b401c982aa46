// Vertical sections through a volume scan: the field sampled from every tilt above a straight
// line, interpolated between tilts by elevation angle, optionally smoothed along rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_map/volumetric/column.h"

namespace mirvok_radar_map::volumetric {

using mirvok_radar_core::model::FieldName;

// A range-height panel: `height` rows × `width` columns, row 0 at `top_m`, the last row at 0 m;
// column j at j × extent_m / (width − 1); NaN where there is no value.
struct SectionPanel {
  std::vector<float> values;
  uint32_t width = 0;
  uint32_t height = 0;
  float top_m = 0.0f;
  float extent_m = 0.0f;
};

// How neighbouring tilts combine: velocities and correlations far apart take the nearer tilt.
enum class ValueClass : uint8_t { Continuous, Velocity, Correlation };
[[nodiscard]] ValueClass value_class_of(Quantity quantity);

// Half of a 0.95° beam, in radians: how far up or down a sample reaches per metre of range.
inline constexpr double HALF_BEAM_RAD = 0.008290313946973065;

struct ProfileSample {
  double height;
  double elevation;
  double slant_range;
  float value;
};

// The first field of each column tilt whose name is `name`, prepared, sorted by elevation.
[[nodiscard]] std::vector<CutColumn> field_columns(const Volume& volume, const FieldName& name);

// The samples above the point at `azimuth` (degrees) and ground distance `ground` (m), by height.
[[nodiscard]] std::vector<ProfileSample> column_profile_xs(std::span<const CutColumn> columns, float azimuth,
                                                           double ground);

// Panel columns from `start_km` to `end_km` (x east, y north of the radar, km), in parallel.
[[nodiscard]] std::vector<float> cross_section_from_columns(std::span<const CutColumn> columns, ValueClass value_class,
                                                            uint32_t width, uint32_t height,
                                                            std::pair<float, float> start_km,
                                                            std::pair<float, float> end_km, float top_m);

// `width` and `height` are at least 2 (the caller checks).
[[nodiscard]] std::optional<SectionPanel> field_section_with_smoothing(
    const Volume& volume, const FieldName& name, ValueClass value_class, uint32_t width, uint32_t height,
    std::pair<float, float> start_km, std::pair<float, float> end_km, float top_m, bool smooth);

// The two smoothing passes along rows: gap filling from two columns either side, then a
// three-column running mean of finite cells.
void smooth_rows(std::vector<float>& values, uint32_t width, uint32_t height);

}  // namespace mirvok_radar_map::volumetric
