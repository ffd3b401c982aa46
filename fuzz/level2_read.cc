// Fuzz target of the Level II read: any bytes go through read_volume_from_bytes, and through
// the message walker, which must end without a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)mirvok_radar_io_nexrad::read_volume_from_bytes(bytes);
  auto walker = mirvok_radar_io_nexrad::messages::MessageWalker::open(bytes);
  if (walker) {
    while (walker->next()) {
    }
  }
  return 0;
}
