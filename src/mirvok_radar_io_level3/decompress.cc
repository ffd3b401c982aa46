/*
 * Unpacks a bzip2 body into the caller's buffer and turns decoder failures into Level3Error
 * values.
 */
#include "mirvok_radar_io_level3/decompress.h"

#include <string>

#include "mirvok_radar_bzip2/decoder.h"

namespace mirvok_radar_io_level3::decompress {

mirvok_radar_base::Status<Level3Error> bunzip2_into(mirvok_radar_base::Bytes stream, std::vector<uint8_t>& output) {
  // One decoder per thread; its work buffers are reused from product to product.
  thread_local mirvok_radar_bzip2::Decoder decoder;
  decoder.output_limit = BZIP2_OUTPUT_LIMIT;
  auto r = decoder.decode_stream_into(stream, output);
  if (!r) {
    // The limit gets its own error kind, which carries the number of bytes. The other failures
    // keep only the decoder's text.
    if (r.error() == mirvok_radar_bzip2::Error::OutputLimitExceeded)
      return mirvok_radar_base::fail(Level3Error::output_limit("bzip2", BZIP2_OUTPUT_LIMIT));
    return mirvok_radar_base::fail(Level3Error::bzip2(std::string(mirvok_radar_bzip2::message(r.error()))));
  }
  return {};
}

}  // namespace mirvok_radar_io_level3::decompress
