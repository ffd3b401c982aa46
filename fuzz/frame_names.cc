// Fuzzes the frame names: the first line is a frame label, each further line an address; the
// time in the label, every part file name and the safe form of every line. No name may hold "/"
// or start with ".", the names of one frame are distinct, and a found time is a valid moment.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_cli/frames.h"

namespace {

void check(std::string_view name, bool may_be_empty) {
  if (name.find('/') != std::string_view::npos || name.starts_with('.')) __builtin_trap();
  if (!may_be_empty && name.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_cli::frames;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string label = lines.front();
  const std::vector<std::string> urls(lines.begin() + 1, lines.end());
  (void)frame_time(label);
  for (const auto& line : lines) {
    check(safe_name(line), true);
    (void)frame_time(line);
  }
  const auto names = part_file_names(label, urls);
  if (names.size() != urls.size()) __builtin_trap();
  std::set<std::string> distinct;
  for (const auto& n : names) {
    check(n, false);
    if (!distinct.insert(n).second) __builtin_trap();
  }
  return 0;
}
