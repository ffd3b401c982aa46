// Canonical Huffman decoding tables of a bzip2 block: one lookup for codes of up to 11 bits,
// the canonical limit/base walk for longer ones.
#pragma once

#include <array>
#include <cstdint>

namespace mirvok_radar_bzip2::huff {

inline constexpr unsigned kFastBits = 11;
inline constexpr unsigned kMaxLen = 20;

// Entry kinds in bits 5-6 of an entry whose bits 8-15 are zero.
inline constexpr std::uint16_t kRunA = 1;
inline constexpr std::uint16_t kRunB = 2;
inline constexpr std::uint16_t kEob = 3;

struct Huff {
  // Indexed by the next 11 bits: bits 0-4 code length; run symbols and end of block carry
  // their kind in bits 5-6; any other symbol its move-to-front position in bits 8-15.
  // 0: no code of at most 11 bits starts with these bits.
  std::array<std::uint16_t, 1u << kFastBits> fast{};
  std::array<std::int32_t, 22> limit{};
  std::array<std::int32_t, 22> base{};
  std::array<std::uint16_t, 258> perm{};
  std::uint32_t min_len = 0;
  std::uint32_t max_len = 0;
  std::uint32_t symbol_count = 0;
  std::uint32_t eob = 0;

  // Builds the table from the code lengths (each 1 to 20) of `symbols` symbols.
  void build(const std::uint8_t* lengths, std::uint32_t symbols);

  // The entry of a code longer than 11 bits (or without a fast entry); `window` holds the next
  // 64 bits left-aligned. 0 when no code matches.
  [[nodiscard]] std::uint16_t slow_entry(std::uint64_t window) const;

  [[nodiscard]] std::uint16_t entry_of(std::uint32_t symbol, std::uint32_t len) const {
    if (symbol == 0) return static_cast<std::uint16_t>((kRunA << 5) | len);
    if (symbol == 1) return static_cast<std::uint16_t>((kRunB << 5) | len);
    if (symbol == eob) return static_cast<std::uint16_t>((kEob << 5) | len);
    return static_cast<std::uint16_t>(((symbol - 1) << 8) | len);
  }
};

}  // namespace mirvok_radar_bzip2::huff
