// Level II and Level III archive listings and the polling-server readers, against loopback.
#include <gtest/gtest.h>

#include <date/date.h>

#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/level3.h"
#include "mirvok_radar_data/polling.h"
#include "mirvok_radar_data/testing/fake_s3.h"

namespace mirvok_radar_data {
namespace {

using namespace std::chrono;
using testing::FakeS3;
using testing::LoopbackServer;
using testing::LoopRequest;
using testing::ManualClock;
using testing::reply;

// Adds the time to midnight of the date as plain durations, so nothing here rejects an hour of 24
// or a minute of 60; callers pass real times.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// A fake S3 store, a hand-set clock and a DataAccess joined to both. The clock stands at
// 2024-05-01 18:00 UTC, so "today" in the recent listings is May 1 and one day back is April 30.
struct Fixture {
  FakeS3 s3;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc(2024, 5, 1, 18));
  // Must stay declared after s3 and clock: members are built in declaration order, and the
  // constructor reads s3's address through settings() and passes clock on.
  DataAccess access;
  Fixture() : access(settings(), clock) {}
  DataAccessSettings settings() {
    DataAccessSettings s;
    s.bucket_base_template = s3.base_template();
    s.level2_archive_bucket = "l2";
    s.level3_archive_bucket = "l3";
    return s;
  }
  std::vector<std::string> keys(const std::vector<S3Object>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o.key);
    return out;
  }
};

// Five keys go in and two come out. The _MDM key and the object of size 0 are dropped, and KTLXX
// falls outside the prefix because that ends in a slash. The 10:00 key was stored after the 12:00
// one but is listed first, so the order is ascending.
TEST(Level2ArchiveTest, DateListingDropsAndSorts) {
  Fixture f;
  f.s3.put("l2", "2024/05/01/KTLX/KTLX20240501_120000_V06");
  f.s3.put("l2", "2024/05/01/KTLX/KTLX20240501_000000_MDM");
  f.s3.put("l2", "2024/05/01/KTLX/KTLX20240501_110000_V06", {0});
  f.s3.put("l2", "2024/05/01/KTLX/KTLX20240501_100000_V06", {42});
  f.s3.put("l2", "2024/05/01/KTLXX/KTLXX20240501_100000_V06");
  auto r = level2_objects_for_date(f.access, "ktlx", date::year(2024) / 5 / 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(f.keys(*r), (std::vector<std::string>{"2024/05/01/KTLX/KTLX20240501_100000_V06",
                                                  "2024/05/01/KTLX/KTLX20240501_120000_V06"}));
  EXPECT_EQ((*r)[0].size, 42u);
  // The site was given as "ktlx", so this also pins the upper-casing, along with the escaping of
  // each slash as %2F.
  EXPECT_EQ(f.s3.server().log().back().target, "/?list-type=2&prefix=2024%2F05%2F01%2FKTLX%2F");
}

// Follows the day-by-day walk back from today through the server's request count. The counts are
// running totals, so a call added or moved here shifts the later expectations.
TEST(Level2ArchiveTest, RecentWindowOrderCountsAndRequests) {
  Fixture f;
  f.s3.put("l2", "2024/05/01/KTLX/KTLX20240501_010000_V06");
  f.s3.put("l2", "2024/05/01/KTLX/KTLX20240501_020000_V06");
  f.s3.put("l2", "2024/04/30/KTLX/KTLX20240430_220000_V06");
  f.s3.put("l2", "2024/04/30/KTLX/KTLX20240430_230000_V06");

  // A count of 0 succeeds with an empty list before a request is sent, even for a site that has no
  // data.
  auto none = recent_level2_objects(f.access, "NOSUCH", 5, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.s3.server().requests(), 0);

  // Newest first across days: May 1 gives its two keys, April 30 only its later one. That fills
  // the count of 3, so April 29 is not requested although days_back allows it, and two requests
  // are enough.
  auto three = recent_level2_objects(f.access, "KTLX", 2, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(f.keys(*three),
            (std::vector<std::string>{"2024/05/01/KTLX/KTLX20240501_020000_V06", "2024/05/01/KTLX/KTLX20240501_010000_V06",
                                      "2024/04/30/KTLX/KTLX20240430_230000_V06"}));
  EXPECT_EQ(f.s3.server().requests(), 2);

  // days_back 0 lists only today, which adds one request to the two already made.
  auto two = recent_level2_objects(f.access, "KTLX", 0, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(f.s3.server().requests(), 3);

  // days_back 2 visits today, yesterday and the day before; -5 only today.
  auto missing = recent_level2_objects(f.access, "kabc", 2, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no objects found for l2/KABC");
  EXPECT_EQ(f.s3.listings_of("2024/05/01/KABC/"), 1);
  EXPECT_EQ(f.s3.listings_of("2024/04/30/KABC/"), 1);
  EXPECT_EQ(f.s3.listings_of("2024/04/29/KABC/"), 1);
  EXPECT_EQ(f.s3.listings_of("2024/04/28/KABC/"), 0);
  auto negative = recent_level2_objects(f.access, "KDEF", -5, 10);
  ASSERT_FALSE(negative);
  EXPECT_EQ(f.s3.listings_of("2024/05/01/KDEF/"), 1);
  EXPECT_EQ(f.s3.listings_of("2024/04/30/KDEF/"), 0);

  // The largest count returns normally with what there is.
  auto all = recent_level2_objects(f.access, "KTLX", 1, UINT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);

  // A listing failure ends the walk, whatever was collected.
  f.s3.fail_prefix("2024/04/30/", 500);
  // The count of 10 is not met by May 1's two keys, so the walk reaches the failing April 30
  // listing and the two keys already found are not returned.
  auto failed = recent_level2_objects(f.access, "KTLX", 1, 10);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_http_kind(HttpFailureKind::Status));
}

TEST(Level2ArchiveTest, KeyTimes) {
  struct Row {
    const char* key;
    std::optional<UtcTime> time;
  };
  // The time is read from the part after the last slash, so the underscore in "a_b/" does no harm.
  // Eight date digits must stand before the underscore and six time digits after it; text after
  // those six is ignored and the site prefix may be absent. Minute 60, hour 24 and February 30
  // give no time instead of rolling over.
  const std::vector<Row> rows = {
      {"2024/05/01/KTLX/KTLX20240501_123456_V06", utc(2024, 5, 1, 12, 34, 56)},
      {"KTLX20241231_235959anything", utc(2024, 12, 31, 23, 59, 59)},
      {"a_b/KTLX20240501_123456", utc(2024, 5, 1, 12, 34, 56)},
      {"KTLX20240501_126000", std::nullopt},
      {"KTLX2024050_123456", std::nullopt},
      {"KTLX20240230_120000", std::nullopt},
      {"KTLX20240501", std::nullopt},
      {"KTLX20240501_12345", std::nullopt},
      {"KTLX20240501_240000", std::nullopt},
      {"20240501_000000", utc(2024, 5, 1)},
  };
  for (const auto& row : rows) EXPECT_EQ(level2_object_time_utc(row.key), row.time) << row.key;
}

// Ids are trimmed and upper-cased, then matched to a four-letter site. The first letter is not
// always K: JUA becomes TJUA and DAL becomes TDAL. A full id such as KTLX passes unchanged, while
// an unknown ZZZ gives nothing, and so does WPA2, although the site table holds AWPA2.
TEST(Level2ArchiveTest, SiteOfALevelThreeId) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"TLX", "KTLX"}, {" tlx ", "KTLX"}, {"JUA", "TJUA"}, {"DAL", "TDAL"}, {"KTLX", "KTLX"}, {"ZZZ", std::nullopt},
      {"TLX_", std::nullopt}, {"", std::nullopt}, {"WPA2", std::nullopt},
  };
  for (const auto& [id, site] : rows) EXPECT_EQ(level2_site_of_level3(id), site) << id;
}

TEST(Level2ArchiveTest, SiteTable) {
  const auto sites = fallback_sites();
  // An ASSERT, so that front() and back() below are not reached on an empty table.
  ASSERT_EQ(sites.size(), 208u);
  EXPECT_EQ(sites.front().id, "AWPA2");
  EXPECT_EQ(sites.back().id, "TTUL");
  // Strictly less, so the check proves both the sort order and that no id occurs twice.
  for (size_t i = 1; i < sites.size(); ++i) EXPECT_LT(sites[i - 1].id, sites[i].id);
  for (const auto& s : sites) {
    ASSERT_TRUE(s.latitude && s.longitude) << s.id;
    EXPECT_FALSE(s.name.empty());
  }
  struct Row {
    const char* id;
    const char* name;
    float lat, lon;
  };
  // Spot checks that include the first and last entries. The coordinates are compared exactly,
  // which works because both sides are floats; a table value rounded differently would fail.
  for (const Row& row : std::vector<Row>{{"AWPA2", "Anchorage", 61.15f, -149.78f},
                                         {"KABR", "Aberdeen", 45.4558f, -98.413f},
                                         {"KBHX", "Eureka (Bunker Hill)", 40.4983f, -124.2922f},
                                         {"KTLX", "Norman", 35.3331f, -97.2777f},
                                         {"PGUA", "Andersen AFB", 13.4558f, 144.8111f},
                                         {"RKSG", "Camp Humphreys", 37.2076f, 127.2856f},
                                         {"ROCO2", "Norman", 35.23f, -97.45f},
                                         {"TJUA", "San Juan", 18.1157f, -66.0782f},
                                         {"TLKA2", "Talkeetna", 62.31f, -150.42f},
                                         {"TTUL", "Tulsa", 36.071f, -95.827f}}) {
    auto it = std::find_if(sites.begin(), sites.end(), [&](const RadarSite& s) { return s.id == row.id; });
    // Stops the test before the end iterator is dereferenced below.
    ASSERT_NE(it, sites.end());
    EXPECT_EQ(it->name, row.name);
    EXPECT_EQ(*it->latitude, row.lat);
    EXPECT_EQ(*it->longitude, row.lon);
  }
}

TEST(Level3ArchiveTest, SiteIdsAndKeyTimes) {
  // Surrounding blanks go, letters are upper-cased and a four-letter id loses its first letter,
  // whichever it is: KTLX gives TLX and PHKI gives HKI. A three-letter id stays as it is, and so
  // does the five-letter KTLXX.
  for (const char* s : {"KTLX", "ktlx", "TLX", "  KTLX\t"}) EXPECT_EQ(level3::level3_site_id(s), "TLX") << s;
  EXPECT_EQ(level3::level3_site_id("ktlxx"), "KTLXX");
  EXPECT_EQ(level3::level3_site_id("PHKI"), "HKI");
  struct Row {
    const char* key;
    std::optional<UtcTime> time;
  };
  // Six numbers must close the key. They are read as numbers rather than fixed-width digits, so
  // "+2024_5_1_0_0_0" is accepted. A seventh number, an empty field between two underscores or a
  // ".gz" ending gives no time, and so do hour 24, minute 60, second 60 and February 30.
  const std::vector<Row> rows = {
      {"TLX_N0B_2024_05_01_12_30_15", utc(2024, 5, 1, 12, 30, 15)},
      {"x/y/TLX_N0B_2024_05_01_12_30_15", utc(2024, 5, 1, 12, 30, 15)},
      {"TLX_N0B_+2024_5_1_0_0_0", utc(2024, 5, 1)},
      {"TLX_N0B_2024_05_01_12_30_15_7", std::nullopt},
      {"TLX_N0B_2024_05_01_24_30_15", std::nullopt},
      {"TLX_N0B_2024_05_01_12_60_15", std::nullopt},
      {"TLX_N0B_2024_05_01_12_30_60", std::nullopt},
      {"TLX_N0B_2024_02_30_12_30_15", std::nullopt},
      {"TLX_N0B_2024_05_01_12_30_15.gz", std::nullopt},
      {"TLX_N0B_2024_05__12_30_15", std::nullopt},
      {"TLXN0B", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(level3::level3_key_time(row.key), row.time) << row.key;
}

// Seven keys share the May 1 prefix and five are listed: the object of size 0 and the ".gz" key,
// which has no readable time, are left out. The April 30 key serves the recent listing further
// down.
TEST(Level3ArchiveTest, DateAndRecentListings) {
  Fixture f;
  for (int m : {0, 5, 10, 15, 20}) f.s3.put("l3", fmt::format("TLX_N0B_2024_05_01_12_{:02}_00", m));
  f.s3.put("l3", "TLX_N0B_2024_05_01_12_25_00", {0});
  f.s3.put("l3", "TLX_N0B_2024_05_01_12_30_00.gz");
  f.s3.put("l3", "TLX_N0B_2024_04_30_23_55_00");
  auto day = level3::level3_objects_for_date(f.access, " ktlx ", "n0b", date::year(2024) / 5 / 1);
  ASSERT_TRUE(day) << day.error().message();
  EXPECT_EQ(day->size(), 5u);
  // Site and product were passed as " ktlx " and "n0b", so both are normalised before the prefix
  // is built. Its closing underscore ends the day field.
  EXPECT_EQ(f.s3.server().log().back().target, "/?list-type=2&prefix=TLX_N0B_2024_05_01_");

  auto three = level3::recent_level3_objects(f.access, "KTLX", "N0B", 3, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(f.keys(*three), (std::vector<std::string>{"TLX_N0B_2024_05_01_12_20_00", "TLX_N0B_2024_05_01_12_15_00",
                                                      "TLX_N0B_2024_05_01_12_10_00"}));
  // Today alone filled the count of 3, so the walk stopped before yesterday.
  EXPECT_EQ(f.s3.listings_of("TLX_N0B_2024_04_30_"), 0);

  // No day has this product, so all of days_back is walked: May 1, April 30 and April 29, but not
  // April 28. Finding nothing is an error that names the bucket with site and product.
  auto none = level3::recent_level3_objects(f.access, "KTLX", "N0Q", 2, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no objects found for l3/TLX_N0Q");
  EXPECT_EQ(f.s3.listings_of("TLX_N0Q_2024_04_29_"), 1);
  EXPECT_EQ(f.s3.listings_of("TLX_N0Q_2024_04_28_"), 0);
  const int before = f.s3.server().requests();
  // As with Level II, a count of 0 is a success that sends no request.
  auto zero = level3::recent_level3_objects(f.access, "KTLX", "N0B", 3, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(f.s3.server().requests(), before);
}

// Thirty keys at two a page would need 15 pages. The walk ends after 10 requests and returns the
// 20 keys read so far as a success, not an error, so a caller cannot tell from the result that
// more exist.
TEST(Level3ArchiveTest, DateListingWalksAtMostTenPages) {
  FakeS3 s3(2);  // two keys a page
  DataAccessSettings s;
  s.bucket_base_template = s3.base_template();
  s.level3_archive_bucket = "l3";
  DataAccess access(s);
  for (int m = 0; m < 30; ++m) s3.put("l3", fmt::format("TLX_N0B_2024_05_01_12_{:02}_00", m));
  auto day = level3::level3_objects_for_date(access, "KTLX", "N0B", date::year(2024) / 5 / 1);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->size(), 20u);
  EXPECT_EQ(s3.server().requests(), 10);
}

using polling::DirListEntry;

TEST(PollingTest, NamesAndUrls) {
  // "con1.ar2v" belongs here because only the exact device name before the dot is refused, as
  // "con.ar2v" below shows.
  for (const char* n : {"KTLX20240501_123000_V06.ar2v", "con1.ar2v", "a~b-c_d.e", "abc"}) {
    EXPECT_TRUE(polling::is_safe_file_name(n)) << n;
  }
  // Device names are refused in any letter case and with any extension. The other rows cover the
  // empty name, a leading or trailing dot, a slash, a space, a colon and a non-ASCII letter.
  for (const char* n : {"", "con.ar2v", "lpt1", "COM9.gz", "Nul", ".hidden", "x.", "a/b", "..", "a b", "a:b", "é"}) {
    EXPECT_FALSE(polling::is_safe_file_name(n)) << n;
  }
  // These are well-formed file names that still do not count as volumes; upper-case endings are
  // refused like lower-case ones.
  for (const char* n : {"x.part", "X.JSON", "dir.list", "index.html", "a.tmp", "config.cfg", "n.TXT"}) {
    EXPECT_FALSE(polling::is_volume_name(n)) << n;
  }
  for (const char* n : {"KTLX20240501_123000_V06.ar2v.gz", "abc", "a"}) EXPECT_TRUE(polling::is_volume_name(n)) << n;
  // Both trailing slashes of the base are removed before one is added back, so the base may be
  // given with or without them.
  EXPECT_EQ(polling::dir_list_url("http://h/p//", "KTLX"), "http://h/p/KTLX/dir.list");
  EXPECT_EQ(polling::site_file_url("http://h/", "KTLX", "a.gz"), "http://h/KTLX/a.gz");
}

// Each row runs one text through parse_dir_list. An empty error means the parse must succeed with
// exactly these entries; otherwise the message must match and the entries go unused.
TEST(PollingTest, DirListTable) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<DirListEntry> entries;
    std::string error;
  };
  // "1 " takes two bytes, so 1022 letters make exactly the 1024-byte limit and 1023 pass it by
  // one.
  const std::string line1024 = "1 " + std::string(1022, 'a');
  const std::string line1025 = "1 " + std::string(1023, 'a');
  std::string many, too_many;
  for (int i = 0; i < 100000; ++i) many += fmt::format("{} f{}\n", i, i);
  // The extra "x" has no size and could not become an entry, yet it must tip the limit: lines are
  // counted, not accepted entries.
  too_many = many + "x\n";
  // Lines that cannot be used are skipped, while a broken limit fails the whole text. Skipped are
  // a size without a name, a negative size, one too large for 64 bits, and an unsafe name. For
  // names that differ only in case the first line wins, with its spelling and size. A CR is not
  // counted in the line length. The byte order mark is a separate literal because "\xBF1" would
  // read the 1 as part of the escape.
  const std::vector<Row> rows = {
      {"bom, crlf, no last lf", "\xEF\xBB\xBF" "1 a.ar2v\r\n2 b.ar2v\r\n3 c.ar2v",
       {{"a.ar2v", 1}, {"b.ar2v", 2}, {"c.ar2v", 3}}, ""},
      {"the sample line", "12345 KTLX20240501_123000_V06.ar2v\n", {{"KTLX20240501_123000_V06.ar2v", 12345}}, ""},
      {"skipped lines", "12345\n-5 x\n99999999999999999999 y\n+7 z\n\n   \nabc def\n", {{"z", 7}}, ""},
      {"case-blind duplicates", "1 a.ar2v\n2 A.AR2V\n", {{"a.ar2v", 1}}, ""},
      {"unsafe names", "1 con.ar2v\n2 lpt1\n3 COM9.gz\n4 .hidden\n5 x.\n6 a/b\n7 con1.ar2v\n8 two words\n",
       {{"con1.ar2v", 7}}, ""},
      {"tab and wide space", "5\tq\n6\u3000r\n", {{"q", 5}, {"r", 6}}, ""},
      {"1024-byte line", line1024 + "\n", {{std::string(1022, 'a'), 1}}, ""},
      {"1025-byte line", "1 a\n" + line1025 + "\n", {},
       "polling file limit exceeded: dir.list line 2 is 1025 bytes (limit 1024)"},
      {"1025 bytes before the CR", line1025 + "\r\n", {},
       "polling file limit exceeded: dir.list line 1 is 1025 bytes (limit 1024)"},
      {"100001 lines", too_many, {}, "polling file limit exceeded: dir.list has more than 100000 entries"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = polling::parse_dir_list(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, row.entries);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
  // Exactly 100000 lines are still accepted, the other side of the 100001-line row.
  auto full = polling::parse_dir_list(many);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 100000u);
}

TEST(PollingTest, SiteConfigTable) {
  // S0 to S9999 make exactly 10000 distinct sites, the largest number accepted; the ListFile line
  // does not count. S10000 in the second text goes one over.
  std::string ten_k = "ListFile: dir.list\n", over;
  for (int i = 0; i < 10000; ++i) ten_k += fmt::format("Site: S{}\n", i);
  over = ten_k + "Site: S10000\n";
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> sites;
    std::string error;
  };
  // The key matches in any case and with blanks around it. Repeated sites collapse to the first
  // spelling, also ignoring case, and empty or unsafe values are skipped. In the last row "Site: "
  // adds 6 bytes to 1019 letters, giving 1025.
  const std::vector<Row> rows = {
      {"case and repeats", "ListFile: dir.list\nSite: KTLX\nSITE: KTLX\nsite: ktlx\nSite:\n", {"KTLX"}, ""},
      {"unsafe values", "Site: a:b\nSite: a b\n site : KABX \r\nnothing here\n", {"KABX"}, ""},
      {"10001 sites", over, {}, "polling file limit exceeded: site configuration names more than 10000 sites"},
      {"long line", "Site: " + std::string(1019, 'a'), {}, "polling file limit exceeded: site configuration line 1 is 1025 bytes (limit 1024)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = polling::parse_site_config(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, row.sites);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
  auto ten = polling::parse_site_config(ten_k);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10000u);
}

TEST(PollingTest, FetchesOverLoopback) {
  // Only these two exact paths are served, so an address joined with a doubled slash would get the
  // 404 and fail the test.
  LoopbackServer server([](const LoopRequest& r) {
    if (r.path == "/polling/config.cfg") return reply(200, "ListFile: dir.list\nSite: KTLX\n");
    if (r.path == "/polling/KTLX/dir.list") return reply(200, "10 KTLX_1.ar2v\n20 KTLX_2.ar2v\n");
    return reply(404, "", "", "Not Found");
  });
  DataAccess access;
  auto sites = polling::fetch_site_config(access, server.url("/polling//"));
  ASSERT_TRUE(sites) << sites.error().message();
  EXPECT_EQ(*sites, std::vector<std::string>{"KTLX"});
  auto list = polling::fetch_dir_list(access, server.url("/polling/"), "KTLX");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // The base has no trailing slash this time, and the address in the message shows that one was
  // added. The reason phrase comes from the handler's reply.
  auto missing = polling::fetch_dir_list(access, server.url("/polling"), "KABX");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("HTTP request failed: HTTP status client error (404 Not Found) for url ({})",
                        server.url("/polling/KABX/dir.list")));
  // Taken before the bad names so that the last check can prove they were refused without a
  // request.
  const int before = server.requests();
  for (const char* site : {"a/b", "..", "KTLX/../x"}) {
    auto bad = polling::fetch_dir_list(access, server.url("/polling"), site);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), fmt::format("listed name \"{}\" is not a plain file name", site));
  }
  // The error keeps only 80 bytes of a 100-byte name, so a hostile listing cannot swell the
  // message.
  auto long_bad = polling::fetch_dir_list(access, server.url("/polling"), std::string(100, '/'));
  ASSERT_FALSE(long_bad);
  EXPECT_EQ(long_bad.error().text.size(), 80u);
  EXPECT_EQ(server.requests(), before);
}

}  // namespace
}  // namespace mirvok_radar_data
