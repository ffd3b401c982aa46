/*
 * Advances a bzip2 CRC register over buffers and over runs of one value. The lookup tables all
 * grow out of the plain byte table. Both update functions fold the register into the next four
 * bytes, look up a whole step at once, and leave a remainder under 16 bytes to update_byte. The
 * register goes in and comes back uncomplemented, so calls can be chained over the pieces of a
 * block.
 */
#include "mirvok_radar_bzip2/crc.h"

#include <cstring>

namespace mirvok_radar_bzip2::crc {
namespace {

constexpr std::array<Table, 16> make_tables() {
  std::array<Table, 16> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t r = b << 24;
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[0][b] = r;
  }
  // One more zero byte after b is a byte step with input 0, so each table follows from the one
  // before it.
  for (int k = 1; k < 16; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = t[k - 1][b];
      t[k][b] = (prev << 8) ^ t[0][prev >> 24];
    }
  }
  return t;
}

constexpr std::array<Table, 16> kTables = make_tables();

constexpr Table make_k(int count) {
  Table t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t r = 0;
    for (int i = 0; i < count; ++i) r = (r << 8) ^ kTables[0][(r >> 24) ^ b];
    t[b] = r;
  }
  return t;
}

constexpr std::array<Table, 4> make_z64() {
  std::array<Table, 4> z{};
  for (int j = 0; j < 4; ++j) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint32_t r = x << (8 * j);
      for (int i = 0; i < 64; ++i) r = (r << 8) ^ kTables[0][r >> 24];
      z[j][x] = r;
    }
  }
  return z;
}

// The register reaches only the first four bytes. T[15] serves p[0], which has 15 bytes after it,
// and T[0] serves p[15].
inline std::uint32_t step16(std::uint32_t reg, const std::uint8_t* p) {
  const std::uint32_t x = reg ^ ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  const auto& T = kTables;
  return T[15][x >> 24] ^ T[14][(x >> 16) & 0xFF] ^ T[13][(x >> 8) & 0xFF] ^ T[12][x & 0xFF] ^
         T[11][p[4]] ^ T[10][p[5]] ^ T[9][p[6]] ^ T[8][p[7]] ^ T[7][p[8]] ^ T[6][p[9]] ^
         T[5][p[10]] ^ T[4][p[11]] ^ T[3][p[12]] ^ T[2][p[13]] ^ T[1][p[14]] ^ T[0][p[15]];
}

}  // namespace

const std::array<Table, 16> TABLES = kTables;
const Table K12 = make_k(12);
const Table K60 = make_k(60);
const std::array<Table, 4> Z64 = make_z64();

std::uint32_t update(std::uint32_t reg, const std::uint8_t* data, std::size_t n) {
  while (n >= 16) {
    reg = step16(reg, data);
    data += 16;
    n -= 16;
  }
  while (n > 0) {
    reg = update_byte(reg, *data++);
    --n;
  }
  return reg;
}

std::uint32_t update_run(std::uint32_t reg, std::uint8_t value, std::size_t n) {
  const std::uint32_t word = std::uint32_t{value} * 0x01010101u;
  const auto& T = kTables;
  while (n >= 64) {
    // Z64 carries the register and the first four bytes of the step to its end; K60 adds the other
    // 60. A run of 100 takes one step of 64, two of 16 and four single bytes.
    const std::uint32_t x = reg ^ word;
    reg = Z64[3][x >> 24] ^ Z64[2][(x >> 16) & 0xFF] ^ Z64[1][(x >> 8) & 0xFF] ^ Z64[0][x & 0xFF] ^
          K60[value];
    n -= 64;
  }
  while (n >= 16) {
    const std::uint32_t x = reg ^ word;
    reg = T[15][x >> 24] ^ T[14][(x >> 16) & 0xFF] ^ T[13][(x >> 8) & 0xFF] ^ T[12][x & 0xFF] ^
          K12[value];
    n -= 16;
  }
  while (n > 0) {
    reg = update_byte(reg, value);
    --n;
  }
  return reg;
}

}  // namespace mirvok_radar_bzip2::crc
