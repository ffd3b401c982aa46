// The GeoSphere provider against a scripted object store with an injected clock: the 12 h and
// 72 h windows, paging by start key (encoded), the 12-page stop, failures and request counts.
#include "mirvok_radar_data/international/geosphere.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/s3_style_store.h"

namespace mirvok_radar_data::international::geosphere {
namespace {

using namespace std::chrono;
using testing::LoopReply;
using testing::reply;
using Query = testing::S3StyleStore::Query;

// at(15, 12, 0) is noon UTC on 15 December 2026, the time the fixture starts from.
UtcTime at(unsigned d, int h, int mi = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2026) / 12 / d) + hours(h) + minutes(mi));
}

// Has the form that window_start_key produces, so it serves both as a stored file and as an
// expected start key.
std::string key(unsigned d, int h, int mi) {
  return fmt::format("{}WXRHOF_202612{:02}{:02}{:02}.hdf", HOCHFICHT_LISTING_PREFIX, d, h, mi);
}

// 72 is the last entry of WXRHOF_WINDOWS_HOURS; the text has to change with it.
const std::string NO_FILES = "GeoSphere Hochficht listing returned no WXRHOF_*.hdf files in the last 72 h";

class GeoSphereTest : public ::testing::Test {
 protected:
  // Noon on the 15th puts the 12-hour start at 00:00 that day and the 72-hour start at noon on the
  // 12th.
  GeoSphereTest() : clock(std::make_shared<testing::ManualClock>(at(15, 12, 0))) {
    DataAccessSettings s;
    s.geosphere_datahub_url = store.base("datahub");
    // Short, so that the answer that never comes in FailuresFailTheCall ends its call quickly.
    s.metadata_total_timeout = milliseconds(300);
    access = std::make_unique<DataAccess>(s, clock);
    provider = std::make_unique<GeoSphereProvider>(*access);
  }
  int requests() { return store.server().requests(); }
  // Answers every listing with `page`.
  void answer_all(std::function<LoopReply(int, const Query&)> page) {
    // page is copied into the script, which outlives this call. Whatever the page function itself
    // holds by reference must last until the test's final request.
    store.script([page](int n, const Query& q) -> std::optional<LoopReply> { return page(n, q); });
  }

  testing::S3StyleStore store;
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<GeoSphereProvider> provider;
};

TEST(GeoSphereKeysTest, NamesStartKeysAndPlans) {
  EXPECT_TRUE(is_wxrhof_key(key(15, 11, 55)));
  EXPECT_TRUE(is_wxrhof_key("WXRHOF_x.hdf"));
  // In turn: a longer ending, lower case, a match in the folder instead of the file name, no
  // underscore after the prefix, and a cut-off ending.
  for (const char* bad : {"WXRHOF_x.hdf5", "a/wxrhof_x.hdf", "WXRHOF_x.hdf/readme", "WXRHOF.hdf", "x/WXRHOF_.h"}) {
    EXPECT_FALSE(is_wxrhof_key(bad)) << bad;
  }
  // The 59 seconds are dropped, not rounded up to 00:08.
  EXPECT_EQ(window_start_key(at(15, 0, 7) + seconds(59)), key(15, 0, 7));
  // Out of order, with 11:50 twice and one foreign name. Three distinct frames remain, so asking
  // for five gives three, from 11:40 to 11:50.
  const std::vector<std::string> keys = {key(15, 11, 50), key(15, 11, 40), "x/other.hdf", key(15, 11, 50), key(15, 11, 45)};
  const auto three = recent_plans("http://h/datahub", keys, 5);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], (FramePlan{"WXRHOF_202612151140.hdf", {"http://h/datahub/" + key(15, 11, 40)}, false}));
  EXPECT_EQ(three[2].identity, "WXRHOF_202612151150.hdf");
  // Count 0 still yields one frame, the newest.
  const auto one = recent_plans("http://h/datahub", keys, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].identity, "WXRHOF_202612151150.hdf");
  EXPECT_TRUE(recent_plans("b", {"x/other.hdf"}, 3).empty());
}

TEST_F(GeoSphereTest, SitesNeedNoRequestAndOtherIdsAreRefused) {
  DataAccessSettings s;
  s.geosphere_datahub_url = "http://127.0.0.1:9/datahub";
  DataAccess unreachable(s);
  const GeoSphereProvider offline(unreachable);
  const IntlSite hochficht{"hochficht", "Hochficht", 48.7369f, 13.9209f, "geosphere", "Austria"};
  // Both site calls answer from the built-in list, without contacting the data hub.
  EXPECT_EQ(*offline.list_sites(), std::vector<IntlSite>{hochficht});
  EXPECT_EQ(offline.static_sites(), std::vector<IntlSite>{hochficht});
  // The id is compared exactly: a capital, an empty string and a trailing space are each refused,
  // before any request.
  for (const char* bad : {"Hochficht", "", "hochficht "}) {
    EXPECT_EQ(provider->latest(bad).error(), fmt::format("GeoSphere: unknown site '{}' (only 'hochficht')", bad));
    EXPECT_EQ(provider->recent(bad, 2).error(), fmt::format("GeoSphere: unknown site '{}' (only 'hochficht')", bad));
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(GeoSphereTest, TwelveHourWindowInOneRequest) {
  store.put(key(14, 23, 55));  // before the window
  for (int mi : {45, 50, 55}) store.put(key(15, 11, mi));
  // Later by name than the newest frame, but the ".md5" ending rules it out.
  store.put(std::string(HOCHFICHT_LISTING_PREFIX) + "WXRHOF_202612151156.hdf.md5");
  auto latest = provider->latest("hochficht");
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(*latest, (FramePlan{"WXRHOF_202612151155.hdf", {store.base("datahub") + "/" + key(15, 11, 55)}, false}));
  EXPECT_EQ(requests(), 1);
  // The window starts after 00:00 on the 15th, which leaves out the file of 23:55 the evening
  // before.
  EXPECT_EQ(store.targets()[0],
            "/datahub/?list-type=2&max-keys=1000&prefix=resources/radar_volumen_hochficht-v1-5min/filelisting/"
            "&start-after=resources/radar_volumen_hochficht-v1-5min/filelisting/WXRHOF_202612150000.hdf");
  auto recent = provider->recent_frames("hochficht", 0);
  ASSERT_TRUE(recent) << recent.error();
  EXPECT_EQ(*recent, std::vector<FramePlan>{*latest});
  recent = provider->recent_frames("hochficht", 10);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ(recent->front().identity, "WXRHOF_202612151145.hdf");
}

TEST_F(GeoSphereTest, SeventyTwoHourWindowWhenTheFirstIsEmpty) {
  // A start key is excluded from its own listing, so this file is not returned even though it is
  // exactly 72 hours old.
  store.put(key(12, 12, 0));  // the 72 h start key itself: not after it
  store.put(key(13, 8, 5));
  store.put(key(14, 23, 55));
  auto recent = provider->recent_frames("hochficht", 5);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ(recent->back().identity, "WXRHOF_202612142355.hdf");
  // The 12-hour listing was empty, so a second request with the earlier start key followed.
  ASSERT_EQ(requests(), 2);
  EXPECT_EQ(store.listings()[1].at("start-after"), key(12, 12, 0));
  store.put(key(11, 0, 0));
  // The 72-hour window now begins at 00:01 on the 15th, after each of the stored files. Both
  // windows come back empty, which adds two requests.
  clock->set_utc(at(18, 0, 1));
  EXPECT_EQ(provider->latest("hochficht").error(), NO_FILES);
  EXPECT_EQ(requests(), 4);
}

TEST_F(GeoSphereTest, PagesOfOtherNamesAreFollowedAndRepeatsMerge) {
  // Page 1: other names only, truncated; page 2 repeats page 1's last key among the frames.
  answer_all([&](int n, const Query&) {
    if (n == 1) return reply(200, testing::s3_style_page({"r/a.txt", "r/b.txt", key(15, 11, 0)}, {}, true));
    if (n == 2) return reply(200, testing::s3_style_page({key(15, 11, 0), key(15, 11, 5), "r/z.txt"}, {}, false));
    return reply(500, "");
  });
  auto recent = provider->recent_frames("hochficht", 5);
  ASSERT_TRUE(recent) << recent.error();
  // 11:00 arrives on both pages and counts once, leaving 11:00 and 11:05.
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].identity, "WXRHOF_202612151100.hdf");
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(store.listings()[1].at("start-after"), key(15, 11, 0));
}

TEST_F(GeoSphereTest, StartKeysFromTheListingAreEncoded) {
  // Unencoded, "&" would end the query value, "#" would cut off the rest of the address, and "+"
  // could be read as a space.
  const std::string odd = "r/odd & #1+2 x.txt";
  answer_all([&](int n, const Query& q) {
    if (n == 1) return reply(200, testing::s3_style_page({odd}, {}, true));
    // The server sees the key it listed, whole.
    if (q.at("start-after") != odd) return reply(400, "<Error/>", "", "Bad Request");
    return reply(200, testing::s3_style_page({key(15, 11, 30)}, {}, false));
  });
  auto latest = provider->latest("hochficht");
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->identity, "WXRHOF_202612151130.hdf");
  // The slash stays as it is, while space, "&", "#" and "+" become percent codes.
  EXPECT_TRUE(store.targets()[1].ends_with("&start-after=r/odd%20%26%20%231%2B2%20x.txt")) << store.targets()[1];
}

TEST_F(GeoSphereTest, TwelvePagesPerWindow) {
  // Always truncated: the keys of 12 pages are used although more were reported.
  answer_all([&](int n, const Query&) {
    // n runs from 1 to 12, so each page brings one new frame, from 01:01 to 01:12. These matches
    // settle the first window, and the second is not asked.
    return reply(200, testing::s3_style_page({key(15, 1, n)}, {}, true));
  });
  auto recent = provider->recent_frames("hochficht", 100);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 12u);
  EXPECT_EQ(recent->back().identity, "WXRHOF_202612150112.hdf");
  EXPECT_EQ(requests(), 12);
  // Pages without a frame in both windows: 24 requests, then the no-files message.
  answer_all([&](int n, const Query&) {
    return reply(200, testing::s3_style_page({fmt::format("r/other{:02}.txt", n)}, {}, true));
  });
  const int before = requests();
  EXPECT_EQ(provider->latest("hochficht").error(), NO_FILES);
  // Twelve pages in each of the two windows, since foreign names do not count as a find.
  EXPECT_EQ(requests() - before, 24);
  // An empty page ends the window even when it says more follow.
  answer_all([&](int, const Query&) { return reply(200, testing::s3_style_page({}, {}, true)); });
  EXPECT_EQ(provider->latest("hochficht").error(), NO_FILES);
  // One request per window: the 24 from before plus 2.
  EXPECT_EQ(requests() - before, 26);
}

TEST_F(GeoSphereTest, FailuresFailTheCall) {
  const std::string listing = store.base("datahub") +
                              "/?list-type=2&max-keys=1000&prefix=resources/radar_volumen_hochficht-v1-5min/"
                              "filelisting/&start-after=";
  // One case per way of failing. start is the start key expected in the message, so it shows which
  // page and which window failed.
  struct Row {
    const char* what;
    int from_listing;  // this listing and every later one fail
    LoopReply answer;
    std::string start;  // the failing page's start key
    const char* cause;
  };
  // A silent reply leaves the request waiting until the time limit set in the fixture runs out.
  LoopReply stall;
  stall.silent = true;
  const Row rows[] = {
      {"404", 1, reply(404, "<Error><Code>NoSuchBucket</Code></Error>", "", "Not Found"), key(15, 0, 0), "404"},
      {"500", 1, reply(500, "<Error/>", "", "Internal Server Error"), key(15, 0, 0), "500"},
      {"not XML", 1, reply(200, "<html>busy</html>"), key(15, 0, 0), "S3-style ListBucketResult XML parse failed: "},
      {"stall", 1, stall, key(15, 0, 0), ""},
      // The first page's keys are dropped.
      {"second page", 2, reply(500, "<Error/>", "", "Internal Server Error"), key(15, 11, 1), "500"},
  };
  for (const auto& r : rows) {
    // r is held by reference, which is fine because each script is used only within its own pass.
    // Setting a new script restarts n at 1.
    answer_all([&](int n, const Query&) {
      if (n >= r.from_listing) return r.answer;
      // Page one brings 11:01 and says more follows, so the failing second page is asked with
      // 11:01 as its start key.
      return reply(200, testing::s3_style_page({key(15, 11, n)}, {}, true));
    });
    const auto e = provider->recent_frames("hochficht", 3).error();
    // The first four rows expect the 12-hour start key, so a failure there must not lead on to the
    // 72-hour window.
    EXPECT_TRUE(e.starts_with("GeoSphere Hochficht listing " + listing + r.start + ": ")) << r.what << ": " << e;
    EXPECT_NE(e.find(r.cause), std::string::npos) << r.what << ": " << e;
  }
}

}  // namespace
}  // namespace mirvok_radar_data::international::geosphere
