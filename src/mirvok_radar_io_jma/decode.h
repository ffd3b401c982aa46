// One JMA radar GRIB2 member into one unsealed volume: the identification time, the local-use
// sections as volume variables, the polar grid (template 3.50120) and one sweep per data
// section with its product (4.51022), data-representation (5.200) and bitmap sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_io_jma::decode {

inline constexpr uint32_t MAX_GATES = 4096;
inline constexpr uint32_t MAX_RADIALS = 2048;
inline constexpr uint64_t MAX_GRID_POINTS = 4'194'304;
inline constexpr size_t MAX_SWEEPS = 64;
inline constexpr uint64_t MAX_MEMBER_POINTS = 33'554'432;
inline constexpr uint16_t MAX_LEVELS = 4096;

// The volume of one member, not sealed, its instrument name the station id; or a text that
// begins with the label (or, for a limit, with the limit prefix and then the label).
mirvok_radar_base::Result<mirvok_radar_core::model::Volume, std::string> decode_jma_grib2_volume(
    mirvok_radar_base::Bytes data, std::string_view label);

// (15, 1) is DBZH, (15, 2) VRADH, any other pair the plain name "JMA_{category}_{number}".
[[nodiscard]] mirvok_radar_core::model::FieldName field_name_for_parameter(uint8_t category, uint8_t number);

}  // namespace mirvok_radar_io_jma::decode
