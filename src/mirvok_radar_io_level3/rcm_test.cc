/*
 * Checks how the coded radar text is split into header words, parts and groups, using short
 * hand-made messages and one real product. Hand-made inputs pass through a helper that gives each
 * parse a fresh budget, so charges never carry from one case to the next. Expected values pin both
 * what is stored and what is set aside in `unparsed`. The budget case calls the parser directly,
 * because it needs the error itself. The last case first decodes a whole file and then feeds its
 * tabular text to the same helper.
 */
#include "mirvok_radar_io_level3/rcm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_io_level3::rcm {
namespace {

// On failure it records the error and returns an empty message rather than stopping the test, so
// callers assert that a part exists before they dereference it.
RadarCodedMessage parse(std::string_view text) {
  budget::Budget b{.used = 0, .limit = budget::RCM_LIMIT};
  auto r = RadarCodedMessage::parse_within(text, b);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : RadarCodedMessage{};
}

TEST(Level3Rcm, HeaderAndParts) {
  auto empty = parse("");
  EXPECT_EQ(empty.header, (std::array<std::string, 3>{"", "", ""}));
  EXPECT_TRUE(empty.unparsed.empty());
  EXPECT_FALSE(empty.part_a || empty.part_b || empty.part_c);

  // The first three words fill the header. Words after them that come before any part are kept
  // without a part prefix.
  auto all_header = parse("  1234 ROBUU KTLX 2016 extra");
  EXPECT_EQ(all_header.header[2], "KTLX");
  EXPECT_EQ(all_header.unparsed, (std::vector<std::string>{"2016", "extra"}));

  // Part A has no end marker here: the start of part B closes it. Its time reads as 31 April 1999,
  // a day that does not exist, so the text stays while the parsed time is empty.
  auto cut = parse("1234 ROBUU KTLX /NEXRAA KTLX 3104991200 /NEXRBB KTLX 2005132017 VADNA");
  ASSERT_TRUE(cut.part_a && cut.part_b);
  EXPECT_EQ(cut.part_a->time_text, "3104991200");
  EXPECT_FALSE(cut.part_a->time);
  EXPECT_TRUE(cut.part_b->vad_not_available);
  EXPECT_TRUE(cut.part_b->time);

  // The first word of a part is taken as the site even when it spells a keyword, so the same word
  // sets the flag only in a later position.
  auto radom_site = parse("/NEXRAA RADOM");
  EXPECT_EQ(radom_site.part_a->site, "RADOM");
  EXPECT_FALSE(radom_site.part_a->radom);
  auto radom = parse("/NEXRAA KTLX 2005132017 RADOM OPER later");
  EXPECT_TRUE(radom.part_a->radom);
  EXPECT_EQ(radom.part_a->status, "OPER");
  EXPECT_EQ(radom.unparsed, (std::vector<std::string>{"A: later"}));
}

TEST(Level3Rcm, PartTimes) {
  struct Row {
    const char* text;
    bool valid;
    int year;
  };
  // Two-digit year 69 gives 2069 and 70 gives 1970. The invalid rows are 31 April, hour 24, minute
  // 60 and a text of nine digits.
  for (const Row row : {Row{"0101691200", true, 2069}, Row{"0101701200", true, 1970}, Row{"3104991200", false, 0},
                        Row{"0101992400", false, 0}, Row{"0101991260", false, 0}, Row{"010199120", false, 0}}) {
    auto t = part_time(row.text);
    EXPECT_EQ(t.has_value(), row.valid) << row.text;
    if (t) {
      EXPECT_EQ(int(t->date().year()), row.year) << row.text;
    }
  }
}

TEST(Level3Rcm, Groups) {
  // The space inside "ABC1 2B" is dropped. Its box ABC is row 2, column 4, and the B repeats level
  // 2 twice, giving 1, 2, 2, 2. AYP starts in column 99, so level 9 fits but the 26 repeats of Z
  // are clipped. AAA alone is a run without levels, while AAAX has a repeat with no level before
  // it.
  auto a = parse("/NEXRAA KTLX 2005132017 /MD PCPN /NI 3 : ABC1 2B, AYP9Z,AAA,AAAX,AA /MT620:QKH /NCEN2: CM0MMC 226016,CD0OLL");
  ASSERT_TRUE(a.part_a);
  EXPECT_EQ(a.part_a->mode, "PCPN");
  EXPECT_EQ(a.part_a->intensity_count, 3u);
  ASSERT_EQ(a.part_a->intensity_runs.size(), 3u);
  const auto& r0 = a.part_a->intensity_runs[0];
  EXPECT_EQ(r0.group, "ABC12B");
  EXPECT_EQ((std::pair{r0.row, r0.column}), (std::pair<uint8_t, uint8_t>{2, 4}));
  EXPECT_EQ(r0.levels, (std::vector<uint8_t>{1, 2, 2, 2}));
  const auto& r1 = a.part_a->intensity_runs[1];
  EXPECT_EQ((std::pair{r1.row, r1.column}), (std::pair<uint8_t, uint8_t>{3, 99}));
  EXPECT_EQ(r1.levels, (std::vector<uint8_t>{9}));
  EXPECT_EQ(a.part_a->clipped_cells, 26u);
  EXPECT_TRUE(a.part_a->intensity_runs[2].levels.empty());
  EXPECT_EQ(a.unparsed, (std::vector<std::string>{"A: AAAX", "A: AA"}));
  ASSERT_TRUE(a.part_a->echo_top);
  EXPECT_EQ(a.part_a->echo_top->top, 620);
  ASSERT_EQ(a.part_a->centroids.size(), 2u);
  EXPECT_EQ(a.part_a->centroids[0].id, "M0");
  EXPECT_EQ(a.part_a->centroids[0].numbers, (std::pair<uint16_t, uint16_t>{226, 16}));
  EXPECT_FALSE(a.part_a->centroids[1].numbers);

  // The ten characters split as 050, D, 270 and 015. A lower-case letter does not make a wind
  // group.
  auto b = parse("/NEXRBB KTLX 2005132017 050D270015, 050d270015 /ENDBB");
  ASSERT_EQ(b.part_b->winds.size(), 1u);
  EXPECT_EQ(b.part_b->winds[0].first, 50);
  EXPECT_EQ(b.part_b->winds[0].letter, 'D');
  EXPECT_EQ(b.part_b->winds[0].third, 15);
  EXPECT_EQ(b.unparsed, (std::vector<std::string>{"B: 050d270015"}));

  // Storm tops need two words, the centroid and then S, the top and its marks; the final P is what
  // is stored. Runs of spaces in a remark shrink to one.
  auto c = parse("/NEXRCC KTLX 2005132017 /NTVS1: TVS01AAA /NMES1: M13MMH /NCEN1: CM0MMC S193HP /one   two    three");
  ASSERT_TRUE(c.part_c);
  EXPECT_EQ(c.part_c->tvs_count, 1u);
  ASSERT_EQ(c.part_c->tvs.size(), 1u);
  EXPECT_EQ((std::tuple{c.part_c->tvs[0].id, c.part_c->tvs[0].row, c.part_c->tvs[0].column}), (std::tuple<uint32_t, uint8_t, uint8_t>{1, 0, 0}));
  EXPECT_EQ(c.part_c->mesocyclones.size(), 1u);
  ASSERT_EQ(c.part_c->storm_tops.size(), 1u);
  EXPECT_EQ(c.part_c->storm_tops[0].top, 193);
  EXPECT_EQ(c.part_c->storm_tops[0].mark, 'P');
  EXPECT_EQ(c.part_c->remarks, (std::vector<std::string>{"one two three"}));
}

TEST(Level3Rcm, Budget) {
  // The budget starts full, so the first charge, four bytes for the header word, already fails.
  budget::Budget full{.used = budget::RCM_LIMIT, .limit = budget::RCM_LIMIT};
  auto r = RadarCodedMessage::parse_within("1234", full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "radar coded message header needs 4 more decoded bytes with 4194304 of the 4194304-byte limit used");
}

TEST(Level3Rcm, RealMessage) {
  std::ifstream in(MIRVOK_SHARED_DATA_DIR "/nexrad_l3/KOUN_SDUS44_RCMTLX_201305202016", std::ios::binary);
  if (!in) GTEST_SKIP() << "no shared data";
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = decode_message(std::as_bytes(std::span<const char>(bytes)));
  ASSERT_TRUE(m);
  // `std::get` throws if the message is no product, and the tabular block is dereferenced
  // unchecked, so this relies on the file holding both.
  const auto& tab = *std::get<Level3Product>(m->value).blocks.tabular;
  const std::string text(tab.bytes.begin(), tab.bytes.end());
  auto rcm = parse(text);
  ASSERT_TRUE(rcm.part_a && rcm.part_b && rcm.part_c);
  EXPECT_EQ(rcm.part_a->intensity_count, 356u);
  EXPECT_EQ(rcm.part_a->mode, "PCPN");
  EXPECT_GT(rcm.part_a->intensity_runs.size(), 80u);
  EXPECT_EQ(rcm.part_a->centroid_count, 12u);
  EXPECT_EQ(rcm.part_a->centroids.size(), 12u);
  EXPECT_EQ(rcm.part_c->tvs_count, 4u);
  EXPECT_EQ(rcm.part_c->tvs.size(), 4u);
  EXPECT_EQ(rcm.part_c->mesocyclones.size(), 6u);
}

}  // namespace
}  // namespace mirvok_radar_io_level3::rcm
