// Fuzz target of the mobile-radar archive reader: any bytes as a ZIP archive of radar members,
// which must end in labelled volumes or an error.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_io/mobile_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)mirvok_radar_io::mobile::read_mobile_archive(bytes, "fuzz.zip");
  return 0;
}
