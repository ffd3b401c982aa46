// Instants written as text in CfRadial files: ISO 8601 date-times, the coverage variables or
// attributes, and the reference date of "units since" texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_core::model::Instant;

// "YYYY-MM-DD(T| )HH:MM:SS[.fraction][±HH:MM]", trailing Z letters and white space ignored.
[[nodiscard]] std::optional<Instant> parse_iso_instant(std::string_view text);
// The instant of a char or string variable `name`, else of the text global attribute `name`.
[[nodiscard]] std::optional<Instant> parse_time_var_or_attr(const netcdf::NcFile& file, const std::string& name);
// The date after "since" in the units of the variable "time".
[[nodiscard]] std::optional<Instant> time_units_reference(const std::map<std::string, netcdf::NcVar>& variables);
// The seconds per stored unit of the ray times: the unit word before "since" of "time".
[[nodiscard]] double ray_time_scale(const std::map<std::string, netcdf::NcVar>& variables);
// (t − reference) in whole milliseconds, truncated toward zero, as seconds.
[[nodiscard]] double millis_seconds_since(const Instant& t, const Instant& reference);

}  // namespace mirvok_radar_io_cfradial::cfradial
