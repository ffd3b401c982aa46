// Real-time chunk keys, runs and the newest-volume search against a loopback bucket with a
// settable clock.
#include "mirvok_radar_data/realtime.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/realtime_state.h"
#include "mirvok_radar_data/realtime_volume.h"
#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_data {
namespace {

using namespace std::chrono;
using testing::FakeObject;
using testing::FakeS3;
using testing::ManualClock;
using Query = FakeS3::Query;

// Builds a UTC instant at nanosecond precision from calendar parts. The time of day defaults to
// midnight, so utc(2024, 5, 1, 12) is noon on 1 May 2024.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// Wraps a bare key in an S3Object so the key rules can be tested without a bucket. The size is
// carried through parsing unchanged, which KeyTable checks with 5.
std::optional<RealtimeChunkObject> parse(const std::string& key, uint64_t size = 1) {
  return parse_realtime_chunk_object(S3Object{key, size, std::nullopt});
}

// One key is checked field by field, then a table fixes the edges of the grammar. Rejected keys
// must give an empty optional, not an error or an exception.
TEST(RealtimeKeysTest, KeyTable) {
  auto k = parse("KTLX/123/20240501-123456-001-S", 5);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->site, "KTLX");
  EXPECT_EQ(k->volume_id, 123);
  EXPECT_EQ(k->volume_time, utc(2024, 5, 1, 12, 34, 56));
  EXPECT_EQ(k->chunk_id, 1);
  EXPECT_EQ(k->kind, RealtimeChunkKind::Start);
  EXPECT_EQ(k->object.size, 5u);
  struct Row {
    const char* key;
    bool ok;
    uint16_t volume = 0;
    uint16_t chunk = 0;
  };
  // Volume numbers run up to 999 and tolerate a plus sign or leading zeros, so "+7" and "007" both
  // mean 7. Chunk numbers fill a uint16_t: 65535 passes and 65536 does not. The site part may be
  // empty, but an extra path segment, a lower-case kind letter or an impossible date such as 30
  // February rejects the key.
  const std::vector<Row> rows = {
      {"KTLX/999/20240501-123456-001-I", true, 999, 1},
      {"KTLX/1000/20240501-123456-001-I", false},
      {"KTLX/+7/20240501-123456-001-I", true, 7, 1},
      {"KTLX/007/20240501-123456-001-I", true, 7, 1},
      {"KTLX//20240501-123456-001-I", false},
      {"KTLX/+/20240501-123456-001-I", false},
      {"KTLX/-1/20240501-123456-001-I", false},
      {"KTLX/7x/20240501-123456-001-I", false},
      {"/7/20240501-123456-001-E", true, 7, 1},
      {"KTLX/123/x/20240501-123456-001-S", false},
      {"KTLX/123/20240501-123456-001-S/", false},
      {"KTLX/123/20240501-123456-001-S-x", false},
      {"KTLX/123/20240501-123456-001-s", false},
      {"KTLX/123/20240501-123456-001-SI", false},
      {"KTLX/123/20240501-123456-001-", false},
      {"KTLX/123/20240501-123456-65535-E", true, 123, 65535},
      {"KTLX/123/20240501-123456-65536-E", false},
      {"KTLX/123/20240501-123456-000-S", true, 123, 0},
      {"KTLX/123/20240501-123456-+12-I", true, 123, 12},
      {"KTLX/123/20240230-123456-001-S", false},
      {"KTLX/123/20240501-243456-001-S", false},
      {"KTLX/123/20240501-1234567-001-S", false},
      {"KTLX/123/2024050-1123456-001-S", true, 123, 1},  // joins to a valid 14-digit stamp
      {"KTLX/123/20240501-12345x-001-S", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    auto c = parse(row.key);
    // An ASSERT rather than an EXPECT, so the first row with the wrong verdict ends the test;
    // SCOPED_TRACE names the key.
    ASSERT_EQ(c.has_value(), row.ok);
    if (c) {
      EXPECT_EQ(c->volume_id, row.volume);
      EXPECT_EQ(c->chunk_id, row.chunk);
    }
  }
  // The table compares numbers and not times, so the oddly split stamp gets its own check:
  // "2024050" and "1123456" join to 20240501123456, which reads as 12:34:56 on 1 May.
  EXPECT_EQ(parse("KTLX/123/2024050-1123456-001-S")->volume_time, utc(2024, 5, 1, 12, 34, 56));
}

// Folder prefixes are matched case-sensitively against the site, so "ktlx/123/" and "KTLXX/1/"
// give nothing for KTLX. Trailing slashes may be absent or repeated, while an empty number, a
// further path segment or 1000 yields no id.
TEST(RealtimeKeysTest, PrefixTable) {
  struct Row {
    const char* prefix;
    std::optional<uint16_t> id;
  };
  const std::vector<Row> rows = {{"KTLX/123/", 123}, {"KTLX/123//", 123}, {"KTLX/123", 123}, {"ktlx/123/", {}},
                                 {"KTLX/", {}},      {"KTLX/12/x/", {}},  {"KTLX/1000/", {}}, {"KTLX/999/", 999},
                                 {"KTLXX/1/", {}},   {"KTLX/+5/", 5},     {"KTLX//", {}}};
  for (const auto& row : rows) EXPECT_EQ(realtime_volume_id_from_prefix("KTLX", row.prefix), row.id) << row.prefix;
}

// Turns a compact spec into parsed chunks by building real keys, so the tests of runs and groups
// also pass through the key parser. An empty spec gives an empty vector.
std::vector<RealtimeChunkObject> chunks_from(const std::string& spec, uint16_t volume = 1,
                                             const char* stamp = "20240501-120000") {
  // "1S 2I 3E": chunk numbers and kind letters, in input order.
  std::vector<RealtimeChunkObject> out;
  size_t at = 0;
  // Sizes count up from 10 in input order: "1S 2I" gives 10 and 11. Tests can therefore predict
  // size sums, here 21.
  int serial = 0;
  while (at < spec.size()) {
    size_t end = spec.find(' ', at);
    if (end == std::string::npos) end = spec.size();
    const std::string token = spec.substr(at, end - at);
    // Steps over the space. After the last token this lands one past the end of the spec, which
    // ends the loop.
    at = end + 1;
    // std::stoi stops at the first non-digit, so "12I" yields 12, and the last character supplies
    // the kind letter.
    const std::string key = fmt::format("KTLX/{}/{}-{:03}-{}", volume, stamp, std::stoi(token), token.back());
    auto c = parse(key, 10 + static_cast<uint64_t>(serial++));
    // The result is dereferenced unchecked, so a spec must use numbers and letters that form a
    // valid key.
    out.push_back(*c);
  }
  return out;
}

// Renders a run in the notation chunks_from reads, plus " complete" when the flag is set, so table
// rows compare as plain strings. The kind letter is taken from the end of the object key.
std::string run_text(const RealtimeChunkRun& run) {
  std::string out;
  for (const auto& c : run.chunks) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", c.chunk_id, c.object.key.back());
  }
  return out + (run.complete ? " complete" : "");
}

// A run must start with a single 1S and continue without gaps, whatever the input order: "3E 1S
// 2I" is sorted first. A duplicated number cuts the run before it, so "1S 2I 2I 3E" leaves just
// 1S. A chunk after the End stays out of the run but still denies completeness, as in "1S 2E 3I".
TEST(RealtimeKeysTest, RunTable) {
  struct Row {
    const char* input;
    const char* run;
  };
  const std::vector<Row> rows = {
      {"1S 2I 3E", "1S 2I 3E complete"}, {"1S 2I", "1S 2I"},   {"1S 3I 4E", "1S"},
      {"1S 2I 2I 3E", "1S"},             {"1S 1S 2E", ""},     {"2I 3E", ""},
      {"1I 2E", ""},                     {"1S 2S", "1S"},      {"1S 2E 3I", "1S 2E"},
      {"3E 1S 2I", "1S 2I 3E complete"}, {"", ""},             {"0S 1S 2E", ""},
      {"1S", "1S"},                      {"1S 2E", "1S 2E complete"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run_text(validated_realtime_chunk_prefix(chunks_from(row.input))), row.run) << row.input;
  }
}

// Chunks are grouped into volumes and the latest volume time wins, even when that volume is
// partial and an older one is complete. The 12:00 group with two chunks beats the 11:00 group with
// three, although both use number 5.
TEST(RealtimeKeysTest, NewestVolumeOfChunks) {
  auto older = chunks_from("1S 2I 3E", 5, "20240501-110000");
  auto newer = chunks_from("1S 2I", 5, "20240501-120000");
  auto other_site = chunks_from("1S 2I 3I 4E", 6, "20240501-130000");
  // The keys still say KTLX; changing the site field alone must be enough to exclude this 13:00
  // group, which would otherwise be the newest.
  for (auto& c : other_site) c.site = "KABX";
  std::vector<RealtimeChunkObject> all = older;
  all.insert(all.end(), newer.begin(), newer.end());
  all.insert(all.end(), other_site.begin(), other_site.end());
  auto v = latest_realtime_volume_from_chunks("KTLX", all);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume_time, utc(2024, 5, 1, 12));
  EXPECT_EQ(v->chunks.size(), 2u);
  EXPECT_FALSE(v->complete);
  // The first two sizes handed out by chunks_from.
  EXPECT_EQ(v->total_size, 10u + 11u);
  EXPECT_EQ(v->site, "KTLX");

  // An overflowing size sum makes a group count as none.
  auto huge = chunks_from("1S 2E", 7, "20240501-140000");
  // Adding the second chunk's 11 bytes to UINT64_MAX cannot fit in 64 bits, so the 14:00 group
  // must be skipped and the 12:00 one found again.
  huge[0].object.size = UINT64_MAX;
  auto with_huge = all;
  with_huge.insert(with_huge.end(), huge.begin(), huge.end());
  EXPECT_EQ(latest_realtime_volume_from_chunks("KTLX", with_huge)->volume_time, utc(2024, 5, 1, 12));
  // Without a Start chunk no run exists, and so no volume.
  EXPECT_FALSE(latest_realtime_volume_from_chunks("KTLX", chunks_from("2I 3E")));
}

// Numbers sit on a ring of 1000, and a number followed by a gap is a candidate for the newest
// volume. For {3, 4, 5, 900, 901} the gap after 5 is 895 and the gap after 901 wraps round to 3,
// which is 102 steps, so both are candidates and 5 has the larger gap.
TEST(RealtimeKeysTest, RingCandidatesTable) {
  struct Row {
    std::vector<uint16_t> ids;
    uint16_t ring_newest;
    std::vector<uint16_t> candidates;
  };
  // The full ring has no gap at all, which exercises the fallback to the last number, 999.
  std::vector<uint16_t> every(1000);
  for (uint16_t i = 0; i < 1000; ++i) every[i] = i;
  const std::vector<Row> rows = {
      {{5}, 5, {5}},
      {{3, 4, 5, 900, 901}, 5, {5, 901}},
      {{0, 1, 998, 999}, 1, {1}},
      {{0, 500}, 0, {0, 500}},
      {every, 999, {999}},
  };
  for (const auto& row : rows) {
    const auto r = realtime_ring_candidates(row.ids);
    EXPECT_EQ(r.ring_newest, row.ring_newest);
    EXPECT_EQ(r.candidates, row.candidates);
  }
}

// Checks ordering, replacement and eviction in the completed cache directly, without any requests.
TEST(RealtimeKeysTest, CompletedCacheKeepsEightNewest) {
  realtime::CompletedVolumeCache cache;
  auto volume = [](uint16_t id, int minute, bool complete = true) {
    RealtimeLevel2Volume v;
    v.site = "KTLX";
    v.volume_id = id;
    v.volume_time = utc(2024, 5, 1, 12, minute);
    v.complete = complete;
    v.total_size = static_cast<uint64_t>(minute);
    return v;
  };
  // Inserted newest first, so the ascending result below shows that the cache sorts by time and
  // does not rely on arrival order.
  for (int i = 8; i >= 1; --i) realtime::insert_completed(cache, volume(static_cast<uint16_t>(i), i));
  // A partial volume must be ignored. If it were stored, its 12:30 time would make it the newest
  // entry and push out volume 1.
  realtime::insert_completed(cache, volume(50, 30, false));
  realtime::insert_completed(cache, volume(3, 3));  // same number and time: replaced, not added
  std::vector<uint16_t> ids;
  (void)cache.with([&](auto& map) {
    for (const auto& v : map["KTLX"]) ids.push_back(v.volume_id);
  });
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The ninth distinct volume exceeds the limit of eight, so the oldest, volume 1 at 12:01, goes.
  realtime::insert_completed(cache, volume(9, 9));
  ids.clear();
  (void)cache.with([&](auto& map) {
    for (const auto& v : map["KTLX"]) ids.push_back(v.volume_id);
  });
  EXPECT_EQ(ids, (std::vector<uint16_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

// Two requests for one key share a mutex while someone holds it, and different keys get different
// ones. Entries whose holders have gone are swept by the next mutex_for call.
TEST(RealtimeKeysTest, SiteLocksLiveWhileHeld) {
  realtime::KeyedMutexes flights;
  auto a = flights.mutex_for("KTLX");
  auto b = flights.mutex_for("KTLX");
  EXPECT_EQ(a.get(), b.get());
  // The KABX pointer is a temporary, so its entry has already expired when the statement ends.
  EXPECT_NE(a.get(), flights.mutex_for("KABX").get());
  a.reset();
  b.reset();
  (void)flights.mutex_for("KOUN");
  // The KOUN call swept the KTLX and KABX entries. Its own entry remains although its pointer was
  // dropped at once, because entries() counts without sweeping.
  EXPECT_EQ(flights.entries(), 1u);
}

// A bucket "chunks" of real-time chunks with a settable clock.
struct Realtime {
  // Declaration order matters: the constructor calls settings(), which reads s3, and passes clock
  // on, so both members must be constructed before access.
  FakeS3 s3;
  // Shared with the access object, so a test can move time between calls. At 23:05 a volume
  // stamped 23:00 is 300 s old, well under the 1200 s limit, which keeps the all-chunks fallback
  // out of tests that do not want it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc(2026, 8, 11, 23, 5));
  DataAccess access;
  Realtime() : access(settings(), clock) {}
  DataAccessSettings settings() {
    DataAccessSettings s;
    s.bucket_base_template = s3.base_template();
    s.realtime_chunk_bucket = "chunks";
    return s;
  }
  // Chunks 1..n of one volume; the last is End when `complete`.
  void put_volume(const std::string& site, int id, const char* stamp, int n, bool complete, uint64_t size = 100) {
    for (int i = 1; i <= n; ++i) {
      // The first chunk is tested first, so a volume of one chunk is just a Start even when
      // `complete` is set. Completed volumes need n of at least 2.
      const char kind = i == 1 ? 'S' : (i == n && complete) ? 'E' : 'I';
      s3.put("chunks", fmt::format("{}/{}/{}-{:03}-{}", site, id, stamp, i, kind), FakeObject{size});
    }
  }
  // Counts listings of the site's folders, recognised by their delimiter. The fallback listing
  // below uses the same prefix without one.
  int folder_listings(const std::string& site) {
    return s3.listings_where([&](const Query& q) { return q.at("prefix") == site + "/" && q.count("delimiter"); });
  }
  int full_listings(const std::string& site) {
    return s3.listings_where([&](const Query& q) { return q.at("prefix") == site + "/" && !q.count("delimiter"); });
  }
  int volume_listings(const std::string& site, int id) { return s3.listings_of(fmt::format("{}/{}/", site, id)); }
};

// A complete volume is listed twice to confirm it and a partial one once. Either spelling of the
// site must return the upper-case name.
TEST(RealtimeSearchTest, CompleteAndPartialVolumes) {
  Realtime rt;
  rt.put_volume("TORD", 185, "20260811-225858", 49, true, 1000);
  for (const char* site : {"tord", "TORD"}) {
    auto v = latest_realtime_level2_volume(rt.access, site);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->site, "TORD");
    EXPECT_EQ(v->volume_id, 185);
    EXPECT_TRUE(v->complete);
    EXPECT_EQ(v->chunks.size(), 49u);
    EXPECT_EQ(v->total_size, 49000u);
    EXPECT_EQ(v->volume_time, utc(2026, 8, 11, 22, 58, 58));
  }
  // The log fixes the request shape: first the folders of the site, with the slash as delimiter,
  // then the chunks of the single folder found.
  EXPECT_EQ(rt.s3.server().log()[0].target, "/?list-type=2&prefix=TORD%2F&delimiter=%2F");
  EXPECT_EQ(rt.s3.server().log()[1].target, "/?list-type=2&prefix=TORD%2F185%2F&max-keys=1000");

  Realtime partial;
  partial.put_volume("TORD", 185, "20260811-225858", 30, false);
  auto v = latest_realtime_level2_volume(partial.access, "TORD");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->complete);
  EXPECT_EQ(v->chunks.size(), 30u);
  EXPECT_EQ(partial.volume_listings("TORD", 185), 1);
}

// Numbers 3, 4, 5, 900 and 901 reduce to the candidates 5 and 901, and the later volume time
// decides between them: 23:00 beats 22:50.
TEST(RealtimeSearchTest, RingCandidatesAndWinners) {
  Realtime rt;
  for (int id : {3, 4}) rt.put_volume("KTLX", id, "20260811-220000", 3, true);
  rt.put_volume("KTLX", 5, "20260811-230000", 3, true);
  rt.put_volume("KTLX", 900, "20260811-200000", 3, true);
  rt.put_volume("KTLX", 901, "20260811-225000", 4, true);
  auto v = latest_realtime_level2_volume(rt.access, "KTLX");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume_id, 5);
  // Two listings for each candidate, since both are complete and need confirming; number 3 is
  // followed directly by 4 and is not looked at.
  EXPECT_EQ(rt.volume_listings("KTLX", 5), 2);
  EXPECT_EQ(rt.volume_listings("KTLX", 901), 2);
  EXPECT_EQ(rt.volume_listings("KTLX", 3), 0);

  // Equal time and chunk count: the lower number, examined first, wins.
  Realtime tie;
  // Both distances on the ring are 500, so 0 and 500 are both candidates and come out level on
  // time and chunk count.
  tie.put_volume("KTLX", 0, "20260811-230000", 3, true);
  tie.put_volume("KTLX", 500, "20260811-230000", 3, true);
  auto t = latest_realtime_level2_volume(tie.access, "KTLX");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->volume_id, 0);

  // Every number in use: only 999 is examined.
  Realtime ring;
  for (int id = 0; id < 1000; ++id) ring.s3.put("chunks", fmt::format("KTLX/{}/20260811-200000-001-S", id));
  // Folder 999 now holds two volumes, the 20:00 Start from the loop and this 23:00 one. The newer
  // group is picked within the folder.
  ring.put_volume("KTLX", 999, "20260811-230000", 2, true);
  auto r = latest_realtime_level2_volume(ring.access, "KTLX");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->volume_id, 999);
  EXPECT_EQ(ring.volume_listings("KTLX", 998), 0);
}

// Checks the limit of eight through the whole search instead of through insert_completed alone.
TEST(RealtimeSearchTest, NinthCompletedVolumeDropsTheOldest) {
  Realtime rt;
  // Nine volumes under nine rings of one number each: every call moves to the next.
  for (int i = 0; i < 9; ++i) {
    // Emptying the bucket leaves one folder in each round, so the new number is the sole
    // candidate.
    rt.s3.clear();
    rt.put_volume("KTLX", 10 + i, fmt::format("20260811-23{:02}00", i).c_str(), 2, true);
    // Eleven seconds outlast the cached volume numbers; without the step the search would still
    // look for the previous folder.
    rt.clock->advance(seconds(11));
    auto v = latest_realtime_level2_volume(rt.access, "KTLX");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->volume_id, 10 + i);
  }
  std::vector<uint16_t> ids;
  (void)rt.access.realtime_state().completed.with([&](auto& map) {
    for (const auto& v : map["KTLX"]) ids.push_back(v.volume_id);
  });
  // Volume 10, stamped 23:00, was the oldest of the nine.
  EXPECT_EQ(ids, (std::vector<uint16_t>{11, 12, 13, 14, 15, 16, 17, 18}));
}

// The fallback starts when the best candidate is more than 1200 s old. The three parts cover the
// exact limit, one second beyond it, and a fallback listing that fails.
TEST(RealtimeSearchTest, StaleBestAndTheAllChunksFallback) {
  // Folders 10 and 11: the ring points at 11, which holds an old volume; folder 10 was reused
  // by a newer one.
  Realtime rt;
  rt.put_volume("KTLX", 11, "20260811-220000", 3, true);
  rt.clock->set_utc(utc(2026, 8, 11, 22, 20, 0));  // exactly 1200 s after 11's volume time
  auto fresh = latest_realtime_level2_volume(rt.access, "KTLX");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->volume_id, 11);
  EXPECT_EQ(rt.full_listings("KTLX"), 0);

  Realtime stale;
  stale.put_volume("KTLX", 11, "20260811-220000", 3, true);
  stale.put_volume("KTLX", 10, "20260811-221500", 4, true);
  // 1201 s after volume 11, so the site is listed without a delimiter and the 22:15 volume in
  // folder 10 turns up.
  stale.clock->set_utc(utc(2026, 8, 11, 22, 20, 1));
  // The ring of {10, 11} makes 11 the only candidate.
  auto v = latest_realtime_level2_volume(stale.access, "KTLX");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume_id, 10);
  EXPECT_TRUE(v->complete);
  EXPECT_EQ(stale.full_listings("KTLX"), 1);

  // A failing fallback returns the stale best.
  Realtime failing;
  failing.put_volume("KTLX", 11, "20260811-220000", 3, true);
  failing.clock->set_utc(utc(2026, 8, 11, 22, 20, 1));
  // The filter hits just the fallback listing; the folder listing carries a delimiter and still
  // succeeds.
  failing.s3.fail_when([](const Query& q) { return q.at("prefix") == "KTLX/" && !q.count("delimiter"); });
  auto best = latest_realtime_level2_volume(failing.access, "KTLX");
  ASSERT_TRUE(best) << best.error().message();
  EXPECT_EQ(best->volume_id, 11);
  EXPECT_EQ(failing.full_listings("KTLX"), 1);
}

// An empty set of numbers is cached like any other, so a site without data does not cost a listing
// on each call.
TEST(RealtimeSearchTest, EmptyFolderListingIsCachedForTenSeconds) {
  Realtime rt;
  auto first = latest_realtime_level2_volume(rt.access, "KTLX");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no objects found for chunks/KTLX/");
  // Age is cut to whole seconds: 9999 ms counts as 9 and is still fresh, and one more millisecond
  // makes it 10 and stale. The lower-case site must hit the same cache entry.
  rt.clock->advance(milliseconds(9999));
  auto second = latest_realtime_level2_volume(rt.access, "ktlx");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no objects found for chunks/KTLX/");
  EXPECT_EQ(rt.folder_listings("KTLX"), 1);
  rt.clock->advance(milliseconds(1));
  (void)latest_realtime_level2_volume(rt.access, "KTLX");
  EXPECT_EQ(rt.folder_listings("KTLX"), 2);
}

// Fixes the request cost of four successive calls. The advances add up, so the calls happen at 0,
// 0.5, 5.5 and 16.5 s.
TEST(RealtimeSearchTest, RequestCountsColdAndWarm) {
  struct Row {
    const char* name;
    bool complete;
    std::vector<std::pair<milliseconds, int>> calls;  // advance, then requests of the call
  };
  const std::vector<Row> rows = {
      // Complete: folders + two listings; warm calls find the numbers (which they drop and list
      // again) and the completed volume.
      {"complete", true, {{milliseconds(0), 3}, {milliseconds(500), 1}, {milliseconds(5000), 1}, {milliseconds(11000), 1}}},
      // Partial: folders + one listing; the memo answers within 0.9 s, the numbers within 10 s.
      {"partial", false, {{milliseconds(0), 2}, {milliseconds(500), 0}, {milliseconds(5000), 1}, {milliseconds(11000), 2}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Realtime rt;
    rt.put_volume("KTLX", 42, "20260811-230000", 5, row.complete);
    for (const auto& [advance, requests] : row.calls) {
      rt.clock->advance(advance);
      // The server's counter is cumulative, so each call is measured as a difference.
      const int before = rt.s3.server().requests();
      auto v = latest_realtime_level2_volume(rt.access, "KTLX");
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->complete, row.complete);
      EXPECT_EQ(rt.s3.server().requests() - before, requests) << advance.count();
    }
  }
}

// Changes the folder just as its confirming second listing is served. An added chunk after the End
// breaks completeness by itself; a resized chunk leaves the run complete but makes the two
// listings unequal.
TEST(RealtimeSearchTest, FolderThatChangesBetweenItsListingsIsIncomplete) {
  for (const char* change : {"added", "resized"}) {
    SCOPED_TRACE(change);
    Realtime rt;
    rt.put_volume("KTLX", 7, "20260811-230000", 3, true);
    int seen = 0;
    rt.s3.on_list([&](const Query& q) {
      // Short-circuiting keeps the counter to listings of this folder, so the change happens
      // exactly once, at the second.
      if (q.at("prefix") != "KTLX/7/" || ++seen != 2) return;
      if (std::string_view(change) == "added") {
        rt.s3.put("chunks", "KTLX/7/20260811-230000-004-I");
      } else {
        rt.s3.put("chunks", "KTLX/7/20260811-230000-002-I", FakeObject{555});
      }
    });
    auto v = realtime_level2_volume_for_id(rt.access, "KTLX", 7);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->complete);
  }
}

// Covers unusable objects, an absent folder and the short memo around the listing by number.
TEST(RealtimeSearchTest, VolumeByNumberEdges) {
  Realtime rt;
  rt.s3.put("chunks", "KTLX/7/20260811-230000-001-S");
  rt.s3.put("chunks", "KTLX/7/20260811-230000-002-I", FakeObject{0});  // zero size cuts the run
  rt.s3.put("chunks", "KTLX/7/20260811-230000-003-E");
  rt.s3.put("chunks", "KTLX/7/junk");
  auto v = realtime_level2_volume_for_id(rt.access, "KTLX", 7);
  ASSERT_TRUE(v);
  // Dropping the empty chunk 2 leaves a gap between 1 and 3, so the run ends after the Start; the
  // junk key is skipped.
  EXPECT_EQ(v->chunks.size(), 1u);
  EXPECT_FALSE(v->complete);
  auto none = realtime_level2_volume_for_id(rt.access, "KTLX", 8);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no objects found for chunks/KTLX/8/");

  // The memo: 0.5 s later no listing, 1 s later listed again; failures are not kept.
  rt.put_volume("KTLX", 9, "20260811-230000", 2, true);
  ASSERT_TRUE(realtime_level2_volume_for_id_memoized(rt.access, "KTLX", 9));
  // The memo keeps the confirmed result, so the two listings are spent once and the next call adds
  // none.
  EXPECT_EQ(rt.volume_listings("KTLX", 9), 2);
  rt.clock->advance(milliseconds(500));
  ASSERT_TRUE(realtime_level2_volume_for_id_memoized(rt.access, "KTLX", 9));
  EXPECT_EQ(rt.volume_listings("KTLX", 9), 2);
  rt.clock->advance(milliseconds(500));
  ASSERT_TRUE(realtime_level2_volume_for_id_memoized(rt.access, "KTLX", 9));
  EXPECT_EQ(rt.volume_listings("KTLX", 9), 4);
  ASSERT_FALSE(realtime_level2_volume_for_id_memoized(rt.access, "KTLX", 8));
  ASSERT_FALSE(realtime_level2_volume_for_id_memoized(rt.access, "KTLX", 8));
  // One listing from the direct call above and one from each memoized call, since a failed read
  // stores nothing.
  EXPECT_EQ(rt.volume_listings("KTLX", 8), 3);
}

// A failed volume read must not poison later calls, while the folder numbers obtained before it
// stay usable.
TEST(RealtimeSearchTest, FailuresLeaveTheCachesAndTheFirstFailureIsReturned) {
  Realtime rt;
  rt.put_volume("KTLX", 5, "20260811-230000", 3, true);
  rt.s3.fail_prefix("KTLX/5/", 503);
  auto failed = latest_realtime_level2_volume(rt.access, "KTLX");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_http_kind(HttpFailureKind::Status));
  // The candidate and the retry of the ring-newest number were both listed.
  EXPECT_EQ(rt.volume_listings("KTLX", 5), 2);
  // Lifts the injected failure, so the next call starts from cached numbers with a working bucket.
  rt.s3.fail_when({});
  auto ok = latest_realtime_level2_volume(rt.access, "KTLX");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rt.folder_listings("KTLX"), 2);  // numbers cached, then dropped for the complete result
}

// Throws once from inside the completed cache. The call must report it as an error instead of
// letting the exception escape, and later calls must work without that cache.
TEST(RealtimeSearchTest, ACacheLeftAbnormallyIsBypassed) {
  Realtime rt;
  rt.put_volume("KTLX", 5, "20260811-230000", 3, true);
  bool thrown = false;
  rt.access.realtime_state().completed.fault_hook = [&] {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("cache section failed");
    }
  };
  auto first = latest_realtime_level2_volume(rt.access, "KTLX");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "I/O error: cache section failed");
  EXPECT_TRUE(rt.access.realtime_state().completed.bypassed());
  // The site lock was released and the search goes on without the completed cache.
  for (int i = 0; i < 2; ++i) {
    auto v = latest_realtime_level2_volume(rt.access, "KTLX");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->volume_id, 5);
  }
}

// Searches for one site are serialised whatever the spelling, while different sites may overlap.
// The peak number of simultaneous requests makes this visible.
TEST(RealtimeSearchTest, OneSiteAtATimeTwoSitesAtOnce) {
  Realtime rt;
  rt.put_volume("KTLX", 5, "20260811-230000", 3, false);
  rt.put_volume("KABX", 6, "20260811-230000", 3, false);
  // The delay keeps each request open long enough for two unserialised searches to overlap.
  rt.s3.set_delay(milliseconds(50));
  {
    // Inside a thread an ASSERT leaves just the lambda, so both threads can still be joined.
    std::thread a([&] { ASSERT_TRUE(latest_realtime_level2_volume(rt.access, "ktlx")); });
    std::thread b([&] { ASSERT_TRUE(latest_realtime_level2_volume(rt.access, "KTLX")); });
    a.join();
    b.join();
  }
  EXPECT_EQ(rt.s3.server().peak_in_flight(), 1);
  // Outlasts the cached numbers and the memo, so the KTLX search has to send requests again and
  // can overlap with KABX.
  rt.clock->advance(seconds(20));
  {
    std::thread a([&] { ASSERT_TRUE(latest_realtime_level2_volume(rt.access, "KTLX")); });
    std::thread b([&] { ASSERT_TRUE(latest_realtime_level2_volume(rt.access, "KABX")); });
    a.join();
    b.join();
  }
  EXPECT_EQ(rt.s3.server().peak_in_flight(), 2);
}

#ifdef MIRVOK_SHARED_DATA_DIR
// Runs search, download and decoding on recorded chunks, and is skipped when the data directory is
// absent.
TEST(RealtimeSearchTest, RealChunksDownloadAndDecode) {
  const std::filesystem::path dir = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2_chunks" / "185";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared data";
  Realtime rt;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // Directory iteration has no defined order. Sorting by name puts the zero-padded chunk numbers
  // in sequence, which the byte comparison below depends on.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 49u);
  std::string joined;
  uint64_t total = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    joined += bytes;
    total += bytes.size();
    // The file name becomes the last part of the key, so the files must be named like chunks.
    rt.s3.put("chunks", "TORD/185/" + f.filename().string(), FakeObject(bytes.size(), bytes));
  }
  auto v = latest_realtime_level2_volume(rt.access, "tord");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->complete);
  EXPECT_EQ(v->chunks.size(), 49u);
  EXPECT_EQ(v->total_size, total);
  EXPECT_EQ(v->volume_time, utc(2026, 8, 11, 22, 58, 58));
  std::string downloaded;
  for (const auto& c : v->chunks) {
    auto bytes = fetch_volume_bytes(rt.access, rt.access.settings().bucket_root_url("chunks") + "/" + c.object.key);
    ASSERT_TRUE(bytes) << bytes.error().message();
    downloaded.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  // Equality holds only if the search returned every chunk in sequence and each download was
  // intact.
  EXPECT_EQ(downloaded, joined);
  // The chunks decode as one volume after joining; the span borrows `downloaded`, which must stay
  // alive during the call.
  auto volume = mirvok_radar_io_nexrad::read_volume_from_bytes(std::as_bytes(std::span(downloaded)));
  ASSERT_TRUE(volume) << volume.error().message();
  EXPECT_FALSE(volume->sweeps.empty());
  size_t rays = 0;
  for (const auto& s : volume->sweeps) rays += s.ray_count();
  EXPECT_GT(rays, 0u);
}
#endif

}  // namespace
}  // namespace mirvok_radar_data
