// Fuzz target of the DORADE decoder: any bytes as a one-sweep volume, the same bytes twice as a
// two-sweep volume, and a header-only walk; each must end in a volume or an error.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_io_dorade;
  const mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
  {
    DoradeVolumeBuilder b;
    if (b.append(bytes) && b.append(bytes)) (void)std::move(b).finish();
  }
  {
    DoradeVolumeBuilder b;
    if (b.append(bytes)) (void)std::move(b).finish();
  }
  if (auto be = detect_byte_order(bytes)) {
    SweepParse p;
    p.big_endian = *be;
    (void)p.run(bytes, true);
  }
  return 0;
}
