// The rows of the format registry, one function per format, each defined in its own file here.
#pragma once

#include "mirvok_radar_io/registry.h"

namespace mirvok_radar_io::formats {

[[nodiscard]] Row dorade_row();
[[nodiscard]] Row odim_row();
[[nodiscard]] Row cfradial2_row();
[[nodiscard]] Row cfradial_netcdf4_row();
[[nodiscard]] Row cfradial_row();
[[nodiscard]] Row jma_row();
[[nodiscard]] Row level3_row();
[[nodiscard]] Row level2_row();

// A read that refuses: the format is recognised but this build has no reader for it.
[[nodiscard]] inline mirvok_radar_base::Result<Routed, IoError> not_built(std::string format) {
  return mirvok_radar_base::fail(IoError::unsupported(std::move(format)));
}

}  // namespace mirvok_radar_io::formats
