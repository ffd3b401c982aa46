// The byte tests of format sniffing (the registry asks them in its order) and whether bytes
// begin the way a Level II file in one of its wrappings begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_io_jma/tar.h"

namespace mirvok_radar_io {

using mirvok_radar_base::Bytes;

enum class SupportedVolumeFormat : uint8_t {
  Dorade,
  OdimH5,
  CfRadial,
  CfRadialNetcdf4,
  CfRadial2,
  JmaGrib2Tar,
  NexradLevel3,
  NexradLevel2,
};

// "dorade", "odim_h5", "cfradial", "cfradial_netcdf4", "cfradial2", "jma_grib2_tar",
// "nexrad_level3", "nexrad_level2".
[[nodiscard]] std::string_view format_text(SupportedVolumeFormat f);

// AR2V, ARCHIVE2, gzip, "BZh", or a bzip2 record behind a 4-byte record length.
[[nodiscard]] bool starts_like_level2(Bytes bytes);

// The first offset (0, 512, 1024, 2048, ...) that carries the HDF5 signature.
[[nodiscard]] std::optional<size_t> find_hdf5_signature(Bytes bytes);

// "CDF" and version 1, 2 or 5 (version 5 is refused by its reader with its own message).
[[nodiscard]] bool looks_like_classic_netcdf(Bytes bytes);

// A ustar archive whose first member is a JMA radar member.
[[nodiscard]] bool looks_like_jma_tar(Bytes bytes);

// A Level III product or message: a broadcast or WMO heading with a Level III body, or a bare
// product header.
[[nodiscard]] bool looks_like_level3(Bytes bytes);

// A DORADE sweep file: a COMM, RADD, SSWB or VOLD block whose length, in either byte order, is
// at least 8 and fits in the buffer.
[[nodiscard]] bool looks_like_dorade_bytes(Bytes bytes);

// A WMO abbreviated heading at `offset` (with the optional AWIPS identifier line after it).
struct WmoHeading {
  std::string_view designator;  // the first six characters, such as SDUS54
  size_t length = 0;            // bytes from the offset through the heading and the AWIPS line
};
[[nodiscard]] std::optional<WmoHeading> parse_heading(Bytes bytes, size_t offset);

// The Level III message header and Product Description Block test.
[[nodiscard]] bool passes_product_header_test(Bytes p);

using mirvok_radar_base::utf8_lossy;

// The JMA tar reader names the first member of a tar archive.
using mirvok_radar_io_jma::tar::is_jma_member_name;
using mirvok_radar_io_jma::tar::tar_field_str;

}  // namespace mirvok_radar_io
