// The FMI provider against a scripted object store with an injected clock: today and yesterday,
// paging past 1000 keys and the 12-page stop, failed days as errors, request counts and the
// cached online site list.
#include "mirvok_radar_data/international/fmi.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/s3_style_store.h"

namespace mirvok_radar_data::international::fmi {
namespace {

using namespace std::chrono;
using testing::reply;

// at(16, 0, 2) is 00:02 UTC on 16 December 2026. The tests use it to put the clock on either side
// of a day change.
UtcTime at(unsigned d, int h, int mi = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2026) / 12 / d) + hours(h) + minutes(mi));
}

// "2026/12/{d}/{site}/202612{d}{hhmm}_{site}_PVOL.h5"
std::string key(unsigned d, int h, int mi, const char* site = "fianj") {
  // key(14, 23, 55) gives "2026/12/14/fianj/202612142355_fianj_PVOL.h5". The zero padding makes
  // text order equal time order, which the expected "newest" frames rely on.
  return fmt::format("2026/12/{:02}/{}/202612{:02}{:02}{:02}_{}_PVOL.h5", d, site, d, h, mi, site);
}

// Each test gets its own store, access object and provider, so request counts start at zero and no
// site list kept by one test reaches another.
class FmiTest : public ::testing::Test {
 protected:
  // Noon on 15 December makes the 15th today and the 14th yesterday, unless a test moves the
  // clock.
  FmiTest() : clock(std::make_shared<testing::ManualClock>(at(15, 12, 0))) {
    DataAccessSettings s;
    s.fmi_bucket_url = store.base();
    access = std::make_unique<DataAccess>(s, clock);
    provider = std::make_unique<FmiProvider>(*access);
  }
  // The count runs on through the whole test, so checks compare either the running total or the
  // difference from an earlier reading.
  int requests() { return store.server().requests(); }
  std::string url(const std::string& k) { return store.base() + "/" + k; }
  // The listing address as it appears in error messages, for a first page without delimiter or
  // start key.
  std::string listing_url(const std::string& prefix) {
    return store.base() + "/?list-type=2&max-keys=1000&prefix=" + prefix;
  }

  // Members are destroyed in reverse order: the provider goes before the access object it refers
  // to, and both go before the store that answers them.
  testing::S3StyleStore store;
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<FmiProvider> provider;
};

TEST(FmiSitesTest, StaticSitesAndPrefixRules) {
  const auto sites = static_sites();
  // One of the 13 rows, fiika, is disabled, so the second site here is the table's third row,
  // fikan.
  ASSERT_EQ(sites.size(), 12u);
  EXPECT_EQ(sites[0], (IntlSite{"fianj", "Anjalankoski", 60.9039f, 27.1081f, "fmi", "Finland"}));
  EXPECT_EQ(sites[1].id, "fikan");
  EXPECT_EQ(sites[1].name, "Kankaanp\u00e4\u00e4");
  EXPECT_EQ(fmi_site_table().size(), 13u);
  // Slashes only: nothing; several trailing slashes: the part before; unknown: upper-cased,
  // no position; disabled rows still name their site.
  auto got = sites_from_prefixes({"2026/12/15/fivim/", "///", "2026/12/15/fiika//", "fixyz", "2026/12/15/fivim/"});
  // Five prefixes give four sites: "///" is dropped, while the repeated fivim stays until
  // sort_unique_sites merges it. "fixyz" shows that a prefix without any slash is taken whole.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], (IntlSite{"fiika", "Ikaalinen", 61.7673f, 23.0764f, "fmi", "Finland"}));
  EXPECT_EQ(got[2], (IntlSite{"fixyz", "FIXYZ", std::nullopt, std::nullopt, "fmi", "Finland"}));
  sort_unique_sites(got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "fiika");
  EXPECT_EQ(got[1].id, "fivim");
  EXPECT_EQ(got[2].id, "fixyz");
}

TEST(FmiSitesTest, KeyAndCodeRules) {
  // A key in its dated folder and a bare file name both match, since the test looks past the last
  // "/".
  EXPECT_TRUE(is_pvol_key("2026/12/15/fianj/202612151200_fianj_PVOL.h5", "fianj"));
  EXPECT_TRUE(is_pvol_key("202612151200_fianj_PVOL.h5", "fianj"));
  EXPECT_FALSE(is_pvol_key("2026/12/15/fianj/202612151200_fianj_PVOL.h5.tmp", "fianj"));
  EXPECT_FALSE(is_pvol_key("2026/12/15/fianj/202612151200_fikor_PVOL.h5", "fianj"));
  // The matching part is a folder here; the file name is "readme".
  EXPECT_FALSE(is_pvol_key("x_fianj_PVOL.h5/readme", "fianj"));
  // The last code ends in a two-byte UTF-8 letter. Its bytes lie outside a-z and 0-9, so it is
  // refused just like capitals, a hyphen or a space.
  for (const char* bad : {"", "FIANJ", "fi-anj", "fi anj", "fian\xc3\xa4"}) EXPECT_FALSE(is_valid_site_code(bad)) << bad;
  EXPECT_TRUE(is_valid_site_code("fi2"));
  EXPECT_EQ(day_prefix(date::year(2026) / 1 / 5), "2026/01/05/");
}

// recent is asked as well as latest, so that call has to end in the same check and message. The
// zero count at the end proves the refusal comes before the listing.
TEST_F(FmiTest, InvalidCodesAreRefusedBeforeAnyRequest) {
  for (const char* bad : {"", "FIANJ", "fi_anj"}) {
    EXPECT_EQ(provider->latest(bad).error(), fmt::format("FMI: invalid site code '{}'", bad));
    EXPECT_EQ(provider->recent(bad, 3).error(), fmt::format("FMI: invalid site code '{}'", bad));
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(FmiTest, LatestIsTodaysNewestMatchingFile) {
  // The newest file is stored first, so picking the last one stored would fail. The DBZH file of
  // 11:59 is later than the expected 11:55, so the suffix test has to remove it.
  store.put(key(15, 11, 55));
  store.put(key(15, 11, 50));
  store.put(key(15, 11, 50) + ".tmp");
  store.put("2026/12/15/fianj/202612151159_fianj_DBZH.h5");
  store.put(key(14, 23, 55));
  auto plan = provider->latest("fianj");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (FramePlan{"202612151155_fianj_PVOL.h5", {url(key(15, 11, 55))}, false}));
  // A match today ends the search, so yesterday's folder is not listed.
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(store.targets().back(), "/b/?list-type=2&max-keys=1000&prefix=2026/12/15/fianj/");
}

TEST_F(FmiTest, JustAfterMidnightBothOperationsUseYesterday) {
  // At 00:02 on the 16th today's folder is still empty, and the 15th has become yesterday.
  clock->set_utc(at(16, 0, 2));
  store.put(key(15, 23, 50));
  store.put(key(15, 23, 55));
  store.put(key(15, 23, 45));
  auto plan = provider->latest("fianj");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->identity, "202612152355_fianj_PVOL.h5");
  // One request finds today empty, the second reads yesterday.
  EXPECT_EQ(requests(), 2);
  auto recent = provider->recent("fianj", 2);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].identity, "202612152350_fianj_PVOL.h5");
  EXPECT_EQ((*recent)[1].identity, "202612152355_fianj_PVOL.h5");
  // recent lists both days whatever the first one holds, which adds two requests to the earlier
  // two.
  EXPECT_EQ(requests(), 4);
  // Yesterday first, then today.
  EXPECT_EQ(store.listings()[2].at("prefix"), "2026/12/15/fianj/");
  EXPECT_EQ(store.listings()[3].at("prefix"), "2026/12/16/fianj/");
}

TEST_F(FmiTest, RecentSpansBothDaysOldestFirst) {
  // Six frames over midnight: 23:40 to 23:55 on the 14th, then 00:00 and 00:05 on the 15th. The
  // newest three therefore start at 23:55 and end at 00:05.
  for (int mi : {40, 45, 50, 55}) store.put(key(14, 23, mi));
  for (int mi : {0, 5}) store.put(key(15, 0, mi));
  auto three = provider->recent_frames("fianj", 3);
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].urls, std::vector<std::string>{url(key(14, 23, 55))});
  EXPECT_EQ((*three)[2].identity, "202612150005_fianj_PVOL.h5");
  // Count 0 is raised to 1 and must give the same frame as latest.
  auto one = provider->recent_frames("fianj", 0);
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], *provider->latest("fianj"));
  // Asking for more than exists returns what there is, without an error.
  EXPECT_EQ(provider->recent_frames("fianj", 100)->size(), 6u);
  EXPECT_EQ(provider->recent_frames("fikor", 3).error(), "FMI: no PVOL files for site 'fikor' today or yesterday (UTC)");
  EXPECT_EQ(provider->latest("fikor").error(), "FMI: no PVOL files for site 'fikor' today or yesterday (UTC)");
}

TEST_F(FmiTest, AFailedDayFailsBothOperations) {
  for (int mi : {40, 45}) store.put(key(14, 23, mi));
  const std::string today = "2026/12/15/fianj/";
  // Returning nullopt leaves the answer to the store, so only today's listing fails while
  // yesterday's two frames stay readable.
  store.script([&](int, const testing::S3StyleStore::Query& q) -> std::optional<testing::LoopReply> {
    if (q.at("prefix") == today) return reply(500, "<Error/>", "", "Internal Server Error");
    return std::nullopt;
  });
  const auto latest = provider->latest("fianj").error();
  // The message is built in layers: day_keys adds provider and site, and the listing adds its
  // address before the cause.
  EXPECT_TRUE(latest.starts_with(fmt::format("FMI site 'fianj' listing {}: ", listing_url(today)))) << latest;
  EXPECT_NE(latest.find("500"), std::string::npos) << latest;
  // Yesterday's frames are not handed back as the newest.
  EXPECT_EQ(provider->recent_frames("fianj", 5).error(), latest);
  // A failed yesterday fails the call too, before today is asked.
  const std::string yesterday = "2026/12/14/fianj/";
  store.script([&](int, const testing::S3StyleStore::Query& q) -> std::optional<testing::LoopReply> {
    if (q.at("prefix") == yesterday) return reply(404, "<Error><Code>NoSuchBucket</Code></Error>", "", "Not Found");
    return std::nullopt;
  });
  // Read after the new script is set, so the difference covers the next call alone. One request
  // shows that recent_frames stops at yesterday's failure.
  const int before = requests();
  const auto e = provider->recent_frames("fianj", 5).error();
  EXPECT_TRUE(e.starts_with(fmt::format("FMI site 'fianj' listing {}: ", listing_url(yesterday)))) << e;
  EXPECT_EQ(requests() - before, 1);
}

TEST_F(FmiTest, ADayOfMoreThan1000KeysIsReadToItsEnd) {
  // A file a minute: 1440 in the day, the newest on the second page.
  std::vector<std::string> all;
  // i / 60 and i % 60 turn the index into hour and minute, so index 999 is 16:39 and index 1439 is
  // 23:59.
  for (int i = 0; i < 1440; ++i) all.push_back(key(15, i / 60, i % 60));
  for (const auto& k : all) store.put(k);
  // Sorts after every frame of the day, so the last key of the listing is not the answer.
  store.put("2026/12/15/fianj/zz_other.txt");
  auto plan = provider->latest("fianj");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->identity, "202612152359_fianj_PVOL.h5");
  ASSERT_EQ(requests(), 2);
  const auto q = store.listings();
  EXPECT_EQ(q[0].count("start-after"), 0u);
  // The second page starts after the last key of the first, the 1000th of the day.
  EXPECT_EQ(q[1].at("start-after"), all[999]);
  auto recent = provider->recent_frames("fianj", 2);
  ASSERT_TRUE(recent) << recent.error();
  EXPECT_EQ(recent->back().identity, "202612152359_fianj_PVOL.h5");
}

TEST_F(FmiTest, AListingStillTruncatedAfterTwelvePagesIsRefused) {
  // Twelve pages of 3 keys reach 36 of the 40 files, so the listing is still truncated when the
  // page limit is hit.
  store.set_page_keys(3);
  for (int i = 0; i < 40; ++i) store.put(key(15, i / 60, i % 60));
  const std::string refused =
      "FMI site 'fianj' listing of prefix '2026/12/15/fianj/' still truncated after 12 pages";
  EXPECT_EQ(provider->latest("fianj").error(), refused);
  EXPECT_EQ(requests(), 12);
  EXPECT_EQ(provider->recent_frames("fianj", 3).error(), refused);
  // recent_frames uses one request for the empty yesterday and twelve for today, 13 on top of the
  // first 12.
  EXPECT_EQ(requests(), 25);
  // 36 keys fit in 12 pages of 3, the 37th not: exactly 36 read to the end.
  store.set_page_keys(4);
  const int before = requests();
  auto plan = provider->latest("fianj");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->identity, "202612150039_fianj_PVOL.h5");
  // The same 40 files at 4 a page end on page ten, within the limit.
  EXPECT_EQ(requests() - before, 10);
}

TEST_F(FmiTest, AFailingSecondPageFailsTheCall) {
  // 1200 files run to 19:59 and need two pages; the first ends at 16:39, which is the start key in
  // the expected message.
  for (int i = 0; i < 1200; ++i) store.put(key(15, i / 60, i % 60));
  store.script([](int n, const testing::S3StyleStore::Query&) -> std::optional<testing::LoopReply> {
    // n counts the listings, so the first page succeeds and the failure comes with keys already in
    // hand. They must not be used for an answer.
    if (n == 2) return reply(503, "<Error/>", "", "Slow Down");
    return std::nullopt;
  });
  const auto e = provider->latest("fianj").error();
  EXPECT_TRUE(e.starts_with("FMI site 'fianj' listing " + store.base() + "/?list-type=2&max-keys=1000&prefix=2026/12/15/fianj/&start-after=2026/12/15/fianj/202612151639_fianj_PVOL.h5: ")) << e;
  EXPECT_EQ(requests(), 2);
}

TEST_F(FmiTest, OnlineSitesAreListedOnceAndKept) {
  // Stored out of order and with one code missing from the table, to check sorting and the
  // upper-cased fallback name.
  for (const char* site : {"fivim", "fiika", "fixyz", "fianj"}) store.put(key(15, 11, 0, site));
  // Lies directly in the day's folder, so with "/" as delimiter it is listed as a key, not a
  // prefix, and must not become a site.
  store.put("2026/12/15/readme.txt");
  auto sites = provider->list_sites();
  ASSERT_TRUE(sites) << sites.error();
  ASSERT_EQ(sites->size(), 4u);
  EXPECT_EQ((*sites)[0].id, "fianj");
  // Disabled in the table, yet listed online with its full name and position.
  EXPECT_EQ((*sites)[1], (IntlSite{"fiika", "Ikaalinen", 61.7673f, 23.0764f, "fmi", "Finland"}));
  EXPECT_EQ((*sites)[2].id, "fivim");
  EXPECT_EQ((*sites)[3].name, "FIXYZ");
  EXPECT_EQ(store.targets().back(), "/b/?list-type=2&max-keys=1000&prefix=2026/12/15/&delimiter=/");
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(*provider->list_sites(), *sites);
  EXPECT_EQ(requests(), 1);
  // Racing first calls on a fresh provider both list and agree; then the cache answers.
  const FmiProvider fresh(*access);
  IntlResult<std::vector<IntlSite>> a, b;
  std::thread t1([&] { a = fresh.list_sites(); });
  std::thread t2([&] { b = fresh.list_sites(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *sites);
  EXPECT_EQ(*b, *sites);
  const int after = requests();
  // One request came from the first provider, and the two racing calls may add at most one each.
  EXPECT_LE(after, 3);
  EXPECT_EQ(*fresh.list_sites(), *sites);
  EXPECT_EQ(requests(), after);
}

TEST_F(FmiTest, SiteListFallsBackToYesterdayAndFailuresAreNotKept) {
  // Two empty days are an error rather than an empty list, and since errors are not kept, the
  // later calls here reach the store again.
  EXPECT_EQ(provider->list_sites().error(), "FMI bucket listed no radar sites for today or yesterday (UTC)");
  EXPECT_EQ(requests(), 2);
  store.put(key(14, 11, 0, "fikor"));
  store.script([](int n, const testing::S3StyleStore::Query&) -> std::optional<testing::LoopReply> {
    // n starts again with each script, so 1 is the next listing, today's, although two requests
    // were made before.
    if (n == 1) return reply(500, "<Error/>", "", "Internal Server Error");
    return std::nullopt;
  });
  const auto failed = provider->list_sites();
  ASSERT_FALSE(failed);
  const auto& e = failed.error();
  EXPECT_TRUE(e.starts_with("FMI listing " + store.base() + "/?list-type=2&max-keys=1000&prefix=2026/12/15/&delimiter=/: ")) << e;
  EXPECT_EQ(requests(), 3);  // yesterday not tried
  auto sites = provider->list_sites();
  ASSERT_TRUE(sites) << sites.error();
  ASSERT_EQ(sites->size(), 1u);
  EXPECT_EQ((*sites)[0].id, "fikor");
  // Today is listed again and is empty, then yesterday names fikor: two more requests after the
  // third.
  EXPECT_EQ(requests(), 5);
}

}  // namespace
}  // namespace mirvok_radar_data::international::fmi
