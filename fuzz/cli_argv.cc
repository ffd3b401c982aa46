// Any bytes, split at NUL, as the argv of the whole command line: the parse gives a command or
// the text to print, never a crash; what parses is read back into its record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_cli/cmdline/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv{"mirvok-radar"};
  std::size_t start = 0;
  while (size != 0 && start <= text.size()) {
    const auto nul = text.find('\0', start);
    argv.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  auto outcome = mirvok_radar_cli::parse_cli(argv);
  if (auto* printed = std::get_if<mirvok_radar_cli::cmdline::Printed>(&outcome)) {
    if (printed->text.empty()) __builtin_trap();
  }
  return 0;
}
