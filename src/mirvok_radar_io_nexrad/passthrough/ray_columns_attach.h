// The per-ray header values of one sweep turned into ray variables, sweep attributes and sweep
// slots, with the read's table of radar calibrations (RayColumns::attach).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_nexrad/radial_extras.h"

namespace mirvok_radar_io_nexrad::passthrough {

// The position of a calibration key in the table, entering a new record (448 bytes charged).
[[nodiscard]] mirvok_radar_base::Result<uint32_t, std::string> calibration_index_of(
    std::vector<mirvok_radar_core::model::RadarCalibration>& calibrations,
    std::unordered_map<radial_extras::CalibrationKey, uint32_t, radial_extras::KeyHash>& positions, const radial_extras::CalibrationKey& key, mirvok_radar_core::DecodeBudget& budget);

// RayColumns::attach: does nothing when the columns hold no ray or another count than the sweep; otherwise adds the
// sweep's per-ray variables and attributes. Fails only when a budget charge fails (its text).
[[nodiscard]] std::optional<std::string> attach_ray_columns(radial_extras::RayColumns columns,
                                                            std::vector<mirvok_radar_core::model::RadarCalibration>& calibrations,
    std::unordered_map<radial_extras::CalibrationKey, uint32_t, radial_extras::KeyHash>& positions,
    mirvok_radar_core::model::Sweep& sweep,
                                                            mirvok_radar_core::DecodeBudget& budget);

}  // namespace mirvok_radar_io_nexrad::passthrough
