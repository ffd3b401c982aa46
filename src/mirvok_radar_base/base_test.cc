/*
 * Checks the base helpers for byte reading, checked arithmetic, float and string rendering, error
 * propagation and large-block reuse. Most tests are tables of inputs with exact expected results,
 * picked at the edges where behaviour changes, and they stream the input so that a failing row can
 * be identified. The cursor and large-buffer tests instead depend on the order of their steps,
 * since each step relies on the state left by the one before.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_base/text.h"

namespace mirvok_radar_base {
namespace {

TEST(ByteCursor, ReadsBothByteOrdersAndFailsStickily) {
  const std::array<std::byte, 7> raw{std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04},
                                     std::byte{0x05}, std::byte{0x06}, std::byte{0x07}};
  // The base of 100 makes offset() differ from position(). Two 2-byte reads leave position 4 and
  // offset 104, with 7 - 4 = 3 bytes remaining, so the 4-byte read fails and reports need 4, have
  // 3.
  ByteCursor c(raw, 100);
  EXPECT_EQ(c.be_u16(), 0x0102);
  EXPECT_EQ(c.le_u16(), 0x0403);
  EXPECT_EQ(c.offset(), 104u);
  EXPECT_FALSE(c.be_u32().has_value());  // 3 bytes left
  ASSERT_TRUE(c.failed());
  EXPECT_EQ(c.failure()->offset, 104u);
  EXPECT_EQ(c.failure()->need, 4u);
  EXPECT_EQ(c.failure()->have, 3u);
  // Three bytes remain, so this read would fit. It fails only because of the earlier failure.
  EXPECT_FALSE(c.u8().has_value()) << "a failure is sticky";
  EXPECT_EQ(c.position(), 4u) << "a failed read does not move";
}

TEST(ByteCursor, SeekSkipAndVariableWidth) {
  const std::array<std::byte, 5> raw{std::byte{0xff}, std::byte{0x34}, std::byte{0x12}, std::byte{0}, std::byte{0}};
  ByteCursor c(raw);
  EXPECT_TRUE(c.skip(1));
  // After the skip of 0xff the bytes are 34 12 00, lowest first, which gives 0x001234.
  EXPECT_EQ(c.le_uint(3), 0x1234u);
  // Widths above 8 are refused before any byte is read, because the result is a uint64_t.
  EXPECT_FALSE(c.le_uint(9).has_value());
  // The first cursor has already failed, so seek needs a fresh one. Position 5 would be the end of
  // the span and allowed; 6 is past it.
  ByteCursor d(raw);
  EXPECT_FALSE(d.seek(6));
  EXPECT_TRUE(d.failed());
  EXPECT_EQ(load_be<uint16_t>(raw, 4), std::nullopt);
  EXPECT_EQ(load_be<uint16_t>(raw, 3), 0);
  // The offset is compared with the size before the two are subtracted, so a huge offset cannot
  // wrap around and appear to fit.
  EXPECT_EQ(load_be<uint16_t>(raw, SIZE_MAX), std::nullopt);
}

TEST(Checked, OverflowIsNullopt) {
  EXPECT_EQ(checked_add<uint32_t>(0xffffffffu, 1), std::nullopt);
  // 2^40 * 2^30 = 2^70 does not fit in 64 bits, while the 2^50 of the next line does.
  EXPECT_EQ(checked_mul<uint64_t>(1ull << 40, 1ull << 30), std::nullopt);
  EXPECT_EQ(checked_mul<uint64_t>(1ull << 20, 1ull << 30), 1ull << 50);
  EXPECT_EQ(checked_sub<size_t>(1, 2), std::nullopt);
  EXPECT_EQ((checked_cast<uint8_t>(300)), std::nullopt);
  EXPECT_EQ((checked_cast<int8_t>(-5)), -5);
}

TEST(Checked, SaturatingCast) {
  struct Row {
    double in;
    int64_t want_i64;
    int want_u8;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row runs through a signed 64-bit and an unsigned 8-bit target: -2.7 truncates to -2 in
  // the first and clamps to 0 in the second. 9.3e18 lies just above 2^63, about 9.22e18.
  for (const Row& r : {Row{nan, 0, 0}, Row{inf, INT64_MAX, 255}, Row{-inf, INT64_MIN, 0}, Row{1e300, INT64_MAX, 255},
                       Row{-2.7, -2, 0}, Row{2.7, 2, 2}, Row{255.9, 255, 255}, Row{9.3e18, INT64_MAX, 255}}) {
    EXPECT_EQ(saturating_cast<int64_t>(r.in), r.want_i64) << r.in;
    EXPECT_EQ(saturating_cast<uint8_t>(r.in), r.want_u8) << r.in;
  }
  EXPECT_EQ(saturating_round<int>(2.5), 3);
  EXPECT_EQ(saturating_round<int>(-2.5), -3);
  // INT32_MAX converted to float rounds up to 2^31, which is why the cast compares with >= at the
  // upper limit.
  EXPECT_EQ(saturating_cast<int32_t>(3e9f), INT32_MAX);
}

TEST(Checked, SaturatingF32) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  constexpr double MAX = static_cast<double>(std::numeric_limits<float>::max());
  // Floats just below the maximum are 2^104 apart. MAX + 2^102 is a quarter step up and rounds
  // back to the maximum, while MAX + 2^103 is exactly halfway and goes to infinity.
  const std::pair<double, float> cases[] = {
      {1.0, 1.0f}, {0.1, 0.1f}, {1e40, INF}, {-1e40, -INF}, {1e300, INF},
      {MAX, std::numeric_limits<float>::max()}, {MAX + 0x1p102, std::numeric_limits<float>::max()},
      {MAX + 0x1p103, INF}, {-(MAX + 0x1p102), -std::numeric_limits<float>::max()}};
  for (const auto& [in, want] : cases) EXPECT_EQ(saturating_f32(in), want) << in;
  EXPECT_TRUE(std::isnan(saturating_f32(std::nan(""))));
}

TEST(FloatText, ShortestWithoutExponent) {
  struct Row {
    double in;
    const char* want;
  };
  for (const Row& r : {Row{0.1, "0.1"}, Row{1e15, "1000000000000000"}, Row{1e-5, "0.00001"}, Row{-2.5, "-2.5"},
                       Row{3.0, "3"}, Row{0.0, "0"}, Row{123.456, "123.456"}, Row{1e21, "1000000000000000000000"},
                       Row{std::nan(""), "NaN"}, Row{-INFINITY, "-inf"}}) {
    EXPECT_EQ(shortest_float_text(r.in), r.want);
  }
  // Single precision keeps its own shortest digits (64.09f widened to double would print more).
  EXPECT_EQ(shortest_float_text(64.09f), "64.09");
  EXPECT_EQ(shortest_float_text(0.3f), "0.3");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("a b"), "\"a b\"");
  // The explicit length of 11 is needed because the input holds a NUL, where a plain literal would
  // be cut short. The final two bytes are one valid UTF-8 letter and pass through unescaped.
  EXPECT_EQ(quoted(std::string_view("q\"\\\n\r\t\0\x1b\x7f\xc3\xa9", 11)), "\"q\\\"\\\\\\n\\r\\t\\0\\u{1b}\\u{7f}\xc3\xa9\"");
}

Result<int, std::string> half(int v) {
  if (v % 2) return fail(std::string("odd"));
  return v / 2;
}
Result<int, std::string> quarter(int v) {
  MIRVOK_TRY_ASSIGN(int h, half(v));
  MIRVOK_TRY_ASSIGN(auto q, half(h));
  return q;
}
Status<std::string> check_even(int v) {
  MIRVOK_TRY(half(v));
  return {};
}

TEST(Result, PropagationMacros) {
  // 8 halves to 4 and then to 2. 6 halves to 3, so its error comes from the second step and must
  // still reach the caller unchanged.
  EXPECT_EQ(quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_TRUE(check_even(4).has_value());
  EXPECT_EQ(check_even(3).error(), "odd");
}

TEST(Text, ReplacesInvalidUtf8AndTrimsUnicodeSpace) {
  struct Case {
    std::string in;
    std::string lossy;
  };
  // Every undecodable byte gets its own U+FFFD: the overlong C0 80 and the cut-off E2 82 each
  // yield two. The complete four-byte sequence is kept.
  for (const Case& c : std::vector<Case>{{"a\xFF", "a\xEF\xBF\xBD"},
                                         {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                         {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                         {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(utf8_lossy(as_bytes(c.in)), c.lossy) << c.in;
  }
  // Here the second member holds the trimmed text. U+3000, U+00A0, U+0085 and U+2028 count as
  // space, but the control 0x1F does not, and a lone A0 byte is not an encoded U+00A0, so both
  // stay.
  for (const Case& c : std::vector<Case>{{" \t a b \n", "a b"},
                                         {"\xE3\x80\x80" "id" "\xC2\xA0", "id"},
                                         {"\xC2\x85\xE2\x80\xA8", ""},
                                         {"\x1F" "x", "\x1F" "x"},
                                         {"x\xA0", "x\xA0"}}) {
    EXPECT_EQ(trim_unicode_space(c.in), c.lossy) << c.in;
  }
  EXPECT_EQ(trim_end_unicode_space(" edit 2 \xE3\x80\x80\n"), " edit 2");
  EXPECT_EQ(trim_end_unicode_space("\t\n"), "");
}

// Text from a file never reaches a terminal as a control sequence.
TEST(Text, TerminalSafeEscapesControlCharacters) {
  struct Case {
    std::string in;
    bool keep_line_feeds;
    std::string out;
  };
  // Tabs pass, and line feeds pass only when the flag asks for it. C2 9B encodes the control
  // U+009B and is escaped, whereas a bare 9B is invalid and becomes U+FFFD. Literals are split
  // after \x9B because a hex escape would swallow the digits that follow.
  for (const Case& c : std::vector<Case>{
           {"KTLX", false, "KTLX"},
           {"\x1b]0;owned\x07name", false, "\\x1b]0;owned\\x07name"},
           {"a\tb", false, "a\tb"},
           {"a\nb\rc", false, "a\\x0ab\\x0dc"},
           {"a\nb", true, "a\nb"},
           {"\xC2\x9B" "31m", false, "\\x9b31m"},
           {"\xC2\xA0\xC3\xA9", false, "\xC2\xA0\xC3\xA9"},
           {std::string("\0x", 2), false, "\\x00x"},
           {"\x9B" "1m", false, "\xEF\xBF\xBD" "1m"},
       }) {
    EXPECT_EQ(terminal_safe(c.in, c.keep_line_feeds), c.out) << c.in;
  }
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
}

// A file name shown in a message keeps every byte recognisable: bytes that are not UTF-8 as
// their escapes, control characters as for any text.
TEST(Text, TerminalSafeBytesEscapesWhatIsNotUtf8) {
  // Unlike terminal_safe, an invalid byte such as a lone C3 keeps its value as \xc3 instead of
  // turning into U+FFFD.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"bad-\xff-name.h5", "bad-\\xff-name.h5"},
           {"caf\xC3\xA9/\xC3", "caf\xC3\xA9/\\xc3"},
           {"a\nb\x1b", "a\\x0ab\\x1b"},
           {"\xC2\x9B", "\\x9b"},
           {"KTLX.ar2v", "KTLX.ar2v"},
       }) {
    EXPECT_EQ(terminal_safe_bytes(in), out) << in;
  }
}

}  // namespace
}  // namespace mirvok_radar_base

// A freed large block serves the next allocation that fits it closely; a much smaller one gets
// a block of its own, and small allocations never touch the kept block.
TEST(LargeBuffer, KeepsTheLastFreedBlockForReuse) {
  namespace b = mirvok_radar_base;
  const size_t size = 5 * b::LARGE_BUFFER_BYTES + 17;
  void* first = b::large_buffer_allocate(size);
  b::large_buffer_free(first, size);
  // Asking for 1000 bytes less is close enough to get the same block back. It is then freed with
  // the size that was requested, not with the original one.
  void* again = b::large_buffer_allocate(size - 1000);
  EXPECT_EQ(again, first);
  b::large_buffer_free(again, size - 1000);
  void* small = b::large_buffer_allocate(b::LARGE_BUFFER_BYTES);
  EXPECT_NE(small, first);
  b::large_buffer_free(small, b::LARGE_BUFFER_BYTES);
  void* other = b::large_buffer_allocate(size);
  // The kept block still serves the full size after being freed as size - 1000, and freeing the
  // small block has not displaced it.
  EXPECT_EQ(other, first);
  b::large_buffer_free(other, size);
}
