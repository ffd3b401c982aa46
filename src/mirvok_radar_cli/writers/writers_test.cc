// The Level II report and hints, the file writers' site override and errors, and the polling
// directory publisher (listing, trimming, crafted dir.list names, refusals).
#include "mirvok_radar_cli/writers/writers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::writers {
namespace {

namespace model = mirvok_radar_core::model;
namespace w = mirvok_radar_io_nexrad::write;
namespace fs = std::filesystem;

// Besides the sorting and merging of 3, 1, 2, 2, 7, the table fixes the edges: two neighbours
// already count as a run ("4-5"), a gap of one value breaks a run ("0, 2"), and an empty list
// gives empty text.
TEST(IndexRanges, Table) {
  const std::pair<std::vector<size_t>, const char*> cases[] = {
      {{3, 1, 2, 2, 7}, "1-3, 7"}, {{4, 5}, "4-5"}, {{9}, "9"}, {{}, ""}, {{0, 2}, "0, 2"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(index_ranges(in), out);
}

// Builds one summary by hand with entries for the left-out lines, notes and warnings of the
// report, then compares whole lists, so the wording and the order of the lines are both fixed.
TEST(Level2Report, GroupsLinesAndNotes) {
  w::WriteSummary s;
  // Lines are grouped by field and reason together: sweeps 0 and 2 share "no moment" and become
  // one line, while sweep 1 has another reason and gets its own.
  s.skipped_fields = {{model::FieldName::parse("KDP"), "no moment", 0}, {model::FieldName::parse("KDP"), "no moment", 2},
                      {model::FieldName::parse("KDP"), "other", 1}};
  // Given in descending order, yet expected as "4-5", so the order in which the writer collected
  // the sweeps must not show in the text.
  s.skipped_sweeps = {5, 4};
  // Five sweeps with the same field, word size, scale and offset, which must fold into one note
  // for sweeps 0-4 instead of five.
  for (size_t i = 0; i < 5; ++i) {
    w::MomentReport m;
    m.field = model::FieldName::parse("DBZH");
    m.sweep = i;
    m.word_bits = 8;
    m.scale = 2.0f;
    m.offset = 66.0f;
    // Sweep 3 alone has the larger error. The folded note must state the largest of the group,
    // 0.25, because 0.125 would be untrue for that sweep.
    m.max_error = i == 3 ? 0.25f : 0.125f;
    m.exact = false;
    s.moments.push_back(m);
  }
  // Dropped gates get a note of their own that names sweep 0 alone, although that sweep also
  // belongs to the folded coding note.
  s.moments[0].dropped_gates = 3;
  // Pairs of ray order and sweep index. Sweep 0 keeps its rays in storage order (0, 1, 2) and is
  // not mentioned; sweep 3 is written as 1, 0 and is noted.
  s.written_rays = {{{0, 1, 2}, 0}, {{1, 0}, 3}};
  // The writer's own notes follow the notes derived from the moments and ray orders, while
  // warnings pass through unchanged.
  s.notes = {"own note"};
  s.warnings = {"own warning"};
  const auto r = level2_report(s);
  EXPECT_EQ(r.warnings, s.warnings);
  EXPECT_EQ(r.left_out, (std::vector<std::string>{
                            "field KDP (sweeps 0, 2): no moment", "field KDP (sweeps 1): other",
                            "sweeps left out (no field with a Message 31 moment, or no ray with data): 4-5"}));
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "REF from DBZH: 8-bit, scale 2, offset 66: values within 0.25 of the source (sweeps 0-4)",
                         "REF from DBZH: the first 3 gates of every ray, which lie before the radar, left out (sweeps 0)",
                         "radials not in the source's storage order (written from the earliest ray collected, or rays without "
                         "data left out): sweeps 3",
                         "own note"}));
  // An empty summary must give no lines at all, not a line with an empty sweep list.
  EXPECT_TRUE(level2_report(w::WriteSummary{}).left_out.empty());
  EXPECT_TRUE(level2_report(w::WriteSummary{}).notes.empty());
}

// Checks that the hint fits the cause: the same kind of error can end with a different hint, or
// with none, depending on its details.
TEST(Level2Error, Hints) {
  EXPECT_EQ(level2_error(w::WriteError::missing_location("latitude")).message(),
            "NEXRAD Level II cannot represent this volume: the volume has no site latitude (Message 1 volumes carry none); give "
            "the radar's position (mirvok-radar: --position LAT,LON,HEIGHT or --position-from FILE, a file of the same radar; "
            "Python: position=(lat, lon, height_m))");
  // With a value the latitude exists but is out of range, so the message quotes 32926 and the
  // accepted limits instead of saying that the volume has none. The advice at the end is the same.
  EXPECT_EQ(level2_error(w::WriteError::missing_location("latitude", 32926.0)).message(),
            "NEXRAD Level II cannot represent this volume: the volume's site latitude 32926 is out of range (latitude within "
            "90 degrees, longitude within 360 and a finite height); give the radar's position (mirvok-radar: --position "
            "LAT,LON,HEIGHT or --position-from FILE, a file of the same radar; Python: position=(lat, lon, height_m))");
  // Two geometry errors that differ just in their reason text: gates before the radar can be left
  // out by a setting and get that advice, while uneven gates have no such remedy and end with the
  // bare reason.
  const auto geometry = level2_error(w::WriteError::geometry(1, "DBZH", "gates start before the radar"));
  EXPECT_TRUE(geometry.message().ends_with("; leave out the gates before the radar (mirvok-radar: --drop-negative-range-gates; "
                                           "Python: drop_negative_range_gates=True)"));
  EXPECT_EQ(level2_error(w::WriteError::geometry(1, "DBZH", "uneven gates")).message(),
            "NEXRAD Level II cannot represent this volume: sweep 1 field DBZH: uneven gates");
  // Limit errors do not carry the "cannot represent this volume" opening, since the limit and not
  // the format stopped the write.
  EXPECT_EQ(level2_error(w::WriteError::limit_exceeded("record buffer: x")).message(), "limit exceeded: record buffer: x");
  // The kind must stay Io, so that a caller can tell a full disk from a volume that the format
  // cannot hold.
  EXPECT_EQ(level2_error(w::WriteError::io_error({std::make_error_code(std::errc::no_space_on_device), "full"})).kind,
            BackendError::Kind::Io);
  EXPECT_TRUE(level2_error(w::WriteError::too_many_sweeps(300, 255)).message().ends_with(
      "; write one scan's sweeps at a time (mirvok-radar: --sweeps LIST; Python: sweeps=[...])"));
  // Strict mode refuses on left-out data alone: an empty report passes, and two left-out lines are
  // joined with "; " into one message.
  WriteRequest strict;
  strict.strict = true;
  EXPECT_FALSE(strict_refusal(strict, WriteReport{}));
  EXPECT_EQ(strict_refusal(strict, WriteReport{{"a", "b"}, {}, {}})->message(),
            "NEXRAD Level II cannot represent this volume: refused under --strict (Python: strict=True): the output would leave out a; b");
}

// A writer text that names one of the writer's own settings reaches the user with the flag and
// the keyword argument to set instead, or without the name where neither sets it.
TEST(Level2Error, NamesWhatTheUserSets) {
  // The name is printed when a case fails, to identify the row of the table.
  struct Case {
    const char* name;
    w::WriteError error;
    const char* message;
  };
  // The rows cover three outcomes. A setting with a flag is replaced by the flag and the keyword
  // argument; max_range_error_m has neither, so its whole parenthesis disappears; and texts that
  // name no setting, such as the one for three rays against four rows, come through without a
  // hint.
  const std::vector<Case> cases = {
      {"site from an instrument name", w::WriteError::invalid_site_id("instrument name \"--\" has no letters or digits; set WriteOptions::icao"),
       "NEXRAD Level II cannot represent this volume: site identifier: instrument name \"--\" has no letters or digits; name "
       "the site (mirvok-radar: --site ICAO; Python: site=\"KTLX\")"},
      {"gates before the radar",
       w::WriteError::geometry(0, "DBZH", "first gate at -250 m, before the radar; Message 31 holds 0 to 2147483 m "
                                          "(WriteOptions::drop_negative_range_gates leaves out the gates before the radar)"),
       "NEXRAD Level II cannot represent this volume: sweep 0 field DBZH: first gate at -250 m, before the radar; Message 31 "
       "holds 0 to 2147483 m; leave out the gates before the radar (mirvok-radar: --drop-negative-range-gates; Python: "
       "drop_negative_range_gates=True)"},
      {"range error allowed", w::WriteError::geometry(0, "DBZH", "0.4 m off, above the 0.25 m allowed (WriteOptions::max_range_error_m)"),
       "NEXRAD Level II cannot represent this volume: sweep 0 field DBZH: 0.4 m off, above the 0.25 m allowed"},
      {"no moments", w::WriteError::no_moments(),
       "NEXRAD Level II cannot represent this volume: no ray has data of a Message 31 moment (REF, VEL, SW, ZDR, PHI, RHO, CFP)"},
      {"unsealed sweep", w::WriteError::inconsistent(2, "3 rays but 4 rows"),
       "NEXRAD Level II cannot represent this volume: sweep 2: 3 rays but 4 rows"},
      {"chunks not in bzip2 records",
       w::WriteError::invalid_option("real-time chunks are LDM bzip2 records: use Compression::Bzip2LdmRecords without gzip"),
       "NEXRAD Level II cannot represent this volume: invalid option: real-time chunks are LDM bzip2 records: write them with "
       "bzip2 records (mirvok-radar: --level2-compression bzip2 without --gzip; Python: compression=\"bzip2\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(level2_error(c.error).message(), c.message) << c.name;
  w::WriteSummary summary;
  // Notes get the same replacement as errors. Here the setting is the subject of a clause, so just
  // the name is exchanged and the words "supplies one" must still fit after it.
  summary.notes = {"VEL written without a Nyquist velocity (0 in the RAD block) on radials of sweeps 1; the source has none "
                   "(WriteOptions::nyquist_velocity_mps supplies one)"};
  EXPECT_EQ(level2_report(summary).notes,
            (std::vector<std::string>{"VEL written without a Nyquist velocity (0 in the RAD block) on radials of sweeps 1; the "
                                      "source has none (mirvok-radar: --nyquist M/S; Python: nyquist_velocity=... supplies one)"}));
}

TEST(FileWriters, SiteOverrideAndErrors) {
  model::Volume v;
  v.global_attrs.instrument_name = "ABCD";
  // No site and an equal site both borrow the caller's volume, which avoids a copy when nothing
  // changes. The borrowed result therefore relies on v staying alive.
  EXPECT_FALSE(with_site(v, std::nullopt).is_copy());
  EXPECT_FALSE(with_site(v, std::string("ABCD")).is_copy());
  // The new name goes into a copy: the result reads WXYZ while the caller's volume still reads
  // ABCD.
  const auto renamed = with_site(v, std::string("WXYZ"));
  EXPECT_EQ(renamed.get().global_attrs.instrument_name, "WXYZ");
  EXPECT_EQ(v.global_attrs.instrument_name, "ABCD");
  backend::VectorSink sink;
  // The volume has no sweeps, which both formats refuse, and the message opens with the name of
  // the format that refused.
  EXPECT_EQ(CfRadial1Writer{}.write({&v, nullptr, {}}, {}, sink).error().message(),
            "CfRadial 1 cannot represent this volume: a volume without sweeps");
  EXPECT_EQ(Fm301Writer{}.write({&v, nullptr, {}}, {}, sink).error().message(),
            "FM301 (CfRadial 2) cannot represent this volume: a volume without sweeps");
  // Both failed writes shared this sink, so its being empty shows that neither put out a partial
  // file before reporting its error.
  EXPECT_TRUE(sink.bytes.empty());
}

// The process id keeps test processes that run at the same time apart. Tests within one process
// get the same path, so the removal in the destructor is what gives the next test an empty
// directory.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("mirvok_publish_test_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as empty text, so comparing a missing file with real content
// fails instead of throwing. Binary mode keeps line ends as they are on disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives nothing when the sample file is absent, cannot be opened or holds no volume; the publisher
// tests then skip themselves.
std::optional<open::Loaded> level2_volume() {
  const fs::path p = fs::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2" / "example_nexrad_archive_msg31_compressed.ar2v";
  if (!fs::exists(p)) return std::nullopt;
  auto input = open::open_path(p, open::OpenSettings{{}, false, true});
  if (!input) return std::nullopt;
  auto volumes = std::move(*input).into_volumes();
  if (volumes.empty()) return std::nullopt;
  return std::move(volumes.front());
}

// Starts from a site folder with a prepared dir.list, publishes with room for one file, and checks
// what was deleted, what was listed and what was left alone.
TEST(PollingPublisher, ListsTrimsAndNeverDeletesOutsideTheSite) {
  auto loaded = level2_volume();
  if (!loaded) GTEST_SKIP() << "no shared data";
  TempDir dir;
  const fs::path root = dir.path / "root";
  const fs::path site = root / "KXYZ";
  fs::create_directories(site);
  // A crafted listing: one name leads out of the site folder, one is an old volume.
  const fs::path outside = dir.path / "victim";
  std::ofstream(outside) << "precious";
  std::ofstream(site / "AAAA20000101_000000_V06.ar2v") << "old";
  // Seen from root/KXYZ, "../../victim" is exactly the file written above. Both sizes match the
  // real files (8 bytes of "precious", 3 of "old"), so a wrong size cannot be the reason why an
  // entry is passed over.
  std::ofstream(site / "dir.list") << "8 ../../victim\n3 AAAA20000101_000000_V06.ar2v\n";
  PublishRequest request;
  request.root = root;
  request.site = "KXYZ";
  // The new volume takes the single place, which makes both listed entries candidates for
  // trimming.
  request.keep = 1;
  const backend::WriteSource source{&loaded->volume, &loaded->format_metadata, {}};
  auto published = PollingDirectoryPublisher{}.publish(source, request);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->site, "KXYZ");
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_FALSE(fs::exists(site / "AAAA20000101_000000_V06.ar2v"));
  // The list of removed files names the old volume alone; the name that leads outside is not
  // reported as removed either.
  EXPECT_EQ(published->removed, (std::vector<fs::path>{site / "AAAA20000101_000000_V06.ar2v"}));
  const std::string name = published->path.filename().string();
  EXPECT_TRUE(name.starts_with("KXYZ") && name.ends_with("_V06.ar2v")) << name;
  // The listing is rewritten as one "size name" line for the new file, so the crafted name is gone
  // from it as well.
  EXPECT_EQ(slurp(site / "dir.list"), std::to_string(fs::file_size(published->path)) + " " + name + "\n");
  EXPECT_NE(slurp(root / "config.cfg").find("Site: KXYZ"), std::string::npos);
  EXPECT_NE(slurp(root / "grlevel2.cfg").find("Site: KXYZ"), std::string::npos);

  // Again: one line for the file; keep 0 keeps one.
  request.keep = 0;
  auto again = PollingDirectoryPublisher{}.publish(source, request);
  ASSERT_TRUE(again) << again.error().message();
  // Taken literally, a keep of 0 would remove the file just published. The unchanged listing below
  // also shows that publishing the same volume twice replaces its line instead of adding a second
  // one.
  EXPECT_TRUE(again->removed.empty());
  EXPECT_EQ(slurp(site / "dir.list"), std::to_string(fs::file_size(published->path)) + " " + name + "\n");

  // KTOOLONG fails on its length of 8. CON has a valid length and valid characters and is refused
  // as a device name.
  for (const char* bad : {"KTOOLONG", "CON"}) {
    request.site = bad;
    auto refused = PollingDirectoryPublisher{}.publish(source, request);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), fmt::format("site \"{}\" must be 1 to 4 characters from [A-Za-z0-9_] and not a device name (CON, NUL, COM1, ...)", bad));
    // The refusal must come before the site folder is created.
    EXPECT_FALSE(fs::exists(root / bad));
  }
}

TEST(PollingPublisher, AVolumeOlderThanEveryKeptFileIsRefusedBeforeWriting) {
  auto loaded = level2_volume();
  if (!loaded) GTEST_SKIP() << "no shared data";
  TempDir dir;
  model::Volume newer = loaded->volume.clone();
  // Sixty thousand million nanoseconds are 60 seconds, so the loaded volume is one minute older
  // than this copy, which is published first.
  newer.time_reference = *newer.time_reference.plus_nanos(60'000'000'000);
  PublishRequest request;
  request.root = dir.path / "root";
  request.site = "ZZZZ";
  request.keep = 1;
  auto first = PollingDirectoryPublisher{}.publish({&newer, nullptr, {}}, request);
  ASSERT_TRUE(first) << first.error().message();
  const fs::path site = request.root / "ZZZZ";
  // Kept to show after the refusal that the listing is unchanged, byte for byte.
  const std::string listing = slurp(site / "dir.list");
  auto older = PollingDirectoryPublisher{}.publish({&loaded->volume, &loaded->format_metadata, {}}, request);
  ASSERT_FALSE(older);
  const std::string message = older.error().message();
  EXPECT_TRUE(message.ends_with(fmt::format("_V06.ar2v\" is older than the 1 newest files kept in {}; publishing it "
                                            "would delete it at once", site.string())))
      << message;
  EXPECT_EQ(slurp(site / "dir.list"), listing);
  size_t files = 0;
  // Counts whatever is not dir.list, so a half-written or temporary file left behind by the
  // refused publish would show up too.
  for (const auto& e : fs::directory_iterator(site)) files += e.path().filename() != "dir.list" ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(fs::exists(first->path));
  // With room for both, the older volume is published and nothing is removed.
  request.keep = 2;
  auto kept = PollingDirectoryPublisher{}.publish({&loaded->volume, &loaded->format_metadata, {}}, request);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->removed.empty());
  EXPECT_TRUE(fs::exists(kept->path) && fs::exists(first->path));
}

TEST(PollingPublisher, TheCallerSeesTheReportBeforeTheDirectoryIsTouched) {
  auto loaded = level2_volume();
  if (!loaded) GTEST_SKIP() << "no shared data";
  TempDir dir;
  PublishRequest request;
  request.root = dir.path / "root";
  request.site = "KXYZ";
  std::vector<WriteReport> seen;
  // The callback first answers with an error, which must stop the publish and reach the caller
  // with its text unchanged.
  request.before_writing = [&](const WriteReport& report) -> mirvok_radar_base::Status<BackendError> {
    seen.push_back(report);
    return mirvok_radar_base::fail(backend::other("stopped by the caller"));
  };
  const backend::WriteSource source{&loaded->volume, &loaded->format_metadata, {}};
  auto stopped = PollingDirectoryPublisher{}.publish(source, request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stopped by the caller");
  // Even the root directory must not exist yet, so the callback runs before the first folder is
  // created.
  EXPECT_FALSE(fs::exists(request.root));
  // Let through, the publish goes on with the report the caller saw.
  request.before_writing = [&](const WriteReport& report) -> mirvok_radar_base::Status<BackendError> {
    seen.push_back(report);
    return {};
  };
  auto published = PollingDirectoryPublisher{}.publish(source, request);
  ASSERT_TRUE(published) << published.error().message();
  // One report from the stopped publish and one from the completed publish: the callback ran once
  // in each.
  ASSERT_EQ(seen.size(), 2u);
  // The report of the stopped publish is compared as well, so a caller who declines has seen the
  // same lines as one who goes on.
  for (const auto& r : seen) {
    EXPECT_EQ(r.left_out, published->report.left_out);
    EXPECT_EQ(r.notes, published->report.notes);
    EXPECT_EQ(r.warnings, published->report.warnings);
  }
  EXPECT_TRUE(fs::exists(published->path) && fs::exists(published->dir_list));
}

TEST(PollingPublisher, ConcurrentPublishesOfOneSiteKeepEveryEntry) {
  auto loaded = level2_volume();
  if (!loaded) GTEST_SKIP() << "no shared data";
  TempDir dir;
  // Volumes a minute apart, published at once: each must find the others' entries in dir.list.
  constexpr size_t N = 6;
  std::vector<model::Volume> volumes;
  for (size_t k = 0; k < N; ++k) {
    volumes.push_back(loaded->volume.clone());
    volumes.back().time_reference = *volumes.back().time_reference.plus_nanos(static_cast<int64_t>(k) * 60'000'000'000);
  }
  PublishRequest request;
  request.root = dir.path / "root";
  request.site = "KXYZ";
  // Thirty places for six volumes rule out trimming, so an entry missing at the end can only have
  // been lost between two updates of dir.list.
  request.keep = 30;
  // Leaves the site configuration out of the test, which is about dir.list.
  request.update_site_config = false;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector does not move meanwhile.
  std::vector<std::string> errors(N);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < N; ++k) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, k] {
      auto r = PollingDirectoryPublisher{}.publish({&volumes[k], nullptr, {}}, request);
      if (!r) errors[k] = r.error().message();
    });
  }
  // Joining comes before the error texts and the listing are read; until then the threads may
  // still be writing both.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const std::string listing = slurp(request.root / "KXYZ" / "dir.list");
  EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), N) << listing;
}

}  // namespace
}  // namespace mirvok_radar_cli::writers
