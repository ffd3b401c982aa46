// The shared rules of the directory-index providers: 14-digit runs, stamps, file addresses,
// frame identities, site ids, the anchor cut and the recent-frames walk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/testing/test_day.h"

namespace mirvok_radar_data::international {
namespace {

using namespace std::chrono;

using testing::stamp;

TEST(ListingRulesTest, DigitRun) {
  struct Row {
    const char* text;
    std::optional<std::string_view> run;
  };
  const std::vector<Row> rows = {
      {"T_PAGZ41_C_OKPR_20240501100500.hdf", "20240501100500"},  // the product code's 41 is passed over
      {"x202405011005001.h5", std::nullopt},                     // 15 digits only
      {"a123b20240501100500c", "20240501100500"},
      {"2024050110050", std::nullopt},                           // 13
      {"20240501100500", "20240501100500"},
      {"20240501100500_x", "20240501100500"},
      {"x_20240501100500", "20240501100500"},
      {"1234567890123456_20240501100500", "20240501100500"},     // a 16-digit run is not cut
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(listing::digit_run(r.text), r.run) << r.text;
}

TEST(ListingRulesTest, StampsAndTimes) {
  // The helper supplies the day 2024-05-01, so only the clock time is passed: 20240501100530 has
  // to equal stamp(10, 5, 30).
  EXPECT_EQ(parse_stamp("20240501100530"), stamp(10, 5, 30));
  // Each value breaks one rule: month 13, hour 24, 30 February, minute 60, second 60, then 13
  // digits, a letter in the last place and 15 digits.
  for (const char* bad : {"20241301100000", "20240501240000", "20240230100000", "20240501106000", "20240501100060",
                          "2024050110053", "2024050110053x", "202405011005300"}) {
    EXPECT_EQ(parse_stamp(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(parse_stamp("20240229235959"));  // a leap day
  // 2023 is not a leap year, so the day has to be checked against its own year and not against a
  // fixed 29.
  EXPECT_FALSE(parse_stamp("20230229000000"));
  // Hour 9, minute 5 and second 7 show that each field is padded to two digits; without the zeros
  // the text would not read back as 14 digits.
  EXPECT_EQ(stamp_text(stamp(9, 5, 7)), "20240501090507");
  EXPECT_EQ(display_time(stamp(9, 5, 7)), "2024-05-01 09:05:07");
}

TEST(ListingRulesTest, JoinIdentityAndSiteIds) {
  EXPECT_EQ(join_listing_url("http://h/d/", "f.h5"), "http://h/d/f.h5");
  EXPECT_EQ(join_listing_url("http://h/d", "f.h5"), "http://h/d/f.h5");
  // An empty directory counts as lacking its slash, so the result starts with one.
  EXPECT_EQ(join_listing_url("", "f.h5"), "/f.h5");
  EXPECT_EQ(join_listing_url("http://h/d/", "a%20b&c.h5"), "http://h/d/a%20b&c.h5");  // as the index gave it
  const std::vector<std::string> one = {"http://h/d/f.h5"};
  // The expected hash is computed from the same list, so this line pins the layout and the
  // zero-padding to 16 hex digits, not the hash values.
  EXPECT_EQ(frame_identity("brd", stamp(10, 5), one), fmt::format("brd_20240501100500_p1_h{:016x}", fnv1a64_joined(one)));
  EXPECT_EQ(frame_identity("brd", stamp(10, 5), one), frame_identity("brd", "20240501100500", one));
  // With no addresses nothing is hashed, so the starting value of 64-bit FNV-1a appears unchanged
  // next to a count of 0. The stamp is used as given, without a date check.
  EXPECT_EQ(frame_identity("x", "s", {}), "x_s_p0_hcbf29ce484222325");
  for (const char* ok : {"brd", "SKJAV", "a-b_9"}) EXPECT_TRUE(is_valid_site_id(ok)) << ok;
  for (const char* bad : {"", "a/b", "a.b", "a b", "\u00e9", "a?b", "..", "a%2f"}) EXPECT_FALSE(is_valid_site_id(bad)) << bad;
}

TEST(ListingRulesTest, AnchorCut) {
  const std::vector<StampTime> candidates = {stamp(10, 5), stamp(10, 0), stamp(10, 5), stamp(9, 55)};
  // Duplicates have to go before the cut: cutting the sorted list to 2 first would leave 10:05
  // twice and lose 10:00.
  EXPECT_EQ(cut_anchors(candidates, 2), (std::vector<StampTime>{stamp(10, 5), stamp(10, 0)}));
  EXPECT_EQ(cut_anchors(candidates, 0), (std::vector<StampTime>{stamp(10, 5)}));
  // A count above the number of distinct times returns all three and is not an error.
  EXPECT_EQ(cut_anchors(candidates, 9), (std::vector<StampTime>{stamp(10, 5), stamp(10, 0), stamp(9, 55)}));
  EXPECT_TRUE(cut_anchors({}, 3).empty());
}

TEST(ListingRulesTest, FramesFromAnchors) {
  // Builds an assembler that fails for exactly one time and otherwise puts the stamp into the
  // identity, so the checks below can tell which anchors survived and in what order.
  const auto assemble_except = [](StampTime bad) {
    return [bad](StampTime a) -> IntlResult<FramePlan> {
      if (a == bad) return mirvok_radar_base::fail("broken " + stamp_text(a));
      return FramePlan{stamp_text(a), {}, true};
    };
  };
  const std::vector<StampTime> anchors = {stamp(10, 10), stamp(10, 5), stamp(10, 0)};
  const auto older_fails = frames_from_anchors(anchors, assemble_except(stamp(10, 5)), "none");
  ASSERT_TRUE(older_fails);
  ASSERT_EQ(older_fails->size(), 2u);
  // The anchors go in as 10:10, 10:05, 10:00; 10:05 is dropped and the rest comes back reversed,
  // 10:00 before 10:10.
  EXPECT_EQ((*older_fails)[0].identity, "20240501100000");
  EXPECT_EQ((*older_fails)[1].identity, "20240501101000");
  // The failure of the newest anchor comes back with its own text, not with the "none" passed for
  // an empty list.
  EXPECT_EQ(frames_from_anchors(anchors, assemble_except(stamp(10, 10)), "none").error(), "broken 20240501101000");
  EXPECT_EQ(frames_from_anchors({}, assemble_except(stamp(10, 10)), "could not resolve").error(), "could not resolve");
}

TEST(ListingRulesTest, SitesFromDirectories) {
  const std::vector<KnownSite> table = {{"brd", "Brdy", 1.5f, 2.5f}};
  // The names are out of order and include a plain file and the name to skip, so one call covers
  // filtering, table lookup and sorting.
  const std::vector<listing::ListingEntry> entries = {
      {"zz9", true}, {"metadata", true}, {"brd", true}, {"file.txt", false}, {"ab", true}, {"abc", true}};
  const auto sites = sites_from_directories(entries, table, "p", "C", "metadata");
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[0], (IntlSite{"ab", "AB", std::nullopt, std::nullopt, "p", "C"}));
  EXPECT_EQ(sites[1].id, "abc");
  EXPECT_EQ(sites[2], (IntlSite{"brd", "Brdy", 1.5f, 2.5f, "p", "C"}));
  EXPECT_EQ(sites[3].name, "ZZ9");
  // Without a skip name the metadata directory counts as a site too, which makes five.
  EXPECT_EQ(sites_from_directories(entries, table, "p", "C").size(), 5u);
  EXPECT_TRUE(sites_from_directories({{"f", false}}, table, "p", "C").empty());
}

}  // namespace
}  // namespace mirvok_radar_data::international
