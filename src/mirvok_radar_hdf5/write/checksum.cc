/*
 * Computes the 32-bit lookup3 hash of a byte span. Three state words seeded from the length absorb
 * 12-byte blocks, and a final mix takes the remainder. Words are assembled byte by byte, so host
 * byte order and alignment do not affect the result.
 */
#include "mirvok_radar_hdf5/write/checksum.h"

namespace mirvok_radar_hdf5::write {

namespace {

constexpr std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

std::uint32_t word(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::uint32_t lookup3(std::span<const std::uint8_t> bytes) {
  std::size_t length = bytes.size();
  std::uint32_t a = 0xDEADBEEFu + static_cast<std::uint32_t>(length);
  std::uint32_t b = a;
  std::uint32_t c = a;
  const std::uint8_t* k = bytes.data();
  // Strictly greater, so a last full block is left for the final mix: 24 bytes take one round here
  // and 12 below.
  while (length > 12) {
    a += word(k);
    b += word(k + 4);
    c += word(k + 8);
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
    length -= 12;
    k += 12;
  }
  if (length == 0) return c;
  // Zero padding lets a short remainder be read as three whole words without passing the end of
  // the input.
  std::uint8_t tail[12] = {};
  for (std::size_t i = 0; i < length; ++i) tail[i] = k[i];
  a += word(tail);
  b += word(tail + 4);
  c += word(tail + 8);
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
  return c;
}

}  // namespace mirvok_radar_hdf5::write
