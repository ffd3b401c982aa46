// Lossy UTF-8 conversion of texts taken from HDF5 files.
#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::bytes {

std::string lossy_utf8(Bytes b) {
  const auto* s = reinterpret_cast<const unsigned char*>(b.data());
  size_t n = b.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    // These limits apply to the second byte alone. They rule out overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // A stray continuation byte, or a byte that cannot start a sequence, is replaced on its own.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Replace the maximal valid prefix of a broken sequence by one U+FFFD (the usual practice).
    size_t k = 1;
    bool ok = true;
    for (; k < len; ++k) {
      if (i + k >= n) { ok = false; break; }
      unsigned char d = s[i + k];
      uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the k bytes that fitted are consumed, so the offending byte is tried again as a
      // start. E2 82 41 becomes one U+FFFD followed by "A".
      i += k;
    }
  }
  return out;
}

}  // namespace mirvok_radar_hdf5::bytes
