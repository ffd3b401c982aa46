// Mobile-radar archives: member names and admission limits, entries that cannot be read, the
// grouping of DORADE sweeps into runs, the decoded-bytes counter, and real DORADE and Level II
// members read from ZIP files made here.
#include "mirvok_radar_io/mobile_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "mirvok_radar_core/model/instant.h"

namespace mirvok_radar_io::mobile {
namespace {

namespace model = mirvok_radar_core::model;
using mirvok_radar_base::Bytes;

// A file that cannot be opened gives an empty vector, not an error, so a wrong path shows up later
// as a failed read.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
const std::filesystem::path SOURCE = MIRVOK_SOURCE_DIR;
const std::filesystem::path SHARED = MIRVOK_SHARED_DATA_DIR;

// A ZIP archive of stored entries, written field by field (all numbers little-endian).
struct Entry {
  // The defaults describe an ordinary entry: stored, no flags, and a central directory that tells
  // the true size.
  Entry(std::string n, std::vector<uint8_t> c, uint16_t m = 0, uint16_t f = 0, std::optional<uint32_t> d = std::nullopt)
      : name(std::move(n)), content(std::move(c)), method(m), flags(f), declared(d) {}
  std::string name;
  std::vector<uint8_t> content;
  uint16_t method;
  uint16_t flags;
  std::optional<uint32_t> declared;  // the uncompressed size the central directory claims
};

// Lowest byte first: 0x04034B50 in 4 bytes becomes 50 4B 03 04, the "PK" mark that starts a local
// header.
void le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Local headers and contents go straight to `out`, while the central headers gather in a buffer of
// their own, which is appended once the last entry is written. The content is copied as it is
// whatever the method says, so a method such as 12 is just a label for the reader to refuse.
std::vector<uint8_t> zip_of(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out, central;
  for (const Entry& e : entries) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, e.content.data(), static_cast<uInt>(e.content.size())));
    const uint32_t size = static_cast<uint32_t>(e.content.size());
    // Taken before the local header is written, since the central directory must point at the
    // start of that header.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // One writer serves both header forms. The central form has an extra version field after the
    // signature, and five more fields between the lengths and the name.
    const auto header = [&](std::vector<uint8_t>& h, bool is_central) {
      le(h, is_central ? 0x02014B50 : 0x04034B50, 4);
      if (is_central) le(h, 20, 2);
      le(h, 20, 2);
      le(h, e.flags, 2);
      le(h, e.method, 2);
      le(h, 0, 4);  // time and date
      le(h, crc, 4);
      le(h, size, 4);
      // Only the central header carries the claimed size; the local one keeps the true size, so
      // the two can be made to disagree.
      le(h, is_central ? e.declared.value_or(size) : size, 4);
      le(h, e.name.size(), 2);
      le(h, 0, 2);
      if (is_central) {
        le(h, 0, 2);  // comment
        le(h, 0, 2);  // disk
        le(h, 0, 2);  // internal attributes
        le(h, 0, 4);  // external attributes
        le(h, offset, 4);
      }
      h.insert(h.end(), e.name.begin(), e.name.end());
    };
    header(out, false);
    out.insert(out.end(), e.content.begin(), e.content.end());
    header(central, true);
  }
  // Measured before the central headers are appended, so it is the position where the directory
  // begins.
  const uint32_t central_at = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // The end record: signature, disk numbers, the entry count twice (this disk and in total), the
  // directory's size and position, and an empty comment.
  le(out, 0x06054B50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, central_at, 4);
  le(out, 0, 2);
  return out;
}

Bytes view(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// Success gives "ok", so a test that expects a message fails with a readable difference instead of
// reading an absent error.
std::string error_of(const std::vector<uint8_t>& zip) {
  auto r = read_mobile_archive(view(zip), "scans.zip");
  return r ? std::string("ok") : r.error().error.message();
}

// A generated DORADE sweep with its SSWB start time and SWIB fixed angle replaced.
std::vector<uint8_t> sweep(int32_t start_unix, float fixed_deg) {
  std::vector<uint8_t> b = read_file(SOURCE / "testdata" / "dorade" / "be.swp");
  // Finds the first place where the block id occurs. The id must be present, because a failed
  // search gives the size of the buffer as the offset.
  const auto at = [&](std::string_view id) {
    return static_cast<size_t>(std::search(b.begin(), b.end(), id.begin(), id.end()) - b.begin());
  };
  const auto put_be = [&](size_t offset, uint32_t v) {
    // Highest byte first, to match the byte order of the template file: 0x12345678 is stored as 12
    // 34 56 78.
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // Both offsets count from the first byte of the block's id. The angle is stored as the bit
  // pattern of the float, not converted to an integer.
  put_be(at("SSWB") + 12, static_cast<uint32_t>(start_unix));
  put_be(at("SWIB") + 32, std::bit_cast<uint32_t>(fixed_deg));
  return b;
}

TEST(MobileArchive, CandidateNames) {
  // The pairs cover letter case, a directory in front, a hidden name with and without a directory,
  // and the need for a dot: the "_V06" name fails alone because V06 is not an extension there, and
  // passes once ".gz" follows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SWP.20170517_230001.KA", true}, {"a/SWEEP.DORADE", true},       {"x/y.swp", true},
      {"swp", false},                   {".swp.1", false},              {"d/._swp.1", false},
      {"KTLX20130520_201643_V06", false}, {"KTLX20130520_201643_V06.gz", true}, {"KTLX.ar2v", true},
      {"scan.MSG31", true},             {"notes.txt", false},           {"dir/", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_candidate_name(name), want) << name;
}

TEST(MobileArchive, ArchivesThatAreNoMobileArchive) {
  // Three ways to be no mobile archive: bytes that libzip cannot open, an archive with just a
  // directory and a text file, and a "log.raw" that passes the name test but not the content test.
  for (const auto& zip : {std::vector<uint8_t>{'P', 'K', 3, 4, 0, 0}, zip_of({{"radar/", {}}, {"radar/readme.txt", {'h', 'i'}}}),
                          zip_of({{"raw/log.raw", {'t', 'e', 'x', 't'}}})}) {
    auto r = read_mobile_archive(view(zip), "scans.zip");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().not_a_mobile_archive) << r.error().error.message();
  }
  EXPECT_EQ(error_of(zip_of({{"radar/readme.txt", {'h', 'i'}}})),
            "invalid message at offset 0: zip archive scans.zip contains no radar members (swp.* or .msg31/AR2V)");
  // What follows the prefix is libzip's own text, so it is not compared.
  EXPECT_TRUE(error_of({'P', 'K', 3, 4, 0, 0}).starts_with("invalid message at offset 0: not a readable zip archive: "));
}

TEST(MobileArchive, EntriesAndLimitsFailTheArchive) {
  const std::vector<uint8_t> swp = sweep(1623760200, 1.5f);
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string message;
  };
  // One entry more than CANDIDATE_LIMIT, m0.raw to m4096.raw; the last one is refused.
  std::vector<Entry> many(4097, Entry{"", {'x'}});
  for (size_t i = 0; i < many.size(); ++i) many[i].name = fmt::format("m{}.raw", i);
  // The size cases need no large data, because members are refused on their declared sizes before
  // any content is read. The two unsupported entries show that the check covers every entry: one
  // has a name that would be skipped, the other follows a good sweep.
  const std::vector<Case> cases = {
      {"other compression method, even under a skipped name", {{"readme.txt", {'a'}, 12}},
       "invalid message at offset 0: zip entry 0: compression method 12 is unsupported"},
      {"encrypted entry", {{"swp.1", swp}, {"b.txt", {'a'}, 0, 1}},
       "invalid message at offset 0: zip entry 1: encrypted entries are unsupported"},
      {"member over the per-member limit", {{"a/swp.1", {'a'}, 0, 0, 268435457}},
       "invalid message at offset 0: archive member a/swp.1 declares 268435457 bytes (per-member limit 268435456)"},
      {"4097 candidates", many, "invalid message at offset 0: mobile archive contains more than 4096 candidate radar members"},
      {"declared total over 1 GiB",
       {{"a.raw", {}, 0, 0, 268435456}, {"b.raw", {}, 0, 0, 268435456}, {"c.raw", {}, 0, 0, 268435456},
        {"d.raw", {}, 0, 0, 268435456}, {"e.raw", {'x'}, 0, 0, 1}},
       "invalid message at offset 0: mobile archive candidate members exceed the 1073741824-byte aggregate limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(zip_of(c.entries)), c.message) << c.name;
  // A central directory that claims more than the member holds.
  const std::string cut = error_of(zip_of({{"a/swp.1", swp, 0, 0, static_cast<uint32_t>(swp.size() + 10)}}));
  EXPECT_TRUE(cut.starts_with("invalid message at offset 0: ")) << cut;
  EXPECT_NE(cut.find("a/swp.1"), std::string::npos) << cut;
}

TEST(MobileArchive, MembersAreNamedSortedAndKeptInArchiveOrder) {
  // The backslashes must come out as '/'. "notes.raw" has a candidate name but no radar content,
  // so three of the four entries remain. The start times 100 and 200 tell the two members named
  // swp.1 apart.
  auto members = read_radar_members(view(zip_of({{"sweeps\\swp.2", sweep(100, 1.0f)},
                                                 {"sweeps\\swp.1", sweep(100, 0.5f)},
                                                 {"notes.raw", {'n', 'o'}},
                                                 {"sweeps\\swp.1", sweep(200, 0.5f)}})));
  ASSERT_TRUE(members) << members.error().error.message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "sweeps/swp.1");
  EXPECT_EQ((*members)[1].name, "sweeps/swp.1");
  EXPECT_EQ((*members)[2].name, "sweeps/swp.2");
  EXPECT_EQ((*members)[0].bytes, sweep(100, 0.5f));  // equal names keep archive order
}

// Sets the name, start and angle and leaves the member's bytes empty; the grouping is tested
// without any DORADE content.
GroupableSweep groupable(std::string name, std::optional<int64_t> start, float angle) {
  GroupableSweep s;
  s.name = std::move(name);
  if (start) s.start = model::Instant::from_unix_seconds(*start);
  s.fixed_angle_deg = angle;
  return s;
}

// Reduces each run to the names of its sweeps, so that the expected grouping can be written as
// plain lists.
std::vector<std::vector<std::string>> run_names(std::vector<GroupableSweep> sweeps) {
  std::vector<std::vector<std::string>> out;
  for (const auto& run : segment_volume_runs(std::move(sweeps))) {
    out.emplace_back();
    for (const auto& s : run) out.back().push_back(s.name);
  }
  return out;
}

TEST(MobileArchive, RunsOfRisingAngles) {
  using Names = std::vector<std::vector<std::string>>;
  // The angle falls from 3.4 to 0.5 degrees at "e", which opens a second run.
  EXPECT_EQ(run_names({groupable("a", 0, 0.5f), groupable("b", 60, 1.5f), groupable("c", 120, 2.4f),
                       groupable("d", 180, 3.4f), groupable("e", 240, 0.5f)}),
            (Names{{"a", "b", "c", "d"}, {"e"}}));
  // An equal angle does not continue a run, and neither does a rise of just 0.05 degrees.
  EXPECT_EQ(run_names({groupable("a", 0, 0.5f), groupable("b", 10, 0.5f), groupable("c", 20, 0.55f)}),
            (Names{{"a"}, {"b"}, {"c"}}));
  // The time gap has a sharp edge: 959 seconds keep the sweeps together and 960 seconds part them,
  // although the angle rises in both cases.
  EXPECT_EQ(run_names({groupable("a", 0, 0.5f), groupable("b", 959, 1.5f)}), (Names{{"a", "b"}}));
  EXPECT_EQ(run_names({groupable("a", 0, 0.5f), groupable("b", 960, 1.5f)}), (Names{{"a"}, {"b"}}));
  // A NaN angle neither continues a run nor is continued, so "c" stands alone even though 2.5 is
  // above the 0.5 of "a".
  EXPECT_EQ(run_names({groupable("a", 0, 0.5f), groupable("b", 10, std::nanf("")), groupable("c", 20, 2.5f)}),
            (Names{{"a"}, {"b"}, {"c"}}));
  // Sweeps without a start come first, by name, and chain on the angle alone.
  EXPECT_EQ(run_names({groupable("z", 5, 0.5f), groupable("n2", std::nullopt, 1.0f), groupable("n1", std::nullopt, 0.5f)}),
            (Names{{"n1", "n2"}, {"z"}}));
}

TEST(MobileArchive, DecodedBytesCounter) {
  model::Sweep s;
  for (int i = 0; i < 27; ++i) s.push_ray(0, 0, 0);  // 27 rays: 648 bytes
  std::vector<model::Sweep> sweeps;
  sweeps.push_back(std::move(s));
  // Leaves room for exactly the 27 x 24 = 648 bytes of this sweep, which has no fields to add to
  // them. Filling the counter up to the limit is accepted.
  std::atomic<uint64_t> counter{ARCHIVE_DECODE_LIMIT - 648};
  EXPECT_TRUE(charge_batch(counter, sweeps, ARCHIVE_DECODE_LIMIT));
  EXPECT_EQ(counter.load(), ARCHIVE_DECODE_LIMIT);
  sweeps[0].push_ray(0, 0, 0);
  // Put back because the first charge filled the counter. With 28 rays the volume needs 672 bytes,
  // 24 more than are left, and is refused.
  counter = ARCHIVE_DECODE_LIMIT - 648;
  EXPECT_EQ(charge_batch(counter, sweeps, ARCHIVE_DECODE_LIMIT).error().message(),
            "decode limit exceeded: mobile archive decodes to more than 2147483648 bytes (limit); 2147483000 bytes were "
            "already decoded before a 672-byte volume");
}

TEST(MobileArchive, SweepsBecomeVolumesByInstrumentAndRun) {
  const int32_t t0 = 1623760200;
  std::vector<uint8_t> no_rays = sweep(t0 + 120, 2.5f);
  no_rays.resize(static_cast<size_t>(std::search(no_rays.begin(), no_rays.end(), "RYIB", "RYIB" + 4) - no_rays.begin()));
  // Stored out of order on purpose. By start time the angles run 0.5, 1.5, 2.5, 0.5, so the first
  // three sweeps form one volume and the fall at swp.4 begins another.
  const auto zip = zip_of({{"s/swp.3", sweep(t0 + 120, 2.5f)}, {"s/swp.1", sweep(t0, 0.5f)},
                           {"s/swp.2", sweep(t0 + 60, 1.5f)},  {"s/swp.4", sweep(t0 + 180, 0.5f)}});
  auto r = read_mobile_archive(view(zip), "scans.zip");
  ASSERT_TRUE(r) << r.error().error.message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].label, "s/swp.1");
  EXPECT_EQ((*r)[0].volume.sweeps.size(), 3u);
  EXPECT_EQ((*r)[0].volume.provenance.source_path, "scans.zip::s/swp.1");
  EXPECT_EQ((*r)[1].label, "s/swp.4");
  EXPECT_EQ((*r)[1].volume.sweeps.size(), 1u);
  // The builder refuses the run's third sweep: the run is named by its first member.
  const auto bad = zip_of({{"s/swp.1", sweep(t0, 0.5f)}, {"s/swp.2", sweep(t0 + 60, 1.5f)}, {"s/swp.3", no_rays}});
  // The builder's whole message, with its own offset, is nested in the one that names the archive
  // member.
  EXPECT_EQ(error_of(bad), "invalid message at offset 0: archive member s/swp.1: invalid message at offset 0: DORADE "
                           "sweep contains no rays");
}

TEST(MobileArchive, RealDoradeAndLevel2Members) {
  const auto dorade = SHARED / "dorade" / "swp.1140703215739.KLTX.317.0.9_SUR_v775";
  const auto level2 = SHARED / "nexrad_l2" / "example_nexrad_archive_msg31_compressed.ar2v";
  // The shared data may be absent, in which case the test is skipped and not failed.
  if (!std::filesystem::exists(dorade) || !std::filesystem::exists(level2)) GTEST_SKIP() << "no shared data";
  // Eight bytes that begin with the gzip mark and are otherwise zero: enough to count as radar
  // content, too short for a complete gzip header.
  std::vector<uint8_t> gz(8, 0);
  gz[0] = 0x1F;
  gz[1] = 0x8B;
  // The later sweep comes first in the archive, so the order of the result must come from the
  // volume times. README.txt is no candidate and is ignored.
  const auto zip = zip_of({{"radar\\swp.1140703215739.KLTX.317.0.9_SUR_v775", read_file(dorade)},
                           {"KATX.ar2v", read_file(level2)},
                           {"README.txt", {'r'}}});
  auto r = read_mobile_archive(view(zip), "field.zip");
  ASSERT_TRUE(r) << r.error().error.message();
  ASSERT_EQ(r->size(), 2u);
  // Ordered by volume time: the 2013 Level II volume before the 2014 sweep.
  EXPECT_EQ((*r)[0].label, "KATX.ar2v");
  EXPECT_EQ((*r)[0].volume.source_format(), model::SourceFormat::NexradLevel2);
  EXPECT_EQ((*r)[1].label, "radar/swp.1140703215739.KLTX.317.0.9_SUR_v775");
  EXPECT_EQ((*r)[1].volume.sweeps.at(0).ray_count(), 720u);
  EXPECT_EQ((*r)[1].volume.provenance.source_path, "field.zip::radar/swp.1140703215739.KLTX.317.0.9_SUR_v775");
  // A damaged gzip member goes to the Level II reader and fails the archive with its name.
  const auto with_log = zip_of({{"KATX.ar2v", read_file(level2)}, {"log.gz", gz}});
  const std::string e = error_of(with_log);
  EXPECT_TRUE(e.starts_with("invalid message at offset 0: archive member log.gz: ")) << e;
}

}  // namespace
}  // namespace mirvok_radar_io::mobile
