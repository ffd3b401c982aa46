/*
 * Checks the encoder as a whole and some of its stages. Streams are read back through libbz2 and
 * through Decoder and compared with the input, and for larger inputs their size is held close to
 * libbz2's. Other tests read the bit stream directly to count blocks and selectors, or call
 * rle1::fill_block and bwt::rotation_start on small inputs whose results can be worked out by
 * hand.
 */
#include "mirvok_radar_bzip2/enc/encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "mirvok_radar_bzip2/decoder.h"
#include "mirvok_radar_bzip2/enc/bwt.h"
#include "mirvok_radar_bzip2/enc/rle1.h"
#include "mirvok_radar_bzip2/oracle_test_util.h"

namespace mirvok_radar_bzip2::enc {
namespace {

using testing::Buf;

// The number of block magics found at any bit position of a stream (random data makes a
// false match vanishingly unlikely).
std::size_t block_magics(const Buf& s) {
  std::size_t count = 0;
  std::uint64_t window = 0;
  for (std::size_t bit = 0; bit < s.size() * 8; ++bit) {
    // Blocks follow one another without byte alignment, so the search moves bit by bit; the window
    // is compared only once it holds 48 bits.
    window = ((window << 1) | ((s[bit / 8] >> (7 - bit % 8)) & 1u)) & 0xFFFFFFFFFFFFull;
    if (bit >= 47 && window == 0x314159265359ull) ++count;
  }
  return count;
}

// Decodes one stream and also requires that the returned bit count, rounded up to bytes, covers
// the whole of s, so trailing bytes fail. A decoding error is recorded without stopping the test.
Buf decode_ours(const Buf& s) {
  Decoder d;
  Buf out;
  auto r = d.decode_stream_into(std::span<const std::uint8_t>(s), out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : message(r.error()));
  if (r) {
    EXPECT_EQ((*r + 7) / 8, s.size());
  }
  return out;
}

struct Case {
  const char* name;
  Buf data;
  int level;
};

TEST(EncoderOracle, Libbz2AndOurDecoderReadWhatWeWrite) {
  std::vector<Case> cases;
  for (int level = 1; level <= 9; ++level) {
    cases.push_back({"runs", testing::runs_bytes(120000 + 15000 * static_cast<std::size_t>(level), 100 + level), level});
  }
  cases.push_back({"one byte", {7}, 9});
  cases.push_back({"two bytes", {7, 7}, 9});
  cases.push_back({"three equal bytes", {5, 5, 5}, 9});
  cases.push_back({"random", testing::random_bytes(300000, 11), 9});
  cases.push_back({"random multi-block", testing::random_bytes(250000, 12), 1});
  cases.push_back({"text", testing::text_bytes(300000), 9});
  cases.push_back({"periodic, every value repeated", testing::periodic_bytes(100000, 7), 9});
  cases.push_back({"periodic period 1000", testing::periodic_bytes(150000, 1000), 2});
  cases.push_back({"1000 equal bytes", Buf(1000, 0x41), 9});
  // RLE1 turns 255 equal bytes into 5, so 2,000,000 zeros shrink to 7,844 * 5 = 39,220 bytes and
  // fit one level 9 block.
  cases.push_back({"long run", Buf(2000000, 0), 9});
  // A level 1 block closes at 100,000 - 19 = 99,981 RLE1 bytes, and a single leftover byte still
  // joins it. Without runs of four, the three sizes therefore need 1, 1 and 2 blocks.
  cases.push_back({"level 1 boundary", testing::random_bytes(99981, 3), 1});
  cases.push_back({"level 1 boundary + 1", testing::random_bytes(99982, 3), 1});
  cases.push_back({"level 1 boundary + 2", testing::random_bytes(99983, 3), 1});
  {
    Buf all;
    // 97 is odd, so v * 97 + r visits each byte value once per round; each value occurs 30 times,
    // and rotation_start has to fall back on the least rotation.
    for (int r = 0; r < 30; ++r)
      for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v * 97 + r));
    cases.push_back({"all byte values", all, 3});
  }
  {
    Buf alt;
    for (int i = 0; i < 5000; ++i) alt.push_back(i % 2 ? 'a' : 'b');
    cases.push_back({"ab repeated", alt, 9});
  }
  Encoder enc9(9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder fresh(static_cast<std::uint8_t>(c.level));
    Encoder& e = c.level == 9 ? enc9 : fresh;  // the level-9 encoder is reused across cases
    const Buf s = e.encode(std::span<const std::uint8_t>(c.data));
    auto oracle = testing::libbz2_decompress(s);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_TRUE(*oracle == c.data);
    EXPECT_TRUE(decode_ours(s) == c.data);
    const Buf ref = testing::libbz2_compress(c.data, c.level);
    if (c.data.size() > 10000) {
      EXPECT_LE(static_cast<double>(s.size()), static_cast<double>(ref.size()) * 1.01) << s.size() << " vs " << ref.size();
    }
  }
}

TEST(EncoderOracle, SmallAlphabetsAndDeepSuffixSortRecursion) {
  // Few symbols and repeats make many equal LMS substrings, so the suffix sort recurses deeply;
  // every stream must still decode back.
  std::mt19937 rng(5);
  Encoder e(1);
  Decoder d;
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % (round < 200 ? 300 : 20000);
    const unsigned alphabet = 1 + rng() % 3;
    Buf data(n);
    const std::size_t period = 1 + rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      // Odd rounds draw at random from one to three values, even rounds repeat a pattern of up to
      // 40 bytes; every seventh round then replaces about one byte in 50 with an arbitrary one.
      data[i] = static_cast<std::uint8_t>(round % 2 ? rng() % alphabet : (i % period) % alphabet);
      if (round % 7 == 0 && rng() % 50 == 0) data[i] = static_cast<std::uint8_t>(rng());
    }
    const Buf s = e.encode(std::span<const std::uint8_t>(data));
    Buf back;
    ASSERT_TRUE(d.decode_stream_into(std::span<const std::uint8_t>(s), back).has_value()) << round;
    ASSERT_TRUE(back == data) << round;
  }
}

TEST(EncoderStream, EmptyInputIsTheFourteenByteStream) {
  for (std::uint8_t level : {1, 9}) {
    Encoder e(level);
    const Buf s = e.encode({});
    // With no block, the stream is 4 header bytes, 6 bytes of end magic and a 4-byte combined CRC
    // that is still 0.
    const Buf want = {'B', 'Z', 'h', static_cast<std::uint8_t>('0' + level), 0x17, 0x72, 0x45,
                      0x38, 0x50, 0x90, 0, 0, 0, 0};
    EXPECT_TRUE(s == want);
  }
}

TEST(EncoderStream, FullLevel9BlockHasAtMost18002Selectors) {
  // Random bytes have no runs: a full block has about as many symbols as bytes.
  const Buf data = testing::random_bytes(950000, 77);
  Encoder e(9);
  const Buf s = e.encode(std::span<const std::uint8_t>(data));
  // Skips the stream header, block magic, block CRC, one zero bit and origPtr, 137 bits in all.
  std::size_t bit = 32 + 48 + 32 + 1 + 24;
  auto take = [&](unsigned n) {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k, ++bit) v = (v << 1) | ((s[bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
  };
  const std::uint32_t groups = take(16);
  for (int i = 0; i < 16; ++i) {
    if (groups & (0x8000u >> i)) take(16);
  }
  const std::uint32_t tables = take(3);
  const std::uint32_t selectors = take(15);
  EXPECT_EQ(tables, 6u);
  // About 899,981 RLE1 bytes plus the end symbol make close to 18,000 groups of 50.
  EXPECT_GT(selectors, 17900u);
  EXPECT_LE(selectors, 18002u);
  EXPECT_TRUE(decode_ours(s) == data);
}

TEST(EncoderStream, Level1BlockBoundaries) {
  struct Row {
    std::size_t size;
    std::size_t blocks;
  } rows[] = {{99981, 1}, {99982, 1}, {99983, 2}};
  Encoder e(1);
  for (const auto& row : rows) {
    Buf data(row.size);
    // Bytes two positions apart always differ, so there is no run to shorten and the RLE1 length
    // equals the input size.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 2 ? i % 251 : 255 - i % 241);
    const Buf s = e.encode(std::span<const std::uint8_t>(data));
    EXPECT_EQ(block_magics(s), row.blocks) << row.size;
    EXPECT_TRUE(decode_ours(s) == data);
  }
}

TEST(EncoderRle1, RunsAndLastByte) {
  std::array<bool, 256> used{};
  std::vector<std::uint8_t> dest(200);
  {
    const Buf in(1000, 9);
    auto f = rle1::fill_block(std::span<const std::uint8_t>(in), 0, 100, dest.data(), used);
    ASSERT_EQ(f.length, 20u);
    // 1000 = 3 * 255 + 235: three times four nines and the count 251, then four nines and 235 - 4
    // = 231. The count bytes are marked as used too.
    const Buf want = {9, 9, 9, 9, 251, 9, 9, 9, 9, 251, 9, 9, 9, 9, 251, 9, 9, 9, 9, 231};
    EXPECT_TRUE(Buf(dest.begin(), dest.begin() + 20) == want);
    EXPECT_TRUE(used[9] && used[251] && used[231]);
  }
  {
    // The block reaches its maximum with one input byte left: that byte joins it.
    Buf in(11);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i + 1);
    auto f = rle1::fill_block(std::span<const std::uint8_t>(in), 0, 10, dest.data(), used);
    EXPECT_EQ(f.length, 11u);
    EXPECT_EQ(f.next_input, 11u);
    Buf in12(12);
    for (std::size_t i = 0; i < in12.size(); ++i) in12[i] = static_cast<std::uint8_t>(i + 1);
    f = rle1::fill_block(std::span<const std::uint8_t>(in12), 0, 10, dest.data(), used);
    EXPECT_EQ(f.length, 10u);
    EXPECT_EQ(f.next_input, 10u);
  }
}

TEST(EncoderBwt, RotationChoice) {
  auto doubled = [](const Buf& b) {
    Buf d = b;
    d.insert(d.end(), b.begin(), b.end());
    d.resize(d.size() + 8, 0);
    return d;
  };
  // In the first row only 9 is unique, at offset 2, so the start is 3. In the last row no value is
  // unique; candidates 1 and 4 match over all 6 bytes and the smaller wins.
  struct Row {
    const char* name;
    Buf block;
    std::size_t start;
  } rows[] = {
      {"unique value: start after it", {5, 3, 9, 5, 3}, 3},
      {"smallest value fills the block", {4, 4, 4}, 0},
      {"least rotation", {2, 1, 2, 1, 1, 2}, 3},
      {"periodic: smaller start", {3, 1, 2, 3, 1, 2}, 1},
  };
  for (const auto& row : rows) {
    const Buf d = doubled(row.block);
    EXPECT_EQ(bwt::rotation_start(d.data(), row.block.size()), row.start) << row.name;
  }
}

TEST(EncoderWorkspace, MadeOnFirstEncodeAndKept) {
  Encoder e(2);
  EXPECT_FALSE(e.has_workspace());
  const Buf a = testing::text_bytes(1000);
  const Buf s1 = e.encode(std::span<const std::uint8_t>(a));
  EXPECT_TRUE(e.has_workspace());
  // The second run works on arrays already filled by the first, so this checks that the output
  // does not depend on their earlier contents.
  EXPECT_TRUE(e.encode(std::span<const std::uint8_t>(a)) == s1);
}

}  // namespace
}  // namespace mirvok_radar_bzip2::enc
