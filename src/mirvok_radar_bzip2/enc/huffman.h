// Huffman coding of a block's MTF symbols: two to six tables chosen per group of 50 symbols,
// and everything of a block after origPtr written through the bit writer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mirvok_radar_bzip2/enc/bit_writer.h"

namespace mirvok_radar_bzip2::enc::huffman {

inline constexpr int kMaxTables = 6;
inline constexpr int kAlphabet = 258;
inline constexpr int kMaxCodeLen = 17;

struct State {
  State();
  std::vector<std::uint8_t> selectors;                         // one per group of 50 symbols
  std::array<std::array<std::uint8_t, kAlphabet>, kMaxTables> lengths{};
  std::array<std::array<std::uint32_t, kAlphabet>, kMaxTables> freq{};
  std::array<std::uint64_t, kAlphabet> cost{};                 // table t's length at bits 10t
  std::array<std::array<std::uint32_t, kAlphabet>, kMaxTables> codes{};  // code << 5 | length
  // Scratch of make_code_lengths.
  std::array<std::int32_t, kAlphabet + 2> heap{};
  std::array<std::int32_t, 2 * kAlphabet> weight{};
  std::array<std::int32_t, 2 * kAlphabet> parent{};
};

// Fills lengths[0..alphabet) from the frequencies, no length above max_len.
void make_code_lengths(State& st, std::uint8_t* lengths, const std::uint32_t* freq, int alphabet,
                       int max_len);

// Writes the symbol map, tables, selectors and coded symbols of one block.
void send(State& st, const std::uint16_t* symbols, std::uint32_t count,
          const std::array<std::uint32_t, 258>& freq, const std::array<bool, 256>& used,
          std::uint32_t used_count, BitWriter& out);

}  // namespace mirvok_radar_bzip2::enc::huffman
