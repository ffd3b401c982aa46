/*
 * Tests the stream decoder against streams written by libbz2, damaged streams, blocks built bit by
 * bit and the records of a radar file. For a built block, block_of turns a last column into
 * symbols, craft_stream writes them as a stream, and reference_block works out the expected bytes
 * by a plain second route. bitwise_crc supplies the CRC to store, so a block passes verification
 * only if the decoder's output agrees with the reference. Several tests also ask libbz2 to decode
 * the same stream.
 */
#include "mirvok_radar_bzip2/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <string>

#include "mirvok_radar_bzip2/oracle_test_util.h"
#include "mirvok_radar_bzip2/rand.h"

namespace mirvok_radar_bzip2 {
namespace {

using testing::Buf;
using testing::BitWriter;

// Works one bit at a time without the decoder's tables, so an error in those tables cannot hide
// here. The final complement gives the form stored in a stream; empty data gives 0.
std::uint32_t bitwise_crc(const Buf& data) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    r ^= std::uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
  }
  return ~r;
}

// Each call gets a fresh Decoder with CRC checks on, so no state passes between calls. Tests of
// workspace reuse make their own Decoder instead.
mirvok_radar_base::Result<std::uint64_t, Error> decode(const Buf& in, Buf& out, std::uint64_t limit = UINT64_MAX) {
  Decoder d;
  d.output_limit = limit;
  return d.decode_stream_into(std::span<const std::uint8_t>(in), out);
}

// ---- oracle corpus: libbz2 writes, we decode ----

struct CorpusCase {
  const char* name;
  Buf data;
  int level;
};

std::vector<CorpusCase> corpus() {
  std::vector<CorpusCase> c;
  // Lengths go from 170,000 bytes at level 1 to 330,000 at level 9, so each level digit is decoded
  // at least once.
  for (int level = 1; level <= 9; ++level) {
    c.push_back({"runs", testing::runs_bytes(150000 + 20000 * static_cast<std::size_t>(level), level), level});
  }
  c.push_back({"empty", {}, 9});
  c.push_back({"one byte", {42}, 9});
  c.push_back({"random", testing::random_bytes(300000, 1), 9});
  c.push_back({"random level 1 multi-block", testing::random_bytes(250000, 2), 1});
  c.push_back({"text", testing::text_bytes(400000), 9});
  c.push_back({"periodic", testing::periodic_bytes(200000, 7), 5});
  c.push_back({"long run of one byte", Buf(1000000, 0xAB), 9});
  c.push_back({"long run of 231", Buf(70000, 231), 1});
  // libbz2 fills a level 1 block to 100,000 - 19 = 99,981 bytes after RLE1, so, runs aside, these
  // three lengths end on that limit and one and two bytes past it.
  c.push_back({"level 1 block boundary", testing::random_bytes(99981, 3), 1});
  c.push_back({"level 1 block boundary + 1", testing::random_bytes(99982, 3), 1});
  c.push_back({"level 1 block boundary + 2", testing::random_bytes(99983, 3), 1});
  {
    Buf all(256 * 40);
    // 7 is odd, so i * 7 modulo 256 visits all 256 values before repeating, and neighbouring bytes
    // always differ. The buffer holds 40 such rounds.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    c.push_back({"all byte values", all, 2});
  }
  {
    // Exactly 4, 5 and 259 equal bytes at the block end exercise the RLE1 count bytes.
    Buf b = testing::text_bytes(5000);
    // RLE1 covers at most 255 bytes per run, so 259 equal bytes split into a run of 255 (count
    // byte 251) and one of 4 (count byte 0), if the text before them does not end in 'x'.
    b.insert(b.end(), 259, 'x');
    c.push_back({"run at end", b, 9});
  }
  return c;
}

TEST(DecoderOracle, DecodesWhatLibbz2Writes) {
  Decoder d;  // one decoder for the whole corpus: its workspace is reused
  for (const auto& tc : corpus()) {
    SCOPED_TRACE(tc.name);
    const Buf stream = testing::libbz2_compress(tc.data, tc.level);
    ASSERT_FALSE(stream.empty());
    Buf out;
    auto bits = d.decode_stream_into(std::span<const std::uint8_t>(stream), out);
    ASSERT_TRUE(bits.has_value()) << message(bits.error());
    EXPECT_TRUE(out == tc.data);
    // The bit count must end inside the stream's last byte. For a stream of 14 bytes that means
    // 105 to 112 bits.
    EXPECT_EQ((*bits + 7) / 8, stream.size());
    EXPECT_GT(*bits, stream.size() * 8 - 8);
  }
}

TEST(DecoderStream, EmptyStreamHeaderOnly) {
  // Header, end marker and a stream CRC of 0, since no block was folded in: 32 + 48 + 32 = 112
  // bits.
  const Buf s = {'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
  Buf out;
  auto r = decode(s, out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 112u);
  EXPECT_TRUE(out.empty());
}

TEST(DecoderStream, TrailingBytesAndSecondStreamAreNotRead) {
  const Buf a = testing::libbz2_compress(testing::text_bytes(3000), 9);
  const Buf b = testing::libbz2_compress(testing::random_bytes(2000, 4), 9);
  Buf joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  Buf garbage = a;
  for (int i = 0; i < 20; ++i) garbage.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
  // Whether a valid stream or junk follows, the returned count must point just past the first one;
  // rounded up to bytes it is where a caller would look for the next stream.
  for (const Buf* in : {&joined, &garbage}) {
    Buf out;
    auto r = decode(*in, out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r + 7) / 8, a.size());
    EXPECT_TRUE(out == testing::text_bytes(3000));
  }
}

TEST(DecoderStream, OutputLimitCountsOnlyThisCall) {
  const Buf data = testing::runs_bytes(250000, 9);
  const Buf s = testing::libbz2_compress(data, 1);  // three blocks
  Buf prefix = {1, 2, 3};
  {
    Buf out = prefix;
    // The limit equals the data length although `out` already holds three bytes: they must not
    // count against it.
    ASSERT_TRUE(decode(s, out, data.size()).has_value());
    EXPECT_EQ(out.size(), data.size() + 3);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 3));
  }
  {
    Buf out = prefix;
    // One byte short, so decoding fails only near the end, after earlier output was appended. That
    // output must go and the prefix must stay.
    auto r = decode(s, out, data.size() - 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutputLimitExceeded);
    EXPECT_TRUE(out == prefix);
  }
  {
    Buf out = prefix;
    auto r = decode(s, out, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutputLimitExceeded);
  }
}

TEST(DecoderStream, ExpansionStopsAtTheLimitWithoutGrowingPastIt) {
  // 20 MB of zeros compress to a few hundred bytes; a 1 MiB limit stops it after the first
  // block that does not fit, and the output never held more than the limit allows.
  const Buf zeros(20u << 20, 0);
  const Buf s = testing::libbz2_compress(zeros, 1);
  ASSERT_LT(s.size(), 4096u);
  Decoder d;
  d.output_limit = 1u << 20;
  Buf out;
  auto r = d.decode_stream_into(std::span<const std::uint8_t>(s), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::OutputLimitExceeded);
  EXPECT_TRUE(out.empty());
  // Cutting a vector back does not shrink its capacity, so after the failure the capacity still
  // shows how far the output buffer grew. The 32 bytes allow for slack beyond the limit.
  EXPECT_LE(out.capacity(), (1u << 20) + 32);
}

TEST(DecoderErrors, MessagesAreFixed) {
  const std::pair<Error, const char*> rows[] = {
      {Error::BadStreamHeader, "bzip2: bad stream header"},
      {Error::BadBlockMagic, "bzip2: bad block magic"},
      {Error::BadBlockHeader, "bzip2: bad block header"},
      {Error::BadHuffmanTables, "bzip2: bad huffman tables"},
      {Error::CorruptBlockData, "bzip2: corrupt block data"},
      {Error::UnexpectedEnd, "bzip2: unexpected end of input"},
      {Error::BlockCrcMismatch, "bzip2: block crc mismatch"},
      {Error::StreamCrcMismatch, "bzip2: stream crc mismatch"},
      {Error::OutputLimitExceeded, "bzip2: output limit exceeded"},
  };
  // Both the enumerator values, 0 to 8 in row order, and the texts are pinned, so reordering the
  // enum fails here too.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    EXPECT_EQ(message(rows[i].first), rows[i].second);
  }
}

// Streams damaged at the byte level.
TEST(DecoderErrors, DamagedStreams) {
  const Buf data = testing::text_bytes(20000);
  const Buf good = testing::libbz2_compress(data, 9);
  Buf out;
  const std::uint64_t end_bits = *decode(good, out);
  // Bits are numbered from the most significant end of each byte, as the stream is read. Bit 80 is
  // the top bit of byte 10, the first bit of the stored block CRC after 4 header bytes and 6 magic
  // bytes.
  auto flip_bit = [&](std::uint64_t bit) {
    Buf s = good;
    s[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    return s;
  };
  // The last magic byte is 0x58 in place of 0x59. Padding to 40 bytes keeps the reader inside the
  // input; otherwise the error would be UnexpectedEnd.
  Buf bad_magic = {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x58};
  bad_magic.resize(40, 0);
  // The cuts are sized around the final padding of at most 7 bits. Dropping 2 bytes removes at
  // least 9 bits of the stream CRC; dropping 7 bytes, 56 bits, takes the whole CRC and 17 to 24
  // bits of the end marker.
  struct Row {
    const char* name;
    Buf input;
    Error want;
  } rows[] = {
      {"empty input", {}, Error::BadStreamHeader},
      {"three bytes", {'B', 'Z', 'h'}, Error::BadStreamHeader},
      {"level digit 0", {'B', 'Z', 'h', '0', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0},
       Error::BadStreamHeader},
      {"level not a digit", {'B', 'Z', 'h', 'a', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0},
       Error::BadStreamHeader},
      {"wrong signature", {'B', 'Z', '0', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0},
       Error::BadStreamHeader},
      {"header only", {'B', 'Z', 'h', '9'}, Error::UnexpectedEnd},
      {"bad block magic", bad_magic, Error::BadBlockMagic},
      {"block crc", flip_bit(80), Error::BlockCrcMismatch},
      {"stream crc", flip_bit(end_bits - 1), Error::StreamCrcMismatch},
      {"cut inside stream crc", Buf(good.begin(), good.end() - 2), Error::UnexpectedEnd},
      {"cut inside end marker", Buf(good.begin(), good.end() - 7), Error::UnexpectedEnd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting with two bytes shows that a failure restores the earlier length instead of clearing
    // the vector.
    Buf o = {9, 9};
    auto r = decode(row.input, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want) << message(r.error());
    EXPECT_TRUE((o == Buf{9, 9}));
  }
}

TEST(DecoderErrors, EveryTruncationFailsCleanlyAndDecoderRecovers) {
  const Buf data = testing::runs_bytes(30000, 5);
  const Buf good = testing::libbz2_compress(data, 1);
  Decoder d;
  // Every length below 50 is tried, then the step grows with the cut: 2 at 50, 3 at 100. This
  // keeps the number of decodes small while still covering the whole stream.
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + cut / 50) {
    Buf out;
    auto r = d.decode_stream_into(std::span<const std::uint8_t>(good.data(), cut), out);
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_TRUE(out.empty());
  }
  Buf out;
  // The same Decoder has just failed many times; a full decode now shows that nothing left in its
  // workspace disturbs a later call.
  ASSERT_TRUE(d.decode_stream_into(std::span<const std::uint8_t>(good), out).has_value());
  EXPECT_TRUE(out == data);
}

// ---- crafted blocks ----

// MTF + RUNA/RUNB symbols of a last column (end of block included).
std::vector<unsigned> mtf_symbols(const Buf& last, const std::vector<std::uint8_t>& used) {
  // `used` must hold every byte of `last`, in ascending order, because the decoder rebuilds its
  // starting list from a bitmap in that order. For the column b b a a and used values a, b the
  // result is 2, 0, 2, 0, 3.
  std::vector<std::uint8_t> list = used;
  std::vector<unsigned> out;
  std::uint64_t zeros = 0;
  auto flush = [&] {
    if (zeros == 0) return;
    // Run lengths are written in base 2 with digits worth 1 (RUNA, symbol 0) and 2 (RUNB, symbol
    // 1), lowest first. For 5 zeros r is 4, giving RUNA, then (4 - 2) / 2 = 1, giving RUNB: 1 * 1
    // + 2 * 2 = 5.
    std::uint64_t r = zeros - 1;
    for (;;) {
      out.push_back(r & 1 ? 1 : 0);
      if (r < 2) break;
      r = (r - 2) / 2;
    }
    zeros = 0;
  };
  for (std::uint8_t b : last) {
    const auto pos = static_cast<unsigned>(std::find(list.begin(), list.end(), b) - list.begin());
    if (pos == 0) {
      ++zeros;
      continue;
    }
    flush();
    // Symbols 0 and 1 are taken by the run digits and position 0 is coded as a run, so position p
    // becomes symbol p + 1.
    out.push_back(pos + 1);
    list.erase(list.begin() + pos);
    list.insert(list.begin(), b);
  }
  // A run at the end of the column has no later byte to flush it, and it must come before the
  // end-of-block symbol.
  flush();
  out.push_back(static_cast<unsigned>(used.size()) + 1);
  return out;
}

// Description of one block for craft_stream. The defaults of the layout fields give a well-formed
// block, so an error test changes the one field it is about.
struct Crafted {
  std::uint32_t crc = 0;
  bool randomised = false;
  std::uint32_t orig_ptr = 0;
  // Distinct values in ascending order: their count fixes the alphabet and the code length, their
  // order the starting move-to-front list.
  std::vector<std::uint8_t> used;
  unsigned tables = 2;
  int selectors = -1;           // selector count; -1: ceil(symbols / 50)
  unsigned selector_unary = 0;  // written for every selector
  int start_len = -1;           // first code length; -1: the fixed code length
  std::string first_ops;        // bits after the start length, before symbol 0 ends
  bool no_map = false;
  std::vector<unsigned> symbols;
};

// Bits needed for the largest symbol, used.size() + 1. Two used values give symbols 0 to 3 and
// 2-bit codes; three give symbols 0 to 4 and 3-bit codes.
unsigned code_len(const Crafted& b) {
  return std::max(1u, static_cast<unsigned>(std::bit_width(b.used.size() + 1)));
}

// Writes the fields in stream order and does no checking, so impossible values reach the decoder
// as given. With all code lengths equal, canonical Huffman codes are simply the symbol numbers,
// which is why symbols can be written as plain integers.
Buf craft_stream(const std::vector<Crafted>& blocks, unsigned level = 9,
                 std::optional<std::uint32_t> stream_crc = std::nullopt) {
  BitWriter w;
  w.put('B', 8);
  w.put('Z', 8);
  w.put('h', 8);
  w.put('0' + level, 8);
  std::uint32_t combined = 0;
  for (const auto& b : blocks) {
    w.put(0x314159265359ull, 48);
    w.put(b.crc, 32);
    w.put(b.randomised ? 1 : 0, 1);
    w.put(b.orig_ptr, 24);
    std::uint32_t groups = 0;
    // The top bit stands for values 0 to 15. For 'a', 97, the group is 97 / 16 = 6, mask 0x0200,
    // and inside the group the bit is 97 % 16 = 1, mask 0x4000.
    for (auto v : b.used) groups |= 0x8000u >> (v / 16);
    w.put(b.no_map ? 0 : groups, 16);
    for (unsigned i = 0; i < 16 && !b.no_map; ++i) {
      if (!(groups & (0x8000u >> i))) continue;
      std::uint32_t m = 0;
      for (auto v : b.used) {
        if (v / 16 == i) m |= 0x8000u >> (v % 16);
      }
      w.put(m, 16);
    }
    w.put(b.tables, 3);
    // Each selector serves 50 symbols, so the default is the count rounded up: 5 symbols need one
    // selector, 51 need two.
    const unsigned nsel = b.selectors >= 0 ? static_cast<unsigned>(b.selectors)
                                           : static_cast<unsigned>((b.symbols.size() + 49) / 50);
    w.put(nsel, 15);
    for (unsigned s = 0; s < nsel; ++s) {
      // A selector is a move-to-front index in unary: that many ones, then a zero. The default
      // index 0 stays on the first table for the whole block.
      for (unsigned k = 0; k < b.selector_unary; ++k) w.put(1, 1);
      w.put(0, 1);
    }
    const unsigned len = code_len(b);
    const std::size_t alphabet = b.used.size() + 2;
    for (unsigned t = 0; t < b.tables; ++t) {
      w.put(b.start_len >= 0 ? static_cast<unsigned>(b.start_len) : len, 5);
      for (std::size_t s = 0; s < alphabet; ++s) {
        // Code lengths are coded as steps: 10 adds one, 11 takes one away, 0 accepts the length
        // and moves on. Only the first symbol of the first table gets the extra steps.
        if (s == 0 && t == 0) w.bits(b.first_ops);
        w.put(0, 1);
      }
    }
    for (unsigned sym : b.symbols) w.put(sym, len);
    // The stored CRC is folded in even when it is wrong for the data, so the stream CRC still
    // matches and only the block check can object.
    combined = std::rotl(combined, 1) ^ b.crc;
  }
  w.put(0x177245385090ull, 48);
  w.put(stream_crc.value_or(combined), 32);
  return w.finish();
}

// The block whose last column is `last` (its used values are the distinct bytes of `last`).
Crafted block_of(const Buf& last, std::uint32_t orig_ptr, std::uint32_t crc) {
  Crafted b;
  b.used = last;
  std::sort(b.used.begin(), b.used.end());
  b.used.erase(std::unique(b.used.begin(), b.used.end()), b.used.end());
  // The symbols depend on `used` being sorted and free of duplicates, so this comes after the two
  // steps above.
  b.symbols = mtf_symbols(last, b.used);
  b.orig_ptr = orig_ptr;
  b.crc = crc;
  return b;
}

// Reference decoding of one crafted block: inverse BWT, derandomisation, RLE1.
Buf reference_block(const Buf& last, std::uint32_t orig_ptr, bool randomised) {
  // Needs a non-empty column and orig_ptr below its length. For b b a a with orig_ptr 0, t becomes
  // 2, 3, 0, 1 and the walk visits rows 2, 0, 2, 0, giving a b a b. The walk takes n steps even if
  // it closes a loop early, so columns that are no true transform still have a defined result.
  const std::size_t n = last.size();
  std::vector<std::uint32_t> c(256, 0), t(n);
  for (auto b : last) ++c[b];
  std::uint32_t acc = 0;
  // Turns the count of each value into the first sorted row holding it; the next loop then hands
  // out rows in column order, so equal bytes keep their order.
  for (auto& x : c) {
    const std::uint32_t k = x;
    x = acc;
    acc += k;
  }
  for (std::size_t i = 0; i < n; ++i) t[c[last[i]]++] = static_cast<std::uint32_t>(i);
  Buf rle;
  std::uint32_t row = t[orig_ptr];
  for (std::size_t k = 0; k < n; ++k) {
    rle.push_back(last[row]);
    row = t[row];
  }
  if (randomised) {
    // Each table entry covers as many bytes as its value, and the flip falls on the last but one.
    // An entry of 5 would flip the low bit of the fourth byte; the fifth brings r to 0 and the
    // next byte loads a new entry.
    std::uint32_t r = 0, ti = 0;
    for (auto& b : rle) {
      if (r == 0) {
        r = rand::RNUMS[ti];
        ti = (ti + 1) % 512;
      }
      if (--r == 1) b ^= 1;
    }
  }
  Buf out;
  for (std::size_t i = 0; i < n;) {
    // Four equal bytes are followed by a count of further copies: x x x x 3 gives seven x.
    // Skipping all five bytes keeps the count byte from being taken as part of another run.
    if (i + 4 < n && rle[i] == rle[i + 1] && rle[i] == rle[i + 2] && rle[i] == rle[i + 3]) {
      out.insert(out.end(), 4u + rle[i + 4], rle[i]);
      i += 5;
    } else {
      out.push_back(rle[i++]);
    }
  }
  return out;
}

TEST(DecoderCrafted, RandomisedBlockMatchesLibbz2) {
  // Last column b^n a^n decodes to (ab)^n before derandomisation: long enough to run through
  // the whole randomisation table.
  const std::size_t half = 150000;
  // The two values differ above the low bit, so neighbours stay different after any flips and no
  // RLE1 run can form. The output is then as long as the column, 300,000 bytes.
  Buf last(half, 0x20);
  last.insert(last.end(), half, 0x10);
  Buf expect = reference_block(last, 0, true);
  Crafted b = block_of(last, 0, bitwise_crc(expect));
  b.randomised = true;
  const Buf s = craft_stream({b});
  auto oracle = testing::libbz2_decompress(s);
  ASSERT_TRUE(oracle.has_value());
  // libbz2 must agree with the reference first; only then is the reference used to judge the
  // decoder.
  EXPECT_TRUE(*oracle == expect);
  Buf out;
  auto r = decode(s, out);
  ASSERT_TRUE(r.has_value()) << message(r.error());
  EXPECT_TRUE(out == expect);
}

TEST(DecoderCrafted, ExcessSelectorsAreReadAndIgnored) {
  const Buf last = testing::text_bytes(3000);
  // Take the BWT output as given: any last column with a valid origPtr decodes.
  Buf expect = reference_block(last, 5, false);
  Crafted b = block_of(last, 5, bitwise_crc(expect));
  // More than kMaxSelectors, 18,002, yet within the 15-bit field. The column's symbols number at
  // most 3001, so 61 selectors at most are used, and the rest must be read past to reach the code
  // tables.
  b.selectors = 20000;
  const Buf s = craft_stream({b});
  Buf out;
  auto r = decode(s, out);
  ASSERT_TRUE(r.has_value()) << message(r.error());
  EXPECT_TRUE(out == expect);
  auto oracle = testing::libbz2_decompress(s);
  ASSERT_TRUE(oracle.has_value());
  EXPECT_TRUE(*oracle == expect);
}

TEST(DecoderCrafted, LongRunsAndTheirCrc) {
  // RLE1 runs of 255 bytes (count byte 251) between literals, CRC taken in whole steps.
  Buf rle;
  // Each round adds 6 bytes, 1800 in all. Run values are 1 to 5 and the closing literals 200 to
  // 206, so a literal cannot join the run beside it. Every third run has the largest length, 4 +
  // 251 = 255.
  for (int k = 0; k < 300; ++k) {
    rle.insert(rle.end(), 4, static_cast<std::uint8_t>(k % 5 + 1));
    rle.push_back(k % 3 == 0 ? 251 : static_cast<std::uint8_t>(k % 60));
    rle.push_back(static_cast<std::uint8_t>(200 + k % 7));
  }
  // Build the BWT naively: sort rotations.
  const std::size_t n = rle.size();
  std::vector<std::uint32_t> rot(n);
  std::iota(rot.begin(), rot.end(), 0u);
  std::sort(rot.begin(), rot.end(), [&](std::uint32_t a, std::uint32_t b) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto x = rle[(a + k) % n], y = rle[(b + k) % n];
      if (x != y) return x < y;
    }
    // Equal rotations are ordered by start position, which keeps the comparison a strict order as
    // std::sort requires.
    return a < b;
  });
  Buf last(n);
  std::uint32_t orig = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The last column holds the byte just before each rotation's start. Adding n before
    // subtracting 1 keeps the unsigned sum from wrapping when rot[i] is 0.
    last[i] = rle[(rot[i] + n - 1) % n];
    if (rot[i] == 0) orig = static_cast<std::uint32_t>(i);
  }
  const Buf expect = reference_block(last, orig, false);
  const Buf s = craft_stream({block_of(last, orig, bitwise_crc(expect))});
  Buf out;
  auto r = decode(s, out);
  ASSERT_TRUE(r.has_value()) << message(r.error());
  EXPECT_TRUE(out == expect);
  ASSERT_TRUE(testing::libbz2_decompress(s).has_value());
}

TEST(DecoderCrafted, ErrorKinds) {
  const Buf last = {'b', 'b', 'a', 'a'};
  // Four bytes over two values, with a stored CRC of 0. The CRC does not matter for rows that must
  // fail before the block is fully decoded.
  auto base = [&] { return block_of(last, 0, 0); };
  struct Row {
    const char* name;
    Crafted block;
    Error want;
  };
  std::vector<Row> rows;
  {
    Crafted b = base();
    // Level 9 accepts an origPtr up to 900,000 + 10 in the header. The next row sits exactly on
    // that limit, so it passes the header check and is refused only once the block length is
    // known.
    b.orig_ptr = 900011;
    rows.push_back({"origPtr above the level's limit", b, Error::BadBlockHeader});
  }
  {
    Crafted b = base();
    b.orig_ptr = 900010;
    rows.push_back({"origPtr at the limit but beyond the block", b, Error::CorruptBlockData});
  }
  {
    Crafted b = base();
    // Valid rows of a 4-byte block are 0 to 3, so 4 is the first one outside.
    b.orig_ptr = 4;
    rows.push_back({"origPtr equal to the block length", b, Error::CorruptBlockData});
  }
  {
    Crafted b = base();
    b.no_map = true;
    rows.push_back({"no byte value used", b, Error::BadBlockHeader});
  }
  // These are the values a 3-bit field can hold outside the accepted range.
  for (unsigned g : {0u, 1u, 7u}) {
    Crafted b = base();
    b.tables = g;
    rows.push_back({"table count outside 2 to 6", b, Error::BadBlockHeader});
  }
  {
    Crafted b = base();
    b.selectors = 0;
    rows.push_back({"no selectors", b, Error::BadBlockHeader});
  }
  {
    Crafted b = base();
    // Two tables allow indexes 0 and 1, so two ones before the zero name a table that does not
    // exist.
    b.selector_unary = 2;
    rows.push_back({"selector equal to the table count", b, Error::BadBlockHeader});
  }
  {
    Crafted b = base();
    b.start_len = 0;
    rows.push_back({"code length 0", b, Error::BadHuffmanTables});
  }
  {
    Crafted b = base();
    // 20 is the longest code allowed; the step 10 raises the length to 21.
    b.start_len = 20;
    b.first_ops = "10";
    rows.push_back({"code length 21", b, Error::BadHuffmanTables});
  }
  {
    Crafted b = base();
    // The step 11 lowers the shortest length, 1, to 0.
    b.start_len = 1;
    b.first_ops = "11";
    rows.push_back({"code length stepping to 0", b, Error::BadHuffmanTables});
  }
  {
    Crafted b = base();
    // 61 symbols with the end marker, but one selector covers only 50, so the 51st has no table.
    b.symbols.assign(60, 2);
    b.symbols.push_back(3);
    b.selectors = 1;
    rows.push_back({"selectors run out", b, Error::CorruptBlockData});
  }
  {
    // 22 RUNA digits.
    Crafted b = base();
    b.symbols.assign(22, 0);
    b.symbols.push_back(3);
    rows.push_back({"run with 22 digits", b, Error::CorruptBlockData});
  }
  {
    // RUNB digits 0..18: 2 * (2^19 - 1) bytes, beyond level 1's 100,000.
    Crafted b = base();
    b.symbols.assign(19, 1);
    b.symbols.push_back(3);
    rows.push_back({"block longer than the level allows", b, Error::CorruptBlockData});
  }
  {
    Crafted b = block_of({'a', 'a', 'a', 'a'}, 0, 0);
    rows.push_back({"four equal bytes without a count", b, Error::CorruptBlockData});
  }
  {
    Crafted b = base();
    b.crc = 0x12345678;
    rows.push_back({"block crc", b, Error::BlockCrcMismatch});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row with 19 RUNB digits and an end symbol is the only one with 20 symbols, and that
    // count picks level 1 for it. Other rows use level 9, which the origPtr rows depend on.
    const Buf s = craft_stream({row.block}, row.block.symbols.size() == 20 ? 1 : 9);
    Buf out;
    auto r = decode(s, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want) << message(r.error());
    EXPECT_TRUE(out.empty());
  }
}

TEST(DecoderCrafted, CodeMatchingNoSymbol) {
  // Alphabet of 5 symbols with 3-bit codes: 101, 110 and 111 are no code.
  Crafted b = block_of({'c', 'b', 'a'}, 0, 0);
  // The symbol 7 below has to fill exactly one code, 111, so the width is checked first. Symbol 2
  // before it is valid, which puts the failure inside the symbol data.
  ASSERT_EQ(code_len(b), 3u);
  b.symbols = {2, 7};
  const Buf s = craft_stream({b});
  Buf out;
  auto r = decode(s, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::CorruptBlockData);
}

TEST(DecoderCrafted, BadBlockStillFailsWhenLaterBlocksAreFine) {
  const Buf last = {'b', 'b', 'a', 'a'};
  const Buf expect = reference_block(last, 0, false);
  Crafted good = block_of(last, 0, bitwise_crc(expect));
  // Only the stored CRC differs. craft_stream folds the changed value into the stream CRC, so the
  // block check alone can reveal it.
  Crafted bad = good;
  bad.crc ^= 1;
  Buf out;
  auto r = decode(craft_stream({bad, good}), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::BlockCrcMismatch);
  Buf out2;
  // Two good blocks also check the rotation in the combined CRC and that the second block is
  // appended after the first.
  ASSERT_TRUE(decode(craft_stream({good, good}), out2).has_value());
  Buf twice = expect;
  twice.insert(twice.end(), expect.begin(), expect.end());
  EXPECT_TRUE(out2 == twice);
}

TEST(DecoderCrafted, VerifyOffSkipsCrcChecks) {
  const Buf last = {'b', 'b', 'a', 'a'};
  Crafted b = block_of(last, 0, 0xDEADBEEF);
  Decoder d;
  d.verify_checks = false;
  Buf out;
  // Both stored CRCs, the block's and the stream's 7, are wrong for this data, so success needs
  // both comparisons to be skipped.
  ASSERT_TRUE(d.decode_stream_into(std::span<const std::uint8_t>(craft_stream({b}, 9, 7)), out).has_value());
  EXPECT_TRUE(out == reference_block(last, 0, false));
}

TEST(DecoderWorkspace, MadeOnFirstValidHeaderAndKept) {
  Decoder d;
  Buf out;
  // Long enough and with a valid level digit, but the signature is wrong, so the call must return
  // before the workspace is made.
  EXPECT_FALSE(d.decode_stream_into(std::span<const std::uint8_t>(Buf{'x', 'y', 'z', '1'}), out).has_value());
  EXPECT_FALSE(d.has_workspace());
  const Buf s = testing::libbz2_compress(testing::text_bytes(1000), 3);
  ASSERT_TRUE(d.decode_stream_into(std::span<const std::uint8_t>(s), out).has_value());
  EXPECT_TRUE(d.has_workspace());
}

TEST(DecoderRealData, LdmRecordsOfLevel2File) {
  const std::string path = std::string(MIRVOK_SHARED_DATA_DIR) + "/nexrad_l2/KLBB20160601_150025_V06";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) GTEST_SKIP() << "no shared data";
  Buf file;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
  std::fclose(f);
  // Volume header (24 bytes), then records: 4-byte big-endian signed size, bzip2 stream.
  std::size_t pos = 24, records = 0;
  Decoder d;
  while (pos + 4 <= file.size()) {
    std::int32_t size = static_cast<std::int32_t>((std::uint32_t{file[pos]} << 24) | (std::uint32_t{file[pos + 1]} << 16) |
                                                  (std::uint32_t{file[pos + 2]} << 8) | file[pos + 3]);
    // The sign is not part of the length, so only the magnitude is used to step through the file.
    if (size < 0) size = -size;
    pos += 4;
    // A record reaching past the end of the file stops the walk, so a cut-off last record is not
    // counted as a decoding failure.
    if (pos + static_cast<std::size_t>(size) > file.size()) break;
    const Buf rec(file.begin() + static_cast<std::ptrdiff_t>(pos), file.begin() + static_cast<std::ptrdiff_t>(pos) + size);
    Buf out;
    auto r = d.decode_stream_into(std::span<const std::uint8_t>(rec), out);
    ASSERT_TRUE(r.has_value()) << message(r.error());
    auto oracle = testing::libbz2_decompress(rec);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_TRUE(out == *oracle);
    pos += static_cast<std::size_t>(size);
    ++records;
  }
  // Without this, a loop that stopped at the first record would pass having tested almost nothing.
  EXPECT_GT(records, 10u);
}

}  // namespace
}  // namespace mirvok_radar_bzip2
