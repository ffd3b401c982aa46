/*
 * Tests and trims text byte by byte, with no locale or Unicode library. The trimmer calls the
 * white-space test at both ends; the UTF-8 check stands alone.
 */
#include "mirvok_radar_io_nexrad/write/text.h"

#include <cstdint>

namespace mirvok_radar_io_nexrad::write {

size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  const auto c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085 and U+00A0.
  if (t.size() >= 2 && c == 0xc2) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;
  }
  if (t.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    const auto b2 = static_cast<unsigned char>(t[2]);
    if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (c == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = space_at_start(s)) s.remove_prefix(n);
  while (!s.empty()) {
    size_t cut = 0;
    // The test only looks forward, so tails of 1 to 3 bytes are tried; a tail counts only if the
    // space fills it exactly.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_at_start(s.substr(s.size() - n)) == n) {
        cut = n;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so at i + n == size its last byte is missing.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Refuses overlong forms (c0 80 for U+0000), surrogates and values above U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace mirvok_radar_io_nexrad::write
