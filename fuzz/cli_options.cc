// Any bytes through the four JSON options readers (process options, wind profile, section and
// grid options): each returns a record or a refusal, never crashes, loops or nests without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirvok_radar_cli/mapping/mapping.h"
#include "mirvok_radar_cli/process/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mirvok_radar_cli::process::read_process_options(text);
  (void)mirvok_radar_cli::process::read_environment_profile(text);
  (void)mirvok_radar_cli::mapping::parse_section_options(text);
  (void)mirvok_radar_cli::mapping::parse_grid_options(text);
  return 0;
}
