// JMA radar tar archives: the ustar member listing, the names of JMA radar GRIB2 members, the
// station of each member, and the decoding of an archive into one sealed volume per station.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_jma/grib2.h"

namespace mirvok_radar_io_jma::tar {

using mirvok_radar_base::Bytes;
using grib2::StationHeader;

inline constexpr size_t ARCHIVE_LIMIT = 67'108'864;
inline constexpr uint64_t MEMBER_SIZE_LIMIT = 33'554'432;
inline constexpr size_t MAX_REGULAR_MEMBERS = 128;
inline constexpr uint64_t OUTPUT_ESTIMATE_LIMIT = 2'147'483'648;

// One regular member: its name and a view of its bytes inside the archive buffer.
struct TarMember {
  std::string name;
  Bytes data;
};

// The regular members in archive order; the listing ends at the first zero block.
mirvok_radar_base::Result<std::vector<TarMember>, std::string> ustar_members(Bytes archive);

// A header text field: up to the first NUL, invalid UTF-8 replaced, white space trimmed.
[[nodiscard]] std::string tar_field_str(Bytes field);
// The base name starts "Z__C_RJTD_" and holds "_RDR_JMAGPV".
[[nodiscard]] bool is_jma_member_name(std::string_view name);
// A JMA member name whose whole name ends in ".bin" in any ASCII case.
[[nodiscard]] bool is_jma_data_member(std::string_view name);
// The station the member's product section (template 4.51022) names; `label` is its name.
mirvok_radar_base::Result<StationHeader, std::string> parse_station_header(Bytes member, std::string_view label);
// Whether a member of this station is kept by the station filter (an id in any ASCII case, the
// station number, or "RS" / "rs" and the number).
[[nodiscard]] bool station_matches(std::string_view filter, const StationHeader& station);

// One sealed volume per station, in the archive order of each station's first decoded member,
// never empty; only the members of the filter's station when one is given.
mirvok_radar_base::Result<std::vector<mirvok_radar_core::model::Volume>, std::string> decode_tar_volumes(
    Bytes archive, std::optional<std::string_view> station_filter);

}  // namespace mirvok_radar_io_jma::tar
