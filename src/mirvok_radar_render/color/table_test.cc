/*
 * Checks the text format of colour tables through the public parser and the line routines under
 * it. The parser tests feed short palette texts to two helpers, one for texts that must parse and
 * one for texts that must fail, then compare stops, modes, units and error messages. Both helpers
 * start in stepped mode unless a test passes another, so a case expecting stepped shows that its
 * lines left the default alone. The last test calls the line routines directly, where number
 * syntax and key spelling can be pinned more finely than through a whole table.
 */
#include "mirvok_radar_render/color/table.h"

#include "mirvok_radar_render/color/builtin.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirvok_radar_render::color {
namespace {

// On failure the parser's message is logged and a fallback table is returned, so the caller goes
// on with a real table instead of reading an empty result.
ColorTable parsed(std::string_view text, SampleMode mode = Stepped{}) {
  auto t = ColorTable::parse_with_default_mode("t", text, mode);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? std::move(*t) : invalid_table_fallback();
}

// A text that parses by mistake yields an empty string, which equals none of the expected
// messages, so the comparison in the caller fails as well.
std::string failure(std::string_view text, SampleMode mode = Stepped{}) {
  auto t = ColorTable::parse_with_default_mode("t", text, mode);
  EXPECT_FALSE(t.has_value());
  return t ? std::string() : t.error().message();
}

TEST(ColorTableText, FailuresNameTheLineAndReason) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Blank lines and comments count towards the line number, and CRLF counts as one line end. 1e40
  // exceeds the float range and becomes infinity, so it is refused like nan. An infinite component
  // is an error, while an infinite stop value only drops that stop and leaves too few.
  const Case cases[] = {
      {"", "color table needs at least two color stops"},
      {"color: 10 1 2 3\n", "color table needs at least two color stops"},
      {"# comment\n\ncolor: 10 1 2\n", "invalid color table line 3: expected value plus RGB or RGBA components"},
      {"color: 1 1 2 3\r\n\r\ncolor4: 5 1 2 3\r\n", "invalid color table line 3: expected value plus RGB or RGBA components"},
      {"color: 10 1e40 0 0\ncolor: 20 0 0 0\n", "invalid color table line 1: color component must be finite"},
      {"color: 10 nan 0 0\n", "invalid color table line 1: color component must be finite"},
      {"color: 10 0 0 0 1 2 inf\n", "invalid color table line 1: color component must be finite"},
      {"color: 10 0 0 0\ncolor: 20 0 0 0\nrf: 1 2\n", "invalid color table line 3: expected RGB components"},
      {"color: inf 0 0 0\ncolor: 20 0 0 0\n", "color table needs at least two color stops"},
      {"color: 20 0 0 0\ncolor: 20 1 1 1\n", "color table needs at least two color stops"},
      // A later line that would fail is never read once an earlier one failed.
      {"$$\n;x\ncolor: 1\ncolor: 1 2\n", "invalid color table line 3: expected value plus RGB or RGBA components"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(ColorTableText, ComponentsRoundAndClamp) {
  // 127.5 rounds to 128, 300 and -5 clamp to 255 and 0. In the second line -0.5 ends at 0, 0.49
  // rounds down and 254.5 rounds up to 255.
  const auto t = parsed("color: 0 300 -5 127.5\ncolor: 1 -0.5 0.49 254.5\n");
  EXPECT_EQ(t.stops()[0].color, (Rgba{255, 0, 128, 255}));
  EXPECT_EQ(t.stops()[1].color, (Rgba{0, 0, 255, 255}));
}

TEST(ColorTableText, EndColoursAndSolidStops) {
  const auto t = parsed(
      "color: 0 1 2 3 4 5 6\n"
      "color: 1 1 2 3 4 5\n"
      "solidcolor: 2 7 8 9 1 1 1\n"
      "color4: 3 1 2 3 4 5 6 7 8\n"
      "color: 4 1 2 3 # a comment of words\n"
      "color: 5 1 2 3 # comment 9 9 9\n");
  const auto& s = t.stops();
  // Stop 1 has five components, too few for a second RGB colour, so it has no end colour. A solid
  // stop ends in its own colour and ignores the extra 1 1 1. Text after # is not cut off: words
  // are skipped as non-numbers, but 9 9 9 in the last line is read as the end colour.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].end_color, (Rgba{4, 5, 6, 255}));
  EXPECT_FALSE(s[1].end_color.has_value());
  EXPECT_EQ(s[2].end_color, (Rgba{7, 8, 9, 255}));
  EXPECT_EQ(s[3].color, (Rgba{1, 2, 3, 4}));
  EXPECT_EQ(s[3].end_color, (Rgba{5, 6, 7, 8}));
  EXPECT_FALSE(s[4].end_color.has_value());
  EXPECT_EQ(s[5].end_color, (Rgba{9, 9, 9, 255}));
}

TEST(ColorTableText, RangeFoldedColour) {
  // A three-component colour keeps the default alpha of 245; with four or more the fourth is the
  // alpha and the rest is ignored.
  EXPECT_EQ(parsed("color: 0 0 0 0\ncolor: 1 0 0 0\n").range_folded_color(), (Rgba{126, 80, 196, 245}));
  EXPECT_EQ(parsed("color: 0 0 0 0\ncolor: 1 0 0 0\nRF: 1 2 3\n").range_folded_color(), (Rgba{1, 2, 3, 245}));
  EXPECT_EQ(parsed("color: 0 0 0 0\ncolor: 1 0 0 0\nRange_Folded_Color: 1 2 3 4 5\n").range_folded_color(),
            (Rgba{1, 2, 3, 4}));
}

TEST(ColorTableText, DuplicatesKeepTheEarlierLineAndSortStably) {
  const auto t = parsed("color: 20 2 2 2\ncolor: 10 1 1 1\ncolor: 20 3 3 3\ncolor: 0 0 0 0\ncolor: -0 9 9 9\n");
  // Five lines give four stops: the second 20 is dropped, while -0 and 0 differ in their bits and
  // both stay, with -0 first.
  ASSERT_EQ(t.stops().size(), 4u);
  EXPECT_TRUE(std::signbit(t.stops()[0].value));
  EXPECT_EQ(t.stops()[0].color[0], 9);
  EXPECT_EQ(t.stops()[1].value, 0.0f);
  EXPECT_FALSE(std::signbit(t.stops()[1].value));
  EXPECT_EQ(t.stops()[3].color[0], 2);
}

TEST(ColorTableText, UnitsScaleAndStep) {
  auto kts = parsed("units: kts\ncolor: 10 0 0 0\ncolor: 20 0 0 0\n");
  EXPECT_EQ(kts.stops()[0].value, 10.0f * 0.514444f);
  EXPECT_EQ(kts.stops()[1].value, 20.0f * 0.514444f);
  EXPECT_EQ(kts.units(), "kts");
  // An explicit scale divides the values and replaces the unit conversion: 10 / 2 = 5, with no
  // knot factor applied.
  auto scaled = parsed("Units: KTS\nscale: 2\ncolor: 10 0 0 0\ncolor: 20 0 0 0\n");
  EXPECT_EQ(scaled.stops()[0].value, 5.0f);
  EXPECT_EQ(scaled.stops()[1].value, 10.0f);
  // A scale line without a usable number clears an earlier scale.
  auto cleared = parsed("scale: 2\nscale: none\ncolor: 10 0 0 0\ncolor: 20 0 0 0\n");
  EXPECT_EQ(cleared.stops()[0].value, 10.0f);

  struct Case {
    std::string_view text;
    SampleMode mode;
  };
  // A step of zero, a word or nothing leaves the default mode. A later smooth or mode line
  // overrides an earlier step, and the step is converted with the units just as stop values are.
  const Case modes[] = {
      {"step: 5\n", Quantized{5.0f, 0.0f}},
      {"units: kts\nstep: 5\n", Quantized{5.0f * 0.514444f, 0.0f}},
      {"step: 0\n", Stepped{}},
      {"step: five\n", Stepped{}},
      {"step:\n", Stepped{}},
      {"step: 5\nsmooth: yes\n", Interpolated{}},
      {"step: 0\nmode: smooth\n", Interpolated{}},
      {"smooth: no\n", Stepped{}},
      {"Sample_Mode: weird\n", Stepped{}},
      {"interpolation: Linear\n", Interpolated{}},
  };
  for (const auto& c : modes) {
    const auto t = parsed(std::string(c.text) + "color: 0 0 0 0\ncolor: 1 0 0 0\n");
    EXPECT_EQ(t.sample_mode(), c.mode) << c.text;
  }
  // A palette default ignores every step line.
  EXPECT_EQ(parsed("step: 5\ncolor: 0 0 0 0\ncolor: 1 0 0 0\n", Banded{}).sample_mode(), SampleMode(Banded{}));
}

TEST(ColorTableText, LinesKeysAndSeparators) {
  // Key and value split by a blank; no-break spaces between numbers; CRLF line ends.
  const auto t = parsed("Product BR\r\nSolid Color:5\xC2\xA0" "1\xC2\xA0" "2\xC2\xA0" "3\r\ncolor:10,4;5 6\r\nword\r\n");
  // The colon wins over the blank, so "Solid Color" stays one key. The line "word" has no
  // separator and is skipped.
  ASSERT_EQ(t.stops().size(), 2u);
  EXPECT_EQ(t.product(), "BR");
  EXPECT_EQ(t.stops()[0].color, (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(t.stops()[1].color, (Rgba{4, 5, 6, 255}));
  // A byte-order mark makes the first key unknown, so that line is ignored.
  const auto bom = parsed("\xEF\xBB\xBFproduct: BR\ncolor: 0 0 0 0\ncolor: 1 0 0 0\n");
  EXPECT_FALSE(bom.product().has_value());
  // An empty value clears.
  EXPECT_FALSE(parsed("product: X\nproduct:\ncolor: 0 0 0 0\ncolor: 1 0 0 0\n").product().has_value());
}

TEST(ColorTableLines, Routines) {
  EXPECT_EQ(normalize_key(" Range_Folded\tColor"), "rangefoldedcolor");
  EXPECT_EQ(normalize_key("Solid-Color"), "solid-color");
  EXPECT_EQ(split_key_value("a:b: c "), (std::pair<std::string, std::string>{"a", "b: c"}));
  EXPECT_EQ(split_key_value("color\t1 2"), (std::pair<std::string, std::string>{"color", "1 2"}));
  EXPECT_FALSE(split_key_value("word").has_value());
  const auto mixed = parse_numbers("1, 2;3 x +4 -.5 1e3 INF nan 1e39 0x10 1.2.3 5.");
  // x, 0x10 and 1.2.3 are skipped whole rather than read up to the first bad character, leaving
  // ten numbers.
  ASSERT_EQ(mixed.size(), 10u);
  EXPECT_EQ(mixed[3], 4.0f);
  EXPECT_EQ(mixed[4], -0.5f);
  EXPECT_EQ(mixed[5], 1000.0f);
  EXPECT_TRUE(std::isnan(mixed[7]));
  EXPECT_EQ(mixed[9], 5.0f);
  const auto n = parse_numbers("1e39 -inf Infinity 1e-40");
  ASSERT_EQ(n.size(), 4u);
  EXPECT_TRUE(std::isinf(n[0]) && n[0] > 0);
  EXPECT_TRUE(std::isinf(n[1]) && n[1] < 0);
  EXPECT_TRUE(std::isinf(n[2]));
  EXPECT_GT(n[3], 0.0f);
  EXPECT_EQ(parse_positive_f32("1e-40"), 1e-40f);
  // The first number decides: a later 5 does not stand in for -1.
  EXPECT_FALSE(parse_positive_f32("-1 5").has_value());
  EXPECT_FALSE(parse_positive_f32("inf").has_value());
  EXPECT_EQ(unit_value_to_mps_scale(" MPH "), 0.44704f);
  EXPECT_EQ(unit_value_to_mps_scale("kft"), 304.8f);
  EXPECT_EQ(unit_value_to_mps_scale("dBZ"), 1.0f);
  EXPECT_EQ(non_empty("  x "), "x");
  EXPECT_FALSE(non_empty(" \xC2\xA0 ").has_value());
  EXPECT_EQ(normalize_line("a\xC2\xA0" "b"), "a b");
}

}  // namespace
}  // namespace mirvok_radar_render::color
