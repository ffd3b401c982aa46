#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::budget {

size_t latin1_utf8_size(std::span<const std::byte> data) {
  size_t n = data.size();
  for (std::byte b : data) n += static_cast<uint8_t>(b) >= 0x80 ? 1 : 0;
  return n;
}

std::string latin1_text(std::span<const std::byte> data) {
  std::string out;
  out.reserve(latin1_utf8_size(data));
  for (std::byte b : data) {
    const auto c = static_cast<uint8_t>(b);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace mirvok_radar_io_level3::budget
