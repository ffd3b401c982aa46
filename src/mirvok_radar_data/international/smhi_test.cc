// The SMHI provider over a scripted open-data API: the catalogue documents, the site list, the
// newest and recent frames down the year, month and day tree with its caps, and the archived
// days and windows.
#include "mirvok_radar_data/international/smhi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_data/testing/page_server.h"

namespace mirvok_radar_data::international::smhi {
namespace {

using namespace std::chrono;
namespace t = mirvok_radar_data::testing;

// A UTC instant in May 2024, cast to nanoseconds to fit UtcTime; at(2, 6) is 2 May at 06:00.
UtcTime at(int d, int h, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2024) / 5 / d) + hours(h) + minutes(mi) + seconds(s));
}

// Reads a catalogue document and puts `root` in place of each "{root}", so that its links lead to
// the page server of the running test. A file that cannot be opened gives an empty text, not an
// error here.
std::string fixture(const std::string& name, const std::string& root) {
  std::ifstream in(std::string(MIRVOK_SOURCE_DIR) + "/testdata/intl_json/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // The search resumes where the replacement begins, so `root` must not itself contain "{root}",
  // or the loop would not end.
  for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at)) text.replace(at, 6, root);
  return text;
}

// A day catalogue whose entries carry no "formats", so a frame's URL has to come from the stamp in
// its key. Keys are written unescaped and must hold no quotes or backslashes.
std::string files_json(const std::vector<std::string>& keys) {
  std::string out = "{\"files\": [";
  for (size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}{{\"key\": \"{}\"}}", i ? ", " : "", keys[i]);
  return out + "]}";
}

// The plan order is kept, so the comparisons below check sorting as well as content.
std::vector<std::string> identities(const std::vector<FramePlan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.identity);
  return out;
}

// Put before a 12-digit stamp, as in K + "202405011200", this gives a key whose part after the
// last underscore is the time 2024-05-01 12:00.
const std::string K = "radar_kiruna_qcvol_";

// Each test gets its own page server, access and provider, so the site cache starts empty and
// request counts start at zero. The provider holds a reference to `*access`, so it is declared
// after it and destroyed before it. Tests replace single pages with server.set to steer one step
// of a walk.
class SmhiTest : public ::testing::Test {
 protected:
  SmhiTest() {
    DataAccessSettings s;
    s.smhi_base = server.url("");
    // Short, so that the silent reply in LatestAndRecent fails soon and does not hold up the run.
    s.metadata_total_timeout = milliseconds(600);
    access = std::make_unique<DataAccess>(s);
    provider = std::make_unique<SmhiProvider>(*access);
    const std::string q = "/api/version/latest/area/kiruna/product/qcvol";
    server.set("/api/version/latest", fixture("smhi_areas.json", root()));
    server.set(q, fixture("smhi_qcvol.json", root()));
    server.set(q + "/2024", fixture("smhi_year_2024.json", root()));
    // A year without months lets a walk that has used up 2024 go on and end without an error.
    server.set(q + "/2023", "{\"months\": []}");
    server.set(q + "/2024/05", fixture("smhi_month_2024_05.json", root()));
    server.set(q + "/2024/04", fixture("smhi_month_2024_04.json", root()));
    server.set(q + "/2024/05/01", fixture("smhi_day_2024_05_01.json", root()));
    server.set(q + "/2024/04/30", fixture("smhi_day_2024_04_30.json", root()));
    server.set(q + "/2024/04/29", files_json({K + "202404290100"}));
  }
  std::string root() const { return server.url("/api/version/latest"); }
  std::string qcvol() const { return "/api/version/latest/area/kiruna/product/qcvol"; }
  t::PageServer server;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<SmhiProvider> provider;
};

// Checks what the reader accepts (unknown fields, missing lists, records written as arrays) and
// the exact message and position of each refusal.
TEST(SmhiDocuments, ReadsAndRefuses) {
  EXPECT_TRUE(read_catalog<AreaCatalog>("{}")->areas.empty());
  EXPECT_EQ(read_catalog<AreaCatalog>(" {\"areas\": [{\"key\": \"a\", \"n\": {\"x\": [1, null]}}]} \n")->areas[0].key, "a");
  // Records may come as arrays in field order. The outer array is the catalogue and its one
  // element is lastFiles, so years stays empty; the first file lacks formats and gets an empty
  // list.
  const auto q = read_catalog<QcvolCatalog>("[[{\"key\": \"f\"}, [\"g\", [[\"h5\", \"l\"]]]]]");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->lastFiles.size(), 2u);
  EXPECT_TRUE(q->lastFiles[0].formats.empty());
  EXPECT_EQ(q->lastFiles[1].formats[0].link, "l");
  EXPECT_TRUE(q->years.empty());
  struct Row {
    std::string text, error;
  };
  // The column is where the reader noticed the problem. In the first row the second "years" fills
  // columns 15 to 21, so the repeat is reported at its closing quote; in the fourth, column 19 is
  // the bracket that closes the short array.
  const std::vector<Row> rows = {
      {"{\"years\": [], \"years\": []}", "duplicate field `years` at line 1 column 21"},
      {"{\"lastFiles\": [{\"formats\": []}]}", "missing field `key` at line 1 column 30"},
      {"{\"years\": [{\"key\": \"2024\"}]}", "missing field `link` at line 1 column 26"},
      {"{\"years\": [[\"2024\"]]}", "invalid length 1, expected struct LinkEntry with 2 elements at line 1 column 19"},
      {"{\"years\": [[\"2024\", \"l\", 3]]}", "trailing characters at line 1 column 26"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[[1]]", "invalid type: integer `1`, expected struct FileEntry at line 1 column 3"},
      {"{\"years\": {}}", "invalid type: map, expected a sequence at line 1 column 11"},
      {"{\"lastFiles\": [{\"key\": 5}]}", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {"\"x\"", "invalid type: string \"x\", expected struct QcvolCatalog at line 1 column 3"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_catalog<QcvolCatalog>(r.text).error(), r.error) << r.text;
  // A null element is refused, not read as an entry with an empty key.
  EXPECT_EQ(read_catalog<AreaCatalog>("{\"areas\": [null]}").error(),
            "invalid type: null, expected struct AreaEntry at line 1 column 15");
}

TEST(SmhiDocuments, PlansFromEntries) {
  // The entries are unsorted and repeat one key. The first "b_202405011200" has no link and is the
  // one kept, so its URL is built from the stamp and dup.h5 is not used. "c_2024050112001" ends in
  // 13 digits, which is no stamp, so it needs its link. "202404301200" has no underscore and
  // counts as a stamp as a whole.
  const std::vector<FileEntry> entries = {{"b_202405011200", {}},
                                          {"a_special", {{"hdf", "http://x/a.hdf"}, {"h5", "https://x/a.h5"}}},
                                          {"b_202405011200", {{"h5", "http://x/dup.h5"}}},
                                          {"c_2024050112001", {{"h5", "http://x/c.h5"}}},
                                          {"202404301200", {}}};
  auto plans = plans_from_file_entries("R", "kiruna", entries, 10);
  ASSERT_TRUE(plans) << plans.error();
  // Keys sort by bytes, so the bare digits come before the letters.
  EXPECT_EQ(identities(*plans), (std::vector<std::string>{"202404301200", "a_special", "b_202405011200", "c_2024050112001"}));
  EXPECT_EQ((*plans)[0].urls[0], "R/area/kiruna/product/qcvol/2024/04/30/202404301200.h5");
  EXPECT_EQ((*plans)[1].urls[0], "https://x/a.h5");
  EXPECT_EQ((*plans)[2].urls[0], "R/area/kiruna/product/qcvol/2024/05/01/b_202405011200.h5");
  EXPECT_EQ((*plans)[3].urls[0], "http://x/c.h5");
  // The newest frame is the greatest key, not the last entry passed in, which is "202404301200".
  EXPECT_EQ(identities(*plans_from_file_entries("R", "kiruna", entries, 1)), std::vector<std::string>{"c_2024050112001"});
  EXPECT_EQ(plans_from_file_entries("R", "kiruna", {}, 1).error(), "SMHI qcvol catalog for 'kiruna' has no file entries");
  // A link the clients would not fetch is no link.
  for (const char* link : {"file:///etc/passwd", "ftp://x/a.h5", "/relative.h5"}) {
    EXPECT_EQ(plans_from_file_entries("R", "kiruna", {{"odd", {{"h5", link}}}}, 1).error(),
              "SMHI qcvol entry 'odd' for 'kiruna' has no h5 format link");
  }
  // The scheme is matched without regard to case, and the link is kept as written.
  EXPECT_EQ(plans_from_file_entries("R", "k", {{"odd", {{"h5", "HTTPS://x/a.h5"}}}}, 1)->front().urls[0], "HTTPS://x/a.h5");
}

TEST_F(SmhiTest, Sites) {
  auto sites = provider->list_sites();
  ASSERT_TRUE(sites) << sites.error();
  std::vector<std::string> names;
  for (const auto& s : *sites) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Kiruna", "\u00c4ngelholm", "\u00c4ngby", "SStest", "New2", ""}));
  EXPECT_EQ((*sites)[0].latitude, 67.7088f);
  EXPECT_FALSE((*sites)[3].latitude);
  // The second listing is answered from the site cache, so the count stays at 1.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(provider->list_sites()->size(), 6u);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(provider->static_sites().size(), 12u);
  EXPECT_EQ(provider->static_sites()[8].name, "Lule\u00e5");

  // A new provider has an empty cache. Failed listings are not cached, so this same provider asks
  // again after each changed page and in the end succeeds.
  SmhiProvider fresh(*access);
  // "sweden" is left out as no radar area, which leaves nothing to list, and an empty list is an
  // error.
  server.set("/api/version/latest", "{\"areas\": [{\"key\": \"sweden\"}]}");
  EXPECT_EQ(fresh.list_sites().error(), "SMHI area catalog listed no radar areas");
  server.set("/api/version/latest", "{\"areas\": [{\"key\": \"a\"}], \"areas\": []}");
  EXPECT_EQ(fresh.list_sites().error(),
            "SMHI area catalog JSON parse failed: duplicate field `areas` at line 1 column 33");
  server.set("/api/version/latest", t::status_reply(503));
  EXPECT_TRUE(fresh.list_sites().error().starts_with(fmt::format("SMHI area catalog ({}): ", root())));
  server.set("/api/version/latest", "{\"areas\": [{\"key\": \"vara\"}]}");
  EXPECT_EQ(fresh.list_sites()->at(0).name, "Vara");
}

TEST_F(SmhiTest, LatestAndRecent) {
  auto latest = provider->latest("kiruna");
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->identity, K + "202405011200");
  EXPECT_EQ(latest->urls, std::vector<std::string>{root() + "/area/kiruna/product/qcvol/2024/05/01/" + K + "202405011200.h5"});
  // A count of 0 is treated as 1.
  EXPECT_EQ(identities(*provider->recent_frames("kiruna", 0)), std::vector<std::string>{K + "202405011200"});
  EXPECT_EQ(provider->recent("kiruna", 2)->size(), 2u);
  // Three calls, one request each: lastFiles alone supplies up to two frames, and the qcvol
  // catalogue is fetched anew each time, unlike the site list.
  EXPECT_EQ(server.requests(), 3);
  // Upper case, a hyphen and an empty key are refused before a request is made, as the unchanged
  // count below shows.
  for (const char* bad : {"Kiruna", "kir-una", ""}) {
    EXPECT_EQ(provider->latest(bad).error(), fmt::format("SMHI: invalid area key '{}'", bad));
    EXPECT_EQ(provider->recent_frames(bad, 3).error(), fmt::format("SMHI: invalid area key '{}'", bad));
  }
  EXPECT_EQ(server.requests(), 3);

  // Down the tree: 2024, then May (one day), then April's 30th.
  const int before = server.requests();
  auto walk = provider->recent_frames("kiruna", 6);
  ASSERT_TRUE(walk) << walk.error();
  // The result ascends by key whatever order the walk met the frames in. "kiruna_special" leads
  // because 'k' sorts before the 'r' of the other keys, not because of its age.
  EXPECT_EQ(identities(*walk), (std::vector<std::string>{"kiruna_special", K + "202404302355", K + "202405010005",
                                                         K + "202405011150", K + "202405011155", K + "202405011200"}));
  EXPECT_EQ(walk->front().urls[0], root() + "/special.h5");
  // The six are qcvol, 2024, 2024/05, 2024/05/01, 2024/04 and 2024/04/30. With six frames in hand
  // the walk does not ask for 2024/04/29.
  EXPECT_EQ(server.requests() - before, 6);
  // The whole tree is not enough: everything gathered, 2023 visited.
  EXPECT_EQ(provider->recent_frames("kiruna", 50)->size(), 7u);

  // A failure part of the way down fails the whole call; the frames already gathered are not
  // returned.
  server.set(qcvol() + "/2024/04/30", t::status_reply(500));
  EXPECT_TRUE(provider->recent_frames("kiruna", 6).error().starts_with("SMHI qcvol day 2024-04-30 for 'kiruna': "));
  server.set(qcvol() + "/2024/04/30", "{\"files\": 1}");
  EXPECT_EQ(provider->recent_frames("kiruna", 6).error(),
            "SMHI qcvol day 2024-04-30 JSON parse failed for 'kiruna': invalid type: integer `1`, expected a sequence at "
            "line 1 column 11");
  server.set(qcvol() + "/2024", t::oversize_reply());
  EXPECT_EQ(provider->recent_frames("kiruna", 6).error(),
            "SMHI qcvol year 2024 for 'kiruna': I/O error: text resource exceeds the 16777216-byte limit");
  // The year page itself loads, but its month links now start with file:, so the error names the
  // first month tried.
  server.set(qcvol() + "/2024", fixture("smhi_year_2024.json", "file:///etc"));
  EXPECT_TRUE(provider->recent_frames("kiruna", 6).error().starts_with("SMHI qcvol month 2024-05 for 'kiruna': "));
  // The newest frame comes from lastFiles alone; the listed year is not followed.
  server.set(qcvol(), "{\"lastFiles\": [], \"years\": [{\"key\": \"2024\", \"link\": \"x\"}]}");
  EXPECT_EQ(provider->latest("kiruna").error(), "SMHI qcvol catalog for 'kiruna' has no lastFiles entry");
  // One complete document is not enough: the second brace, at column 31, makes the whole text
  // fail.
  server.set(qcvol(), "{\"lastFiles\": [{\"key\": \"x\"}]} {");
  EXPECT_EQ(provider->latest("kiruna").error(),
            "SMHI qcvol catalog JSON parse failed for 'kiruna': trailing characters at line 1 column 31");
  server.set(qcvol(), t::silent_reply());
  EXPECT_TRUE(provider->latest("kiruna").error().starts_with(
      fmt::format("SMHI qcvol catalog for 'kiruna' ({}{}): ", server.url(""), qcvol())));
}

// Covers both limits of the recent walk, the one on requests and the one on frames.
TEST_F(SmhiTest, WalkCaps) {
  // A month of 500 empty days: the walk stops at 400 catalogue requests.
  std::string days = "{\"days\": [";
  for (int i = 0; i < 500; ++i) {
    const std::string path = fmt::format("{}/2024/05/{:03}", qcvol(), i);
    days += fmt::format("{}{{\"key\": \"{:03}\", \"link\": \"{}\"}}", i ? ", " : "", i, server.url(path));
    server.set(path, "{\"files\": []}");
  }
  server.set(qcvol() + "/2024/05", days + "]}");
  const int before = server.requests();
  // qcvol, the year and the month take 3 requests, leaving 397 for days. The two frames of
  // lastFiles fall short of the 3 asked for, and reaching the cap is an error, not a shorter list.
  EXPECT_EQ(provider->recent_frames("kiruna", 3).error(),
            "SMHI qcvol walk for 'kiruna' stopped at the cap of 400 catalogue requests");
  EXPECT_EQ(server.requests() - before, 400);
  // Counts above 1000 ask for 1000.
  std::string last = "{\"lastFiles\": [";
  // These keys hold no stamp, so each needs its h5 link, given here in array form.
  for (int i = 0; i < 1200; ++i) last += fmt::format("{}{{\"key\": \"k{:04}\", \"formats\": [[\"h5\", \"http://x\"]]}}", i ? "," : "", i);
  server.set(qcvol(), last + "]}");
  auto many = provider->recent_frames("kiruna", 5000);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 1000u);
  // The newest 1000 of k0000 to k1199 start at 1200 - 1000 = 200.
  EXPECT_EQ(many->front().identity, "k0200");
}

// Archive calls build the day's URL from the date and do not walk the year and month pages, so a
// day page set here is found without a link to it.
TEST_F(SmhiTest, ArchiveDaysAndWindows) {
  auto day = provider->day_plans("kiruna", date::year(2024) / 5 / 1);
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(day->size(), 3u);
  server.set(qcvol() + "/2024/05/02", "{\"files\": [{\"key\": \"" + K + "202405020000\"}, {\"key\": \"" + K +
                                          "202405020600\"}, {\"key\": \"" + K +
                                          "202405022300\"}, {\"key\": \"nostamp\", \"formats\": [[\"h5\", \"http://h/n.h5\"]]}]}");
  // Across midnight; the shared key of 04-30 and 05-01 once; times outside the window dropped.
  auto window = provider->window_plans("kiruna", at(1, 0) - minutes(10), at(2, 6), 20);
  ASSERT_TRUE(window) << window.error();
  // The window runs from 30 April 23:50 to 2 May 06:00 with its end included, so 0600 stays and
  // 2300 goes. Keys without a stamp have no time to test and are kept. Order is by day, then by
  // key within the day, which puts "nostamp" after the frames of 1 May.
  EXPECT_EQ(identities(*window),
            (std::vector<std::string>{"kiruna_special", K + "202404302355", K + "202405010005", K + "202405011150",
                                      K + "202405011155", "nostamp", K + "202405020000", K + "202405020600"}));
  // The limit keeps the latest frames: of 00:05, 11:50 and 11:55 the first is dropped.
  EXPECT_EQ(identities(*provider->window_plans("kiruna", at(1, 0), at(1, 12), 2)),
            (std::vector<std::string>{K + "202405011150", K + "202405011155"}));
  // A missing date is empty; a failing one ends the window.
  auto gap = provider->window_plans("kiruna", at(1, 12), at(3, 12), 20);
  ASSERT_TRUE(gap) << gap.error();
  // The frames of 1 May all precede noon and 3 May has no page, which leaves the four entries of 2
  // May.
  EXPECT_EQ(gap->size(), 4u);
  server.set(qcvol() + "/2024/05/03", t::status_reply(500));
  EXPECT_TRUE(provider->window_plans("kiruna", at(1, 12), at(3, 12), 20)
                  .error()
                  .starts_with(fmt::format("SMHI qcvol day 2024-05-03 for 'kiruna' ({}{}/2024/05/03): ", server.url(""), qcvol())));
  // When every date of the window is empty the call fails; it does not return an empty list.
  EXPECT_EQ(provider->window_plans("kiruna", at(4, 0), at(5, 0), 5).error(),
            "no archive frames for 'kiruna' between 2024-05-04 00:00:00 UTC and 2024-05-05 00:00:00 UTC");
  const int before = server.requests();
  EXPECT_EQ(provider->window_plans("kiruna", at(1, 0), at(1, 0) - milliseconds(250), 5).error(),
            "archive window end 2024-04-30 23:59:59.75 UTC precedes start 2024-05-01 00:00:00 UTC");
  // A limit of 0 returns an empty list before the area key is looked at; with a limit of 1 the
  // same key is refused.
  EXPECT_TRUE(provider->window_plans("BAD", at(1, 0), at(2, 0), 0)->empty());
  EXPECT_EQ(provider->window_plans("BAD", at(1, 0), at(2, 0), 1).error(), "SMHI: invalid area key 'BAD'");
  // Both end dates count, so a span of 366 days touches 367 dates, one over the limit.
  EXPECT_EQ(provider->window_plans("kiruna", at(1, 0) - days(366), at(1, 0), 5).error(),
            "archive window from 2023-05-01 00:00:00 UTC to 2024-05-01 00:00:00 UTC covers 367 UTC dates, more than "
            "the 366 allowed");
  EXPECT_EQ(server.requests(), before);

  std::vector<ArchiveProgress> events;
  CancelFlag cancel{false};
  const ProgressFn record = [&](const ArchiveProgress& p) { events.push_back(p); };
  ASSERT_TRUE(provider->day_plans_with_progress("kiruna", date::year(2024) / 5 / 1, cancel, record));
  // One event announces the day and a second follows once its three files are known.
  EXPECT_EQ(events, (std::vector<ArchiveProgress>{{0, 1, 0, 0}, {1, 1, 3, 1}}));
  events.clear();
  // 3 May still answers 500 from above, so only the opening event is sent.
  EXPECT_FALSE(provider->day_plans_with_progress("kiruna", date::year(2024) / 5 / 3, cancel, record));
  EXPECT_EQ(events.size(), 1u);
  // A flag raised before the call is enough to end it with an error.
  cancel = true;
  EXPECT_EQ(provider->day_plans_with_progress("kiruna", date::year(2024) / 5 / 1, cancel, record).error(),
            "archive listing cancelled for 'kiruna' on 2024-05-01");
}

// Six threads share one provider and so its mutable site cache. They count successes in an atomic,
// and the total is checked once all have joined.
TEST_F(SmhiTest, SharedByThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto sites = provider->list_sites();
      auto walk = provider->recent_frames("kiruna", 6);
      if (sites && sites->size() == 6 && walk && walk->size() == 6) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6);
}

}  // namespace
}  // namespace mirvok_radar_data::international::smhi
