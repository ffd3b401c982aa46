// lookup3 and Fletcher-32 as HDF5 uses them.
#include "mirvok_radar_hdf5/checksum.h"

#include <bit>
#include <cstring>

// Integers are copied straight from file bytes with memcpy, which would give reversed values on a
// big-endian host.
static_assert(std::endian::native == std::endian::little, "the HDF5 reader assumes a little-endian host");

namespace mirvok_radar_hdf5::checksum {

namespace {
inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}
inline void final_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}
inline uint32_t word(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

uint32_t lookup3(mirvok_radar_base::Bytes data) {
  const auto* k = reinterpret_cast<const unsigned char*>(data.data());
  size_t length = data.size();
  uint32_t a, b, c;
  a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length);
  // Strictly greater, so the last 1 to 12 bytes are left for final_mix: 24 bytes take one round
  // here and 12 in the tail.
  while (length > 12) {
    a += word(k);
    b += word(k + 4);
    c += word(k + 8);
    mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // Empty input returns the starting value unmixed.
  if (length == 0) return c;
  // Zero padding lets a short tail be added as three whole words without reading past the data.
  unsigned char tail[12] = {};
  std::memcpy(tail, k, length);
  a += word(tail);
  b += word(tail + 4);
  c += word(tail + 8);
  final_mix(a, b, c);
  return c;
}

uint32_t fletcher32(mirvok_radar_base::Bytes data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t words = data.size() / 2;
  uint32_t sum1 = 0, sum2 = 0;
  while (words > 0) {
    // Within 360 words neither 32-bit sum can overflow before it is folded.
    size_t run = words > 360 ? 360 : words;
    words -= run;
    for (size_t i = 0; i < run; ++i) {
      sum1 += (uint32_t{p[0]} << 8) | p[1];
      sum2 += sum1;
      p += 2;
    }
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  if (data.size() % 2 != 0) {
    // An odd last byte counts as the high half of a word whose low half is zero.
    sum1 += uint32_t{p[0]} << 8;
    sum2 += sum1;
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  // One fold can leave a carry: 0x1FFFF becomes 0x10000, and folding again gives 1. Without this,
  // sum1 could spill into the half that holds sum2.
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  return (sum2 << 16) | sum1;
}

}  // namespace mirvok_radar_hdf5::checksum
