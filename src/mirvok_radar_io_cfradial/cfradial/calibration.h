// The radar calibrations of a CfRadial 1 file: variables "r_calib_<entry>" on the "r_calib"
// dimension, one element per calibration.
#pragma once

#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

[[nodiscard]] std::vector<mirvok_radar_core::model::RadarCalibration> read_radar_calibration(
    const netcdf::NcFile& file, const mirvok_radar_core::model::Instant& reference);
// The model's entry name of a calibration entry ("base_dbz_1km_hc" is "base_1km_hc").
[[nodiscard]] std::string calibration_entry_name(const std::string& entry);

}  // namespace mirvok_radar_io_cfradial::cfradial
