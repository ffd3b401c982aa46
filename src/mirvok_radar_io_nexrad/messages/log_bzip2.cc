#include "mirvok_radar_io_nexrad/messages/log_bzip2.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::messages {

mirvok_radar_base::Status<NexradError> decompress_log_bzip2(mirvok_radar_base::Bytes,
                                                            std::vector<std::byte>&, uint64_t,
                                                            std::string_view what) {
  // Until the reader's per-thread bzip2 decoder is in place a bzip2 log is refused, never
  // passed on undecoded.
  return mirvok_radar_base::fail(
      NexradError::compression(fmt::format("{}: {}", what, "no bzip2 decoder in this build")));
}

}  // namespace mirvok_radar_io_nexrad::messages
