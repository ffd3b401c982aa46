// ORD object names, moment tests, site codes, the static table and the online site list.
#include "mirvok_radar_data/international/ord.h"

#include <gtest/gtest.h>

#include "mirvok_radar_data/testing/fake_s3.h"

namespace mirvok_radar_data::international::ord {
namespace {

using namespace std::chrono;

UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi));
}

// Pins the table and what is left of it: 93 rows less the ten ids named below give 83 sites. A
// change to the table has to update these counts.
TEST(OrdFilesTest, StaticSites) {
  DataAccess access;
  OrdProvider p(access);
  const auto sites = p.static_sites();
  ASSERT_EQ(sites.size(), 83u);
  EXPECT_EQ(sites[0].id, "behel");
  EXPECT_EQ(sites[0].name, "Helchteren (Belgium)");
  EXPECT_STREQ(sites[0].country, "Belgium");
  EXPECT_STREQ(sites[0].provider, "ord");
  EXPECT_EQ(sites[0].latitude, 51.0702f);
  for (const auto& s : sites) {
    for (const char* absent : {"eesur", "robar", "robob", "robuc", "rocra", "romed", "roora", "rotim", "seatv", "isx2"})
      EXPECT_NE(s.id, absent);
    EXPECT_TRUE(s.latitude && s.longitude);
  }
  size_t scan_first = 0;
  for (const auto& row : static_site_table()) scan_first += row.pvol_first ? 0 : 1;
  EXPECT_EQ(static_site_table().size(), 93u);
  EXPECT_EQ(scan_first, 32u);
  // One site that has a SCAN-first row, and one code without a row, which falls back to PVOL
  // first.
  EXPECT_FALSE(pvol_first("frabb"));
  EXPECT_TRUE(pvol_first("nlxyz"));
}

// Of eight prefixes four survive. "Frabb" has a capital, "fr" is too short, "robuc" is superseded,
// and "seabc" has no live country even though it lies in the NO folder.
TEST(OrdFilesTest, SitesFromPrefixes) {
  const auto sites = sites_from_prefixes({"2025/01/15/IS/isx2/", "2025/01/15/FR/frxyz/", "2025/01/15/FR/Frabb/",
                                          "2025/01/15/FR/fr/", "2025/01/15/RO/robuc/", "2025/01/15/NO/seabc/",
                                          "2025/01/15/BE/frabb//", "plgsa"});
  ASSERT_EQ(sites.size(), 4u);
  // The name comes from the table row while the coordinates stay unset.
  EXPECT_EQ(sites[0].name, "Mobile 2 (Iceland)");
  EXPECT_FALSE(sites[0].latitude || sites[0].longitude);
  EXPECT_EQ(sites[1].name, "FRXYZ (France)");
  EXPECT_FALSE(sites[1].latitude);
  EXPECT_EQ(sites[2].id, "frabb");
  EXPECT_STREQ(sites[2].country, "France");
  EXPECT_EQ(sites[2].name, "Abbeville (France)");
  EXPECT_EQ(sites[3].name, "Góra Świętej Anny (Poland)");
}

TEST(OrdFilesTest, SiteCodes) {
  for (const char* bad : {"be", "BE-hel", "Behel", "beh l", ""}) {
    // The message repeats the refused code unchanged, even when it is empty.
    EXPECT_EQ(validate_site_code(bad).error(), fmt::format("ORD: invalid site code '{}'", bad));
  }
  EXPECT_TRUE(validate_site_code("isx2"));
  EXPECT_TRUE(site_superseded_by_native_provider("robuc"));
  EXPECT_FALSE(site_superseded_by_native_provider("ROBUC"));
  EXPECT_STREQ(country_for_live_code("frabb")->upper, "FR");
  EXPECT_FALSE(country_for_live_code("seatv"));
  EXPECT_FALSE(country_for_live_code("b"));
  EXPECT_FALSE(country_for_live_code("be\x80x"));  // the third byte continues a character
  // The same code passes the archive lookup and fails the live one, which keeps the two country
  // lists from being merged by accident.
  EXPECT_EQ(country_for_archive_code("deboo"), "DE");
  EXPECT_FALSE(country_for_live_code("deboo"));
  EXPECT_FALSE(country_for_archive_code("gbabc"));
}

TEST(OrdFilesTest, ParseTable) {
  const std::string key = "2025/01/15/BE/behel/PVOL/behel@20250115T1205@0.5_1.5@DBZH_VRADH.h5";
  auto f = OrdFile::parse(key, "behel");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key, key);
  EXPECT_EQ(f->time, utc(2025, 1, 15, 12, 5));
  EXPECT_EQ(f->scans, "0.5_1.5");
  EXPECT_EQ(f->moments, "DBZH_VRADH");
  EXPECT_TRUE(OrdFile::parse("behel@20250115T1205@0.5@DBZH.h5", "behel"));
  // Each name breaks one rule or more: the suffix's case, three or five parts, an empty part, a
  // stamp that is too short or too long, day 32, hour 24, or 13 digits without a 'T'. The last two
  // cover a name that is nothing but the suffix and one shorter than it.
  for (const char* bad : {"x/behel@20250115T1205@0.5@DBZH.H5", "x/behel@20250115T1205@0.5.h5",
                          "x/behel@20250115T1205@0.5@DBZH@x.h5", "x/behel@20250115T1205@@DBZH.h5",
                          "x/behel@20250115T1205@0.5@.h5", "x/behel@20250115T12@0.5@DBZH.h5",
                          "x/behel@20250115T120500@0.5@DBZH.h5", "x/behel@20250132T1205@0.5@DBZH.h5",
                          "x/behel@20250115T2405@0.5@DBZH.h5", "x/behel@2025011501205@0.5@DBZH.h5", ".h5", "h5"}) {
    EXPECT_FALSE(OrdFile::parse(bad, "behel")) << bad;
  }
  // The key is valid, so this fails purely because another site is asked for.
  EXPECT_FALSE(OrdFile::parse(key, "bejab"));
}

TEST(OrdFilesTest, MomentTests) {
  // "TH_DBZH" shows that rank 0 wins over 1, "DBZ" that the plain name stays in group 2, and
  // "VRADH_" that an empty token ends the velocity-only rank 3.
  const std::vector<std::pair<const char*, int>> ranks = {{"TH_DBZH", 0}, {"TH", 1},          {"DBZ", 2},
                                                          {"VRADH_ZDR", 2}, {"VRADH_WRADH", 3}, {"VRADH_", 2},
                                                          {"DBZV", 0},     {"WRADH", 3}};
  for (auto [m, r] : ranks) EXPECT_EQ(OrdFile::moment_rank(m), r) << m;
  EXPECT_TRUE(OrdFile::has_reflectivity("DBZ"));
  EXPECT_TRUE(OrdFile::has_reflectivity("TV"));
  EXPECT_FALSE(OrdFile::has_reflectivity("DBZHX"));
  EXPECT_TRUE(OrdFile::has_velocity("ZDR_VRADH"));
  EXPECT_FALSE(OrdFile::has_velocity("WRADH_"));
}

// Runs the provider against a local store with the clock at 00:10 UTC, a time when today's folders
// may be missing and yesterday's matter.
class OrdSitesListTest : public ::testing::Test {
 protected:
  OrdSitesListTest() {
    DataAccessSettings s;
    s.ord_live_base = s3.server().url("") + "/live";
    access = std::make_unique<DataAccess>(s, std::make_shared<testing::ManualClock>(utc(2025, 1, 15, 0, 10)));
  }
  // Declared before access, so it is destroyed after it and the server outlives its client.
  testing::FakeS3 s3;
  std::unique_ptr<DataAccess> access;
};

// BE and FR have usable sites today, so their older folders are left alone. NL has just a
// superseded site today and therefore falls back to yesterday.
TEST_F(OrdSitesListTest, TodayThenYesterdayAndSortedByCountry) {
  s3.put("live", "2025/01/15/FR/frabb/SCAN/frabb@20250115T0000@0.5@DBZH.h5");
  s3.put("live", "2025/01/15/BE/frabb/SCAN/frabb@20250115T0000@0.5@DBZH.h5");  // France again, dropped
  s3.put("live", "2025/01/15/BE/behel/PVOL/behel@20250115T0000@0.5@DBZH.h5");
  s3.put("live", "2025/01/15/NL/robuc/PVOL/x.h5");                           // superseded only
  s3.put("live", "2025/01/14/NL/nldhl/PVOL/nldhl@20250114T2300@0.5@DBZH.h5");  // found on yesterday's listing
  s3.put("live", "2025/01/14/BE/bejab/PVOL/x.h5");                           // not looked at
  OrdProvider p(*access);
  auto sites = p.list_sites();
  ASSERT_TRUE(sites) << sites.error();
  std::vector<std::string> ids;
  for (const auto& s : *sites) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"behel", "frabb", "nldhl"}));
  EXPECT_EQ(s3.listings_of("2025/01/14/BE/"), 0);
  EXPECT_EQ(s3.listings_of("2025/01/14/NL/"), 1);
  // Fifteen countries are asked for today. Two of them yield sites, and the other 13 are asked
  // again for yesterday, which makes 28 requests.
  EXPECT_EQ(s3.server().requests(), 15 + 13);
}

// Uses one provider for three calls with different outcomes, so it also checks that a failed call
// leaves nothing behind in the cache.
TEST_F(OrdSitesListTest, ErrorsOnlyWhenNoSiteForms) {
  OrdProvider p(*access);
  EXPECT_EQ(p.list_sites().error(), "ORD bucket listed no sites for today or yesterday (UTC)");
  s3.fail_when([](const testing::FakeS3::Query&) { return true; }, 500);
  auto e = p.list_sites().error();
  // The reported error is the first one met, here that of today's listing for BE, the first
  // country asked.
  const std::string first = s3.server().url("") + "/live/?list-type=2&max-keys=1000&prefix=2025/01/15/BE/&delimiter=/";
  EXPECT_TRUE(e.starts_with("ORD bucket listed no sites (listing " + first + ": ")) << e;
  // One country that lists while the others fail: the failures are dropped.
  s3.fail_when([](const testing::FakeS3::Query& q) { return !q.at("prefix").ends_with("/IE/"); }, 500);
  // The object name does not follow the grammar, yet the site counts, because the site list looks
  // at folders and not at objects.
  s3.put("live", "2025/01/15/IE/iedub/PVOL/x.h5");
  auto sites = p.list_sites();
  ASSERT_TRUE(sites) << sites.error();
  ASSERT_EQ(sites->size(), 1u);
  EXPECT_EQ((*sites)[0].name, "Dublin (Ireland)");
}

}  // namespace
}  // namespace mirvok_radar_data::international::ord
