// Local texture (population standard deviation over a small azimuth × range neighbourhood, with
// circular unwrapping for phase and velocity) and the meteorological gate quality.
#pragma once

#include <optional>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_retrieve/sweep/catalogue.h"

namespace mirvok_radar_retrieve::sweep {

// The rays of a sweep ordered by azimuth: (azimuth in [0, 360), ray) ascending, each ray's
// position in that order (none for a ray without an azimuth) and whether the order closes the
// circle (at least 180 rays, no gap above 10°).
struct AzimuthNeighborhood {
  std::vector<std::pair<float, uint32_t>> order;
  std::vector<std::optional<size_t>> position;  // per row of the field
  bool closed = false;

  AzimuthNeighborhood(const mirvok_radar_core::model::Sweep& sweep, uint32_t rows);
  // The rays within ± half positions of row's own, in position order; empty for a row without a
  // position.
  void neighbours(uint32_t row, size_t half, std::vector<uint32_t>& out) const;
};

enum class TextureMode : uint8_t { Linear = 0, FixedPeriod = 1, NyquistPeriod = 2 };

// Texture of `field`; `period` is used by FixedPeriod, the ray's 2 × |Nyquist| by NyquistPeriod.
[[nodiscard]] Field texture_field(const mirvok_radar_core::model::Sweep& sweep, const Field& field,
                                  DerivedSweepProduct product, const TextureWindow& window, TextureMode mode,
                                  float period);

// MET_QI from correlation coefficient and reflectivity, on the layout of the former when present;
// none when both are absent.
[[nodiscard]] std::optional<Field> meteorological_quality_field(const mirvok_radar_core::model::Sweep& sweep,
                                                                const Field* reflectivity, const Field* rhohv);

}  // namespace mirvok_radar_retrieve::sweep
