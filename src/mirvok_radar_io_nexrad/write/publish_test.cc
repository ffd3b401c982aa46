// Real-time chunks of a volume and the polling directory publisher on a scratch folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"
#include "mirvok_radar_io_nexrad/write/polling.h"
#include "mirvok_radar_io_nexrad/write/realtime.h"
#include "mirvok_radar_io_nexrad/write/source.h"

namespace mirvok_radar_io_nexrad::write {
namespace {

namespace fs = std::filesystem;

// Azimuths step half a degree, so 720 rays close one circle. Rays are 0.05 s apart and cuts start
// 40 s apart, so a 720-ray cut lasts about 36 s and times keep rising from cut to cut.
model::Volume ramp_volume(uint32_t cuts, uint32_t rays) {
  model::Volume v;
  v.latitude = 35.0;
  v.longitude = -97.0;
  v.altitude = 300.0;
  v.global_attrs.instrument_name = "KTLX";
  // The publishing tests expect this instant in the file name, as 20240501_120307.
  v.time_reference = *model::Instant::from_civil(2024, 5, 1, 12, 3, 7);
  for (uint32_t c = 0; c < cuts; ++c) {
    model::Sweep s;
    s.sweep_number = c;
    s.fixed_angle = 0.5f + static_cast<float>(c);
    for (uint32_t r = 0; r < rays; ++r) s.push_ray(c * 40.0 + r * 0.05, static_cast<float>(r) * 0.5f, s.fixed_angle);
    // Four gates to a ray, which has to agree with the rays * 4 values given to the field below.
    s.range = model::UniformRange{4, 2125, 250};
    (void)s.add_field(model::Field::make(model::FieldName::Known::DBZH, 0, 1, 4,
                                         model::FieldData(model::FloatData<float>{std::vector<float>(rays * 4, 20.0f), {}})));
    v.sweeps.push_back(std::move(s));
  }
  return v;
}

// Reads four big-endian bytes as a signed number; `b` must hold at least four bytes from `at`.
// Widening to uint32_t before the shifts keeps a high first byte from being shifted into the sign
// of an int.
int32_t control_word(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int32_t>((uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3]);
}

// Expects 13 chunks, which is one leading record plus 12 records of 120 radials for the 1440 rays.
TEST(Chunks, OneChunkPerRecordAndTheyJoinIntoTheVolume) {
  const auto v = ramp_volume(2, 720);  // 1440 radials
  auto chunks = realtime::encode_chunks(v, {}, {});
  ASSERT_TRUE(chunks) << chunks.error().message();
  ASSERT_EQ(chunks->chunks.size(), 13u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 13; ++i) {
    const auto& c = chunks->chunks[i];
    EXPECT_EQ(c.number, i + 1);
    EXPECT_EQ(realtime::kind_letter(c.kind), i == 0 ? 'S' : i == 12 ? 'E' : 'I');
    // The start chunk carries the volume header ahead of its record, so its control word sits
    // after that header; in the others it is at byte 0.
    const size_t at = i == 0 ? VOLUME_HEADER_BYTES : 0;
    EXPECT_EQ(control_word(c.bytes, at) < 0, i == 12);
    // The sign marks only the last record, so the magnitude is the record's size. Adding the 4
    // bytes of the word itself and the offset must give the whole chunk, which shows that no chunk
    // holds a second record.
    EXPECT_EQ(static_cast<size_t>(std::abs(control_word(c.bytes, at))) + 4 + at, c.bytes.size());
    joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
  }
  EXPECT_EQ(chunks->total_bytes, joined.size());
  // The chunks have to read back when simply laid end to end, with nothing added between them.
  auto back = read_volume_from_bytes(testing::view(joined));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->sweeps.size(), 2u);
  EXPECT_EQ(back->sweeps[1].ray_count(), 720u);
}

TEST(Chunks, RefusalsAndTheNumberingLimit) {
  const auto v = ramp_volume(1, 4);
  const std::string refusal =
      "invalid option: real-time chunks are LDM bzip2 records: use Compression::Bzip2LdmRecords without gzip";
  WriteOptions raw;
  raw.compression = Compression::Uncompressed;
  // The volume is empty here and the message is still the one about the option.
  EXPECT_EQ(realtime::encode_chunks(model::Volume{}, {}, raw).error().message(), refusal);
  WriteOptions gz;
  gz.gzip = true;
  EXPECT_EQ(realtime::encode_chunks(v, {}, gz).error().message(), refusal);
  const std::array<uint8_t, 24> header{};
  // 65535 is the highest chunk count that can be numbered; one record more is refused as a whole.
  EXPECT_TRUE(realtime::chunks_of(header, std::vector<std::vector<uint8_t>>(65535)));
  EXPECT_EQ(realtime::chunks_of(header, std::vector<std::vector<uint8_t>>(65536)).error().message(),
            "limit exceeded: 65536 records exceed the chunk numbering");
  // A lone record is both first and last, and Start wins over End. Its four bytes read as -4, a
  // negative control word as the last record has.
  auto one = realtime::chunks_of(header, std::vector<std::vector<uint8_t>>(1, {0xff, 0xff, 0xff, 0xfc}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->front().kind, realtime::ChunkKind::Start);
}

// Gives each test its own folder, named from the process id and a counter so that tests running at
// once do not share one. The folder is removed before and after a test but not created, so the
// publisher has to cope with a missing root.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("l2publish-{}-{}", ::getpid(), counter++);
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // A file that cannot be opened reads as an empty string, so comparing with expected text also
  // checks that the file exists.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The stream is a temporary that closes at the end of the statement, so the content can be read
  // back as soon as this returns.
  static void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  polling::PollingDirectory dir(const std::string& site, size_t keep = 30) const {
    polling::PollingDirectory d;
    d.root = root;
    d.site = site;
    d.keep = keep;
    return d;
  }
  fs::path root;
  static inline int counter = 0;
};

// Only borrows the string's bytes. Passing a temporary works because it lives until the end of the
// full call expression; a span kept longer would dangle.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST_F(ScratchDir, FirstPublishLaysOutTheDirectory) {
  const auto v = ramp_volume(1, 4);
  auto out = dir("KTLX").publish_volume(v, {}, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->name, "KTLX20240501_120307_V06.ar2v");
  EXPECT_TRUE(fs::exists(root / "KTLX" / out->name));
  // A listing line is the size, a blank and the name.
  EXPECT_EQ(slurp(root / "KTLX" / "dir.list"), fmt::format("{} {}\n", out->size, out->name));
  EXPECT_EQ(slurp(root / "config.cfg"), "ListFile: dir.list\nSite: KTLX\n");
  EXPECT_EQ(slurp(root / "grlevel2.cfg"), "Site: KTLX\n");
  ASSERT_TRUE(dir("KOUN").publish_named("a.ar2v", bytes_of("x")));
  // A second publish for KTLX must not list the site again, while KOUN is added after it.
  ASSERT_TRUE(dir("KTLX").publish_named("b.ar2v", bytes_of("y")));
  EXPECT_EQ(slurp(root / "config.cfg"), "ListFile: dir.list\nSite: KTLX\nSite: KOUN\n");
  EXPECT_EQ(slurp(root / "grlevel2.cfg"), "Site: KTLX\nSite: KOUN\n");
  for (const auto& e : fs::directory_iterator(root / "KTLX")) EXPECT_FALSE(e.path().extension() == ".tmp");
}

// The match on a site line is exact: lower case, or a blank before the colon, does not count. The
// last line also lacks its newline, so one has to be put in before the new entry is appended.
TEST_F(ScratchDir, ConfigLinesThatDoNotListTheSite) {
  spit(root / "config.cfg", "ListFile: dir.list\nsite: KTLX\nSite : KTLX");
  ASSERT_TRUE(dir("KTLX").list_site());
  EXPECT_EQ(slurp(root / "config.cfg"), "ListFile: dir.list\nsite: KTLX\nSite : KTLX\nSite: KTLX\n");
}

TEST_F(ScratchDir, KeepTrimsTheOldestAndRepublishingReplaces) {
  const auto d = dir("KTLX", 3);
  for (const char* n : {"K1.ar2v", "K2.ar2v", "K3.ar2v"}) ASSERT_TRUE(d.publish_named(n, bytes_of("ab")));
  // Publishing a listed name again changes its size from 2 to 4 in place. The list stays at three
  // entries, so nothing is removed.
  auto again = d.publish_named("K2.ar2v", bytes_of("abcd"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->removed.empty());
  EXPECT_EQ(slurp(root / "KTLX" / "dir.list"), "2 K1.ar2v\n4 K2.ar2v\n2 K3.ar2v\n");
  // K4 would make four entries with keep at 3, so the first by name, K1, leaves both the list and
  // the folder.
  auto newer = d.publish_named("K4.ar2v", bytes_of("z"));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->removed, std::vector<std::string>{"K1.ar2v"});
  EXPECT_FALSE(fs::exists(root / "KTLX" / "K1.ar2v"));
  // A volume older than every kept file would be deleted as soon as it was listed: refused.
  auto older = d.publish_named("K0.ar2v", bytes_of("z"));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind, polling::PublishError::Kind::Outdated);
  EXPECT_FALSE(fs::exists(root / "KTLX" / "K0.ar2v"));
  // The refusal leaves the list as K4's publish wrote it.
  EXPECT_EQ(slurp(root / "KTLX" / "dir.list"), "4 K2.ar2v\n2 K3.ar2v\n1 K4.ar2v\n");
}

TEST_F(ScratchDir, ListedNamesWithSeparatorsAreDroppedButNeverDeleted) {
  spit(root / "outside", "keep me");
  // One name climbs out of the site folder and the other is an absolute path. With keep at 1 both
  // would count as old files to remove, so a publisher that deleted whatever was listed would take
  // the outside file with them.
  spit(root / "KTLX" / "dir.list", fmt::format("1 ../outside\n1 {}\n", (root / "outside").string()));
  ASSERT_TRUE(dir("KTLX", 1).publish_named("Z.ar2v", bytes_of("z")));
  EXPECT_EQ(slurp(root / "outside"), "keep me");
  EXPECT_EQ(slurp(root / "KTLX" / "dir.list"), "1 Z.ar2v\n");
}

TEST_F(ScratchDir, AtomicWriteNeverFollowsALinkAndLeavesNoTemporary) {
  spit(root / "target", "secret");
  fs::create_directories(root / "KTLX");
  // Links planted where a fixed temporary name would be.
  fs::create_symlink(root / "target", root / "KTLX" / "dir.list.tmp");
  fs::create_symlink(root / "target", root / "KTLX" / "V.ar2v.tmp");
  ASSERT_TRUE(dir("KTLX").publish_named("V.ar2v", bytes_of("volume")));
  // Had a write gone through either link, this text would have been replaced.
  EXPECT_EQ(slurp(root / "target"), "secret");
  EXPECT_EQ(slurp(root / "KTLX" / "V.ar2v"), "volume");
  size_t files = 0;
  // Temporary files have hidden names, so an entry starting with a dot would be one left behind.
  for (const auto& e : fs::directory_iterator(root / "KTLX")) files += e.path().filename().string().starts_with(".") ? 1 : 0;
  EXPECT_EQ(files, 0u);
}

TEST_F(ScratchDir, OversizedListIsRefused) {
  // One byte over the limit; the result must be an Io error naming the file, not an empty list.
  spit(root / "KTLX" / "dir.list", std::string(polling::MAX_LIST_BYTES + 1, 'x'));
  auto r = dir("KTLX").entries();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, polling::PublishError::Kind::Io);
  EXPECT_EQ(r.error().path, root / "KTLX" / "dir.list");
}

TEST_F(ScratchDir, RacingPublishersNeverMixTheList) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto d = dir("KTLX", 5);
      // The result is ignored because a publish may rightly be refused as Outdated once the other
      // threads have listed five newer names. Each thread writes its own size, 10 to 13 bytes, so
      // an entry paired with another thread's size would show.
      for (int i = 0; i < 20; ++i) (void)d.publish_named(fmt::format("V{:02}_{}.ar2v", i, t), bytes_of(std::string(10 + t, 'a')));
    });
  }
  for (auto& t : threads) t.join();
  const auto entries = polling::parse_dir_list(slurp(root / "KTLX" / "dir.list"));
  EXPECT_GE(entries.size(), 1u);
  EXPECT_LE(entries.size(), 5u);
  // Each listed file must still exist with the listed size; a missing one reads as 0 bytes.
  for (const auto& e : entries) EXPECT_EQ(slurp(root / "KTLX" / e.name).size(), e.size) << e.name;
}

TEST(Polling, DirListGrammar) {
  // Outer blanks, a carriage return and a plus sign are accepted. A size with trailing letters, a
  // negative size, a line without a blank and a size without a name are each skipped without
  // failing the rest.
  const auto e = polling::parse_dir_list("  123  KTLX_A.ar2v  \r\n+45 B\n12x C\n-5 D\nnoblank\n 7 \n");
  EXPECT_EQ(e, (std::vector<polling::DirListEntry>{{"KTLX_A.ar2v", 123}, {"B", 45}}));
  EXPECT_EQ(polling::format_dir_list(e), "123 KTLX_A.ar2v\n45 B\n");
}

TEST(Polling, SitesAndFileNames) {
  // COM1, lpt3, NUL and CON fit the length and the character set, so only the device name check
  // can refuse them, and it ignores case.
  for (const char* bad : {"COM1", "lpt3", "NUL", "CON", "KTLXX", "", "K-1"}) EXPECT_FALSE(polling::check_site(bad)) << bad;
  for (const char* good : {"KTLX", "K_1"}) EXPECT_TRUE(polling::check_site(good)) << good;
  EXPECT_EQ(polling::check_site("COM1").error().message(),
            "site \"COM1\" must be 1 to 4 characters from [A-Za-z0-9_] and not a device name (CON, NUL, COM1, ...)");
  // The listing's own name and its .tmp form are reserved in either case, and a device name stays
  // refused with an extension. The length limit lies between 255 and 256 characters.
  for (const std::string& bad : {std::string("dir.list"), std::string("DIR.LIST.TMP"), std::string("a:b"), std::string("a."),
                                std::string(""), std::string(256, 'a'), std::string("a/b"), std::string("nul.txt")}) {
    EXPECT_FALSE(polling::valid_file_name(bad)) << bad;
  }
  EXPECT_TRUE(polling::valid_file_name(std::string(255, 'a')));
  EXPECT_EQ(polling::volume_file_name("{site}%Y%m%d_%H%M%S_V06", "KTLX", *model::Instant::from_civil(2024, 5, 1, 12, 3, 7), false),
            "KTLX20240501_120307_V06.ar2v");
  // A format with an unknown directive gives the default name instead of an error, and gzip adds
  // .gz after .ar2v.
  EXPECT_EQ(polling::volume_file_name("{site}_%Q", "KTLX", *model::Instant::from_civil(2024, 5, 1, 12, 3, 7), true),
            "KTLX20240501_120307_V06.ar2v.gz");
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::write
