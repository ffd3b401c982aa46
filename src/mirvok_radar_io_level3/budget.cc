/*
 * Measures and converts Latin-1 text as UTF-8. The conversion allocates exactly the measured size
 * and writes through a raw pointer, so both functions must agree on the length of each byte.
 */
#include "mirvok_radar_io_level3/budget.h"

#include <bit>
#include <cstring>

namespace mirvok_radar_io_level3::budget {

size_t latin1_utf8_size(std::span<const std::byte> data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t high = 0;
  size_t k = 0;
  // Eight bytes at a time: the count of bytes with their top bit set.
  for (; k + 8 <= data.size(); k += 8) {
    uint64_t w;
    // Copying avoids an unaligned read; the bit count does not depend on byte order.
    std::memcpy(&w, p + k, 8);
    high += static_cast<size_t>(std::popcount(w & 0x8080808080808080ull));
  }
  for (; k < data.size(); ++k) high += p[k] >> 7;
  return data.size() + high;
}

std::string latin1_text(std::span<const std::byte> data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t size = latin1_utf8_size(data);
  if (size == data.size()) return std::string(reinterpret_cast<const char*>(p), data.size());
  std::string out(size, '\0');
  char* o = out.data();
  for (size_t k = 0; k < data.size(); ++k) {
    const uint8_t c = p[k];
    // Bytes from 0x80 up take two: 0xE9 becomes 0xC3 0xA9.
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace mirvok_radar_io_level3::budget
