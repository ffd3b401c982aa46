/*
 * Pins which texts the value readers accept, what they read them as, and in most cases the exact
 * wording of a refusal. The sweep and time tests walk tables whose row name is printed with a
 * failure; the others state their cases directly or loop over lists of bad texts. A refusal is
 * compared with a message built from the input itself, so a change to a message in the readers
 * must be made here too. The tests share no state and can run in any order.
 */
#include "mirvok_radar_cli/cmdline/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "mirvok_radar_cli/cmdline/choices.h"

namespace mirvok_radar_cli {
namespace {

// Both ends are included, so range(0, 4095) has 4096 elements. low must not exceed high, or the
// unsigned size would wrap.
std::vector<std::size_t> range(std::size_t low, std::size_t high) {
  std::vector<std::size_t> v(high - low + 1);
  std::iota(v.begin(), v.end(), low);
  return v;
}

// An empty vector can mark a refusal because a list that parses holds at least one index.
struct SweepRow {
  const char* name;
  std::string text;
  std::vector<std::size_t> indices;  // empty: refused
};

TEST(SweepList, ReadsTheWrittenOrderOrRefusesWithTheWholeText) {
  // 0 to 4094 is 4095 entries, and the 7 makes exactly 4096. As 7 is already in the range, the row
  // also shows that the cap counts entries, not distinct indices.
  std::vector<std::size_t> to_4094_then_7 = range(0, 4094);
  to_4094_then_7.push_back(7);
  // The rows sit on both sides of each limit: 0-4095 fills the cap and 0-4096 passes it by one.
  // The largest pair checks that the fill loop ends at the top of the 64-bit range instead of
  // wrapping.
  const std::vector<SweepRow> rows = {
      {"list", "0,2,5-9", {0, 2, 5, 6, 7, 8, 9}},
      {"written order", "5,0-2", {5, 0, 1, 2}},
      {"repeats", "0,0", {0, 0}},
      {"blanks", " 1 , 3 - 5 ", {1, 3, 4, 5}},
      {"unicode blanks", "\u00a01,\u20032\u3000", {1, 2}},
      {"one range", "3-3", {3}},
      {"plus", "+3", {3}},
      {"plus range", "+3-+4", {3, 4}},
      {"cap", "0-4095", range(0, 4095)},
      {"cap with single", "0-4094,7", to_4094_then_7},
      {"largest index", "18446744073709551615", {18446744073709551615u}},
      {"leading zero is decimal", "010", {10}},
      {"empty", "", {}},
      {"empty item", "0,,2", {}},
      {"trailing comma", "0,2,", {}},
      {"minus", "-3", {}},
      {"open range", "3-", {}},
      {"two hyphens", "1-2-3", {}},
      {"falling", "5-3", {}},
      {"over cap", "0-4096", {}},
      {"over cap after items", "0-4095,7", {}},
      {"too large", "18446744073709551616", {}},
      {"inner blank", "1 2", {}},
      {"letter", "a", {}},
      {"hex", "0x3", {}},
      {"lone plus", "+", {}},
      {"double plus", "++3", {}},
      // A range up to the largest index fails at the cap check, before any loop or allocation.
      {"whole range after an item", "5,0-18446744073709551615", {}},
      {"whole range", "0-18446744073709551615", {}},
      {"largest pair", "18446744073709551614-18446744073709551615", {18446744073709551614u, 18446744073709551615u}},
  };
  for (const auto& row : rows) {
    auto got = SweepList::from_str(row.text);
    // ASSERT guards the access that follows, as error() needs a refusal and the arrow a value. It
    // also ends the test at the first row that goes the wrong way, so later rows are not reached.
    if (row.indices.empty()) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), "`" + row.text + "` is not a list of sweep indices such as 0,2,5-9") << row.name;
    } else {
      // The streamed error() is evaluated only when the assertion fails, that is, when there is an
      // error to read.
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      EXPECT_EQ(got->indices, row.indices) << row.name;
    }
  }
}

TEST(SweepList, ManyHugeRangesFailWithoutGrowing) {
  // Each item would wrap an unsigned count; the whole list fails on its first range.
  std::string text = "1";
  // Each range spans 2^64 entries, which is 0 in a 64-bit count; a plain sum would stay at 1 and
  // never meet the cap.
  for (int i = 0; i < 1000; ++i) text += ",0-18446744073709551615";
  auto got = SweepList::from_str(text);
  ASSERT_FALSE(got);
}

// A refusal needs its own mark, nullopt, because midnight is a valid time with all fields zero.
struct TimeRow {
  const char* name;
  std::string text;
  std::optional<TimeOfDay> time;
};

TEST(ParseTime, AcceptsTheClockFormsAndRefusesTheRest) {
  // Blanks pass before a number but not after one, hence " 07:05" against "07:05 ". A third digit
  // or a fraction is refused because it is left over once the last number has been read.
  const std::vector<TimeRow> rows = {
      {"hh:mm", "12:34", TimeOfDay{12, 34, 0, 0}},
      {"hh:mm:ss", "12:34:56", TimeOfDay{12, 34, 56, 0}},
      {"one-digit hour", "7:05", TimeOfDay{7, 5, 0, 0}},
      {"one-digit minute", "07:5", TimeOfDay{7, 5, 0, 0}},
      {"one-digit second", "12:34:5", TimeOfDay{12, 34, 5, 0}},
      {"all one digit", "1:2:3", TimeOfDay{1, 2, 3, 0}},
      {"leading space", " 07:05", TimeOfDay{7, 5, 0, 0}},
      {"leading tab", "\t07:05", TimeOfDay{7, 5, 0, 0}},
      {"space after colon", "07: 05", TimeOfDay{7, 5, 0, 0}},
      {"leap second", "23:59:60", TimeOfDay{23, 59, 59, 1'000'000'000}},
      {"midnight", "00:00", TimeOfDay{0, 0, 0, 0}},
      {"last second", "23:59:59", TimeOfDay{23, 59, 59, 0}},
      {"trailing space", "07:05 ", std::nullopt},
      {"space before colon", "07 :05", std::nullopt},
      {"hour 24", "24:00", std::nullopt},
      {"minute 60", "23:60", std::nullopt},
      {"second 61", "23:59:61", std::nullopt},
      {"no colon", "1234", std::nullopt},
      {"plus", "+1:02", std::nullopt},
      {"three-digit hour", "007:05", std::nullopt},
      {"three-digit second", "12:34:567", std::nullopt},
      {"fraction", "12:34:56.5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = parse_time(row.text);
    if (!row.time) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), "`" + row.text + "` is not a time (HH:MM or HH:MM:SS)") << row.name;
    } else {
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      EXPECT_EQ(*got, *row.time) << row.name;
    }
  }
}

// Two refusals are kept apart: text of the wrong shape, and well-shaped text that names no real
// day. 2024 is a leap year and 2023 is not, so 29 February passes only in the first.
TEST(ParseDate, AcceptsOnlyDaysThatExist) {
  using namespace std::chrono;
  EXPECT_EQ(*parse_date("2024-02-29"), year_month_day(year(2024), February, day(29)));
  EXPECT_EQ(*parse_date("2024-05-06"), year_month_day(year(2024), May, day(6)));
  EXPECT_EQ(parse_date("2023-02-29").error(), "`2023-02-29` is not a day of the calendar");
  EXPECT_EQ(parse_date("2024-02-30").error(), "`2024-02-30` is not a day of the calendar");
  EXPECT_EQ(parse_date("2024-13-01").error(), "`2024-13-01` is not a day of the calendar");
  // These fail on shape alone: "2024-2-29" has nine characters and "+2024-02-29" eleven, while
  // "29.02.2024" has ten but no hyphens where they belong.
  for (const std::string bad : {"29.02.2024", "2024-2-29", "2024-02-29 ", "+2024-02-29", "", "20240229"}) {
    EXPECT_EQ(parse_date(bad).error(), "`" + bad + "` is not a date (YYYY-MM-DD)") << bad;
  }
}

TEST(ParseInteger, IsDecimalWithoutPrefixesBlanksOrWrapping) {
  EXPECT_EQ(*parse_integer("5", 0, 10), 5);
  EXPECT_EQ(*parse_integer("+5", 0, 10), 5);
  EXPECT_EQ(*parse_integer("0", 0, 10), 0);
  // The bounds are passed as 128-bit values, so one function covers both the top of the unsigned
  // and the bottom of the signed 64-bit range.
  EXPECT_EQ(*parse_integer("18446744073709551615", 0, UINT64_MAX), static_cast<__int128>(UINT64_MAX));
  EXPECT_EQ(*parse_integer("-9223372036854775808", INT64_MIN, INT64_MAX), static_cast<__int128>(INT64_MIN));
  const std::string not_decimal = " is not a decimal integer (digits with an optional sign, no leading zero)";
  // Every text here is malformed, so the range 0 to 100 plays no part, not even for "010", whose
  // value would lie inside it.
  for (const std::string bad : {"010", "0x10", " 5", "5 ", "", "+", "-", "1e3", "1.0", "++1", "+-1", "5x"}) {
    EXPECT_EQ(parse_integer(bad, 0, 100).error(), "`" + bad + "`" + not_decimal) << bad;
  }
  EXPECT_EQ(parse_integer("-1", 0, 4294967295).error(), "-1 is not in 0..=4294967295");
  // One above the unsigned 64-bit maximum must be reported as out of range, not wrap to 0, which
  // the bounds would accept.
  EXPECT_EQ(parse_integer("18446744073709551616", 0, UINT64_MAX).error(),
            "18446744073709551616 is not in 0..=18446744073709551615");
  EXPECT_EQ(parse_integer("300", 1, 100).error(), "300 is not in 1..=100");
  // Has more than 30 digits, so it is refused by its length without being summed, yet with the
  // ordinary range message.
  EXPECT_EQ(parse_integer("99999999999999999999999999999999999999999", 1, 100).error(),
            "99999999999999999999999999999999999999999 is not in 1..=100");
}

TEST(ParseFloat, IsDecimalOnly) {
  EXPECT_EQ(*parse_float32("26.5"), 26.5f);
  EXPECT_EQ(*parse_float32("-5"), -5.0f);
  EXPECT_EQ(*parse_float32("+5"), 5.0f);
  // Exact comparison holds because the reader and the compiler both round 18.3 to the nearest
  // 32-bit value.
  EXPECT_EQ(*parse_float32("18.3"), 18.3f);
  EXPECT_EQ(*parse_float32("1e3"), 1000.0f);
  EXPECT_TRUE(std::isnan(*parse_float32("nan")));
  EXPECT_TRUE(std::isinf(*parse_float32("inf")));
  // "1e99" is well formed but too large for a float; it shares the message of malformed text.
  // "+-1" covers the sign check made before std::from_chars.
  for (const std::string bad : {"0x10", "0x1p3", "fast", "", "1,5", " 1", "1 ", "+-1", "--1", "1e99"}) {
    EXPECT_EQ(parse_float32(bad).error(), "`" + bad + "` is not a decimal number") << bad;
  }
}

TEST(SitePosition, ReadsThreeNumbersWithinRange) {
  using backend::SitePosition;
  EXPECT_EQ(*SitePosition::from_str("-33.95,151.18,50"), (SitePosition{-33.95, 151.18, 50}));
  EXPECT_EQ(*SitePosition::from_str(" 10 , 20 , -3 "), (SitePosition{10, 20, -3}));
  // The limits themselves are accepted: latitude 90 and longitude -360.
  EXPECT_EQ(*SitePosition::from_str("90,-360,0"), (SitePosition{90, -360, 0}));
  // Fewer or more than three numbers, or a part that is not a number, gives the message about
  // form; the next loop covers three readable numbers that break a limit, with nan and inf among
  // them.
  for (const std::string bad : {"10,20", "1,2,3,4", "a,b,c", "", "1,,3", "0x1,2,3"}) {
    EXPECT_EQ(SitePosition::from_str(bad).error(), "`" + bad + "` is not LAT,LON,HEIGHT (three numbers)") << bad;
  }
  for (const std::string bad : {"91,0,0", "0,361,0", "0,0,inf", "nan,0,0", "-90.5,0,0"}) {
    EXPECT_EQ(SitePosition::from_str(bad).error(),
              "`" + bad + "`: latitude within 90 degrees, longitude within 360 and a finite height")
        << bad;
  }
}

TEST(Choices, MatchNamesAndAliasesExactly) {
  using backend::OUTPUT_FORMAT_CHOICES;
  // The numbers are positions in OUTPUT_FORMAT_CHOICES, so reordering that table breaks this test.
  // Names sharing a number are one format: "nexrad" and "ar2v" both find entry 0.
  const std::vector<std::pair<std::string, std::size_t>> accepted = {
      {"level2", 0}, {"nexrad", 0}, {"ar2v", 0}, {"cfradial1", 1}, {"cfradial", 1},
      {"odim", 2},   {"odim-h5", 2}, {"odim_h5", 2}, {"fm301", 3},  {"cfradial2", 3}};
  for (const auto& [text, index] : accepted) EXPECT_EQ(find_choice(OUTPUT_FORMAT_CHOICES, text), index) << text;
  // Case, inner blanks and trailing blanks all count. The empty text checks that unused alias
  // slots do not match.
  for (const std::string bad : {"NEXRAD", "ODIM", "", "level 2", "fm301 "}) {
    EXPECT_FALSE(find_choice(OUTPUT_FORMAT_CHOICES, bad)) << bad;
  }
  EXPECT_EQ(possible_value(Fm301Flavor::Wmo).name, "wmo");
  EXPECT_FALSE(find_choice(FM301_FLAVOR_CHOICES, "WMO"));
}

}  // namespace
}  // namespace mirvok_radar_cli
