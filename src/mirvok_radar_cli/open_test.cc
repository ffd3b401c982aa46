/*
 * Checks what callers of the input openers see: the exact error text, the error kind and exit
 * status, and which volumes, labels and reasons a decoded input holds. Inputs are made in a
 * scratch directory, built in memory, or read from the source tree and a shared data folder, and
 * go in either as paths or straight as bytes. Cases that need the shared folder are left out when
 * it is absent. The last tests leave the openers and check how errors turn into text and status,
 * and how a record summary is printed. Messages are mostly compared whole, so rewording one means
 * changing it here too.
 */
#include "mirvok_radar_cli/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/records.h"

namespace mirvok_radar_cli {
namespace {

namespace fs = std::filesystem;
using open::OpenSettings;

// A directory for one test, removed with its contents when the test's scope ends, also after a
// failed ASSERT. The process id in the name keeps test processes running side by side apart;
// within one process the name is the same each time, so two of these must not be alive at once.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    path = fs::temp_directory_path() / ("mirvok_open_test_" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    // The overload with an error code does not throw when the removal fails; an exception leaving
    // a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(OpenPath, RefusesDirectoriesMissingFilesAndOversizedFiles) {
  ScratchDir dir;
  auto d = open::open_path(dir.path, {});
  ASSERT_FALSE(d);
  // A directory counts as a usage error with status 2, while the missing and the oversized file
  // below end with status 1.
  EXPECT_EQ(d.error().kind, CliError::Kind::Usage);
  EXPECT_EQ(d.error().text(), dir.path.string() + " is a directory, not a radar file");
  EXPECT_EQ(d.error().exit_status(), 2);

  auto m = open::open_path(dir.path / "missing.bin", {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().not_found());
  EXPECT_EQ(m.error().exit_status(), 1);

  // Sparse files: the cap is read from the metadata, so neither is read into memory.
  const fs::path big = dir.path / "scan.bin";
  { std::ofstream(big).put('x'); }
  // Grows the one-byte file to one byte past the cap, 1073741824 + 1 = 1073741825, the smallest
  // size that is refused. The added range takes no disk blocks on file systems with sparse files.
  fs::resize_file(big, open::INPUT_LIMIT + 1);
  auto b = open::open_path(big, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, CliError::Kind::File);
  EXPECT_EQ(b.error().text(), big.string() +
                                  ": file is 1073741825 bytes; radar files larger than 1073741824 bytes are not read");
  EXPECT_EQ(b.error().exit_status(), 1);
}

// Only regular files are read: anything else is refused at once, without reading from it and
// without waiting for a FIFO's writer, also when a link leads to it.
TEST(OpenPath, RefusesWhatIsNotARegularFile) {
  ScratchDir dir;
  const fs::path fifo = dir.path / "in.fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path / "link.ar2v";
  // The link has a radar file's extension, and the expected text names the link and not its
  // target: the type is judged after following the link, the message keeps the path as given.
  fs::create_symlink(fifo, link);
  struct Case {
    const char* name;
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {"fifo without a writer", fifo, fifo.string() + ": is a FIFO, not a regular file"},
      {"link to a fifo", link, link.string() + ": is a FIFO, not a regular file"},
      {"endless character device", "/dev/zero", "/dev/zero: is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open::open_path(c.path, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CliError::Kind::File);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().exit_status(), 1);
    // The expected text is the one about the file type, not the size message passed in, so the
    // type is checked first for small files too.
    auto s = open::read_small_file(c.path, 16, "options file is larger than 16 bytes");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
  }
  // The content is 17 bytes, 16 digits and letters plus the X. It is refused at a limit of 16 and
  // read whole at 17, so the limit itself is still allowed.
  const fs::path small = dir.path / "opts.json";
  { std::ofstream(small) << "0123456789abcdefX"; }
  auto over = open::read_small_file(small, 16, "options file is larger than 16 bytes");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), small.string() + ": options file is larger than 16 bytes");
  auto fits = open::read_small_file(small, 17, "unused");
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, "0123456789abcdefX");
}

TEST(OpenBytes, AStationIsRefusedOnAFileThatIsNoJmaTar) {
  // Twelve bytes that begin like a Level II file but hold no data. The station setting is answered
  // first, so the user reads about the wrong option and not about a failed decode.
  const std::string header = "AR2V0006.185";
  OpenSettings settings;
  settings.station = "ITOK";
  auto r = open::open_bytes(std::as_bytes(std::span(header.data(), header.size())), settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "--station ITOK picks a station of a JMA GRIB2 tar, and this file is none");
}

TEST(OpenBytes, UnrecognisedBytesNameBothAttempts) {
  // Empty input goes through both decoders like any other bytes. Only the frame of the message is
  // compared, because the two reasons inside it are the decoders' own words.
  auto r = open::open_bytes({}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("not a recognised radar file (as Level II: ")) << r.error();
  EXPECT_NE(r.error().find("; as Level III: "), std::string::npos);
}

// A file that cannot be opened gives an empty vector and no error, so a missing test file shows up
// later as a failed decode.
std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The generated JMA archive holds stations ABCD (47401), KSN and TKY, ABCD in two members.
TEST(OpenBytes, JmaTarPerStation) {
  const auto tar = read_bytes(fs::path(MIRVOK_SOURCE_DIR) / "testdata/jma/stations.tar");
  // Only a view: `tar` has to outlive the calls that read through it.
  const auto bytes = std::as_bytes(std::span(tar));
  OpenSettings all;
  all.all_stations = true;
  all.station = "nothing";  // not used when every station is asked for
  auto every = open::open_bytes(bytes, all);
  ASSERT_TRUE(every.has_value()) << every.error();
  // Four members give three volumes because the two of ABCD are joined into one, which holds the 3
  // sweeps checked below. This has to be an ASSERT, since the loop indexes the volumes.
  ASSERT_EQ(every->volumes.size(), 3u);
  const std::vector<std::string> labels = {"ABCD", "KSN", "TKY"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(every->volumes[i].label, labels[i]);
    EXPECT_FALSE(every->volumes[i].format_metadata.is_nexrad());
  }
  EXPECT_EQ(every->volumes[0].volume.sweeps.size(), 3u);

  OpenSettings one;
  // A station can also be picked by its number with a prefix; the label that comes back is still
  // the station's name.
  one.station = "rs47401";
  auto abcd = open::open_bytes(bytes, one);
  ASSERT_TRUE(abcd.has_value()) << abcd.error();
  ASSERT_EQ(abcd->volumes.size(), 1u);
  EXPECT_EQ(abcd->volumes[0].label, "ABCD");

  // The count in the message is of members, not stations: two of ABCD, one of KSN and one of TKY.
  one.station = "XYZ";
  EXPECT_EQ(open::open_bytes(bytes, one).error(), "no JMA station matched site filter 'XYZ' (4 GRIB2 members)");

  // A limit keeps its printed form through the JMA error.
  std::vector<uint8_t> huge(1024, 0);
  const std::string name = "Z__C_RJTD_1_RDR_JMAGPV_x.bin";
  std::copy(name.begin(), name.end(), huge.begin());
  // A tar header gives the size in octal at offset 124: 200000001 is 2 * 8^8 + 1 = 33554433, one
  // byte over the limit. The buffer holds just 1024 bytes, so the declared size must be refused
  // before the member's data is looked for.
  const std::string size = "200000001";
  std::copy(size.begin(), size.end(), huge.begin() + 124);
  huge[156] = '0';
  std::copy_n("ustar", 5, huge.begin() + 257);
  EXPECT_EQ(open::open_bytes(std::as_bytes(std::span(huge)), all).error(),
            "decode limit exceeded: tar member 'Z__C_RJTD_1_RDR_JMAGPV_x.bin' declares 33554433 bytes (limit 33554432)");
}

// A Level III message that decodes is kept whole, with its volume or the reason there is none.
TEST(OpenBytes, Level3InputsKeepTheMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;  // null: a volume
  };
  const fs::path l3 = fs::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l3";
  const std::string text = "NOUS64 KOUN 011200\r\r\nADMOUN\r\r\nhello\r\r\n\x03";
  std::vector<uint8_t> gsm = {0x00, 0x02};
  // Growing a vector fills with zeros: 2 bytes become 16, six more are appended, then 100 zeros,
  // 122 bytes in all.
  gsm.resize(16);
  for (uint8_t b : {0x00, 0x02, 0xFF, 0xFF, 0x00, 0x52}) gsm.push_back(b);
  gsm.resize(gsm.size() + 100);
  std::vector<Case> cases = {
      {"plain text", {text.begin(), text.end()}, "a text message has no data"},
      {"general status", gsm, "a General Status Message has no data"},
  };
  // Without the shared data the two messages built above still run, so the test is never skipped
  // as a whole.
  if (fs::is_directory(l3)) {
    cases.push_back({"graphic product 48", read_bytes(l3 / "KOUN_SDUS34_NVWTLX_201305202016"),
                     "the product has no radial, raster or generic data array"});
    cases.push_back({"data product 94", read_bytes(l3 / "KOUN_SDUS54_N0QTLX_201305202016"), nullptr});
  }
  for (const Case& c : cases) {
    OpenSettings settings;
    // Asks for the metadata on purpose: the checks at the end show that a Level III volume taken
    // out of the input comes without it even then.
    settings.with_metadata = true;
    auto r = open::open_bytes(std::as_bytes(std::span(c.bytes)), settings);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_TRUE(r->is_level3()) << c.name;
    EXPECT_TRUE(r->volumes.empty()) << c.name;
    if (c.reason != nullptr) {
      ASSERT_NE(r->level3->reason(), nullptr) << c.name;
      EXPECT_EQ(*r->level3->reason(), c.reason) << c.name;
    } else {
      // The reason is dereferenced only when the assertion fails, and then it is set, because the
      // variant holds either a volume or a reason.
      ASSERT_NE(r->level3->volume_if(), nullptr) << c.name << ": " << *r->level3->reason();
      EXPECT_TRUE(std::holds_alternative<mirvok_radar_io_level3::Level3Product>(r->level3->message.value));
    }
    // The borrowed list is checked before `into_volumes`, which moves the volume out of the input
    // and would leave the pointers of an earlier list on moved-from data.
    open::Input input{"x", std::move(*r), 0};
    EXPECT_EQ(input.volumes().size(), c.reason != nullptr ? 0u : 1u) << c.name;
    std::vector<open::Loaded> volumes = std::move(input).into_volumes();
    ASSERT_EQ(volumes.size(), c.reason != nullptr ? 0u : 1u) << c.name;
    if (!volumes.empty()) {
      EXPECT_FALSE(volumes[0].format_metadata.is_level3());
      EXPECT_FALSE(volumes[0].label);
    }
  }
}

TEST(LoadOne, AGraphicLevel3ProductHoldsNoVolume) {
  const fs::path path = fs::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l3" / "KOUN_SDUS34_NVWTLX_201305202016";
  if (!fs::exists(path)) GTEST_SKIP() << "no shared data";
  auto r = open::load_one({path}, {}, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), path.string() + ": holds no radar volume");
  // Status 2 here, although the same words made with `CliError::file` give 1 in the table of
  // `CliErrorText`: the status follows the error's kind, not its text.
  EXPECT_EQ(r.error().exit_status(), 2);
}

TEST(LoadOne, UsageTexts) {
  // None of these paths has to exist: the combination of arguments is refused before anything is
  // opened, or the error would be about a missing file.
  auto two = open::load_one({"a", "b"}, {}, false, std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "2 inputs given: pass --merge to merge parts of one scan, or one file");
  EXPECT_EQ(two.error().exit_status(), 2);
  auto both = open::load_one({"a"}, {}, true, 1);
  EXPECT_EQ(both.error().text(), "--volume cannot be combined with --merge");
  // Merging an empty list passes the argument checks and fails for want of volumes, hence status 1
  // and not 2.
  auto none = open::load_one({}, {}, true, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no radar volumes to merge");
  EXPECT_EQ(none.error().exit_status(), 1);
}

TEST(CliErrorText, KindsAndStatuses) {
  using backend::BackendError;
  using backend::OutputFormat;
  struct Case {
    CliError error;
    std::string text;
    int status;
  };
  // The message is left empty because the text of a Backend error is put together from its
  // `backend` field: the kind, the output format and, for a volume that cannot be represented, the
  // detail.
  CliError unavailable = CliError::of(CliError::Kind::Backend, "");
  unavailable.backend = {BackendError::Kind::WriterUnavailable, OutputFormat::Fm301, "", {}};
  CliError chunks = CliError::of(CliError::Kind::Backend, "");
  chunks.backend = {BackendError::Kind::ChunksUnsupported, OutputFormat::Level2, "", {}};
  CliError unrep = CliError::of(CliError::Kind::Backend, "");
  unrep.backend = {BackendError::Kind::Unrepresentable, OutputFormat::Odim, "no sweeps", {}};
  CliError publisher = CliError::of(CliError::Kind::Backend, "");
  publisher.backend = {BackendError::Kind::PublisherUnavailable, OutputFormat::Level2, "", {}};
  // A reader that closes the pipe early is no failure, so the status is 0 although the error still
  // has a text. The system's own wording is fetched at run time, as it differs between platforms.
  CliError pipe = CliError::of(CliError::Kind::Output, "");
  pipe.io = std::make_error_code(std::errc::broken_pipe);
  const Case cases[] = {
      {unavailable, "the FM301 (CfRadial 2) writer is not available in this build", 3},
      {chunks, "the NEXRAD Level II writer in this build cannot write real-time chunks", 3},
      {unrep, "ODIM_H5 cannot represent this volume: no sweeps", 1},
      {publisher, "the GR2Analyst polling-directory publisher is not available in this build", 3},
      {CliError::of(CliError::Kind::Unsupported, "later"), "later", 3},
      {CliError::file("scan.bin", "holds no radar volume"), "scan.bin: holds no radar volume", 1},
      {pipe, "writing output: " + std::make_error_code(std::errc::broken_pipe).message(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.exit_status(), c.status) << c.text;
  }
}

TEST(RecordSummaryJson, KeysSortAndOptionalKeysAppearOnlyWhenSet) {
  records::RecordSummary s;
  s.record_bytes = 100;
  s.messages = {{1, 2}, {15, 1}, {2, 3}, {31, 4}};
  records::ElevationRadials e;
  e.elevation_number = 1;
  // 0.5 and 10.25 are exact in binary, so they print without stray digits from the float; the NaN
  // below has no JSON number and becomes null.
  e.elevation_deg = 0.5f;
  e.radials = 4;
  e.first_azimuth_deg = 10.25f;
  e.last_azimuth_deg = std::numeric_limits<float>::quiet_NaN();
  e.first_time = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 1, 12, 34, 56);
  // 789600000 ns prints as .789, so the fraction is cut to milliseconds, not rounded to .790; the
  // whole second above prints without a fraction.
  e.last_time = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 1, 12, 34, 56, 789'600'000);
  e.moments = {"REF", "VEL"};
  e.radial_statuses = {3};
  s.elevations.push_back(e);
  // Message types are numbers in the summary but text keys in JSON, so they sort as text: 1, 15,
  // 2, 31. The unset site, tape and errors must leave no key behind.
  EXPECT_EQ(mirvok_radar_base::json_compact(records::json(s)),
            R"({"elevations":[{"azimuth_first_deg":10.25,"azimuth_last_deg":null,"elevation_deg":0.5,)"
            R"("elevation_number":1,"first_time":"2024-05-01T12:34:56Z","last_time":"2024-05-01T12:34:56.789Z",)"
            R"("moments":["REF","VEL"],"radial_statuses":[3],"radials":4}],)"
            R"("messages":{"1":2,"15":1,"2":3,"31":4},"record_bytes":100})");
  s.errors = {"bad"};
  s.more_errors = 5;
  s.site = "KTLX";
  s.tape = "AR2V0006.";
  const auto j = records::json(s);
  EXPECT_EQ(j["more_errors"], 5);
  EXPECT_EQ(j["site"], "KTLX");
  EXPECT_EQ(j["tape"], "AR2V0006.");
  // Adds the counts, not the types: 2 + 1 + 3 + 4 = 10.
  EXPECT_EQ(s.message_total(), 10u);
}

TEST(RecordSummaryAscii, PrintableOnlyAndTrimmed) {
  // The length is given because the text holds NUL bytes, and the literal is split so that \x01
  // does not take the following digits into its escape. Of the 12 bytes the inner 0x01 becomes a
  // space, while the NULs and the space at the ends go.
  const std::string raw("\0AR2V\x01" "0006 \0", 12);
  EXPECT_EQ(records::ascii(std::as_bytes(std::span(raw.data(), raw.size()))), "AR2V 0006");
}

}  // namespace
}  // namespace mirvok_radar_cli
