// The named value sets of the command line (output formats, Level II packing and coding, the
// FM301 flavour) with the help line of each value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/backend/edits.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/cmdline/values.h"
#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_cli::backend {

// The values in variant order (the index is the enumerator).
inline constexpr std::array<Choice, 4> OUTPUT_FORMAT_CHOICES{{
    {"level2", "NEXRAD Archive II (AR2V0006) with Message 31 radials", {"nexrad", "ar2v"}},
    {"cfradial1", "CfRadial 1.x in classic netCDF", {"cfradial", {}}},
    {"odim", "ODIM_H5 polar volume (PVOL) in HDF5", {"odim-h5", "odim_h5"}},
    {"fm301", "WMO FM301 (CfRadial 2) in netCDF-4", {"cfradial2", {}}},
}};
inline constexpr std::array<Choice, 2> LEVEL2_COMPRESSION_CHOICES{{
    {"bzip2", "bzip2-compressed LDM records, as the NWS and most polling servers distribute Level II", {}},
    {"none", "Uncompressed records", {}},
}};
inline constexpr std::array<Choice, 3> LEVEL2_QUANTIZATION_CHOICES{{
    {"precise",
     "Never coarser than the source: 16-bit moments for 16-bit and float sources (xradar 0.12 misreads 16-bit REF, "
     "VEL and SW)",
     {}},
    {"compatible", "NEXRAD's word sizes (what xradar 0.12 reads); coarser than a 16-bit or float source, with the error reported", {}},
    {"standard", "NOAA's current codings where they hold every value, else as `compatible`", {}},
}};

[[nodiscard]] constexpr std::string_view name_of(OutputFormat f) { return OUTPUT_FORMAT_CHOICES[static_cast<std::size_t>(f)].name; }
[[nodiscard]] constexpr std::string_view name_of(Level2Compression c) {
  return LEVEL2_COMPRESSION_CHOICES[static_cast<std::size_t>(c)].name;
}
[[nodiscard]] constexpr std::string_view name_of(Level2Quantization q) {
  return LEVEL2_QUANTIZATION_CHOICES[static_cast<std::size_t>(q)].name;
}

}  // namespace mirvok_radar_cli::backend

namespace mirvok_radar_cli {

enum class Fm301Flavor : uint8_t { Xradar, Wmo };

inline constexpr std::array<Choice, 2> FM301_FLAVOR_CHOICES{{
    {"xradar", "xradar 0.12 names and attributes, azimuth-sorted rays (what `xradar.open_*` returns)", {}},
    {"wmo", "The FM301-2022 text, rays in acquisition order", {}},
}};

// The value's name and help line as the parser shows and checks it.
[[nodiscard]] constexpr const Choice& possible_value(Fm301Flavor f) { return FM301_FLAVOR_CHOICES[static_cast<std::size_t>(f)]; }

}  // namespace mirvok_radar_cli
