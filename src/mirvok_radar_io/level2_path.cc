#include "mirvok_radar_io/level2_path.h"

#include <fmt/format.h>

// The Level II reader joins the router when this build has it.
#if __has_include("mirvok_radar_io_nexrad/read.h")
#define MIRVOK_HAVE_LEVEL2_READER 1
#include "mirvok_radar_io_nexrad/gzip.h"
#include "mirvok_radar_io_nexrad/read.h"
#else
#define MIRVOK_HAVE_LEVEL2_READER 0
#endif

namespace mirvok_radar_io::level2 {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

#if MIRVOK_HAVE_LEVEL2_READER

Result<std::vector<uint8_t>, std::string> inflate_gzip_payload(Bytes bytes) {
  return mirvok_radar_io_nexrad::gzip::inflate_gzip_members_limited(bytes, "gzip radar payload");
}

Result<Routed, IoError> read(Bytes payload, bool gunzipped, bool with_metadata) {
  (void)with_metadata;
  auto volume = gunzipped ? mirvok_radar_io_nexrad::read_normalized_volume_bytes(payload)
                          : mirvok_radar_io_nexrad::read_volume_from_bytes(payload);
  if (!volume) return fail(IoError{IoError::Kind::Nexrad, volume.error().message(), false});
  return Routed{std::move(*volume), {}};
}

#else

Result<std::vector<uint8_t>, std::string> inflate_gzip_payload(Bytes) {
  return fail(std::string("gzip radar payload: gzip is not supported by this build yet"));
}

Result<Routed, IoError> read(Bytes, bool, bool) { return fail(IoError::unsupported("NEXRAD Level II")); }

#endif

}  // namespace mirvok_radar_io::level2
