// The volume-level description of a CfRadial file: names, site position, time reference and
// coverage, global, provenance and simulation attributes, scan definition, platform and
// instrument kinds; global attributes without a slot are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::Volume;

[[nodiscard]] Volume describe_volume(const netcdf::NcFile& file, std::optional<size_t> time_dimension,
                                     const Instant& reference, std::optional<Instant> coverage_start,
                                     std::optional<Instant> coverage_end);
// A char variable as text_of, a string variable's first string trimmed; none otherwise.
[[nodiscard]] std::optional<std::string> char_var_text(const netcdf::NcFile& file, const std::string& name);
// "1", "yes", "true" / "0", "no", "false" in any case, surrounding blanks ignored.
[[nodiscard]] std::optional<bool> parse_bool(std::string_view text);

}  // namespace mirvok_radar_io_cfradial::cfradial
