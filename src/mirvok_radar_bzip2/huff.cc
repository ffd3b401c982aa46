/*
 * Turns code lengths into canonical codes and fills two ways to decode them. build must run first:
 * it sets the direct table and the limit, base and perm arrays that slow_entry walks. Both make
 * their entries with entry_of, which needs eob, so a caller reads either result in the same way.
 */
#include "mirvok_radar_bzip2/huff.h"

#include <algorithm>

namespace mirvok_radar_bzip2::huff {

void Huff::build(const std::uint8_t* lengths, std::uint32_t symbols) {
  symbol_count = symbols;
  eob = symbols - 1;
  std::array<std::uint32_t, 23> count{};
  std::uint32_t lo = 32;
  std::uint32_t hi = 0;
  for (std::uint32_t s = 0; s < symbols; ++s) {
    const std::uint32_t len = lengths[s];
    ++count[len];
    lo = std::min(lo, len);
    hi = std::max(hi, len);
  }
  min_len = lo;
  max_len = hi;
  std::array<std::uint32_t, 23> start{};
  std::uint32_t acc = 0;
  for (std::uint32_t len = 0; len <= 21; ++len) {
    start[len] = acc;
    acc += count[len];
  }
  std::array<std::uint32_t, 23> next = start;
  // Counting sort: perm lists the symbols by length, and by symbol number within a length, which
  // is the order canonical codes are given out.
  for (std::uint32_t s = 0; s < symbols; ++s) perm[next[lengths[s]]++] = static_cast<std::uint16_t>(s);

  limit.fill(0);
  base.fill(0);
  std::array<std::int64_t, 23> first{};
  std::int64_t code = 0;
  // base[len] turns a code into its index in perm. Lengths {2, 1, 3, 3} give perm {1, 0, 2, 3},
  // limit 0, 2, 7 and base 0, 1, 4 for lengths 1 to 3, so the 3-bit code 6 has index 2, symbol 2.
  for (std::uint32_t len = lo; len <= hi; ++len) {
    first[len] = code;
    limit[len] = static_cast<std::int32_t>(code + count[len] - 1);
    base[len] = len == lo ? 0 : static_cast<std::int32_t>(2 * std::int64_t{limit[len - 1]} + 2 - start[len]);
    code = (code + count[len]) * 2;
  }

  fast.fill(0);
  const std::uint32_t fast_hi = std::min<std::uint32_t>(hi, kFastBits);
  for (std::uint32_t len = lo; len <= fast_hi; ++len) {
    for (std::uint32_t j = 0; j < count[len]; ++j) {
      const std::int64_t c = first[len] + j;
      // Lengths that claim too many codes can give one that does not fit in len bits, and its span
      // would lie past the end of the table.
      if (c >= (std::int64_t{1} << len)) break;
      const std::uint16_t e = entry_of(perm[start[len] + j], len);
      const std::uint32_t span = 1u << (kFastBits - len);
      const std::uint32_t from = static_cast<std::uint32_t>(c) * span;
      std::fill(fast.begin() + from, fast.begin() + from + span, e);
    }
  }
}

std::uint16_t Huff::slow_entry(std::uint64_t window) const {
  // With no symbols min_len keeps its start value of 32, and there is nothing to search.
  if (min_len > kMaxLen) return 0;
  for (std::uint32_t len = std::max<std::uint32_t>(min_len, kFastBits + 1); len <= kMaxLen; ++len) {
    const std::int32_t code = static_cast<std::int32_t>(window >> (64 - len));
    if (limit[len] >= code) {
      const std::int32_t index = code - base[len];
      // Checked before perm is read, as the index comes from stream bits.
      if (index < 0 || static_cast<std::uint32_t>(index) >= symbol_count) return 0;
      return entry_of(perm[static_cast<std::uint32_t>(index)], len);
    }
  }
  return 0;
}

}  // namespace mirvok_radar_bzip2::huff
