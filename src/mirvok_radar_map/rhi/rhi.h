// RHI sweeps: the geometric test that tells one from a tilt, and its resampling onto a
// range-height panel.
#pragma once

#include <optional>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_map/volumetric/section.h"

namespace mirvok_radar_map::rhi {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_map::volumetric::SectionPanel;

// At least 8 rays, elevations spanning more than 10° and azimuths spread less than 3°.
[[nodiscard]] bool sweep_looks_like_rhi(const Sweep& sweep);

// `width` and `height` are at least 2 (the caller checks).
[[nodiscard]] std::optional<SectionPanel> rhi_panel(const Sweep& sweep, const Field& field, uint32_t width,
                                                    uint32_t height, float top_m, float max_range_m);

}  // namespace mirvok_radar_map::rhi
