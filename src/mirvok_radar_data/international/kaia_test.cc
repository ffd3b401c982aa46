// The KAIA query against a scripted list service that checks each POST's Content-Type and exact
// body and answers pages with bookmarks; the answer reader; entries into frames.
#include "mirvok_radar_data/international/kaia.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/fake_s3.h"

namespace mirvok_radar_data::international::kaia {
namespace {

using namespace std::chrono;
using testing::LoopReply;
using testing::LoopRequest;

// Builds a UTC time in May 2024, the month the tests use, so at(1, 10, 20) is
// 2024-05-01T10:20:00Z.
UtcTime at(int d, int h, int mi = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(2024) / 5 / d) + hours(h) + minutes(mi));
}

// The body json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False) gives.
std::string expected_body(const std::string& bookmark_json, const std::string& radar = "S\u00fcrgavere radar (SUR)",
                          const std::string& since = "2024-04-17T12:00:00.000Z") {
  return "{\"bookmark\":" + bookmark_json +
         ",\"fields\":[\"Timestamp\",\"Phenomenon\",\"Radar\",\"RMTitle\",\"RMFileSize\"],\"filter\":{\"and\":{"
         "\"children\":[{\"isEqual\":{\"field\":\"Radar\",\"value\":\"" +
         radar +
         "\"}},{\"isEqual\":{\"field\":\"Phenomenon\",\"value\":\"VOL\"}},{\"greaterThanOrEqual\":{\"field\":"
         "\"Timestamp\",\"value\":\"" +
         since + "\"}}]}},\"includeFileMetadata\":true,\"pageSize\":5000}";
}

// An empty title or name is written as JSON null, not as an empty string, so a test can drive the
// reader to its next choice of title.
std::string doc(int id, const std::string& ts, const std::string& title, int file, const std::string& name) {
  return fmt::format(R"({{"id":{},"metadata":{{"Timestamp":"{}","RMTitle":{}}},"fileMetadata":[{{"id":{},"name":{}}}]}})",
                     id, ts, title.empty() ? "null" : "\"" + title + "\"", file,
                     name.empty() ? "null" : "\"" + name + "\"");
}

// next_json is inserted as it stands, so a string bookmark has to bring its own quotes, as in
// "\"a\"", while null goes without.
std::string answer(const std::vector<std::string>& docs, const std::string& next_json) {
  std::string joined;
  for (const auto& d : docs) joined += (joined.empty() ? "" : ",") + d;
  return fmt::format(R"({{"nextBookmark":{},"documents":[{}]}})", next_json, joined);
}

// Each POST is checked and answered by the script; a bad request is answered with 400.
class ListService {
 public:
  using Script = std::function<LoopReply(int n, const LoopRequest& r)>;
  ListService() : server_([this](const LoopRequest& r) { return handle(r); }) {}
  // Installing a script restarts the count and forgets the recorded bodies, so each script sees
  // its first request as n = 0. The server's own request count is not reset, which is why tests
  // compare requests() before and after.
  void script(Script s) {
    std::lock_guard hold(lock_);
    script_ = std::move(s);
    n_ = 0;
    bodies_.clear();
  }
  std::string root() const { return server_.url(""); }
  std::vector<std::string> bodies() const {
    std::lock_guard hold(lock_);
    return bodies_;
  }
  int requests() const { return server_.requests(); }

 private:
  // The lock is held while the script runs, so a script must not call script() or bodies(): the
  // mutex is not recursive. A refused request is neither recorded nor counted in n_, so it does
  // not shift the answers of the pages that follow.
  LoopReply handle(const LoopRequest& r) {
    std::lock_guard hold(lock_);
    if (r.method != "POST" || r.path != "/api/lists/active/items/query" ||
        r.header("content-type") != "application/json") {
      return testing::reply(400, "bad request", "", "Bad Request");
    }
    bodies_.push_back(r.body);
    return script_(n_++, r);
  }
  mutable std::mutex lock_;
  Script script_;
  int n_ = 0;
  std::vector<std::string> bodies_;
  // Declared last, so it is built after and destroyed before the lock, script and bodies that its
  // handler uses.
  testing::LoopbackServer server_;
};

// Wires a provider to the scripted service through a DataAccess with a manual clock. Member order
// matters: service must exist before the constructor body asks for its root, and provider, which
// keeps a reference to *access, is destroyed before access.
class KaiaTest : public ::testing::Test {
 protected:
  KaiaTest() : clock(std::make_shared<testing::ManualClock>(at(1, 12))) {
    DataAccessSettings s;
    s.kaia_root = service.root();
    // A short timeout, so the case in which the service stays silent ends quickly.
    s.kaia_timeout = milliseconds(400);
    access = std::make_unique<DataAccess>(s, clock);
    provider = std::make_unique<KaiaEstoniaProvider>(*access);
  }
  std::string base() const { return service.root() + "/api/lists/active"; }
  ListService service;
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<DataAccess> access;
  std::unique_ptr<KaiaEstoniaProvider> provider;
};

// The second case adds 1234 ms to the start, which must carry into the seconds and keep three
// decimals: 12:00:01.234Z. Its bookmark holds a quote that has to be escaped in the body.
TEST_F(KaiaTest, BodyOfEveryPage) {
  EXPECT_EQ(query_body(radar_sites()[1], at(1, 12) - days(14), std::nullopt), expected_body("null"));
  EXPECT_EQ(query_body(radar_sites()[0], at(1, 12) - days(14) + milliseconds(1234), std::string("b\"1")),
            expected_body("\"b\\\"1\"", "Harku radar (HAR)", "2024-04-17T12:00:01.234Z"));
}

// Paging stops at a null bookmark, at "*", at a bookmark equal to the one just sent, or after four
// requests. Each scripted answer carries one document, so the number of entries must equal the
// number of requests.
TEST_F(KaiaTest, PagingEnds) {
  struct Row {
    const char* name;
    std::vector<std::string> next;  // nextBookmark JSON of each answer
    int requests;
  };
  const std::vector<Row> rows = {
      {"absent", {"null"}, 1},
      {"star", {"\"*\""}, 1},
      {"repeated", {"\"a\"", "\"a\""}, 2},
      {"always new", {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "\"e\""}, 4},
      {"empty pages go on", {"\"a\"", "\"b\"", "null"}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.script([&](int n, const LoopRequest&) {
      return testing::reply(200, answer({doc(n + 1, fmt::format("2024-05-01T10:0{}:00Z", n), "", 1, fmt::format("f{}.h5", n))},
                                        row.next[static_cast<size_t>(n)]));
    });
    const int before = service.requests();
    auto entries = query_recent_entries(*access, radar_sites()[0], at(1, 0));
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(service.requests() - before, row.requests);
    EXPECT_EQ(entries->size(), static_cast<size_t>(row.requests));
  }
}

TEST_F(KaiaTest, EachPageSendsTheBookmarkBefore) {
  service.script([&](int n, const LoopRequest&) {
    return testing::reply(200, answer({}, n == 0 ? "\"p2\"" : n == 1 ? "\"\u00e9\\u0001\"" : "null"));
  });
  auto entries = provider->recent_frames("eesur", 3);
  const auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], expected_body("null"));
  EXPECT_EQ(bodies[1], expected_body("\"p2\""));
  EXPECT_EQ(bodies[2], expected_body("\"\u00e9\\u0001\""));
  // From the third request on the script answers null, so this call ends after one page. With no
  // documents on any page, the provider reports an error instead of an empty list.
  EXPECT_EQ(provider->recent_frames("eesur", 3).error(), "KAIA returned no recent VOL files for eesur in the last 14 days");
}

// Seven documents give five entries: the one without a Timestamp and the one without files are
// left out. The title comes from RMTitle, then the file name, then the two ids, as in kaia-17-3.
// An .h5 file is preferred over an earlier file of another type, and 12:20 at +02:00 becomes 10:20
// UTC. The last document is written as arrays, with its fields read by position.
TEST_F(KaiaTest, EntriesTitlesUrlsAndOrder) {
  const std::string page = answer(
      {doc(1, "2024-05-01T10:00:00Z", "", 5, "a.h5"),
       R"({"id":2,"metadata":{"Timestamp":"2024-05-01T10:05:00Z"},"fileMetadata":[{"id":7,"name":"x.txt"},{"id":8,"name":"v.h5"}]})",
       R"({"id":3,"metadata":{"Timestamp":"2024-05-01T10:10:00Z"},"fileMetadata":[{"id":9,"name":"x.txt"}]})",
       R"({"id":17,"metadata":{"Timestamp":"2024-05-01T12:20:00+02:00"},"fileMetadata":[{"id":3}]})",
       R"({"id":4,"metadata":{"RMTitle":"no time"},"fileMetadata":[{"id":1}]})",
       R"({"id":5,"metadata":{"Timestamp":"2024-05-01T10:30:00Z"}})",
       R"([6,{"Timestamp":"2024-05-01T10:40:00Z","RMTitle":"T"},[[1,"t.h5"]]])"},
      "null");
  auto got = entries_from_query_json(radar_sites()[0], base(), page);
  ASSERT_TRUE(got) << got.error();
  const auto& e = got->entries;
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].title, "a.h5");
  EXPECT_EQ(e[0].url, base() + "/items/1/files/5");
  EXPECT_EQ(e[1].title, "v.h5");
  EXPECT_EQ(e[1].url, base() + "/items/2/files/8");
  EXPECT_EQ(e[2].title, "x.txt");
  EXPECT_EQ(e[3].title, "kaia-17-3");
  EXPECT_EQ(e[3].time, at(1, 10, 20));
  EXPECT_EQ(e[4].title, "T");
  // Same title and time collapse; equal times order by title; the last count kept, oldest first.
  std::vector<KaiaFrameEntry> entries = {{"b", "u2", at(1, 10)}, {"a", "u1", at(1, 10)}, {"a", "u3", at(1, 10)},
                                         {"c", "u4", at(1, 9)}, {"ab", "u5", at(1, 10)}};
  // The five entries become c at 9:00, then a, ab and b at 10:00. The second a is dropped and the
  // first one's address, u1, is kept.
  const auto plans = entries_to_plans(entries, 10);
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0].identity, "c");
  EXPECT_EQ(plans[1].identity, "a");
  EXPECT_EQ(plans[1].urls, std::vector<std::string>{"u1"});
  EXPECT_EQ(plans[2].identity, "ab");
  EXPECT_FALSE(plans[3].merge);
  // A count of 2 keeps the end of the ordered list, ab and b, so ab comes first.
  EXPECT_EQ(entries_to_plans(entries, 2).front().identity, "ab");
}

// Rows with an empty error check only the prefix, leaving the JSON parser's own wording open. The
// first row's document has no files, yet its bad Timestamp still fails the whole answer: the time
// is parsed before a document without files is passed over.
TEST_F(KaiaTest, AnswerErrors) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string p = "KAIA query JSON parse for eehar: ";
  const std::vector<Row> rows = {
      {"bad timestamp", answer({R"({"id":1,"metadata":{"Timestamp":"yesterday"}})"}, "null"),
       "KAIA eehar Timestamp 'yesterday' parse failed: input is not an RFC 3339 date and time"},
      {"duplicate key", R"({"documents":[{"id":1,"id":2}]})", p + "duplicate field `id`"},
      {"duplicate top key", R"({"nextBookmark":"a","nextBookmark":"b"})", p + "duplicate field `nextBookmark`"},
      {"missing id", R"({"documents":[{"metadata":{}}]})", p + "missing field `id`"},
      {"missing file id", R"({"documents":[{"id":1,"fileMetadata":[{"name":"a"}]}]})", p + "missing field `id`"},
      {"wrong type", R"({"documents":[{"id":"1"}]})", p + "invalid type: string \"1\", expected u64"},
      {"negative id", R"({"documents":[{"id":-1}]})", p + "invalid type: integer `-1`, expected u64"},
      {"array of the wrong length", R"({"documents":[[1,{}]]})",
       p + "invalid length 2, expected struct KaiaDocument with 3 elements"},
      {"record as a string", R"({"documents":["x"]})", p + "invalid type: string \"x\", expected struct KaiaDocument"},
      {"not JSON", "<html>", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = entries_from_query_json(radar_sites()[0], base(), row.body);
    ASSERT_FALSE(got);
    if (row.error.empty()) EXPECT_TRUE(got.error().starts_with(p)) << got.error();
    else EXPECT_EQ(got.error(), row.error);
  }
  // A bad Timestamp on a later page drops the earlier pages.
  service.script([&](int n, const LoopRequest&) {
    return testing::reply(200, n == 0 ? answer({doc(1, "2024-05-01T10:00:00Z", "", 1, "a.h5")}, "\"p\"")
                                      : answer({R"({"id":2,"metadata":{"Timestamp":"2024-13-01T00:00:00Z"}})"}, "null"));
  });
  EXPECT_EQ(provider->recent_frames("eehar", 5).error(),
            "KAIA eehar Timestamp '2024-13-01T00:00:00Z' parse failed: input is not an RFC 3339 date and time");
}

// The prefix tells how far the exchange got: "status" for an HTTP error, "body" once a good status
// has arrived but reading fails, and the bare query when no answer comes at all.
TEST_F(KaiaTest, TransportFailures) {
  struct Row {
    const char* name;
    std::function<LoopReply()> reply;
    const char* prefix;
  };
  const std::vector<Row> rows = {
      {"500", [] { return testing::reply(500, "x", "", "Internal Server Error"); }, "KAIA query status for eehar: "},
      {"drop mid-body",
       [] {
         LoopReply r = testing::reply(200, std::string(5000, ' '));
         r.drop_after = 100;
         return r;
       },
       "KAIA query body for eehar: "},
      {"silence",
       [] {
         LoopReply r;
         r.silent = true;
         return r;
       },
       "KAIA query for eehar: "},
      {"oversize",
       [] {
         LoopReply r;
         // Chunked encoding announces no total length, so the cap can only be noticed while
         // reading. Each chunk is 1 MiB, and 40 of them go past the 32 MiB limit (33554432 bytes).
         r.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         r.body = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, ' '));
         r.repeat = 40;
         return r;
       },
       "KAIA query body for eehar: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.script([&](int, const LoopRequest&) { return row.reply(); });
    const auto e = provider->recent_frames("eehar", 2).error();
    EXPECT_TRUE(e.starts_with(row.prefix)) << e;
    if (std::string_view(row.name) == "oversize") {
      EXPECT_EQ(e, std::string(row.prefix) + "I/O error: KAIA query answer exceeds the 33554432-byte limit");
    }
  }
}

// The site list is answered without a request. Site ids must match exactly, so a change of case, a
// trailing space or a shortened id is an unknown site.
TEST_F(KaiaTest, SitesLatestAndRecent) {
  const int before = service.requests();
  EXPECT_EQ(provider->list_sites()->size(), 2u);
  EXPECT_EQ((*provider->list_sites())[1].name, "S\u00fcrgavere");
  EXPECT_EQ(service.requests(), before);
  for (const char* bad : {"EEHAR", "eehar ", "ee"}) {
    EXPECT_EQ(provider->recent_frames(bad, 1).error(), fmt::format("KAIA: unknown site '{}'", bad));
  }
  service.script([&](int, const LoopRequest&) {
    return testing::reply(200, answer({doc(1, "2024-05-01T10:00:00Z", "old", 1, ""), doc(2, "2024-05-01T11:00:00Z", "new", 1, "")},
                                      "null"));
  });
  // A count of 0 is treated as 1, and a count above what the service has returns what there is.
  EXPECT_EQ(provider->recent_frames("eehar", 0)->size(), 1u);
  EXPECT_EQ(provider->recent_frames("eehar", 9)->size(), 2u);
  EXPECT_EQ(provider->latest("eehar")->identity, "new");
  EXPECT_EQ(provider->latest("eehar")->urls, std::vector<std::string>{base() + "/items/2/files/1"});
}

}  // namespace
}  // namespace mirvok_radar_data::international::kaia
