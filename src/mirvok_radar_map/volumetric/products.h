// Column products on the base sweep's rays and gates: composite reflectivity, echo top, VIL and
// its density, probability of hail and the severe hail index trio (SHI, MESH, POSH). Each is
// none when the volume has no base sweep, reflectivity field or base column.
#pragma once

#include <optional>
#include <span>

#include "mirvok_radar_map/volumetric/column.h"

namespace mirvok_radar_map::volumetric {

// Rules on one profile (heights ascending, m above the radar; dBZ values).
[[nodiscard]] std::optional<float> composite_of(std::span<const ProfilePoint> profile);
[[nodiscard]] std::optional<float> echo_top_of(std::span<const ProfilePoint> profile, float threshold_dbz);
[[nodiscard]] std::optional<float> vil_of(std::span<const ProfilePoint> profile);
[[nodiscard]] std::optional<float> poh_of(float echo_top_45_m, float freezing_level_m);

struct HailSetup {
  double h0;   // freezing level, at least 0 (m)
  double h20;  // −20 °C level (m)
  double wt;   // warning threshold
  [[nodiscard]] static HailSetup make(float freezing_level_m, float minus20c_level_m);
};
struct HailCell {
  float shi;
  float mesh;
  float posh;  // NaN when not above 0
};
[[nodiscard]] std::optional<HailCell> hail_of(std::span<const ProfilePoint> profile, const HailSetup& setup);

[[nodiscard]] std::optional<Field> composite_reflectivity(const Volume& volume);
[[nodiscard]] std::optional<Field> echo_top(const Volume& volume, float threshold_dbz);
[[nodiscard]] std::optional<Field> vil(const Volume& volume);
[[nodiscard]] std::optional<Field> vil_density(const Volume& volume);
[[nodiscard]] std::optional<Field> poh(const Volume& volume, float freezing_level_m);

struct HailFields {
  Field shi;
  Field mesh;
  Field posh;
};
[[nodiscard]] std::optional<HailFields> hail(const Volume& volume, float freezing_level_m, float minus20c_level_m);

}  // namespace mirvok_radar_map::volumetric
