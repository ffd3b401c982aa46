#include "mirvok_radar_bzip2/enc/mtf.h"

#include <bit>
#include <cstring>

namespace mirvok_radar_bzip2::enc::mtf {

Coded encode(const std::uint8_t* last_column, std::uint32_t n, const std::array<bool, 256>& used,
             std::uint16_t* symbols, std::array<std::uint32_t, 258>& freq) {
  // The list as 32 words of 8 bytes (list position p is byte p % 8 of word p / 8, least
  // significant byte first); word_of[v] is the word that holds byte value v.
  std::array<std::uint64_t, 32> words{};
  std::array<std::uint8_t, 256> word_of{};
  std::uint32_t used_count = 0;
  for (int v = 0; v < 256; ++v) {
    if (!used[v]) continue;
    const std::uint32_t p = used_count++;
    words[p / 8] |= std::uint64_t(v) << (8 * (p % 8));
    word_of[v] = static_cast<std::uint8_t>(p / 8);
  }
  freq.fill(0);
  const std::uint32_t eob = used_count + 1;
  std::uint32_t out = 0;
  std::uint32_t zeros = 0;
  auto flush = [&] {
    std::uint32_t r = zeros - 1;
    for (;;) {
      const std::uint16_t s = (r & 1) ? 1 : 0;
      symbols[out++] = s;
      ++freq[s];
      if (r < 2) break;
      r = (r - 2) / 2;
    }
    zeros = 0;
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t b = last_column[i];
    if (static_cast<std::uint8_t>(words[0]) == b) {
      // A zero run: measure it eight bytes at a time.
      const std::uint64_t pattern = 0x0101010101010101ull * b;
      std::uint32_t j = i + 1;
      for (;;) {
        if (j + 8 > n) {
          while (j < n && last_column[j] == b) ++j;
          break;
        }
        std::uint64_t v;
        std::memcpy(&v, last_column + j, 8);
        const std::uint64_t d = v ^ pattern;
        if (d != 0) {
          j += static_cast<std::uint32_t>(std::endian::native == std::endian::little ? std::countr_zero(d)
                                                                                    : std::countl_zero(d)) / 8;
          break;
        }
        j += 8;
      }
      zeros += j - i;
      i = j - 1;
      continue;
    }
    if (zeros) flush();
    const std::uint32_t w = word_of[b];
    // Position of b within its word: compare every byte with b at once.
    const std::uint64_t x = words[w] ^ (0x0101010101010101ull * b);
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    // The unused bytes of the last word lie above its real entries, so the lowest match is b.
    const std::uint64_t zero = ~(((x & low7) + low7) | x) & 0x8080808080808080ull;
    const std::uint32_t k = static_cast<std::uint32_t>(std::countr_zero(zero)) / 8;
    const std::uint32_t pos = w * 8 + k;
    const std::uint16_t sym = static_cast<std::uint16_t>(pos + 1);
    symbols[out++] = sym;
    ++freq[sym];
    // Remove b from its word (shift the bytes below it up by one) and carry one byte from
    // each earlier word into the next.
    const std::uint64_t word = words[w];
    const std::uint64_t below = word & ((std::uint64_t{1} << (8 * k)) - 1);
    const std::uint64_t above = word & ~((std::uint64_t{2} << (8 * k + 7)) - 1);
    if (w == 0) {
      words[0] = above | (below << 8) | b;
    } else {
      const std::uint64_t carry = words[w - 1] >> 56;
      words[w] = above | (below << 8) | carry;
      word_of[static_cast<std::uint8_t>(carry)] = static_cast<std::uint8_t>(w);
      for (std::uint32_t j = w - 1; j > 0; --j) {
        const std::uint64_t c = words[j - 1] >> 56;
        words[j] = (words[j] << 8) | c;
        word_of[static_cast<std::uint8_t>(c)] = static_cast<std::uint8_t>(j);
      }
      words[0] = (words[0] << 8) | b;
      word_of[b] = 0;
    }
  }
  if (zeros) flush();
  symbols[out++] = static_cast<std::uint16_t>(eob);
  ++freq[eob];
  return {out, used_count};
}

}  // namespace mirvok_radar_bzip2::enc::mtf
