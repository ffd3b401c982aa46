// The per-ray header values of one sweep turned into ray variables, sweep attributes and sweep
// slots, with the read's table of radar calibrations (RayColumns::attach).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_nexrad/radial_extras.h"

namespace mirvok_radar_io_nexrad::passthrough {

// The read's decoded-byte budget as this step charges it (used and limit of the decode budget).
struct ChargeBudget {
  uint64_t used = 0;
  uint64_t limit = 1'073'741'824;
};

// Charges count x element_size bytes; the error texts of the decode budget.
[[nodiscard]] std::optional<std::string> charge(ChargeBudget& budget, uint64_t count, uint64_t element_size,
                                                std::string_view what);

// The position of a calibration key in the table, entering a new record (448 bytes charged).
[[nodiscard]] mirvok_radar_base::Result<uint32_t, std::string> calibration_index_of(
    radial_extras::CalibrationTable& table, const radial_extras::CalibrationKey& key, ChargeBudget& budget);

// Does nothing when the columns hold no ray or another count than the sweep; otherwise adds the
// sweep's per-ray variables and attributes. Fails only when a budget charge fails (its text).
[[nodiscard]] std::optional<std::string> attach_ray_columns(radial_extras::RayColumns columns,
                                                            radial_extras::CalibrationTable& table,
                                                            mirvok_radar_core::model::Sweep& sweep,
                                                            ChargeBudget& budget);

}  // namespace mirvok_radar_io_nexrad::passthrough
