// The Australia NCI provider over a scripted THREDDS server: the CSV record and site list
// readers, tar lists, the newest, recent, day and window frames with their request counts, and
// outages that must not pass for empty days.
#include "mirvok_radar_data/international/australia_nci.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_data/testing/page_server.h"

namespace mirvok_radar_data::international::australia_nci {
namespace {

using namespace std::chrono;
namespace t = mirvok_radar_data::testing;

// The day counts within May 2024, and the sum is cast to the nanosecond clock type without loss.
// Tests reach April by subtracting, as in at(1, 0) - minutes(15), which is 23:45 on 30 April.
UtcTime at(int d, int h, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2024) / 5 / d) + hours(h) + minutes(mi) + seconds(s));
}
date::year_month_day may(int d) { return date::year(2024) / 5 / d; }

// Binary mode keeps the HDF5 bytes as they are. A file that cannot be opened yields an empty
// string instead of an error, so a wrong path only shows in the expectations that follow.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) { return read_file(std::string(MIRVOK_SOURCE_DIR) + "/testdata/intl_json/" + name); }

// A tar list of site 2 with one member per stamp ("YYYYMMDD_HHMMSS").
std::string tarlist(const std::vector<std::string>& stamps) {
  std::string out;
  // The stamp goes into both the member name and the third column, so the two sources of a frame's
  // time agree in these lists.
  for (const auto& s : stamps) out += fmt::format("2_{}.pvol.h5,2,{}\n", s, s);
  return out;
}

// Only May dates can be built here: day 1 gives "2_20240501_tarlist.txt". Lists of April days have
// to be written out in full by the tests.
std::string list_path(int day, const std::string& site = "2") {
  return fmt::format("/thredds/fileServer/rq0/{}/2024/list/{}_202405{:02}_tarlist.txt", site, site, day);
}

// Every test gets its own server, settings, clock and provider, so request counts start at zero
// and no site cache carries over. The clock stands at 12:00 on 1 May 2024, which makes that date
// "today" in all the expectations below.
class NciTest : public ::testing::Test {
 protected:
  NciTest() : clock(std::make_shared<t::ManualClock>(at(1, 12))) {
    DataAccessSettings s;
    s.australia_nci_base = server.url("");
    // The 300 ms reply delay in DayPlansProgressAndCancel has to stay below this limit, or that
    // test could end by timeout instead of by cancellation.
    s.metadata_total_timeout = milliseconds(600);
    access = std::make_unique<DataAccess>(s, clock);
    provider = std::make_unique<AustraliaNciProvider>(*access);
  }
  std::string base() const { return server.url("/thredds/fileServer/rq0"); }
  // Cuts the 18-character prefix "australia-nci_2_2_" and keeps the 15 characters of the stamp, so
  // "australia-nci_2_2_20240501_060000.pvol.h5" becomes "20240501_060000". It fits only plans of
  // site 2, whose member names also begin with "2_".
  std::vector<std::string> identities(const std::vector<FramePlan>& plans) const {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.identity.substr(std::string("australia-nci_2_2_").size(), 15));
    return out;
  }
  // Members are destroyed in reverse order, so the provider goes before the DataAccess it holds by
  // reference, and the server outlives both.
  t::PageServer server;
  std::shared_ptr<t::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<AustraliaNciProvider> provider;
};

TEST(NciRecords, CsvRecordsAndLabels) {
  // An empty line is one empty field, not none, and a trailing comma adds an empty field. Trimming
  // comes after the quotes are removed, so the blanks inside " padded " go too, as do U+00A0 and
  // U+3000.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {"\"x, y\",z", {"x, y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"ab\"c,d\"e", {"abc,de"}},
      {" \" padded \" ,\u00a0b\u3000", {"padded", "b"}},
  };
  for (const auto& [line, fields] : rows) EXPECT_EQ(parse_csv_record(line), fields) << line;
  EXPECT_EQ(site_label("Dampier", "Dampier", "15"), "Dampier (15)");
  // An empty short name is treated like one equal to the location, so no dangling slash appears.
  EXPECT_EQ(site_label("Dampier", "", "15"), "Dampier (15)");
  EXPECT_EQ(site_label("Melbourne", "Melb", "2"), "Melbourne / Melb (2)");
  const auto sites = australia_nci::static_sites();
  ASSERT_EQ(sites.size(), 71u);
  EXPECT_EQ(sites[0].name, "Melbourne / Melb (2)");
  EXPECT_EQ(sites[70].id, "114");
  // The f suffix matters: -24.8879 has no exact float value, so comparing the stored float with a
  // double literal would fail.
  EXPECT_EQ(sites[70].latitude, -24.8879f);
}

TEST(NciRecords, SiteCsv) {
  auto sites = parse_site_csv(fixture("nci_site_list.csv"));
  ASSERT_TRUE(sites) << sites.error();
  std::vector<std::string> ids, names;
  for (const auto& s : *sites) {
    ids.push_back(s.id);
    names.push_back(s.name);
    EXPECT_STREQ(s.provider, "australia-nci");
  }
  // Numeric order puts 2 before 10 and 15 before 114, where text order would begin with 10 and
  // 114. The id that is no number comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "10", "15", "114", "x1"}));
  EXPECT_EQ(names[0], "Melbourne / Melb (2)");
  EXPECT_EQ(names[2], "Dampier (15)");
  EXPECT_EQ(names[3], "Carnarvon (Gascoyne) / Carnarvon (114)");
  EXPECT_EQ(names[4], "Test Site (x1)");
  EXPECT_EQ((*sites)[1].longitude, 130.8919f);
  const std::string none = "Australia NCI site list parsed no current radar sites";
  // Each text ends without a single site for its own reason: no content, blank lines only, a
  // header with "ID" in the wrong case, and a row whose longitude is not a finite number. All of
  // them give the same message.
  for (const char* text : {"", "\n \n", "ID,short_name,location,status,site_lat,site_lon,prechange_end,notes\n2,a,b,OK,1,2,-,\n",
                           "id,short_name,location,status,site_lat,site_lon,prechange_end,notes\n2,a,b,OK,1,nan,-,\n"}) {
    EXPECT_EQ(parse_site_csv(text).error(), none) << text;
  }
  // Columns in another order, a leading '+' on a coordinate.
  auto moved = parse_site_csv("notes,prechange_end,site_lon,site_lat,status,location,short_name,id\n,-,+2.5,-1e1,OK,L,S,7\n");
  ASSERT_TRUE(moved);
  // The "-1e1" of the row is read as -10, so exponents are accepted, and the columns are found by
  // header name and not by position.
  EXPECT_EQ((*moved)[0].latitude, -10.0f);
  EXPECT_EQ((*moved)[0].name, "L / S (7)");
}

TEST(NciRecords, Tarlists) {
  auto frames = parse_tarlist(fixture("nci_tarlist_2_20240501.txt"), "2");
  ASSERT_TRUE(frames) << frames.error();
  std::vector<std::string> names;
  for (const auto& f : *frames) names.push_back(f.name);
  // The reader keeps the order of the list, the repeated 06:00 frame and the frame of 30 April.
  // Sorting, removing duplicates and filtering by day happen later, as the day_plans test on the
  // same fixture shows.
  EXPECT_EQ(names, (std::vector<std::string>{"2_20240501_060000.pvol.h5", "2_20240501_000600.pvol.h5",
                                             "2_20240430_235400.pvol.h5", "2_20240501_060000.pvol.h5",
                                             "2_20240501_120000.pvol.h5"}));
  EXPECT_EQ((*frames)[1].time, at(1, 0, 6));
  struct Row {
    std::string text, error;
  };
  // A third column takes precedence over the name, so the second row fails although its name holds
  // a good stamp. An empty column is a bad stamp '' and not a missing one. Without the column the
  // name is used: five closing digits give no stamp at all, while "2_060000" gives '060000', which
  // ends too early.
  const std::vector<Row> rows = {
      {"2_20240501_06000.pvol.h5\n", "missing timestamp for 2_20240501_06000.pvol.h5"},
      {"2_20240501_060000.pvol.h5,2,20240501-060000\n",
       "bad timestamp '20240501-060000' for 2_20240501_060000.pvol.h5: input contains invalid characters"},
      {"a.pvol.h5,2,20241301_000000\n", "bad timestamp '20241301_000000' for a.pvol.h5: input is out of range"},
      {"a.pvol.h5,2,\n", "bad timestamp '' for a.pvol.h5: premature end of input"},
      {"2_060000.pvol.h5\n", "bad timestamp '060000' for 2_060000.pvol.h5: premature end of input"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_tarlist(r.text, "2").error(), r.error) << r.text;
  const TarlistFrame f{"2_20240501_060000.pvol.h5", "2", at(1, 6)};
  const FramePlan plan = frame_plan(f, "http://h/thredds/fileServer/rq0");
  // The "2_2" is no slip: the site id is followed by the member name, which itself starts with the
  // site id.
  EXPECT_EQ(plan.identity, "australia-nci_2_2_20240501_060000.pvol.h5");
  EXPECT_EQ(plan.urls, std::vector<std::string>{
                           "http://h/thredds/fileServer/rq0/2/2024/vol/2_20240501.pvol.zip/2_20240501_060000.pvol.h5"});
  EXPECT_FALSE(plan.merge);
}

TEST_F(NciTest, SitesAreCachedOnlyOnSuccess) {
  const std::string path = "/thredds/fileServer/rq0/radar_site_list.csv";
  server.set(path, t::status_reply(500));
  const auto failed = provider->list_sites();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(fmt::format("Australia NCI site list {}: ", server.url(path)))) << failed.error();
  server.set(path, fixture("nci_site_list.csv"));
  ASSERT_EQ(provider->list_sites()->size(), 5u);
  // Comparing against this count, and not a fixed number, leaves open how many requests the failed
  // call made. An unchanged count proves that the third call was answered from the cache.
  const int before = server.requests();
  EXPECT_EQ(provider->list_sites()->size(), 5u);
  EXPECT_EQ(server.requests(), before);
}

TEST_F(NciTest, LatestReadsFourteenDays) {
  server.set(list_path(1), fixture("nci_tarlist_2_20240501.txt"));
  server.set("/thredds/fileServer/rq0/2/2024/list/2_20240430_tarlist.txt", tarlist({"20240430_235900"}));
  auto plan = provider->latest("2");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->identity, "australia-nci_2_2_20240501_120000.pvol.h5");
  EXPECT_EQ(plan->urls, std::vector<std::string>{base() + "/2/2024/vol/2_20240501.pvol.zip/2_20240501_120000.pvol.h5"});
  // All fourteen lists are requested although today's already has frames. The twelve that are not
  // scripted count as empty days.
  EXPECT_EQ(server.requests(), 14);
  const auto targets = server.targets();
  EXPECT_EQ(targets.front(), list_path(1));
  // Days are read newest first, and today counts as one of the fourteen, so the last is 18 April.
  EXPECT_EQ(targets.back(), "/thredds/fileServer/rq0/2/2024/list/2_20240418_tarlist.txt");
  // Only digits pass as a site id: letters and signs are refused, as is the empty string. The
  // check comes before any download, so the request count below stays at 14.
  for (const char* bad : {"", "2a", "-2", "+2"}) {
    EXPECT_EQ(provider->latest(bad).error(), fmt::format("Australia NCI: invalid site id '{}'", bad));
  }
  EXPECT_EQ(server.requests(), 14);
  // Fourteen missing lists are fourteen empty days.
  EXPECT_EQ(provider->latest("3").error(), "Australia NCI: no tarlist frames for site 3 in the last 14 UTC days");
}

TEST_F(NciTest, OutagesAreNotEmptyDays) {
  // Today failing ends the call even though yesterday has frames.
  server.set(list_path(1), t::status_reply(500));
  server.set("/thredds/fileServer/rq0/2/2024/list/2_20240430_tarlist.txt", tarlist({"20240430_100000"}));
  const std::string today = "Australia NCI tarlist 2 2024-05-01: ";
  EXPECT_TRUE(provider->latest("2").error().starts_with(today));
  EXPECT_TRUE(provider->recent_frames("2", 1).error().starts_with(today));
  EXPECT_TRUE(provider->window_plans("2", at(1, 0), at(1, 23), 5).error().starts_with(today));
  // A failure after a newer day gave frames is passed over by latest.
  server.set(list_path(1), tarlist({"20240501_100000"}));
  server.set("/thredds/fileServer/rq0/2/2024/list/2_20240430_tarlist.txt", t::cut_reply());
  const int before = server.requests();
  EXPECT_EQ(provider->latest("2")->identity, "australia-nci_2_2_20240501_100000.pvol.h5");
  // The broken list costs one request like any other day, and the reading goes on to the older
  // days behind it.
  EXPECT_EQ(server.requests() - before, 14);
  // Recent frames stop before the broken day when today suffices, and fail on it when not.
  EXPECT_EQ(provider->recent_frames("2", 1)->size(), 1u);
  EXPECT_TRUE(provider->recent_frames("2", 2).error().starts_with("Australia NCI tarlist 2 2024-04-30: "));
  // A bad line fails its whole day.
  server.set(list_path(1), "2_20240501_100000.pvol.h5,2,2024\n");
  EXPECT_EQ(provider->day_plans("2", may(1)).error(),
            "Australia NCI tarlist 2 2024-05-01: bad timestamp '2024' for 2_20240501_100000.pvol.h5: premature end of input");
}

TEST_F(NciTest, RecentCountsAndCap) {
  std::vector<std::string> today, yesterday;
  // Six frames an hour, ten minutes apart: i = 79 gives hour 13 and minute 10, so the newest frame
  // of each day is 13:10.
  for (int i = 0; i < 80; ++i) today.push_back(fmt::format("20240501_{:02}{:02}00", i / 6, i % 6 * 10));
  for (int i = 0; i < 80; ++i) yesterday.push_back(fmt::format("20240430_{:02}{:02}00", i / 6, i % 6 * 10));
  server.set(list_path(1), tarlist(today));
  server.set("/thredds/fileServer/rq0/2/2024/list/2_20240430_tarlist.txt", tarlist(yesterday));
  // A count of 0 is treated as 1, and today's list alone satisfies it, hence a single request.
  auto one = provider->recent_frames("2", 0);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(identities(*one), std::vector<std::string>{"20240501_131000"});
  EXPECT_EQ(server.requests(), 1);
  auto capped = provider->recent("2", 200);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 96u);
  // The 200 asked for are cut to 96: all 80 frames of today and the newest 16 of yesterday. Those
  // start at index 64, which is 10:40.
  EXPECT_EQ(identities(*capped).front(), "20240430_104000");
  EXPECT_EQ(identities(*capped).back(), "20240501_131000");
  EXPECT_EQ(server.requests(), 3);
  // Seven missing days: the recent message, seven requests.
  EXPECT_EQ(provider->recent_frames("5", 3).error(),
            "Australia NCI: no recent tarlist frames for site 5 in the last 7 UTC days");
  EXPECT_EQ(server.requests(), 10);
}

TEST_F(NciTest, DayPlansProgressAndCancel) {
  server.set(list_path(1), fixture("nci_tarlist_2_20240501.txt"));
  auto plans = provider->day_plans("2", may(1));
  ASSERT_TRUE(plans) << plans.error();
  // Of the five lines in the fixture, the second 06:00 line and the frame of 30 April drop out,
  // and the rest is sorted by time.
  EXPECT_EQ(identities(*plans), (std::vector<std::string>{"20240501_000600", "20240501_060000", "20240501_120000"}));
  // When a single day is asked for, a missing list is an error that names the day, unlike in
  // latest, where it counts as an empty day. The 36 characters are the length of the expected
  // prefix.
  EXPECT_EQ(provider->day_plans("2", may(2)).error().substr(0, 36), "Australia NCI tarlist 2 2024-05-02: ");
  // This list exists but holds only a comment line, so the day gets the "no tarlist frames"
  // message instead of a download error.
  server.set(list_path(3), "# nothing\n");
  EXPECT_EQ(provider->day_plans("2", may(3)).error(), "Australia NCI archive: no tarlist frames for site 2 on 2024-05-03");

  std::vector<ArchiveProgress> events;
  const ProgressFn record = [&](const ArchiveProgress& p) { events.push_back(p); };
  CancelFlag cancel{false};
  ASSERT_TRUE(provider->day_plans_with_progress("2", may(1), cancel, record));
  // One event comes before the list is read and one after it, the latter carrying the 3 frames of
  // the day.
  EXPECT_EQ(events, (std::vector<ArchiveProgress>{{0, 1, 0, 0}, {1, 1, 3, 1}}));
  events.clear();
  // With the flag already set, the opening event is still sent, but the call ends before it makes
  // a request.
  cancel = true;
  const int before = server.requests();
  EXPECT_EQ(provider->day_plans_with_progress("2", may(1), cancel, record).error(),
            "archive listing cancelled for '2' on 2024-05-01");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(server.requests(), before);
  // Cancelled from another thread while the list downloads.
  t::LoopReply slow = t::page(tarlist({"20240501_010000"}));
  // The flag is set after 100 ms while the reply takes 300 ms, so the cancellation falls in the
  // middle of the download.
  slow.delay = milliseconds(300);
  server.set(list_path(1), slow);
  // The flag is still set from the step before and has to be cleared before the thread starts, or
  // the call would end at once.
  cancel = false;
  events.clear();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel = true;
  });
  EXPECT_EQ(provider->day_plans_with_progress("2", may(1), cancel, record).error(),
            "archive listing cancelled for '2' on 2024-05-01");
  canceller.join();
  // Only the opening event arrived: a cancelled download sends no closing one.
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(NciTest, Windows) {
  server.set(list_path(1), tarlist({"20240501_000000", "20240501_001000", "20240501_060000"}));
  server.set("/thredds/fileServer/rq0/2/2024/list/2_20240430_tarlist.txt",
             tarlist({"20240430_234000", "20240430_235000"}));
  auto across = provider->window_plans("2", at(1, 0) - minutes(15), at(1, 0, 10), 10);
  ASSERT_TRUE(across) << across.error();
  // Both ends of the window count: it runs from 23:45 to 00:10, so 23:40 is left out while 00:10
  // is kept. The two dates it touches cost one list each.
  EXPECT_EQ(identities(*across), (std::vector<std::string>{"20240430_235000", "20240501_000000", "20240501_001000"}));
  EXPECT_EQ(server.requests(), 2);
  // The limit keeps the newest frames, so of the three above only 00:10 remains.
  EXPECT_EQ(identities(*provider->window_plans("2", at(1, 0) - minutes(15), at(1, 0, 10), 1)),
            std::vector<std::string>{"20240501_001000"});
  EXPECT_EQ(identities(*provider->window_plans("2", at(1, 6), at(1, 6), 5)), std::vector<std::string>{"20240501_060000"});
  // The window from 06:00:01 to 06:00:59 misses the frame at 06:00:00. The message shows minutes
  // only, which is why both ends read the same.
  EXPECT_EQ(provider->window_plans("2", at(1, 6, 0, 1), at(1, 6, 0, 59), 5).error(),
            "Australia NCI archive: no tarlist frames for site 2 between 2024-05-01 06:00Z and 2024-05-01 06:00Z");
  const int before = server.requests();
  EXPECT_EQ(provider->window_plans("2", at(1, 6), at(1, 6) - seconds(1), 5).error(),
            "archive window end 2024-05-01 05:59:59 UTC precedes start 2024-05-01 06:00:00 UTC");
  EXPECT_TRUE(provider->window_plans("2", at(1, 0), at(1, 23), 0)->empty());
  // Both end dates count, so going back 400 days covers 401 dates.
  EXPECT_EQ(provider->window_plans("2", at(1, 0) - days(400), at(1, 0), 5).error(),
            "archive window from 2023-03-28 00:00:00 UTC to 2024-05-01 00:00:00 UTC covers 401 UTC dates, more than "
            "the 366 allowed");
  EXPECT_EQ(provider->window_plans("x", at(1, 0), at(1, 1), 5).error(), "Australia NCI: invalid site id 'x'");
  // The reversed window, the zero limit, the overlong window and the bad site id are all settled
  // before any download.
  EXPECT_EQ(server.requests(), before);
}

TEST_F(NciTest, SharedByThreads) {
  server.set("/thredds/fileServer/rq0/radar_site_list.csv", fixture("nci_site_list.csv"));
  server.set(list_path(1), tarlist({"20240501_060000", "20240501_070000"}));
  std::vector<std::thread> threads;
  // Threads only count their successes here, and the single expectation runs after all are joined.
  // A lost or mixed-up result leaves the count below 6.
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto sites = provider->list_sites();
      auto recent = provider->recent_frames("2", 2);
      if (sites && sites->size() == 5 && recent && identities(*recent) ==
          std::vector<std::string>{"20240501_060000", "20240501_070000"}) {
        ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6);
}

TEST_F(NciTest, PlannedAddressServesTheVolume) {
  const std::string source = std::string(MIRVOK_SHARED_DATA_DIR) + "/odim/knmi_polar_volume.h5";
  if (!std::filesystem::exists(source)) GTEST_SKIP() << "no shared radar data";
  server.set(list_path(1), tarlist({"20240501_060000"}));
  const auto plan = provider->latest("2");
  ASSERT_TRUE(plan);
  const std::string url = plan->urls.at(0);
  // Removing the server's own prefix leaves the path of the planned address, so the volume is
  // served exactly where the plan points.
  server.set(url.substr(server.url("").size()), read_file(source));
  auto bytes = fetch_volume_bytes(*access, url);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const auto out = std::filesystem::temp_directory_path() / fmt::format("nci_volume_{}.h5", ::getpid());
  {
    // The enclosing block closes the stream, which flushes the data before Python opens the file.
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  const int rc = std::system(
      fmt::format("/usr/bin/python3 -c \"import h5py,sys; f=h5py.File(sys.argv[1]); sys.exit(0 if 'dataset1' in f else 1)\" '{}'",
                  out.string())
          .c_str());
  // Removed before the check, so the file does not stay behind when the expectation fails.
  std::filesystem::remove(out);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace mirvok_radar_data::international::australia_nci
