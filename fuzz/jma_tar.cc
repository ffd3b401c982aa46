// Any bytes as a JMA radar tar archive and as one GRIB2 member: the listing, the station
// filter, the GRIB2 decoding and the joining must return volumes or a message, never crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mirvok_radar_io_jma/decode.h"
#include "mirvok_radar_io_jma/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto filter = (size % 2) == 0 ? std::nullopt : std::optional<std::string_view>("47401");
  auto volumes = mirvok_radar_io_jma::tar::decode_tar_volumes(bytes, filter);
  (void)volumes;
  auto volume = mirvok_radar_io_jma::decode::decode_jma_grib2_volume(bytes, "fuzz");
  (void)volume;
  return 0;
}
