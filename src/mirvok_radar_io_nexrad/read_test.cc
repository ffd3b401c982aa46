// The full read against real Level II files: an independent reading of their radial headers,
// hand-decoded gate codes, identical results at any pool thread count, and truncation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <bzlib.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include "mirvok_radar_io_nexrad/bzip2_stream.h"
#include "mirvok_radar_io_nexrad/ldm.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"

namespace mirvok_radar_io_nexrad {
namespace {

namespace model = mirvok_radar_core::model;
using testing::read_file;
using testing::SAMPLE_STRIDE;
using testing::shared_data;
using testing::view;

struct OracleMoment {
  uint32_t gates = 0;
  int first = 0;
  int spacing = 0;
  int word = 0;
};
struct OracleSample {
  size_t sweep, ray;
  std::string name;
  uint32_t gate;
  uint32_t code;
};
struct Oracle {
  std::vector<size_t> rays;
  std::vector<std::map<std::string, OracleMoment>> moments;
  std::vector<OracleSample> samples;
};

Oracle run_oracle(const std::filesystem::path& file) {
  std::string out = testing::run("/usr/bin/python3 " + testing::fixture("oracle.py").string() + " '" +
                                 file.string() + "'");
  Oracle o;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    if (word == "sweeps") {
      size_t n;
      in >> n;
      o.rays.assign(n, 0);
      o.moments.assign(n, {});
    } else if (word == "sweep") {
      size_t s, r;
      std::string rays;
      in >> s >> rays >> r;
      o.rays.at(s) = r;
    } else if (word == "moment") {
      size_t s;
      std::string name;
      OracleMoment m;
      in >> s >> name >> m.gates >> m.first >> m.spacing >> m.word;
      o.moments.at(s)[name] = m;
    } else if (word == "gate") {
      OracleSample g;
      in >> g.sweep >> g.ray >> g.name >> g.gate >> g.code;
      o.samples.push_back(g);
    }
  }
  return o;
}

std::string field_of(const std::string& moment) {
  static const std::map<std::string, std::string> TABLE = {
      {"REF", "DBZH"}, {"VEL", "VRADH"}, {"SW", "WRADH"}, {"ZDR", "ZDR"},
      {"PHI", "PHIDP"}, {"RHO", "RHOHV"}, {"CFP", "CCORH"}};
  auto it = TABLE.find(moment);
  return it == TABLE.end() ? moment : it->second;
}

uint32_t raw_code(const model::Field& f, uint32_t row, uint32_t gate) {
  const size_t i = size_t{row} * f.gates + gate;
  if (const auto* d = std::get_if<model::IntData<uint8_t>>(&f.data.base())) return d->values.at(i);
  if (const auto* d = std::get_if<model::IntData<uint16_t>>(&f.data.base())) return d->values.at(i);
  return UINT32_MAX;
}

std::vector<std::filesystem::path> real_files() {
  std::vector<std::filesystem::path> out;
  const auto dir = shared_data() / "nexrad_l2";
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void expect_agrees_with_oracle(const std::filesystem::path& file) {
  {
    const auto bytes = read_file(file);
    auto vol = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(vol.has_value()) << vol.error().message();
    const Oracle o = run_oracle(file);
    ASSERT_FALSE(o.rays.empty());
    ASSERT_EQ(vol->sweeps.size(), o.rays.size());
    for (size_t s = 0; s < o.rays.size(); ++s) {
      const model::Sweep& sw = vol->sweeps[s];
      EXPECT_EQ(sw.ray_count(), o.rays[s]) << "sweep " << s;
      EXPECT_EQ(sw.fields.size(), o.moments[s].size()) << "sweep " << s;
      for (const auto& [name, m] : o.moments[s]) {
        const model::Field* f = sw.field(std::string_view(field_of(name)));
        ASSERT_NE(f, nullptr) << "sweep " << s << " " << name;
        EXPECT_EQ(f->gates, m.gates) << "sweep " << s << " " << name;
        auto geo = f->native_geometry(sw.range);
        ASSERT_TRUE(geo.has_value());
        EXPECT_DOUBLE_EQ(geo->first, m.first) << "sweep " << s << " " << name;
        EXPECT_DOUBLE_EQ(geo->second, m.spacing) << "sweep " << s << " " << name;
        EXPECT_EQ(f->data.element_size() * 8, static_cast<size_t>(m.word));
      }
    }
    ASSERT_FALSE(o.samples.empty());
    for (const auto& g : o.samples) {
      const model::Field* f = vol->sweeps.at(g.sweep).field(std::string_view(field_of(g.name)));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(raw_code(*f, static_cast<uint32_t>(g.ray), g.gate), g.code)
          << "sweep " << g.sweep << " ray " << g.ray << " " << g.name << " gate " << g.gate;
    }
  }
}

TEST(Level2Read, RealFilesAgreeWithAnIndependentReadingOfTheirRadials) {
  const auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no shared sample data";
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    expect_agrees_with_oracle(file);
  }
}

// The real-time chunks of one volume: each walks message by message without a framing
// error, and joined in order they are an Archive II file of LDM records.
TEST(Level2Read, RealTimeChunksWalkAndJoinIntoAVolume) {
  const auto dir = shared_data() / "nexrad_l2_chunks" / "185";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample data";
  std::vector<std::filesystem::path> chunks;
  for (const auto& e : std::filesystem::directory_iterator(dir)) chunks.push_back(e.path());
  std::sort(chunks.begin(), chunks.end());
  ASSERT_GT(chunks.size(), 2u);
  std::vector<uint8_t> joined;
  size_t radials = 0;
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.filename().string());
    const auto bytes = read_file(c);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    auto w = messages::MessageWalker::open(view(bytes));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    while (auto item = w->next()) {
      ASSERT_TRUE(item->has_value()) << item->error().message();
      if ((*item)->header.message_type == 31) ++radials;
    }
  }
  const auto path = std::filesystem::temp_directory_path() / ("mirvok_level2_chunks_185_" + std::to_string(getpid()) + ".ar2v");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(joined.data()), static_cast<std::streamsize>(joined.size()));
  }
  auto vol = read_volume_from_bytes(view(joined));
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  EXPECT_EQ(vol->provenance.decoded_ray_count, radials);
  expect_agrees_with_oracle(path);
  std::filesystem::remove(path);
}

TEST(Level2Read, RealFilesReportTheirWrapperAndHeader) {
  const auto dir = shared_data() / "nexrad_l2";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample data";
  struct Row {
    const char* file;
    const char* compression;
    const char* icao;
  };
  const Row rows[] = {
      {"KLBB20160601_150025_V06", "bzip2-blocks", "KLBB"},
      {"KTLX19990503_235621.gz", "gzip", nullptr},
      {"example_nexrad_archive_msg1.bz2", "bzip2-whole-file", nullptr},
      {"example_nexrad_archive_msg31_compressed.ar2v", "bzip2-blocks", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto bytes = read_file(dir / row.file);
    auto vol = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(vol.has_value()) << vol.error().message();
    EXPECT_EQ(vol->provenance.compression, row.compression);
    EXPECT_EQ(vol->provenance.source_format, model::SourceFormat::NexradLevel2);
    if (row.icao != nullptr) {
      EXPECT_EQ(vol->global_attrs.instrument_name, row.icao);
    }
    EXPECT_GT(vol->provenance.decoded_ray_count, 0u);
  }
}

// Everything a read decides, in one comparable text: sweeps, rays, times, angles and codes.
std::string digest(const model::Volume& v) {
  std::ostringstream out;
  out << v.sweeps.size() << ' ' << v.provenance.message_count << ' ' << v.provenance.decoded_ray_count << ' '
      << v.provenance.skipped_message_count << '\n';
  for (const auto& sw : v.sweeps) {
    out << sw.ray_count() << ' ' << sw.fixed_angle << ' ' << sw.complete << '\n';
    for (size_t r = 0; r < sw.ray_count(); ++r) out << sw.time[r] << ',' << sw.azimuth[r] << ',' << sw.elevation[r] << ';';
    for (const auto& f : sw.fields) {
      out << f.name.as_str() << f.rows << 'x' << f.gates << ':';
      uint64_t h = 1469598103934665603ull;
      for (uint32_t r = 0; r < f.rows; ++r) {
        for (uint32_t g = 0; g < f.gates; ++g) h = (h ^ raw_code(f, r, g)) * 1099511628211ull;
      }
      out << h << '\n';
    }
  }
  return out.str();
}

// LDM records decoded on the pool, and a gzip member whose CRC is checked in pieces on it. Under
// the sanitizers, where each read costs ten times as much, at one and all pool threads.
TEST(Level2Read, ResultsAreTheSameAtOneTwoAndAllPoolThreads) {
  for (const char* name : {"KLBB20160601_150025_V06", "KTLX19990503_235621.gz"}) {
    SCOPED_TRACE(name);
    const auto file = shared_data() / "nexrad_l2" / name;
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared sample data";
    const auto bytes = read_file(file);
    std::vector<std::string> digests;
    for (int threads : {1, 2, tbb::task_arena::automatic}) {
      if (SAMPLE_STRIDE > 1 && threads == 2) continue;
      tbb::task_arena arena(threads);
      arena.execute([&] {
        auto vol = read_volume_from_bytes(view(bytes));
        ASSERT_TRUE(vol.has_value()) << vol.error().message();
        digests.push_back(digest(*vol));
      });
    }
    ASSERT_EQ(digests.size(), SAMPLE_STRIDE > 1 ? 2u : 3u);
    for (size_t k = 1; k < digests.size(); ++k) EXPECT_EQ(digests[0], digests[k]) << k;
  }
}

// The frame walk reads a message that runs from one LDM record into the next: the records
// after the metadata record, joined and split again every 100,003 bytes (inside frames), read
// as the original file does.
TEST(Level2Read, MessagesAcrossLdmRecordBoundariesReadAsTheOriginal) {
  const auto file = shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared sample data";
  const auto bytes = read_file(file);
  auto records = collect_bzip_block_slices(view(bytes));
  ASSERT_TRUE(records.has_value() && records->has_value());
  std::vector<uint8_t> rest;
  for (size_t r = 1; r < (*records)->size(); ++r) {
    ASSERT_TRUE(decompress_bzip2_stream_into((**records)[r], rest, 16'777'216, "test").has_value());
  }
  const auto first = (**records)[0];
  std::vector<uint8_t> resplit(bytes.begin(), bytes.begin() + 28 + static_cast<ptrdiff_t>(first.size()));
  for (size_t at = 0; at < rest.size(); at += 100'003) {
    const size_t n = std::min<size_t>(100'003, rest.size() - at);
    std::vector<char> out(n + n / 50 + 1000);
    auto len = static_cast<unsigned int>(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, reinterpret_cast<char*>(rest.data() + at),
                                       static_cast<unsigned int>(n), 9, 0, 0),
              BZ_OK);
    const bool last = at + n == rest.size();
    const auto word = static_cast<uint32_t>(last ? -static_cast<int32_t>(len) : static_cast<int32_t>(len));
    for (int k = 3; k >= 0; --k) resplit.push_back(static_cast<uint8_t>(word >> (8 * k)));
    resplit.insert(resplit.end(), out.begin(), out.begin() + len);
  }
  auto original = read_volume_from_bytes(view(bytes));
  auto again = read_volume_from_bytes(view(resplit));
  ASSERT_TRUE(original.has_value());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(digest(*again), digest(*original));
}

// A file cut anywhere reads as a shorter valid volume or fails with a reader error; a cut
// never yields more rays than the whole file.
TEST(Level2Read, TruncatedRealFilesGiveAShorterVolumeOrAnError) {
  const auto dir = shared_data() / "nexrad_l2";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample data";
  for (const char* name : {"example_nexrad_archive_msg31_compressed.ar2v", "example_nexrad_archive_msg1.bz2"}) {
    SCOPED_TRACE(name);
    const auto bytes = read_file(dir / name);
    auto whole = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(whole.has_value());
    size_t ok = 0, failed = 0;
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 97) {
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
      auto r = read_volume_from_bytes(view(part));
      if (r) {
        ++ok;
        EXPECT_LE(r->provenance.decoded_ray_count, whole->provenance.decoded_ray_count) << "cut " << cut;
        if (!r->sweeps.empty() && r->provenance.decoded_ray_count < whole->provenance.decoded_ray_count) {
          EXPECT_FALSE(r->sweeps.back().complete) << "cut " << cut;
        }
      } else {
        ++failed;
        EXPECT_FALSE(r.error().message().empty());
      }
    }
    EXPECT_GT(ok + failed, 90u);
  }
}

// (offset, length) of each LDM record after the volume header.
std::vector<std::pair<size_t, size_t>> ldm_record_spans(const std::vector<uint8_t>& d) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t p = 24;
  while (p + 4 <= d.size()) {
    const auto c = static_cast<int32_t>(uint32_t{d[p]} << 24 | uint32_t{d[p + 1]} << 16 | uint32_t{d[p + 2]} << 8 |
                                        uint32_t{d[p + 3]});
    if (c == 0) break;
    const size_t n = static_cast<size_t>(std::abs(static_cast<int64_t>(c)));
    out.emplace_back(p, n);
    p += 4 + n;
    if (c < 0) break;
  }
  return out;
}

std::vector<uint8_t> without_span(const std::vector<uint8_t>& d, size_t from, size_t to) {
  std::vector<uint8_t> out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(to), d.end());
  return out;
}

// A piece taken out of the middle of a real volume (an LDM record, a real-time chunk) leaves a
// gap that its sweeps name; no such copy reads as whole, and the whole files do.
TEST(Level2Read, RadialsLostInsideARealVolumeCutTheirSweep) {
  const auto file = shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  const auto dir = shared_data() / "nexrad_l2_chunks" / "185";
  if (!std::filesystem::exists(file) || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample data";
  const auto klbb = read_file(file);
  auto whole = read_volume_from_bytes(view(klbb));
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->complete());
  {
    // Record 3 (radials 121 to 240 of sweep 0) out.
    auto v = read_volume_from_bytes(view(without_span(klbb, 274527, 395523)));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->sweeps[0].ray_count(), 600u);
    EXPECT_FALSE(v->sweeps[0].complete);
    EXPECT_FALSE(v->complete());
    EXPECT_EQ(v->provenance.warnings, std::vector<std::string>{"sweep 0: 120 radials missing after azimuth number 120"});
    EXPECT_EQ(v->provenance.incomplete, std::nullopt);
  }
  const auto records = ldm_record_spans(klbb);
  ASSERT_GT(records.size(), 40u);
  // Every record but the first and the last (a sample under the sanitizers).
  for (size_t k = 1; k + 1 < records.size(); k += SAMPLE_STRIDE) {
    SCOPED_TRACE("record " + std::to_string(k));
    const auto [p, n] = records[k];
    auto v = read_volume_from_bytes(view(without_span(klbb, p, p + 4 + n)));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_FALSE(v->complete());
    EXPECT_TRUE(std::any_of(v->provenance.warnings.begin(), v->provenance.warnings.end(),
                            [](const std::string& w) { return w.find("radials missing") != std::string::npos; }));
  }

  std::vector<std::vector<uint8_t>> chunks;
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  for (const auto& c : names) chunks.push_back(read_file(c));
  auto joined_without = [&](size_t left_out) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k < chunks.size(); ++k) {
      if (k != left_out) out.insert(out.end(), chunks[k].begin(), chunks[k].end());
    }
    return out;
  };
  auto series = read_volume_from_bytes(view(joined_without(chunks.size())));
  ASSERT_TRUE(series.has_value());
  EXPECT_TRUE(series->complete());
  // Chunks 005 to 007 hold sweep 1's radials 1-120, 121-240 and 241-360, 008 to 010 sweep 2's.
  struct Left {
    size_t chunk;  // index in the series: chunk 006 is 5
    size_t sweep;
    std::string warning;
  };
  const Left lefts[] = {
      {5, 1, "sweep 1: 120 radials missing after azimuth number 120"},
      {6, 1, "sweep 1: radials missing after azimuth number 240, where it ends with no end-of-elevation radial"},
      {7, 2, "sweep 2: 120 radials missing before azimuth number 121"},
  };
  for (const Left& l : lefts) {
    SCOPED_TRACE(names[l.chunk].filename().string());
    auto v = read_volume_from_bytes(view(joined_without(l.chunk)));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->sweeps.size(), 16u);
    EXPECT_EQ(v->sweeps[l.sweep].ray_count(), 240u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(v->sweeps[i].complete, i != l.sweep) << i;
    EXPECT_EQ(v->provenance.warnings, std::vector<std::string>{l.warning});
  }
}

// The elevation numbers of the radials each sweep took (byte 22 of the Message 31 data header).
class CutNumbers final : public RadialObserver {
 public:
  void message_31(Bytes body, size_t sweep, size_t, const messages::DecodedRadial&) override {
    numbers[sweep].insert(static_cast<uint8_t>(body[22]));
  }
  [[nodiscard]] bool wants_radials() const override { return false; }
  std::map<size_t, std::set<uint8_t>> numbers;
};

struct ReadCuts {
  model::Volume volume;
  bool mixed = false;  // some sweep holds radials of two elevation numbers
};

ReadCuts read_noting_cuts(const std::vector<uint8_t>& bytes) {
  CutNumbers seen;
  auto b = builder_observed(view(bytes), seen);
  EXPECT_TRUE(b.has_value()) << b.error().message();
  if (!b) return {};
  auto done = std::move(*b).finish();
  EXPECT_TRUE(done.has_value()) << done.error().message();
  if (!done) return {};
  ReadCuts out{std::move(done->volume)};
  for (const auto& [sweep, numbers] : seen.numbers) out.mixed = out.mixed || numbers.size() > 1;
  return out;
}

// A whole cut lost from a real volume (the LDM records or real-time chunks that held it) is
// named; a cut that lost its start keeps to a sweep of its own instead of joining the cut before
// it at nearly the same angle (KLBB's 1.45 deg Doppler cut after its surveillance cut).
TEST(Level2Read, CutsLostFromARealVolumeAreNamedAndKeptApart) {
  const auto file = shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared sample data";
  const auto klbb = read_file(file);
  struct Case {
    const char* name;
    size_t from, to;  // the bytes taken out
    size_t sweeps;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"records 25 to 27: the 2.42 deg cut", 2347935, 2728281, 10,
       {"incomplete volume: elevation cut 5 (2.42 deg) is missing between sweeps 3 and 4"}},
      {"record 19: the first 120 radials of the 1.45 deg Doppler cut", 2017630, 2090405, 11,
       {"sweep 3: 120 radials missing before azimuth number 121"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCuts r = read_noting_cuts(without_span(klbb, c.from, c.to));
    EXPECT_FALSE(r.mixed);
    EXPECT_EQ(r.volume.sweeps.size(), c.sweeps);
    EXPECT_FALSE(r.volume.complete());
    EXPECT_EQ(r.volume.provenance.warnings, c.warnings);
  }
}

// Every run of 3 and of 6 LDM records out of the middle of KLBB and KFTG, and every run of 3
// chunks out of the TDWR real-time series (a sample of them under the sanitizers): each copy
// reads incomplete, and no sweep holds radials of two cuts.
TEST(Level2Read, RunsOfRecordsOrChunksLostFromARealVolumeAreNamed) {
  const auto klbb = shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  const auto kftg = shared_data() / ".." / "more-data" / "nexrad_l2" / "Level2_KFTG_20150430_1419.ar2v";
  const auto dir = shared_data() / "nexrad_l2_chunks" / "185";
  if (!std::filesystem::exists(klbb) || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared sample data";
  auto expect_marked = [](const std::vector<uint8_t>& whole, const std::vector<size_t>& cuts, size_t run) {
    // `cuts`: the offsets where the pieces start, and where the last ends.
    ReadCuts all = read_noting_cuts(whole);
    EXPECT_TRUE(all.volume.complete());
    EXPECT_FALSE(all.mixed);
    // Under the sanitizers a sample of the runs, a different one for each run length.
    for (size_t k = 1 + run % SAMPLE_STRIDE; k + run + 1 < cuts.size(); k += SAMPLE_STRIDE) {
      SCOPED_TRACE("pieces " + std::to_string(k) + " to " + std::to_string(k + run - 1));
      ReadCuts r = read_noting_cuts(without_span(whole, cuts[k], cuts[k + run]));
      EXPECT_FALSE(r.volume.complete());
      EXPECT_FALSE(r.mixed);
    }
  };
  auto record_starts = [](const std::vector<uint8_t>& d) {
    std::vector<size_t> out;
    const auto spans = ldm_record_spans(d);
    for (const auto& [p, n] : spans) out.push_back(p);
    const auto& [p, n] = spans.back();
    out.push_back(p + 4 + n);
    return out;
  };
  std::vector<std::filesystem::path> files = {klbb};
  if (std::filesystem::exists(kftg)) files.push_back(kftg);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const auto d = read_file(f);
    for (size_t run : {3, 6}) expect_marked(d, record_starts(d), run);
  }
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> series;
  std::vector<size_t> starts;
  for (const auto& c : names) {
    starts.push_back(series.size());
    const auto bytes = read_file(c);
    series.insert(series.end(), bytes.begin(), bytes.end());
  }
  starts.push_back(series.size());
  expect_marked(series, starts, 3);
}

// A real file cut 4 to 7 bytes into an LDM record (in the stream's magic) reads its whole
// sweeps before the record, the cut named; record 7 starts at byte 878685, after sweep 0.
TEST(Level2Read, ARealFileCutInsideARecordsMagicKeepsTheSweepsBefore) {
  const auto file = shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared sample data";
  const auto klbb = read_file(file);
  for (size_t into = 4; into <= 7; ++into) {
    SCOPED_TRACE(into);
    const std::vector<uint8_t> cut(klbb.begin(), klbb.begin() + static_cast<std::ptrdiff_t>(878685 + into));
    auto v = read_volume_from_bytes(view(cut));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->sweeps.size(), 1u);
    EXPECT_EQ(v->sweeps[0].ray_count(), 720u);
    // Sweep 0 ends with its end-of-elevation radial: whole; the volume stops after it.
    EXPECT_TRUE(v->sweeps[0].complete);
    EXPECT_FALSE(v->complete());
    EXPECT_EQ(v->provenance.warnings,
              (std::vector<std::string>{
                  "the input ends inside a record: truncated LDM record 7 at offset 878685: need 101697 bytes, have " +
                      std::to_string(into - 4),
                  "incomplete volume: the input ends after sweep 0 with no end-of-volume radial; VCP 21 declares 11 "
                  "cuts"}));
  }
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad
