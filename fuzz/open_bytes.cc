// Any bytes through the byte opener: sniffing, the ZIP and gzip unwrapping, the readers and the
// record summary must return a value or an error, never crash or hang.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_io/metadata_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirvok_radar_cli::open::OpenSettings settings;
  settings.with_metadata = (size % 2) == 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  auto contents = mirvok_radar_cli::open::open_bytes(bytes, settings);
  // The metadata record of whatever decoded renders from its field lists.
  if (contents) {
    for (const auto& loaded : contents->volumes) (void)mirvok_radar_io::format_metadata_json(loaded.format_metadata);
  }
  return 0;
}
