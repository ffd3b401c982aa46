/*
 * Checks the Huffman stage on its own: the table and selector counts that send() writes for symbol
 * counts on both sides of each threshold, and the length limit of make_code_lengths() under
 * frequencies that would otherwise build too deep a tree.
 */
#include "mirvok_radar_bzip2/enc/huffman.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace mirvok_radar_bzip2::enc::huffman {
namespace {

TEST(HuffmanSend, TableCountFollowsSymbolCount) {
  struct Row {
    std::uint32_t symbols;
    std::uint32_t tables;
  } rows[] = {{1, 2}, {199, 2}, {200, 3}, {599, 3}, {600, 4}, {1199, 4}, {1200, 5}, {2399, 5}, {2400, 6}};
  std::array<bool, 256> used{};
  for (int v = 0; v < 10; ++v) used[static_cast<std::size_t>(v)] = true;  // one map group
  std::mt19937 rng(3);
  for (const auto& row : rows) {
    std::vector<std::uint16_t> sym(row.symbols);
    std::array<std::uint32_t, 258> freq{};
    // Ten used byte values give an alphabet of 12: symbols 0 to 10 are drawn here, and 11 ends the
    // block.
    for (std::uint32_t i = 0; i + 1 < row.symbols; ++i) sym[i] = static_cast<std::uint16_t>(rng() % 11);
    sym[row.symbols - 1] = 11;  // end of block
    for (auto s : sym) ++freq[s];
    State st;
    std::vector<std::uint8_t> buf(1 << 16);
    BitWriter w(buf.data());
    send(st, sym.data(), row.symbols, freq, used, 10, w);
    w.finish();
    // 16-bit group map (0x8000), 16-bit map of group 0 (0xFFC0), then the table count.
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0xFF);
    EXPECT_EQ(buf[3], 0xC0);
    EXPECT_EQ(static_cast<std::uint32_t>(buf[4] >> 5), row.tables) << row.symbols;
    // The 15-bit selector count follows the 3-bit table count: 5 bits from buf[4], 8 from buf[5]
    // and 2 from buf[6].
    const std::uint32_t selectors = ((buf[4] & 0x1Fu) << 10) | (std::uint32_t{buf[5]} << 2) | (buf[6] >> 6);
    EXPECT_EQ(selectors, (row.symbols + 49) / 50);
  }
}

TEST(HuffmanLengths, LimitedTo17Bits) {
  // Fibonacci-like frequencies force a deep tree that must be flattened.
  State st;
  std::array<std::uint32_t, 258> freq{};
  std::uint32_t a = 1, b = 1;
  for (int i = 0; i < 30; ++i) {
    freq[static_cast<std::size_t>(i)] = a;
    const std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  std::array<std::uint8_t, 258> len{};
  // Without a limit, these 30 weights would join one at a time into a tree 29 levels deep.
  make_code_lengths(st, len.data(), freq.data(), 30, 17);
  double kraft = 0;
  for (int i = 0; i < 30; ++i) {
    EXPECT_GE(len[static_cast<std::size_t>(i)], 1);
    EXPECT_LE(len[static_cast<std::size_t>(i)], 17);
    kraft += 1.0 / static_cast<double>(1u << len[static_cast<std::size_t>(i)]);
  }
  // A sum of exactly 1 means that no code space is left unused; these powers of two add without
  // rounding.
  EXPECT_DOUBLE_EQ(kraft, 1.0);
}

}  // namespace
}  // namespace mirvok_radar_bzip2::enc::huffman
