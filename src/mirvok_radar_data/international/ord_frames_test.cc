// The ORD newest, recent and archived frames against a scripted store with an injected now:
// request counts, pass order, error texts, cancel and progress, window bounds.
#include "mirvok_radar_data/international/ord.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/fake_s3.h"

namespace mirvok_radar_data::international::ord {
namespace {

using namespace std::chrono;
using Query = testing::FakeS3::Query;

// Only January 2025 days are used; the cast widens the minute-based sum to the nanoseconds of
// UtcTime.
UtcTime at(int d, int h, int mi = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2025) / 1 / d) + hours(h) + minutes(mi));
}

std::string key(const char* cc, const char* site, const char* kind, UtcTime t, const char* scans,
                const char* moments) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const auto hm = date::hh_mm_ss(t - day);
  return fmt::format("{:04}/{:02}/{:02}/{}/{}/{}/{}@{:04}{:02}{:02}T{:02}{:02}@{}@{}.h5", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), cc, site, kind, site,
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hm.hours().count(), hm.minutes().count(), scans, moments);
}

// Runs a real OrdProvider against the fake store. Because the store logs requests, the tests can
// check what was listed and in which order as well as what was returned.
class OrdFramesTest : public ::testing::Test {
 protected:
  // With now fixed at 12:30 on the 15th, hour 12 is the newest hour and is only half filled by the
  // seeds that stop at 12:30.
  OrdFramesTest() : clock(std::make_shared<testing::ManualClock>(at(15, 12, 30))) {
    DataAccessSettings s;
    // Live and archive data share one server and differ only in the first path part, so "live" and
    // "arch" are the bucket names to pass to seed and put.
    s.ord_live_base = s3.server().url("") + "/live";
    s.ord_archive_base = s3.server().url("") + "/arch";
    access = std::make_unique<DataAccess>(s, clock);
    provider = std::make_unique<OrdProvider>(*access);
  }
  // One object every 5 minutes from `from` up to before `until` (complete frames by default).
  void seed(const char* bucket, const char* cc, const char* site, const char* kind, UtcTime from, UtcTime until,
            const char* moments = "DBZH_VRADH") {
    // The end is exclusive: from 00:00 until 12:30 puts 150 objects, the last at 12:25.
    for (UtcTime t = from; t < until; t += minutes(5)) s3.put(bucket, key(cc, site, kind, t, "0.5", moments));
  }
  // Returns the prefix parameter of the logged requests, oldest first. The log is not reset
  // between calls in one test, so later calls are found at later indexes.
  std::vector<std::string> prefixes() const {
    std::vector<std::string> out;
    for (const auto& r : const_cast<testing::FakeS3&>(s3).server().log()) out.push_back(testing::query_pairs(r.query)["prefix"]);
    return out;
  }
  int requests() { return s3.server().requests(); }

  // Members are destroyed in reverse order, so the provider goes before the DataAccess it was
  // built from, and the store outlives both.
  testing::FakeS3 s3;
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<OrdProvider> provider;
};

// The 28 in the name counts listing requests, not distinct hours: both passes start at hour 12,
// and the second begins halfway, at index 14. For frabb SCAN is tried before PVOL.
TEST_F(OrdFramesTest, LatestListsTwentyEightHoursInPassOrder) {
  seed("live", "FR", "frabb", "SCAN", at(15, 0), at(15, 12, 30));
  // The PVOL objects carry only ZDR, so a plan holding reflectivity and velocity can come only
  // from the SCAN objects seeded above.
  seed("live", "FR", "frabb", "PVOL", at(15, 0), at(15, 12, 30), "ZDR");
  auto plan = provider->latest("frabb");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(requests(), 28);
  const auto p = prefixes();
  EXPECT_EQ(p.front(), "2025/01/15/FR/frabb/SCAN/frabb@20250115T12");
  EXPECT_EQ(p[1], "2025/01/15/FR/frabb/SCAN/frabb@20250115T11");
  EXPECT_EQ(p[14], "2025/01/15/FR/frabb/PVOL/frabb@20250115T12");
  // The newest complete frame, 12:25, from the SCAN objects.
  EXPECT_TRUE(plan->identity.starts_with("frabb_20250115T1225_p1_h")) << plan->identity;
  // The whole list is compared, so a second file or a different base would fail here; p1 in the
  // identity goes with this single URL.
  EXPECT_EQ(plan->urls, std::vector<std::string>{s3.server().url("") + "/live/" +
                                                 key("FR", "frabb", "SCAN", at(15, 12, 25), "0.5", "DBZH_VRADH")});
}

TEST_F(OrdFramesTest, LatestChecksAndErrors) {
  // One code has a capital and a dash, the other is too short. Both are turned down before any
  // listing, which the request count of 0 further down confirms.
  for (const char* bad : {"BE-hel", "be"}) {
    EXPECT_EQ(provider->latest(bad).error(), fmt::format("ORD: invalid site code '{}'", bad));
  }
  EXPECT_EQ(provider->latest("seatv").error(), "ORD: site 'seatv' is not in an enabled country");
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(provider->latest("behel").error(), "ORD: no files for site 'behel' in the last 6 hours");
  // Half the count of the previous test: in an empty store an hour does not lead to a listing of
  // the hour before it, so seven hours for two kinds give 14.
  EXPECT_EQ(requests(), 14);
  // nlxyz is not in the table: PVOL first.
  (void)provider->latest("nlxyz");
  // Index 14 is the first request of the nlxyz call, since the behel call above used 0 to 13.
  EXPECT_EQ(prefixes()[14], "2025/01/15/NL/nlxyz/PVOL/nlxyz@20250115T12");
  // A failing oldest step ends the call even though newer hours gave a frame.
  seed("live", "BE", "behel", "PVOL", at(15, 0), at(15, 12, 30));
  // Hour 05 is reached only as the hour before 06, the last step of the walk, so newer hours have
  // already been listed by then.
  s3.fail_prefix("2025/01/15/BE/behel/PVOL/behel@20250115T05", 500);
  const auto e = provider->latest("behel").error();
  EXPECT_TRUE(e.starts_with("ORD 'behel': listing ")) << e;
  // Keys of which none parses end the call.
  s3.fail_when({});
  s3.clear();
  // The name starts with the hour prefix and is therefore listed, but it lacks the minutes and the
  // @ fields. A listing with only such keys gets its own error, distinct from the one for no
  // files.
  s3.put("live", "2025/01/15/BE/behel/PVOL/behel@20250115T12-junk.h5");
  EXPECT_EQ(provider->latest("behel").error(), "ORD 'behel': no parseable volume keys in the listing");
}

// Neither kind alone has both reflectivity and velocity. The frame takes its time from the 12:05
// reflectivity file, not the 12:01 velocity file, and p2 with merge set shows that two files must
// be combined.
TEST_F(OrdFramesTest, LatestTakesAMixedFrameWhenNoKindIsComplete) {
  s3.put("live", key("BE", "behel", "SCAN", at(15, 12, 5), "0.5", "DBZH"));
  s3.put("live", key("BE", "behel", "PVOL", at(15, 12, 1), "0.5", "VRADH"));
  auto plan = provider->latest("behel");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->identity.starts_with("behel_20250115T1205_p2_")) << plan->identity;
  EXPECT_TRUE(plan->merge);
}

TEST_F(OrdFramesTest, RecentFrames) {
  // A limit of 0 is answered first, so even an invalid site gives an empty list and no request.
  EXPECT_TRUE(provider->recent_frames("BAD!", 0)->empty());
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(provider->recent_frames("be", 3).error(), "ORD: invalid site code 'be'");
  EXPECT_EQ(provider->recent_frames("Behel", 3).error(), "ORD: invalid site code 'Behel'");
  // The live data does not accept DE, though the archive walk further down does with deboo: the
  // enabled countries differ between the two.
  EXPECT_EQ(provider->recent_frames("deabc", 3).error(), "ORD: site 'deabc' is not in an enabled country");
  EXPECT_EQ(provider->recent_frames("behel", 3).error(), "ORD: no recent files for site 'behel' in the 24-hour cache");
  EXPECT_EQ(requests(), 48);  // empty hours list no previous hour
  seed("live", "BE", "behel", "PVOL", at(14, 12), at(15, 12, 30));
  seed("live", "BE", "behel", "SCAN", at(14, 12), at(15, 12, 30), "ZDR");
  const int before = requests();
  // Frames come back oldest first: 12:15, 12:20, 12:25. Hour 12 holds six, so three are found
  // without going further back.
  auto three = provider->recent_frames("behel", 3);
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_TRUE((*three)[2].identity.starts_with("behel_20250115T1225")) << (*three)[2].identity;
  EXPECT_TRUE((*three)[0].identity.starts_with("behel_20250115T1215"));
  EXPECT_EQ(requests() - before, 4);  // each pass stops after its first hour
  const int before_all = requests();
  auto all = provider->recent_frames("behel", 100000);
  ASSERT_TRUE(all);
  // 24 hours, two kinds, and for each hour also the one before it: 24 x 2 x 2 = 96.
  EXPECT_EQ(requests() - before_all, 96);
  // The 12:00 to 12:55 objects of the 14th are seeded but lie before the oldest of the 24 hours,
  // so they add no frames: 23 full hours of 12 plus the six of the current hour make 282.
  EXPECT_EQ(all->size(), 23u * 12 + 6);  // yesterday 13:00 to 12:25 today, PVOL (the better quality)
  EXPECT_NE(all->back().urls[0].find("/PVOL/"), std::string::npos);
  // Every listing failing: the first failure's text.
  s3.fail_when([](const Query&) { return true; });
  const auto e = provider->recent_frames("behel", 3).error();
  EXPECT_TRUE(e.starts_with("ORD 'behel': listing " + s3.server().url("") +
                            "/live/?list-type=2&max-keys=1000&prefix=2025/01/15/BE/behel/PVOL/behel@20250115T12: "))
      << e;
}

TEST_F(OrdFramesTest, RecentKeepsFramesWhenSomeHoursFail) {
  seed("live", "BE", "behel", "PVOL", at(15, 0), at(15, 12, 30));
  s3.fail_prefix("2025/01/15/BE/behel/PVOL/behel@20250115T11", 500);
  auto got = provider->recent_frames("behel", 20);
  ASSERT_TRUE(got) << got.error();
  // Hour 12 has only six objects and hour 11 cannot be listed, so reaching 20 proves that the walk
  // goes on past the failed hour.
  EXPECT_EQ(got->size(), 20u);
}

TEST_F(OrdFramesTest, HourListingTruncatedIsRefused) {
  // 1001 keys in one hour: the store marks the page truncated.
  for (int i = 0; i < 1001; ++i) {
    // Minutes repeat after 60 keys, so i also fills the scans field to keep the keys distinct: i =
    // 61 gives T1201@61.
    s3.put("live", fmt::format("2025/01/15/BE/behel/PVOL/behel@20250115T12{:02}@{}@DBZH.h5", i % 60, i));
  }
  // The 12:40 passed here still lists all of hour 12, since the prefix stops at the hour.
  auto keys = list_hour_keys_from_base(*access, s3.server().url("") + "/live", "BE", "behel", ObjectKind::PVOL,
                                       at(15, 12, 40));
  EXPECT_EQ(keys.error(),
            "hour listing truncated at 1000 keys for 2025/01/15/BE/behel/PVOL/behel@20250115T12 \u2014 refusing an "
            "incomplete plan");
  // Removing the key for i = 0 leaves exactly 1000, the largest hour that is accepted.
  s3.erase("live", "2025/01/15/BE/behel/PVOL/behel@20250115T1200@0@DBZH.h5");
  keys = list_hour_keys_from_base(*access, s3.server().url("") + "/live", "BE", "behel", ObjectKind::PVOL, at(15, 12));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 1000u);
}

TEST_F(OrdFramesTest, DayWalkCountsProgressAndCarryOver) {
  // The seed starts an hour before the day so that the walk has files from 23Z of the 14th to
  // carry into hour 00.
  seed("arch", "DE", "deboo", "PVOL", at(14, 23), at(16, 0));
  std::vector<ArchiveProgress> reports;
  const CancelFlag cancel{false};
  auto day = provider->day_plans_with_progress("deboo", date::year(2025) / 1 / 15, cancel,
                                               [&](const ArchiveProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(day) << day.error();
  // 25 hours for two kinds. Each hour is listed once and kept for the next step, unlike
  // recent_frames, which lists the previous hour again.
  EXPECT_EQ(requests(), 50);
  ASSERT_EQ(reports.size(), 25u);
  EXPECT_EQ(reports.front(), (ArchiveProgress{0, 24, 0, 0}));
  // The numbers are steps done, steps in total, plans so far and listings so far. After 13 hours
  // that is 13 x 12 = 156 plans and 2 + 13 x 2 = 28 listings; the first two belong to the day
  // before.
  EXPECT_EQ(reports[13], (ArchiveProgress{13, 24, 13 * 12, 28}));
  EXPECT_EQ(reports.back(), (ArchiveProgress{24, 24, 288, 50}));
  ASSERT_EQ(day->size(), 288u);
  EXPECT_TRUE(day->front().identity.starts_with("deboo_20250115T0000"));  // 23:55 of the day before is not part of it
  EXPECT_TRUE(day->back().identity.starts_with("deboo_20250115T2355"));
  const auto p = prefixes();
  EXPECT_EQ(p[0], "2025/01/14/DE/deboo/PVOL/deboo@20250114T23");
  EXPECT_EQ(p[1], "2025/01/14/DE/deboo/SCAN/deboo@20250114T23");
  EXPECT_EQ(p[2], "2025/01/15/DE/deboo/PVOL/deboo@20250115T00");
  // The variant without progress must return the same plans for the same day.
  EXPECT_EQ(provider->day_plans("deboo", date::year(2025) / 1 / 15).value(), *day);
}

TEST_F(OrdFramesTest, DayWalkIsAllOrNothing) {
  seed("arch", "BE", "behel", "PVOL", at(15, 0), at(16, 0));
  s3.fail_prefix("2025/01/15/BE/behel/PVOL/behel@20250115T13", 500);
  std::vector<ArchiveProgress> reports;
  const CancelFlag cancel{false};
  const auto e = provider->day_plans_with_progress("behel", date::year(2025) / 1 / 15, cancel,
                                                   [&](const ArchiveProgress& p) { reports.push_back(p); })
                     .error();
  EXPECT_TRUE(e.starts_with("ORD archive: incomplete full-day listing for behel on 2025-01-15: ORD archive 'behel': "
                            "listing "))
      << e;
  // The failure at hour 13 does not stop the walk: the other hours are still listed and reported,
  // and only then is the whole day refused.
  EXPECT_EQ(reports.size(), 25u);
  EXPECT_EQ(requests(), 50);
  s3.fail_when({});
  EXPECT_EQ(provider->day_plans("behel", date::year(2025) / 1 / 20).error(),
            "ORD archive: no complete scans for behel on 2025-01-20");
  // SE is accepted by the archive, so the error is about missing scans, whereas GB is turned down
  // as a country.
  EXPECT_EQ(provider->day_plans("seabc", date::year(2025) / 1 / 20).error().find("ORD archive: no complete"), 0u);
  EXPECT_EQ(provider->day_plans("gbabc", date::year(2025) / 1 / 20).error(),
            "ORD: site 'gbabc' is not in an enabled country");
}

TEST_F(OrdFramesTest, CancelBeforeTheCallEndsAfterTheFirstReport) {
  const CancelFlag cancel{true};
  int reports = 0;
  const auto e = provider->day_plans_with_progress("behel", date::year(2025) / 1 / 15, cancel,
                                                   [&](const ArchiveProgress&) { ++reports; })
                     .error();
  EXPECT_EQ(e, "ORD archive: listing cancelled for behel on 2025-01-15");
  // The 0 of 24 report is sent before the flag is first looked at, hence one report and no
  // request.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(requests(), 0);
  // Set from the progress callback after hour 3: no further listing.
  const CancelFlag later{false};
  auto& flag = const_cast<CancelFlag&>(later);
  const auto e2 = provider->day_plans_with_progress("behel", date::year(2025) / 1 / 15, later,
                                                    [&](const ArchiveProgress& p) {
                                                      if (p.steps_done == 3) flag.store(true);
                                                    })
                      .error();
  EXPECT_EQ(e2, "ORD archive: listing cancelled for behel on 2025-01-15");
  // Two listings for 23Z of the day before and two each for hours 00, 01 and 02.
  EXPECT_EQ(requests(), 8);
}

TEST_F(OrdFramesTest, WindowBounds) {
  seed("arch", "BE", "behel", "PVOL", at(15, 8), at(15, 12));
  auto w = provider->window_plans("behel", at(15, 9, 45), at(15, 10, 30), UINT64_MAX);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(requests(), 8);
  // Both ends of the window count: 09:45 to 10:30 in steps of 5 minutes is 45 / 5 + 1 = 10 frames.
  ASSERT_EQ(w->size(), 10u);
  EXPECT_EQ(identity_time(w->front().identity), at(15, 9, 45));
  EXPECT_EQ(identity_time(w->back().identity), at(15, 10, 30));
  // A limit drops the oldest frames, leaving 10:20, 10:25 and 10:30, still in ascending order.
  auto newest = provider->window_plans("behel", at(15, 9, 45), at(15, 10, 30), 3);
  ASSERT_EQ(newest->size(), 3u);
  EXPECT_EQ(identity_time(newest->front().identity), at(15, 10, 20));
  // Equal start and end form a valid window that matches a frame at exactly that time; only an end
  // before the start is an error.
  auto point = provider->window_plans("behel", at(15, 9, 45), at(15, 9, 45), UINT64_MAX);
  ASSERT_EQ(point->size(), 1u);
  EXPECT_EQ(provider->window_plans("behel", at(15, 10), at(15, 10) - seconds(1), 5).error(),
            "archive window end 2025-01-15 09:59:59 UTC precedes start 2025-01-15 10:00:00 UTC");
  // Fractions of a second are printed when present, so the message never shows two equal times.
  EXPECT_EQ(provider->window_plans("behel", at(15, 10), at(15, 10) - milliseconds(250), 5).error(),
            "archive window end 2025-01-15 09:59:59.75 UTC precedes start 2025-01-15 10:00:00 UTC");
  const int before = requests();
  // As with recent_frames, a limit of 0 is answered before the site is checked.
  EXPECT_TRUE(provider->window_plans("BAD", at(15, 10), at(15, 11), 0)->empty());
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(provider->window_plans("BAD", at(15, 10), at(15, 11), 5).error(), "ORD: invalid site code 'BAD'");
  // The message names the kinds in the order of preference for the site: PVOL first for behel,
  // SCAN first for frabb.
  EXPECT_EQ(provider->window_plans("behel", at(15, 20), at(15, 21), 5).error(),
            "ORD archive: no complete PVOL/SCAN scan for behel during 2025-01-15 20Z");
  EXPECT_EQ(provider->window_plans("frabb", at(15, 20, 10), at(15, 20, 20), 5).error(),
            "ORD archive: no complete SCAN/PVOL scan for frabb during 2025-01-15 20Z");
  // One hour failing to list while another has plans: the plans, no error.
  s3.fail_prefix("2025/01/15/BE/behel/PVOL/behel@20250115T11", 500);
  auto partial = provider->window_plans("behel", at(15, 10), at(15, 11, 59), UINT64_MAX);
  ASSERT_TRUE(partial) << partial.error();
  // Only the twelve frames of hour 10 remain. A window tolerates a failed hour where the full-day
  // walk would refuse.
  EXPECT_EQ(partial->size(), 12u);
}

}  // namespace
}  // namespace mirvok_radar_data::international::ord
