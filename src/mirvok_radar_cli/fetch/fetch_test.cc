// The fetch command against a loopback object store and scripted polling and provider servers:
// archive choice and reruns, real-time assembly and its refusals, polling pacing and notes, the
// provider table and the usage errors that come before any request.
#include "mirvok_radar_cli/fetch/fetch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "mirvok_radar_cli/cmdline/cli.h"
#include "mirvok_radar_data/international/provider.h"
#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_cli::fetch {
namespace {

using namespace std::chrono;
using mirvok_radar_data::DataAccessSettings;
using mirvok_radar_data::testing::FakeObject;
using mirvok_radar_data::testing::FakeS3;
using mirvok_radar_data::testing::LoopbackServer;
using mirvok_radar_data::testing::LoopReply;
using mirvok_radar_data::testing::LoopRequest;
using mirvok_radar_data::testing::ManualClock;
using mirvok_radar_data::testing::reply;

// Builds the moment from calendar parts in UTC, so expected values do not depend on the machine's
// time zone.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// Binary mode keeps the bytes as they are. A missing file reads as an empty string, so a
// comparison with real content still fails.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result of one command. The printed text is kept even when the command failed, so a test can
// look at both.
struct Outcome {
  std::optional<CliError> error;
  std::string out;
  [[nodiscard]] std::string message() const { return error ? error->text() : std::string("(success)"); }
};

// A fresh output directory, an object store and the data access pointed at both.
struct Fixture {
  // Declared before `access` because the constructor builds the access settings from this store's
  // address, and members are initialised in the order they are declared.
  FakeS3 s3;
  // A fixed moment late on 2026-08-11. The tests that ask for the newest objects store them on
  // that day, so changing it would leave them outside the recent listing.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc(2026, 8, 11, 23, 5));
  DataAccess access;
  fs::path dir;

  explicit Fixture(DataAccessSettings extra = {}) : access(settings(std::move(extra)), clock) {
    // The process id separates test programs running side by side, and the counter separates
    // fixtures within one program. Leftovers from an earlier process with the same id are removed
    // first.
    dir = fs::temp_directory_path() / fmt::format("fetch_test_{}_{}", ::getpid(), counter()++);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Fixture() { fs::remove_all(dir); }
  // Overrides the buckets, their address and the retry pause, and leaves the other settings as
  // given, so a test can still pass its own stall window or provider address.
  DataAccessSettings settings(DataAccessSettings s) {
    s.bucket_base_template = s3.base_template();
    s.level2_archive_bucket = "l2";
    s.level3_archive_bucket = "l3";
    s.realtime_chunk_bucket = "chunks";
    // Short, so that tests which cause a retry do not wait for it.
    s.volume_retry_pause = milliseconds(10);
    return s;
  }
  // A static inside a function gives one count shared by all fixtures without a definition outside
  // the class.
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Runs `mirvok-radar fetch WORDS... -o DIR` (the output option added where the source takes one).
  Outcome run(std::vector<std::string> words, bool with_output = true) {
    // The words go through the real command-line parser, so its defaults and checks are part of
    // what these tests cover.
    std::vector<std::string> argv = {"mirvok-radar", "fetch"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (with_output) {
      argv.push_back("-o");
      argv.push_back(dir.string());
    }
    auto parsed = parse_cli(argv);
    // The parser may answer with text to print instead of arguments. No fetch can run then, so the
    // test is marked as failed and an empty outcome is returned.
    if (auto* printed = std::get_if<cmdline::Printed>(&parsed)) {
      ADD_FAILURE() << printed->text;
      return {};
    }
    auto args = std::get<FetchArgs>(std::get<Cli>(parsed).chosen.args);
    mirvok_radar_base::StringOut out;
    auto r = fetch::run(std::move(args), out, access);
    Outcome o;
    // The output is taken on success and on failure alike; only the error depends on the result.
    if (!r) o.error = r.error();
    o.out = out.take();
    return o;
  }
  // A listing request carries a query and an object request does not, which is how the log is
  // divided. The log covers the fixture's whole life, so tests compare the count before and after
  // a step.
  int object_gets() {
    int n = 0;
    for (const auto& r : s3.server().log()) n += r.query.empty() ? 1 : 0;
    return n;
  }
};

// An unknown provider gives an empty list, so a caller that takes the first site needs a provider
// with fixed sites.
std::vector<std::string> intl_sites_of(DataAccess& access, std::string_view provider) {
  std::vector<std::string> ids;
  for (const auto& p : mirvok_radar_data::international::intl_providers(access)) {
    if (p->id() != provider) continue;
    for (const auto& site : p->static_sites()) ids.push_back(site.id);
  }
  return ids;
}

// Level II objects of 2024-01-02 at KTLX, with the keys an archive day may hold.
void put_level2_day(FakeS3& s3) {
  for (const char* t : {"000500", "010000", "013000", "020000"}) {
    // Each object holds its own name, 23 bytes long, so the content read back shows which object
    // was fetched.
    const std::string name = fmt::format("KTLX20240102_{}_V06", t);
    s3.put("l2", "2024/01/02/KTLX/" + name, FakeObject{name.size(), name});
  }
  // Stored on purpose beside the volumes: the listings expected below do not contain it.
  s3.put("l2", "2024/01/02/KTLX/KTLX20240102_020100_MDM", FakeObject{3, "mdm"});
  // Has no time in its key, which tests how the choice by time treats such an object.
  s3.put("l2", "2024/01/02/KTLX/KTLX_notime", FakeObject{6, "notime"});
}

// Covers the choice by day, by time and by count, then downloads twice to see which files are
// fetched again.
TEST(FetchArchiveTest, Level2ChoiceListingAndRerun) {
  Fixture f;
  put_level2_day(f.s3);
  // --list without --time lists the whole day in key order, whatever --count says.
  auto listed = f.run({"level2", "ktlx", "--date", "2024-01-02", "--list", "--count", "1"});
  ASSERT_FALSE(listed.error) << listed.message();
  // Five of the six stored objects appear: the MDM one is left out, and the count of 1 does not
  // shorten the list.
  EXPECT_EQ(listed.out,
            "        23  KTLX20240102_000500_V06\n        23  KTLX20240102_010000_V06\n"
            "        23  KTLX20240102_013000_V06\n        23  KTLX20240102_020000_V06\n         6  KTLX_notime\n");
  // --time with a count of 3: the three nearest 01:10, in key order; a key without a time comes last.
  auto near = f.run({"level2", "KTLX", "--date", "2024-01-02", "--time", "01:10", "--count", "3", "--list"});
  // From 01:10 the distances are 10 minutes to 01:00, 20 to 01:30, 50 to 02:00 and 65 to 00:05, so
  // the last is the one dropped.
  EXPECT_EQ(near.out,
            "        23  KTLX20240102_010000_V06\n        23  KTLX20240102_013000_V06\n        23  KTLX20240102_020000_V06\n");
  // A count of 5 takes in the key without a time as well. It sorts last because "_" follows the
  // digits in byte order.
  auto all = f.run({"level2", "KTLX", "--date", "2024-01-02", "--time", "01:10", "--count", "5", "--list"});
  EXPECT_TRUE(all.out.ends_with("        23  KTLX20240102_020000_V06\n         6  KTLX_notime\n")) << all.out;
  // Equal distances keep listing order: 01:45 is 15 minutes from 01:30 and 02:00.
  auto tie = f.run({"level2", "KTLX", "--date", "2024-01-02", "--time", "01:45", "--list"});
  // No count is given and one line comes back, so the tie has to be settled: 01:30 stands earlier
  // in the listing.
  EXPECT_EQ(tie.out, "        23  KTLX20240102_013000_V06\n");

  // Without a time the first two volumes of the day are taken, not the newest two.
  auto got = f.run({"level2", "KTLX", "--date", "2024-01-02", "--count", "2"});
  ASSERT_FALSE(got.error) << got.message();
  const fs::path a = f.dir / "KTLX20240102_000500_V06", b = f.dir / "KTLX20240102_010000_V06";
  EXPECT_EQ(got.out, fmt::format("wrote {} (23 B)\nwrote {} (23 B)\n", a.string(), b.string()));
  EXPECT_EQ(read_file(b), "KTLX20240102_010000_V06");
  // A rerun requests nothing for files of the listed length; a file of another length is replaced.
  std::ofstream(b, std::ios::trunc) << "short";
  // Read after the file was cut to 5 bytes and before the rerun, so the difference counts the
  // rerun's object requests alone.
  const int before = f.object_gets();
  auto again = f.run({"level2", "KTLX", "--date", "2024-01-02", "--count", "2"});
  EXPECT_EQ(again.out, fmt::format("have  {} (23 B)\nwrote {} (23 B)\n", a.string(), b.string()));
  EXPECT_EQ(f.object_gets(), before + 1);
  // Counted over both runs: the first file was requested once and then kept.
  EXPECT_EQ(f.s3.server().requests_for("/2024/01/02/KTLX/KTLX20240102_000500_V06"), 1);
}

// Each row must fail with its exact message and leave the output directory empty.
TEST(FetchArchiveTest, RefusalsAndFailures) {
  Fixture f;
  put_level2_day(f.s3);
  // The last segment of this key is "..", which would name the parent of the output directory.
  f.s3.put("l2", "2024/01/03/KTLX/..", FakeObject{4, "evil"});
  // The first value is the size the listing reports and the second is the body served, so this
  // object promises 10 bytes and delivers 5.
  f.s3.put("l2", "2024/01/04/KTLX/KTLX20240104_000000_V06", FakeObject{10, "12345"});
  const std::string base = f.s3.base_template();
  // The bucket is the first part of the host name, so it is missing from the path of the expected
  // addresses.
  const std::string root = fmt::format("http://l2.localhost:{}", f.s3.server().port());
  struct Row {
    std::vector<std::string> words;
    std::string message;
  };
  // The last row is typed in lower case with the four-letter site, and the message shows the
  // product as N0Q and the site as TLX.
  const std::vector<Row> rows = {
      {{"level2", "KTLX", "--date", "2024-01-03"}, root + "/2024/01/03/KTLX/..: `..` is not a safe file name"},
      {{"level2", "KTLX", "--date", "2024-01-04"},
       root + "/2024/01/04/KTLX/KTLX20240104_000000_V06: downloaded 5 bytes, the listing says 10"},
      {{"level2", "KTLX", "--date", "2024-01-05"}, "no Level II volumes for KTLX"},
      {{"level3", "ktlx", "n0q", "--date", "2024-01-05"}, "no N0Q products for TLX"},
  };
  for (const auto& row : rows) {
    auto o = f.run(row.words);
    ASSERT_TRUE(o.error) << row.message;
    EXPECT_EQ(o.error->kind, CliError::Kind::Failed);
    EXPECT_EQ(o.error->text(), row.message);
  }
  // Checked after all rows, so a partial or temporary file left by any of them would be found.
  EXPECT_TRUE(fs::is_empty(f.dir));
  // The unsafe name was refused before its object was requested, not after the download.
  EXPECT_EQ(f.s3.server().requests_for("/2024/01/03/KTLX/.."), 0);
}

// From 01:20 the nearest two are 01:00 at 20 minutes and 02:00 at 40; 00:05 is 75 minutes away.
TEST(FetchArchiveTest, Level3NearestAndNewest) {
  Fixture f;
  for (const char* t : {"00_05_00", "01_00_00", "02_00_00"})
    f.s3.put("l3", fmt::format("TLX_N0Q_2026_08_11_{}", t), FakeObject{2, "l3"});
  auto near = f.run({"level3", "KTLX", "N0Q", "--date", "2026-08-11", "--time", "01:20", "--count", "2", "--list"});
  ASSERT_FALSE(near.error) << near.message();
  EXPECT_EQ(near.out, "         2  TLX_N0Q_2026_08_11_01_00_00\n         2  TLX_N0Q_2026_08_11_02_00_00\n");
  // Without --date the newest come oldest first.
  auto newest = f.run({"level3", "KTLX", "N0Q", "--count", "2", "--list"});
  ASSERT_FALSE(newest.error) << newest.message();
  EXPECT_EQ(newest.out, "         2  TLX_N0Q_2026_08_11_01_00_00\n         2  TLX_N0Q_2026_08_11_02_00_00\n");
}

// The text form prints one line for each site, so its newline count must equal the length of the
// JSON array. Both numbers change when the built-in table does.
TEST(FetchArchiveTest, SitesTableAndJson) {
  Fixture f;
  auto text = f.run({"sites"}, false);
  ASSERT_FALSE(text.error);
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 208);
  auto json = f.run({"sites", "--json"}, false);
  ASSERT_FALSE(json.error);
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.size(), 208u);
  // The four members are id, latitude_deg, longitude_deg and name; a missing value is written as
  // null, so the count does not shrink.
  EXPECT_EQ(doc[0].size(), 4u);
  EXPECT_TRUE(json.out.ends_with("]\n"));
  // Fixes the indent of two spaces and the place of id as the first member.
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": "));
}

// Chunks 1..n of one real-time volume with given contents.
void put_chunks(FakeS3& s3, const std::string& site, int id, const char* stamp, const std::vector<std::string>& bodies,
                bool complete) {
  // Chunk numbers start at 1 while the bodies are indexed from 0. The first chunk is S, and the
  // last is E only for a complete volume, so one body alone is S in either case.
  for (size_t i = 1; i <= bodies.size(); ++i) {
    const char kind = i == 1 ? 'S' : (i == bodies.size() && complete) ? 'E' : 'I';
    // Gives keys such as KTLX/7/20260811-225858-001-S.
    s3.put("chunks", fmt::format("{}/{}/{}-{:03}-{}", site, id, stamp, i, kind), FakeObject{bodies[i - 1].size(), bodies[i - 1]});
  }
}

// Nine chunks are more than the four workers can take at once, so downloads overlap and finish in
// no fixed order, yet the file must be in chunk order.
TEST(FetchChunksTest, AssemblesInChunkOrderAndKeepsChunks) {
  Fixture f;
  std::vector<std::string> bodies;
  // The sizes run from 100 to 108 and add up to 936, and each body repeats its own letter, so a
  // swapped or missing chunk changes the joined text.
  for (int i = 0; i < 9; ++i) bodies.push_back(std::string(static_cast<size_t>(100 + i), static_cast<char>('a' + i)));
  put_chunks(f.s3, "KTLX", 7, "20260811-225858", bodies, false);
  auto listed = f.run({"chunks", "ktlx", "--list"});
  ASSERT_FALSE(listed.error) << listed.message();
  // Only the header and the first two chunks are compared, which covers the start and intermediate
  // kinds.
  EXPECT_TRUE(listed.out.starts_with("KTLX volume 7 started 2026-08-11T22:58:58Z: 9 chunk(s), 936 B, in progress\n"
                                     "       100  start  KTLX/7/20260811-225858-001-S\n"
                                     "       101  intermediate  KTLX/7/20260811-225858-002-I\n"))
      << listed.out;

  auto got = f.run({"chunks", "KTLX", "--keep-chunks"});
  ASSERT_FALSE(got.error) << got.message();
  // The volume has no end chunk, so its name carries ".part".
  const fs::path volume = f.dir / "KTLX20260811_225858_V06.part";
  // Volume number 7 is padded to 007.
  const fs::path kept = f.dir / "KTLX_007_20260811_225858";
  EXPECT_TRUE(got.out.ends_with(fmt::format("wrote {} (936 B)\nchunks in {}\n", volume.string(), kept.string())));
  std::string joined;
  for (const auto& b : bodies) joined += b;
  EXPECT_EQ(read_file(volume), joined);
  EXPECT_EQ(read_file(kept / "20260811-225858-003-I"), bodies[2]);
  // One file for each chunk, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 9);
  // The server's own count of requests open at once confirms the limit on workers.
  EXPECT_LE(f.s3.server().peak_in_flight(), 4);
}

// A hand-made listing: the chunks of `keys` with their listed sizes.
mirvok_radar_data::RealtimeLevel2Volume listed_volume(const std::vector<std::pair<std::string, uint64_t>>& keys) {
  // Lets a test pass keys and sizes straight to assemble, including ones a real listing would
  // hardly give.
  mirvok_radar_data::RealtimeLevel2Volume v;
  v.site = "KTLX";
  v.volume_id = 12;
  v.volume_time = utc(2026, 8, 11, 22, 58, 58);
  v.complete = true;
  for (const auto& [key, size] : keys) {
    mirvok_radar_data::RealtimeChunkObject c;
    c.object.key = key;
    c.object.size = size;
    // This sum may wrap: UINT64_MAX and 2 give 1. That row therefore passes the check on the
    // volume's total and is refused by the saturating sum in download_chunks.
    v.total_size += size;
    v.chunks.push_back(c);
  }
  return v;
}

// Calls assemble directly and counts object requests, which shows whether a refusal came before or
// after the network was used.
TEST(FetchChunksTest, RefusesHostileKeysHugeListingsAndWrongBodies) {
  Fixture f;
  f.s3.put("chunks", "KTLX/12/a", FakeObject{4, "abcd"});
  // Listed as 4 bytes but 8 MiB long, so it can be refused only by a limit on the body being read.
  f.s3.put("chunks", "KTLX/12/long", FakeObject{4, std::string(8 << 20, 'x')});
  f.s3.put("chunks", "KTLX/12/short", FakeObject{4, "ab"});
  const std::string root = fmt::format("http://chunks.localhost:{}", f.s3.server().port());
  // The two argument sets differ in whether chunks are kept. Only then are the chunk keys used as
  // file names, so the rows with dot names need this one.
  ChunksFetchArgs keep{"KTLX", f.dir, true, false};
  ChunksFetchArgs plain{"KTLX", f.dir, false, false};
  struct Row {
    std::vector<std::pair<std::string, uint64_t>> keys;
    // A reference, so the two argument sets above must outlive the rows.
    const ChunksFetchArgs& args;
    std::string message;
    int gets;  // object requests the refusal may cost
  };
  // In the first two rows the bad key comes second, and still no request is made for the good one.
  // Two sizes of 1 << 30 add up to 2147483648, twice the limit.
  const std::vector<Row> rows = {
      {{{"KTLX/12/a", 4}, {"KTLX/12/..", 4}}, keep, root + "/KTLX/12/..: `..` is not a safe file name", 0},
      {{{"KTLX/12/a", 4}, {"KTLX/12/.", 4}}, keep, root + "/KTLX/12/.: `.` is not a safe file name", 0},
      {{{"KTLX/12/a", 1ull << 30}, {"KTLX/12/b", 1ull << 30}}, plain,
       "KTLX volume 12 lists 2147483648 bytes of chunks, over the 1073741824-byte limit", 0},
      {{{"KTLX/12/a", UINT64_MAX}, {"KTLX/12/b", 2}}, plain,
       "KTLX volume 12 lists 18446744073709551615 bytes of chunks, over the 1073741824-byte limit", 0},
      {{{"KTLX/12/long", 4}}, plain, root + "/KTLX/12/long: I/O error: chunk exceeds the 4-byte limit", 1},
      {{{"KTLX/12/short", 4}}, plain, "chunk KTLX/12/short: 2 bytes, the listing says 4", 1},
      {{{"KTLX/12/missing", 4}}, plain, "", 1},
  };
  for (const auto& row : rows) {
    // Taken for each row, since the log goes on growing through the loop.
    const int before = f.object_gets();
    mirvok_radar_base::StringOut out;
    auto r = assemble(f.access, listed_volume(row.keys), row.args, out);
    ASSERT_FALSE(r) << row.message;
    // The row with the missing object has no fixed text, because the rest of its message comes
    // from the failed request; its address is checked instead.
    if (!row.message.empty()) EXPECT_EQ(r.error().text(), row.message);
    else EXPECT_TRUE(r.error().text().starts_with(root + "/KTLX/12/missing: ")) << r.error().text();
    EXPECT_EQ(f.object_gets() - before, row.gets) << row.message;
  }
  // No row may leave a volume, a kept chunk or an empty chunk folder.
  EXPECT_TRUE(fs::is_empty(f.dir));
}

// The walk over the slots writes kept chunks as it goes, so those before the failure are on disk
// and the volume is not.
TEST(FetchChunksTest, OneFailedChunkAfterTheKeptOnes) {
  Fixture f;
  for (int i = 1; i <= 6; ++i) f.s3.put("chunks", fmt::format("KTLX/12/c{}", i), FakeObject{2, "ok"});
  std::vector<std::pair<std::string, uint64_t>> keys;
  for (int i = 1; i <= 6; ++i) keys.emplace_back(fmt::format("KTLX/12/c{}", i), 2);
  // Index 3 is the fourth chunk, and no object is stored under the new key.
  keys[3].first = "KTLX/12/gone";
  mirvok_radar_base::StringOut out;
  auto r = assemble(f.access, listed_volume(keys), ChunksFetchArgs{"KTLX", f.dir, true, false}, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().find("/KTLX/12/gone: ") != std::string::npos) << r.error().text();
  const fs::path kept = f.dir / "KTLX_012_20260811_225858";
  // Chunks 1 to 3 were handed out before the missing one, and their workers finish them, so these
  // files are certain. The later chunks are not checked here.
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(kept / fmt::format("c{}", i)));
  // The volume file had been opened and partly written, but without a commit it does not appear
  // under its name.
  EXPECT_FALSE(fs::exists(f.dir / "KTLX20260811_225858_V06"));
}

// The limit is that of a signed 64-bit count of nanoseconds.
TEST(FetchPaceTest, IntervalsSaturate) {
  EXPECT_EQ(Pace::from_millis(1500).interval, milliseconds(1500));
  EXPECT_EQ(Pace::from_millis(250).interval, milliseconds(250));
  EXPECT_EQ(Pace::from_millis(UINT64_MAX).interval, nanoseconds::max());
  // This many milliseconds is 9223372036854000000 ns, just under the maximum of
  // 9223372036854775807. One millisecond more would pass it, so the next value saturates.
  EXPECT_EQ(Pace::from_millis(9'223'372'036'854ull).interval, nanoseconds(9'223'372'036'854'000'000ll));
  EXPECT_EQ(Pace::from_millis(9'223'372'036'855ull).interval, nanoseconds::max());
  // With the largest interval a first call that slept would hang the test, so returning at all is
  // part of the check.
  Pace first = Pace::from_millis(UINT64_MAX);
  first.wait();  // the first call never sleeps
  EXPECT_TRUE(first.last.has_value());
}

// A polling server: config.cfg, one site's dir.list and its files.
struct Polling {
  // Declared before the server, whose handler reads this map; the server is then also destroyed
  // first. Tests fill the map before they send requests.
  std::map<std::string, std::string> files;
  LoopbackServer server{[this](const LoopRequest& r) {
    // A path that is not in the map is answered with 404, so a wrong address shows up as an error.
    auto it = files.find(r.path);
    return it == files.end() ? reply(404, "no", "", "Not Found") : reply(200, it->second);
  }};
  std::string base() const { return server.url("/l2"); }
};

// Covers the site list, a first download, and a rerun in which one file is kept and one is fetched
// again.
TEST(FetchPollingTest, NewestVolumesHaveLinesAndNotes) {
  Fixture f;
  Polling p;
  // KTLX is listed twice in different case and must be printed once.
  p.files["/l2/config.cfg"] = "Site: KTLX\nSite: KOUN\nSite: ktlx\n";
  std::string list;
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("KTLX_2026081{}_V06", i);
    // Each line of dir.list is a size and a name; these names are 17 characters long and serve as
    // their own content.
    list += fmt::format("{} {}\n", name.size(), name);
    p.files["/l2/KTLX/" + name] = name;
  }
  // Stands last in the listing but is not a volume, so it must not take one of the three newest
  // places.
  list += "3 notes.txt\n";
  p.files["/l2/KTLX/dir.list"] = list;
  p.files["/l2/KTLX/KTLX_20260819_V06"] = "changed";  // listed as 17 bytes

  auto sites = f.run({"polling", p.base()}, false);
  ASSERT_FALSE(sites.error) << sites.message();
  EXPECT_EQ(sites.out, "KTLX\nKOUN\n");
  // The site list costs one request, for config.cfg.
  EXPECT_EQ(p.server.requests(), 1);

  auto got = f.run({"polling", p.base(), "KTLX", "--count", "3", "--interval-ms", "250"});
  ASSERT_FALSE(got.error) << got.message();
  const fs::path d = f.dir / "KTLX";
  // The three newest of ten are written oldest first. A length that differs from the listing gives
  // a note here, where the archive download treats it as a failure.
  EXPECT_EQ(got.out, fmt::format("wrote {0}/KTLX_20260817_V06 (17 B)\nwrote {0}/KTLX_20260818_V06 (17 B)\n"
                                 "wrote {0}/KTLX_20260819_V06 (7 B)\n"
                                 "note: dir.list said 17 bytes; the file had changed to 7\n",
                                 d.string()));
  // Requests to the server start at least the interval apart (dir.list and three volumes).
  EXPECT_EQ(p.server.requests(), 5);

  const int before = p.server.requests();
  const auto t0 = steady_clock::now();
  // The 18th is on disk with its listed 17 bytes and is kept. The 19th is there with 7 bytes, not
  // 17, so it is requested again.
  auto again = f.run({"polling", p.base(), "KTLX", "--count", "2", "--interval-ms", "250"});
  EXPECT_EQ(again.out, fmt::format("have  {0}/KTLX_20260818_V06\nwrote {0}/KTLX_20260819_V06 (7 B)\n"
                                   "note: dir.list said 17 bytes; the file had changed to 7\n",
                                   d.string()));
  // dir.list, then one download: the "have" costs no request and no wait.
  EXPECT_EQ(p.server.requests() - before, 2);
  // Two requests leave one gap between them, so the run takes at least one interval. No upper
  // bound is tested, since a slow machine could exceed it.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(250));
}

// Malformed site names are usage errors found without the network, while a listing with nothing to
// fetch is a failure found after reading it.
TEST(FetchPollingTest, RefusalsBeforeAnyRequest) {
  Fixture f;
  Polling p;
  p.files["/l2/KTLX/dir.list"] = "";
  // The listing has an entry but no volume, which must give a different message from the empty one
  // above.
  p.files["/l2/KOUN/dir.list"] = "5 a.txt\n";
  struct Row {
    std::vector<std::string> words;
    CliError::Kind kind;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"polling", p.base(), "KT LX"}, CliError::Kind::Usage, "site `KT LX` must be letters, digits, `_` or `-`"},
      {{"polling", p.base(), "K.."}, CliError::Kind::Usage, "site `K..` must be letters, digits, `_` or `-`"},
      {{"polling", p.base(), "KTLX"}, CliError::Kind::Failed, p.base() + "/KTLX/dir.list: empty dir.list"},
      {{"polling", p.base(), "KOUN"}, CliError::Kind::Failed, p.base() + "/KOUN/dir.list: no volume listed"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const int before = p.server.requests();
    auto o = f.run(rows[i].words);
    ASSERT_TRUE(o.error) << rows[i].message;
    EXPECT_EQ(o.error->kind, rows[i].kind);
    EXPECT_EQ(o.error->text(), rows[i].message);
    // The first two rows are the usage errors and cost nothing; the other two read dir.list once.
    EXPECT_EQ(p.server.requests() - before, i < 2 ? 0 : 1);
  }
  auto listed = f.run({"polling", p.base(), "KOUN", "--list"});
  // The listing prints the entry although it is no volume, so the same site that fails to download
  // can still be inspected.
  EXPECT_EQ(listed.out, "         5  a.txt\n");
}

// Covers what the command can answer from its provider table alone.
TEST(FetchIntlTest, ProviderTableAndUsageErrors) {
  Fixture f;
  // Without a provider the command prints the table; the output option added by the fixture does
  // no harm.
  auto table = f.run({"intl"});
  ASSERT_FALSE(table.error) << table.message();
  EXPECT_TRUE(table.out.starts_with(
      "provider         name                         country        sites  recent  archive\n"))
      << table.out;
  EXPECT_NE(table.out.find("\nord              EUMETNET ORD                 Europe (OPERA) "), std::string::npos) << table.out;
  EXPECT_TRUE(table.out.ends_with("  yes\n")) << table.out;

  // Built from the provider table in its own order, so a new provider does not break the expected
  // message.
  const std::string ids = [&] {
    std::string s;
    for (const auto& p : mirvok_radar_data::international::intl_providers(f.access)) s += (s.empty() ? "" : ", ") + std::string(p->id());
    return s;
  }();
  struct Row {
    std::vector<std::string> words;
    std::string message;
  };
  std::string archived;
  for (const auto& p : mirvok_radar_data::international::intl_providers(f.access)) {
    // Collected the same way, for the message that names the providers with an archive.
    if (p->supports_archive()) archived += (archived.empty() ? "" : ", ") + std::string(p->id());
  }
  // The provider is typed as ORD and reported as `ord`, so its name is matched without regard to
  // case.
  const std::vector<Row> rows = {
      {{"intl", "nowhere", "X"}, "unknown provider `nowhere` (known: " + ids + ")"},
      {{"intl", "ORD"}, "name a site of `ord` (see --list-sites)"},
      {{"intl", "jma", "x", "--date", "2026-08-11"}, "`jma` has no archive, so --date does not apply (providers with one: " + archived + ")"},
  };
  for (const auto& row : rows) {
    auto o = f.run(row.words);
    ASSERT_TRUE(o.error) << row.message;
    EXPECT_EQ(o.error->kind, CliError::Kind::Usage);
    // A usage error must reach the shell as 2, apart from the 1 of a failed fetch.
    EXPECT_EQ(o.error->exit_status(), 2);
    EXPECT_EQ(o.error->text(), row.message);
  }
  auto sites = f.run({"intl", "ord", "--list-sites"});
  ASSERT_FALSE(sites.error) << sites.message();
  EXPECT_FALSE(sites.out.empty());
  // Counts requests to the object store over the whole test, the site listing included.
  EXPECT_EQ(f.s3.server().requests(), 0);
}

// One frame comes as two files, so the output must explain how to decode them together and how to
// pick a station.
TEST(FetchIntlTest, JmaFrameHasMergeAndStationHints) {
  // Answers every request with the same 3 bytes, so each probed time slot seems to exist and the
  // sizes below are 3 B.
  LoopbackServer jma([](const LoopRequest&) { return reply(200, "tar"); });
  DataAccessSettings s;
  s.jma_base = jma.url("/jma");
  while (s.jma_base.ends_with('/')) s.jma_base.pop_back();
  // Created after the server, so the provider's address is known when the data access is built.
  Fixture f(s);
  const std::string site = intl_sites_of(f.access, "jma").front();
  auto listed = f.run({"intl", "jma", site, "--list"});
  ASSERT_FALSE(listed.error) << listed.message();
  EXPECT_NE(listed.out.find(": 2 part(s), merge\n  http://"), std::string::npos) << listed.out;
  // The station hint belongs to a download, where there are files to pass it to, and not to a
  // listing.
  EXPECT_EQ(listed.out.find("--station"), std::string::npos);

  auto got = f.run({"intl", "JMA", site});
  ASSERT_FALSE(got.error) << got.message();
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(f.dir)) paths.push_back(e.path().string());
  // A directory is read in no fixed order, while the expected text needs the two paths in name
  // order.
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(got.out.ends_with(fmt::format(
      "wrote {0} (3 B)\nwrote {1} (3 B)\n  parts of one scan; decode them together with --merge, for example:\n"
      "  mirvok-radar convert --merge --to level2 -o OUT {0} {1}\n"
      "  a JMA tar holds every station; pass --station {2} to info, dump, render or convert\n",
      paths[0], paths[1], site)))
      << got.out;
  // Files already there are not downloaded again (the newest slot is still probed).
  const int before = jma.requests();
  auto again = f.run({"intl", "jma", site});
  EXPECT_NE(again.out.find(fmt::format("have  {}\nhave  {}\n", paths[0], paths[1])), std::string::npos) << again.out;
  const auto log = jma.log();
  // Probing uses another method than GET, so the absence of a GET after the mark means no body was
  // downloaded again.
  EXPECT_TRUE(std::none_of(log.begin() + before, log.end(), [](const LoopRequest& r) { return r.method == "GET"; }));
}

// Calls download directly with addresses that must be refused, then checks the name rules one by
// one.
TEST(FetchDownloadTest, OnlyHttpAddressesAndSafeNames) {
  Fixture f;
  mirvok_radar_base::StringOut out;
  const fs::path secret = f.dir / "secret";
  // The file exists and can be read, so a file address would succeed if that scheme were accepted.
  std::ofstream(secret) << "x";
  for (const std::string& url : {"file://" + secret.string(), std::string("ftp://127.0.0.1/x")}) {
    auto r = download(f.access, url, f.dir / "out", "copy", std::nullopt, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(url + ": ")) << r.error().text();
  }
  // The refusal comes before the output directory is created, not just before the file.
  EXPECT_FALSE(fs::exists(f.dir / "out"));
  struct Row {
    std::string name;
    bool safe;
  };
  // Besides plain names the rows cover both separators, the colon, and control characters from
  // each range. The last two must pass: an accented letter in UTF-8, and three dots.
  const std::vector<Row> rows = {{"a.h5", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
                                 {"c:d", false}, {"e\\f", false}, {"g\x1fh", false}, {"\x7f", false},
                                 {"i\xC2\x85j", false}, {"caf\xC3\xA9", true}, {"...", true}};
  for (const auto& row : rows) EXPECT_EQ(is_safe_file_name(row.name), row.safe) << row.name;
}

// A volume whose server stalls after its headers fails at the stall limit, with the address and
// the cause, and leaves nothing in the output folder.
TEST(FetchDownloadTest, StalledVolumeLeavesNoFile) {
  DataAccessSettings s;
  // The shortest whole-second window keeps the wait brief; each attempt still has to run into it.
  s.stall_window = seconds(1);
  Fixture f(s);
  LoopbackServer server([](const LoopRequest&) {
    LoopReply r = reply(200, std::string(50'000, 'v'));
    // Sends 4096 of the 50,000 bytes and then goes silent with the connection open, so the failure
    // is a stall and not an early end.
    r.stall_after = 4096;
    return r;
  });
  mirvok_radar_base::StringOut out;
  const std::string url = server.url("/KTLX20240102_000500_V06");
  // The expected length equals the full body, so the size check cannot be what fails here.
  auto r = download(f.access, url, f.dir, "KTLX20240102_000500_V06", 50'000, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("{0}: HTTP request failed: error reading response body for url ({0}): "
                                          "transfer stalled: less than 1024 bytes/s for 1 s",
                                          url));
  // The stalled transfer was tried a second time before the error was returned.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_TRUE(fs::is_empty(f.dir));
  // A "wrote" line would claim a file that does not exist.
  EXPECT_EQ(out.take(), "");
}

}  // namespace
}  // namespace mirvok_radar_cli::fetch
