// Real Level II files read, written again in every packing and read back: the cuts, angles,
// times and gate codes must come back unchanged; each LDM record must decompress alone.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <tbb/global_control.h>

#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"
#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/realtime.h"
#include "mirvok_radar_io_nexrad/write/sample_site.h"
#include "mirvok_radar_io_nexrad/write/source.h"

namespace mirvok_radar_io_nexrad::write {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::view;

// Returns the sample files in path order, or an empty list when the directory is absent, which the
// callers turn into a skip. Directory iteration has no defined order; sorting keeps the choice of
// files.front() and the rotation of packings over files repeatable.
std::vector<fs::path> level2_files() {
  std::vector<fs::path> out;
  const fs::path dir = testing::shared_data() / "nexrad_l2";
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != "MANIFEST.md") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Converts a ray time to whole milliseconds through the volume's own clock, so two volumes can be
// compared even if their time values count from different starts. Day 1, second 2 and 3,500,000 ns
// give 86,400,000 + 2,000 + 3 = 86,402,003. Fractions of a millisecond are cut off, and -1 stands
// for a time the volume cannot convert.
int64_t instant_ms(const model::Volume& v, double t) {
  const auto i = v.instant(t);
  return i ? static_cast<int64_t>(i->days) * 86'400'000 + i->second_of_day * 1000LL + i->nanosecond / 1'000'000 : -1;
}

template <class T>
const std::vector<T>* codes(const model::Field& f) {
  // A null result means the field stores another type, which lets the caller probe for 8-bit codes
  // and then 16-bit ones.
  if (const auto* d = std::get_if<model::IntData<T>>(&f.data.base())) return &d->values;
  return nullptr;
}

// Here a is the source and b the volume read back; the order matters, because the summary's
// dropped gates are counted off the source side. A failed ASSERT leaves this function but not the
// calling test, which goes on with its next step.
void expect_same_volume(const model::Volume& a, const model::Volume& b, const WriteSummary& summary,
                        const std::string& what) {
  ASSERT_EQ(a.sweeps.size(), b.sweeps.size()) << what;
  for (size_t s = 0; s < a.sweeps.size(); ++s) {
    const auto& x = a.sweeps[s];
    const auto& y = b.sweeps[s];
    SCOPED_TRACE(what + " sweep " + std::to_string(s));
    // Fatal, because the loops below index both sweeps with the source's ray count.
    ASSERT_EQ(x.ray_count(), y.ray_count());
    EXPECT_EQ(x.azimuth, y.azimuth);
    EXPECT_EQ(x.elevation, y.elevation);
    EXPECT_EQ(x.fixed_angle, y.fixed_angle);
    for (size_t r = 0; r < x.ray_count(); ++r) {
      ASSERT_EQ(instant_ms(a, x.time[r]), instant_ms(b, y.time[r])) << "ray " << r;
    }
    ASSERT_EQ(x.fields.size(), y.fields.size());
    for (size_t f = 0; f < x.fields.size(); ++f) {
      const auto& p = x.fields[f];
      const auto& q = y.fields[f];
      EXPECT_EQ(p.name, q.name);
      EXPECT_EQ(p.absent_rows, q.absent_rows);
      EXPECT_EQ(p.data.coding(), q.data.coding());
      // Stays 0 unless the summary lists this sweep and field, so a field without an entry must
      // keep its full gate count.
      size_t dropped = 0;
      for (const auto& m : summary.moments) {
        if (m.sweep == s && m.field == p.name) dropped = m.dropped_gates;
      }
      // The gate loop relies on this equality to keep the shifted source index inside its row.
      ASSERT_EQ(p.gates, q.gates + dropped) << p.name.as_str();
      for (uint32_t r = 0; r < p.rows; ++r) {
        for (uint32_t g = 0; g < q.gates; ++g) {
          // Dropped gates are missing from the start of each row, so the source index is shifted
          // by that many. With 10 source gates, 2 dropped and 8 written, ray 1 gate 0 compares
          // source code 12 with written code 8.
          const size_t i = static_cast<size_t>(r) * p.gates + g + dropped;
          const size_t j = static_cast<size_t>(r) * q.gates + g;
          if (const auto* u8 = codes<uint8_t>(p)) {
            // Checked before the dereference below: the field must come back with the same code
            // width.
            ASSERT_NE(codes<uint8_t>(q), nullptr);
            ASSERT_EQ((*u8)[i], (*codes<uint8_t>(q))[j]) << p.name.as_str() << " ray " << r << " gate " << g;
          } else if (const auto* u16 = codes<uint16_t>(p)) {
            ASSERT_NE(codes<uint16_t>(q), nullptr);
            ASSERT_EQ((*u16)[i], (*codes<uint16_t>(q))[j]) << p.name.as_str() << " ray " << r << " gate " << g;
          }
        }
      }
    }
    EXPECT_EQ(x.ray_variables.nyquist_velocity.has_value(), y.ray_variables.nyquist_velocity.has_value());
  }
  // Message 31 holds the position in single precision.
  EXPECT_EQ(static_cast<float>(*a.latitude), static_cast<float>(b.latitude.value_or(0)));
  EXPECT_EQ(static_cast<float>(*a.longitude), static_cast<float>(b.longitude.value_or(0)));
  // A source without an instrument name sets no expectation for the name read back.
  if (!a.instrument_name().empty()) {
    EXPECT_EQ(a.instrument_name(), b.instrument_name());
  }
}

// Splits LDM output after the 24-byte header into its records and decompresses each alone.
size_t check_ldm_records(const std::vector<uint8_t>& out) {
  // The volume header stands uncompressed in front of the first control word.
  size_t at = VOLUME_HEADER_BYTES;
  size_t records = 0;
  bool saw_last = false;
  while (at < out.size()) {
    // Once a negative control word has been seen, the loop must not run again.
    EXPECT_FALSE(saw_last) << "bytes after the record with the negative control word";
    // The bytes are widened to unsigned before shifting, so a high first byte does not shift into
    // the sign of an int. FF FF FC 18 becomes -1000, which marks the last record and gives a
    // length of 1000.
    const auto word = static_cast<int32_t>((uint32_t{out[at]} << 24) | (uint32_t{out[at + 1]} << 16) |
                                           (uint32_t{out[at + 2]} << 8) | out[at + 3]);
    saw_last = word < 0;
    // Negated in 64 bits because the most negative 32-bit value has no positive counterpart in its
    // own type.
    const size_t len = static_cast<size_t>(word < 0 ? -static_cast<int64_t>(word) : word);
    at += 4;
    EXPECT_LE(at + len, out.size());
    // Caps a record at 8 MiB of plain data; a larger one would make the decompression return an
    // error instead of BZ_OK.
    std::vector<char> plain(8 << 20);
    // Holds the buffer's capacity going in and the decompressed size coming out.
    unsigned plain_len = static_cast<unsigned>(plain.size());
    // Copied because the bzip2 call takes a non-const char pointer. Passing just this record's
    // bytes shows that it decompresses without its neighbours.
    std::vector<char> in(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + len));
    EXPECT_EQ(BZ2_bzBuffToBuffDecompress(plain.data(), &plain_len, in.data(), static_cast<unsigned>(len), 0, 0), BZ_OK);
    EXPECT_EQ(plain_len % FRAME_BYTES == 0 || records > 0, true);
    // The first record is the metadata record, whose plain size is fixed.
    if (records == 0) {
      EXPECT_EQ(plain_len, METADATA_FRAMES * FRAME_BYTES);
    }
    at += len;
    ++records;
  }
  // Also fails for output that ends right after the header, since no control word was then read.
  EXPECT_TRUE(saw_last);
  return records;
}

TEST(Level2RoundTrip, RealFilesSurviveEveryPacking) {
  const auto files = level2_files();
  if (files.empty()) GTEST_SKIP() << "shared data absent";
  struct Mode {
    const char* name;
    Compression compression;
    bool gzip;
  };
  // Gzip is paired with uncompressed records, so the bytes are not compressed twice.
  const Mode modes[] = {Mode{"ldm", Compression::Bzip2LdmRecords, false}, Mode{"raw", Compression::Uncompressed, false},
                        Mode{"gzip", Compression::Uncompressed, true}};
  for (size_t f = 0; f < files.size(); ++f) {
    const auto& path = files[f];
    SCOPED_TRACE(path.filename().string());
    const auto bytes = read_file(path);
    auto src = read_source(view(bytes));
    ASSERT_TRUE(src) << src.error().message();
    // Holds a pointer into src, so src has to stay alive for all the encodings below.
    const PlanSource source{&src->metadata};
    // With the rotation, file 0 takes ldm, file 1 gzip and file 2 raw.
    for (size_t m = 0; m < std::size(modes); ++m) {
      // Under the sanitizers each file takes one packing, the packings taking turns over the files.
      if (testing::SAMPLE_STRIDE > 1 && (f + m) % std::size(modes) != 0) continue;
      const Mode mode = modes[m];
      WriteOptions options;
      options.compression = mode.compression;
      options.gzip = mode.gzip;
      // Called with the same options as the encoding and before it; the comparison later uses src
      // as it stands after this call.
      make_writable(*src, options);
      auto written = encode_to_bytes(src->volume, source, options);
      ASSERT_TRUE(written) << written.error().message();
      auto back = read_volume_from_bytes(view(written->first));
      ASSERT_TRUE(back) << mode.name << ": " << back.error().message();
      // The summary returned beside the bytes tells the comparison which gates were left out.
      expect_same_volume(src->volume, *back, written->second, mode.name);
      if (mode.compression == Compression::Bzip2LdmRecords) {
        // The metadata record, then records of 120 radials running on across cuts, the last
        // holding the rest.
        size_t radials = 0;
        for (const auto& s : back->sweeps) radials += s.ray_count();
        // The division rounds up: 7200 radials make 60 radial records and 61 in all, while 7201
        // make 61 and 62.
        EXPECT_EQ(check_ldm_records(written->first), 1 + (radials + 119) / 120);
      }
    }
  }
}

// A volume read from rays shorter than their fields is written with each ray as long as it was
// read: the gates past a ray's end read back as no data, every other gate as it was read.
TEST(Level2RoundTrip, RaysShorterThanTheirFieldsAreWrittenAsLongAsTheyWere) {
  // This comes from the test fixtures and not the shared data, so the test has no skip.
  const auto bytes = read_file(testing::fixture("m31_short.ar2v"));
  auto src = read_source(view(bytes));
  ASSERT_TRUE(src) << src.error().message();
  for (const Compression compression : {Compression::Bzip2LdmRecords, Compression::Uncompressed}) {
    SCOPED_TRACE(compression == Compression::Uncompressed ? "raw" : "ldm");
    WriteOptions options;
    options.compression = compression;
    make_writable(*src, options);
    auto written = encode_to_bytes(src->volume, PlanSource{&src->metadata}, options);
    ASSERT_TRUE(written) << written.error().message();
    auto back = read_volume_from_bytes(view(written->first));
    ASSERT_TRUE(back) << back.error().message();
    // Covers the stored codes; the loop below then compares the decoded readings, including their
    // status.
    expect_same_volume(src->volume, *back, written->second, "short rays");
    const model::Sweep& a = src->volume.sweeps.at(0);
    const model::Sweep& b = back->sweeps.at(0);
    for (const char* name : {"DBZH", "PHIDP"}) {
      SCOPED_TRACE(name);
      const model::Field* p = a.field(name);
      const model::Field* q = b.field(name);
      ASSERT_TRUE(p != nullptr && q != nullptr);
      EXPECT_EQ(p->data.storage_name(), q->data.storage_name());
      ASSERT_EQ(p->rows, q->rows);
      ASSERT_EQ(p->gates, q->gates);
      size_t no_data = 0;
      for (uint32_t r = 0; r < p->rows; ++r) {
        std::vector<model::GateReading> x(p->gates), y(q->gates);
        // The row buffers are sized to the field's gates, so a short ray is still read at full
        // width.
        ASSERT_TRUE(p->read_row(r, x) && q->read_row(r, y));
        for (uint32_t g = 0; g < p->gates; ++g) {
          EXPECT_EQ(x[g], y[g]) << "ray " << r << " gate " << g;
          no_data += x[g].status == model::GateStatus::NoData;
        }
      }
      // Guards against an empty proof: without any no-data gate, the fixture would not exercise
      // short rays.
      EXPECT_GT(no_data, 0u);
    }
  }
}

// The real-time chunks of one real volume joined into one file (the start chunk holds the
// volume header), and the real files: their sources for a rewrite.
std::vector<std::pair<std::string, std::vector<uint8_t>>> rewrite_sources() {
  // The joined chunks go in last, after the whole files; the rewrite test looks for them at the
  // back of the list.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (const auto& f : level2_files()) out.emplace_back(f.filename().string(), read_file(f));
  const fs::path chunks = testing::shared_data() / "nexrad_l2_chunks" / "185";
  if (fs::exists(chunks)) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(chunks)) names.push_back(e.path());
    // The chunks are joined in name order, so the names have to sort into the order of the volume.
    std::sort(names.begin(), names.end());
    std::vector<uint8_t> joined;
    for (const auto& n : names) {
      const auto b = read_file(n);
      joined.insert(joined.end(), b.begin(), b.end());
    }
    out.emplace_back("chunks 185", std::move(joined));
  }
  return out;
}

TEST(Level2RoundTrip, RewriteRepeatsTheSourcesStatusPatternAndMessages) {
  const auto sources = rewrite_sources();
  if (sources.empty()) GTEST_SKIP() << "shared data absent";
  // Totals the in-volume messages over all sources, to show at the end that the message comparison
  // had something to compare.
  size_t carried = 0;
  for (const auto& [name, bytes] : sources) {
    SCOPED_TRACE(name);
    auto src = read_source(view(bytes));
    ASSERT_TRUE(src) << src.error().message();
    WriteOptions options;
    make_writable(*src, options);
    auto written = encode_to_bytes(src->volume, PlanSource{&src->metadata}, options);
    ASSERT_TRUE(written) << written.error().message();
    // Read with read_source and not as a bare volume, because the metadata is compared as well.
    auto back = read_source(view(written->first));
    ASSERT_TRUE(back) << back.error().message();
    const auto& a = src->metadata;
    const auto& b = back->metadata;
    // The RDA status (AVSET, build, ...) and the coverage pattern (its cuts with their pulse
    // counts, EBC angles, velocity resolution) of the source's metadata record are the source's
    // own (a Message 1 archive's status stands among its radials instead); its adaptation data
    // gives the pulse widths again.
    if (a.rda_status_message) {
      EXPECT_TRUE(b.rda_status == a.rda_status && b.build == a.build);
    }
    if (a.vcp_message) {
      EXPECT_TRUE(b.vcp == a.vcp);
    }
    // Fatal on a mismatch, since the loop indexes both lists with the source's count.
    ASSERT_EQ(b.in_volume_messages.size(), a.in_volume_messages.size());
    for (size_t i = 0; i < a.in_volume_messages.size(); ++i) {
      // The frame is the message's content; the two checks after it pin its place among the
      // radials, so a message that survives but moves still fails.
      EXPECT_EQ(b.in_volume_messages[i].frame, a.in_volume_messages[i].frame) << i;
      EXPECT_EQ(b.in_volume_messages[i].after, a.in_volume_messages[i].after) << i;
      EXPECT_EQ(b.in_volume_messages[i].radials_before, a.in_volume_messages[i].radials_before) << i;
    }
    carried += a.in_volume_messages.size();
    ASSERT_EQ(back->volume.sweeps.size(), src->volume.sweeps.size());
    for (size_t s = 0; s < src->volume.sweeps.size(); ++s) {
      const auto& x = src->volume.sweeps[s].ray_variables;
      const auto& y = back->volume.sweeps[s].ray_variables;
      EXPECT_EQ(y.n_samples, x.n_samples) << "sweep " << s;
      EXPECT_EQ(y.pulse_width, x.pulse_width) << "sweep " << s;
    }
  }
  // The list is known to be non-empty here, and the name tells whether the chunk directory was
  // present.
  if (sources.back().first == "chunks 185") {
    EXPECT_GT(carried, 0u) << "the real-time volume holds messages among its radials";
  }
}

// Ties the chunk path to the whole-file path: both encode the same source with default options, so
// the joined chunks must equal the file byte for byte. Reading the joined bytes back then checks
// the content too.
TEST(Level2RoundTrip, RealVolumeChunksJoinIntoTheSameVolume) {
  const auto files = level2_files();
  if (files.empty()) GTEST_SKIP() << "shared data absent";
  const auto bytes = read_file(files.front());
  auto src = read_source(view(bytes));
  ASSERT_TRUE(src);
  const PlanSource source{&src->metadata};
  auto chunks = realtime::encode_chunks(src->volume, source, {});
  ASSERT_TRUE(chunks) << chunks.error().message();
  std::vector<uint8_t> joined;
  // The chunks are taken in list order, which is their number order; the start chunk brings the
  // volume header.
  for (const auto& c : chunks->chunks) joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
  auto whole = encode_to_bytes(src->volume, source, {});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(joined == whole->first);
  auto back = read_volume_from_bytes(view(joined));
  ASSERT_TRUE(back) << back.error().message();
  expect_same_volume(src->volume, *back, chunks->summary, "chunks");
}

// Records are compressed by whichever worker is free, so this checks that scheduling leaves no
// trace in the bytes.
TEST(Level2RoundTrip, SameBytesAtOneAndAllThreads) {
  const auto files = level2_files();
  if (files.empty()) GTEST_SKIP() << "shared data absent";
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto bytes = read_file(file);
    auto src = read_source(view(bytes));
    ASSERT_TRUE(src);
    const PlanSource source{&src->metadata};
    WriteOptions options;
    make_writable(*src, options);
    std::vector<uint8_t> one;
    {
      // The limit lasts as long as this object; the closing brace lifts it, so the second encoding
      // runs with the default parallelism.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      auto w = encode_to_bytes(src->volume, source, options);
      ASSERT_TRUE(w) << w.error().message();
      one = std::move(w->first);
    }
    auto all = encode_to_bytes(src->volume, source, options);
    ASSERT_TRUE(all);
    EXPECT_TRUE(one == all->first);
  }
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::write
