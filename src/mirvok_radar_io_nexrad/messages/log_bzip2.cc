/*
 * Decompresses one bzip2 stream and appends the result to the caller's buffer, turning decoder
 * errors into messages that begin with `what`.
 */
#include "mirvok_radar_io_nexrad/messages/log_bzip2.h"

#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_bzip2/decoder.h"

namespace mirvok_radar_io_nexrad::messages {

mirvok_radar_base::Status<NexradError> decompress_log_bzip2(mirvok_radar_base::Bytes stream,
                                                            std::vector<std::byte>& out, uint64_t limit,
                                                            std::string_view what) {
  // One decoder per thread, kept with its workspace for the thread's later streams.
  thread_local mirvok_radar_bzip2::Decoder decoder;
  // Set on every call, because the thread's decoder still carries the limit of its previous
  // stream.
  decoder.output_limit = limit;
  // Decoding goes to a separate vector, so a failure leaves `out` as it was.
  std::vector<uint8_t> decoded;
  auto r = decoder.decode_stream_into(stream, decoded);
  if (!r) {
    if (r.error() == mirvok_radar_bzip2::Error::OutputLimitExceeded) {
      return mirvok_radar_base::fail(
          NexradError::compression(fmt::format("{} expands beyond the {}-byte limit", what, limit)));
    }
    return mirvok_radar_base::fail(
        NexradError::compression(fmt::format("{}: {}", what, mirvok_radar_bzip2::message(r.error()))));
  }
  const size_t at = out.size();
  out.resize(at + decoded.size());
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!decoded.empty()) std::memcpy(out.data() + at, decoded.data(), decoded.size());
  return {};
}

}  // namespace mirvok_radar_io_nexrad::messages
