#include "mirvok_radar_io_nexrad/gzip.h"

#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad::gzip {

mirvok_radar_base::Result<std::vector<uint8_t>, std::string> inflate_gzip_members_limited(
    mirvok_radar_base::Bytes bytes, std::string_view what) {
  GzipRecordBytes source(bytes, what);
  auto r = source.decode_all();
  if (!r) return std::unexpected(r.error().text);
  return source.take_window();
}

}  // namespace mirvok_radar_io_nexrad::gzip
