/*
 * Fills one block per call; passing next_input back as the next start continues through the input.
 * Stretches without equal neighbours are copied eight bytes at a time, and everything else is
 * measured as a run and coded. Every byte value written, count bytes included, is also marked in
 * `used`.
 */
#include "mirvok_radar_bzip2/enc/rle1.h"

#include <bit>
#include <cstring>

namespace mirvok_radar_bzip2::enc::rle1 {

namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// True when none of the nine bytes at p equals its neighbour.
inline bool distinct9(const std::uint8_t* p) {
  const std::uint64_t x = load64(p) ^ load64(p + 1);
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  // Adding 0x7F to the low seven bits sets bit 7 unless they are zero, so only a zero byte of x,
  // meaning an equal pair, leaves a flag.
  const std::uint64_t zero = ~(((x & low7) + low7) | x) & 0x8080808080808080ull;
  return zero == 0;
}

}  // namespace

Filled fill_block(std::span<const std::uint8_t> input, std::size_t start, std::size_t max_block,
                  std::uint8_t* dest, std::array<bool, 256>& used) {
  used.fill(false);
  const std::uint8_t* in = input.data();
  const std::size_t size = input.size();
  std::size_t pos = start;
  std::size_t len = 0;
  while (pos < size) {
    // The ninth byte shows that the eighth does not begin a run, and the strict bound keeps len
    // below max_block after the copy.
    if (size - pos >= 9 && len + 8 < max_block && distinct9(in + pos)) {
      std::memcpy(dest + len, in + pos, 8);
      for (int k = 0; k < 8; ++k) used[in[pos + k]] = true;
      len += 8;
      pos += 8;
      continue;
    }
    const std::uint8_t b = in[pos];
    std::size_t run = 1;
    // Cutting runs at 255 keeps the count byte at 251 or less: 300 equal bytes become runs of 255
    // and 45, with counts 251 and 41.
    const std::size_t cap = size - pos < 255 ? size - pos : 255;
    const std::uint64_t pattern = 0x0101010101010101ull * b;
    while (run + 8 <= cap) {
      const std::uint64_t d = load64(in + pos + run) ^ pattern;
      if (d != 0) {
        run += static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(d)
                                                                                  : std::countl_zero(d)) / 8;
        goto measured;
      }
      run += 8;
    }
    while (run < cap && in[pos + run] == b) ++run;
  measured:
    used[b] = true;
    if (run < 4) {
      for (std::size_t k = 0; k < run; ++k) dest[len++] = b;
    } else {
      dest[len] = b;
      dest[len + 1] = b;
      dest[len + 2] = b;
      dest[len + 3] = b;
      dest[len + 4] = static_cast<std::uint8_t>(run - 4);
      used[run - 4] = true;
      len += 5;
    }
    pos += run;
    // A run may start at len = max_block - 1 and add 5 bytes, and the lone last byte may follow,
    // so `dest` needs room for max_block + 5 bytes.
    if (pos < size && len >= max_block) {
      if (size - pos == 1) {
        dest[len++] = in[pos];
        used[in[pos]] = true;
        ++pos;
      }
      break;
    }
  }
  return {len, pos};
}

}  // namespace mirvok_radar_bzip2::enc::rle1
