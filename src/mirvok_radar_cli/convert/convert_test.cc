// The convert and publish bodies: output names, refusals, every real file converted to the four
// formats and read back by our readers, chunks, gzip, and conversions killed mid-write.
#include "mirvok_radar_cli/convert/convert.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>
#include <iterator>
#include <random>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/file_size_limit.h"

namespace mirvok_radar_cli::convert {
namespace {

using backend::OutputFormat;

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag) : path(fs::temp_directory_path() / ("mirvok_convert_" + tag + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path shared(const char* rel) { return fs::path(MIRVOK_SHARED_DATA_DIR) / rel; }

void quiet(const std::string&) {}

TEST(Convert, SplitNames) {
  const std::pair<const char*, const char*> cases[] = {{"d/out.ar2v.gz", "d/out_2.ar2v.gz"}, {"out", "out_2"},
                                                       {".hidden", ".hidden_2"},           {"data.lvl.GZ", "data_2.lvl.GZ"},
                                                       {"a.b.c", "a.b_2.c"},               {".x.gz", ".x_2.gz"},
                                                       {"d/bad-\xff.h5", "d/bad-\xff_2.h5"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(split_name(in, 2), fs::path(out)) << in;
}

TEST(Convert, SiteOverride) {
  EXPECT_EQ(*site_override(std::string("  KTLX")), std::string("  KTLX"));
  EXPECT_FALSE(*site_override(std::nullopt));
  EXPECT_EQ(site_override(std::string(" \t")).error().text(), "--site ` \t` must be a non-empty ASCII identifier");
  EXPECT_EQ(site_override(std::string("K\xC3\x89")).error().exit_status(), 2);
}

TEST(Convert, OptionRefusals) {
  const auto backends = backend::Backends::builtin();
  std::string out;
  ConvertOptions o;
  o.chunks = true;
  o.level2.compression = backend::Level2Compression::None;
  EXPECT_EQ(run(o, backends, out, quiet).error().text(),
            "real-time chunks are bzip2 LDM records: --chunks takes no --level2-compression none");
  o.level2.compression = backend::Level2Compression::Bzip2;
  o.edit.split_scan_cycles = true;
  EXPECT_EQ(run(o, backends, out, quiet).error().text(),
            "--chunks writes one volume: select one scan cycle's sweeps with --sweeps instead of --split-scan-cycles");
  o.edit.split_scan_cycles = false;
  o.to = OutputFormat::Odim;
  auto e = run(o, backends, out, quiet);
  EXPECT_EQ(e.error().text(), "the ODIM_H5 writer in this build cannot write real-time chunks");
  EXPECT_EQ(e.error().exit_status(), 3);
  EXPECT_TRUE(out.empty());
}

// An --output that names a directory (ending in "/", ending in "." or "..", which no file can be
// renamed to, or one that is there) is refused before anything is read or made, with or without
// --force, saying what to give instead; with --chunks it is the directory of the chunks.
TEST(Convert, AnOutputNamingADirectoryIsRefusedLeavingNothing) {
  TempDir dir("dir_output");
  fs::create_directories(dir.path / "there");
  const auto backends = backend::Backends::builtin();
  for (const std::string name : {"out/", "out/deeper/", "there/", "there", "out/.", "out/deeper/..", "there/.", "there/..",
                                 "out/./", "."}) {
    for (const bool force : {false, true}) {
      ConvertOptions o;
      o.inputs = {dir.path / "missing-input"};
      o.to = OutputFormat::Odim;
      o.output = dir.path / name;
      o.force = force;
      std::string out;
      auto e = run(o, backends, out, quiet);
      ASSERT_FALSE(e) << name;
      EXPECT_EQ(e.error().text(), "--output " + o.output.string() +
                                      " names a directory: give the path of the file to write (a directory only with --chunks)")
          << name;
      EXPECT_EQ(e.error().exit_status(), 2) << name;
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(fs::exists(dir.path / "out")) << name;
    }
  }
  // With --chunks the same path gets past the check (and fails here on the missing input).
  ConvertOptions o;
  o.inputs = {dir.path / "missing-input"};
  o.to = OutputFormat::Level2;
  o.chunks = true;
  o.output = dir.path / "out/";
  std::string out;
  auto e = run(o, backends, out, quiet);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text().find("names a directory"), std::string::npos) << e.error().text();
}

struct Converted {
  std::string out;
  std::vector<std::string> err;
};

mirvok_radar_base::Result<Converted, CliError> convert(ConvertOptions o) {
  Converted c;
  MIRVOK_TRY(run(o, backend::Backends::builtin(), c.out, [&](const std::string& l) { c.err.push_back(l); }));
  return c;
}

class RealFiles : public ::testing::TestWithParam<const char*> {};

// Every real file to each format; what is written reads back through the router with as many
// sweeps (Level II may refuse a volume, with its reason).
TEST_P(RealFiles, ConvertToEveryFormat) {
  const fs::path input = shared(GetParam());
  if (!fs::exists(input)) GTEST_SKIP() << "no shared data";
  TempDir dir(input.filename().string());
  for (OutputFormat f : backend::OUTPUT_FORMATS) {
    ConvertOptions o;
    o.inputs = {input};
    o.to = f;
    o.output = dir.path / ("out." + std::string(backend::format_name(f)));
    o.level2.drop_negative_range_gates = true;
    o.edit.position = backend::SitePosition{35.3, -97.3, 370};
    // Message 1 volumes name no site: the override gives Level II its identifier.
    if (input.filename().string().starts_with("KTLX1999") || input.filename().string().starts_with("example_nexrad_archive_msg1")) {
      o.site = "KTLX";
    }
    auto c = convert(o);
    if (!c) {
      // Neither Level II nor ODIM_H5 holds an RHI.
      ASSERT_TRUE((f == OutputFormat::Level2 || f == OutputFormat::Odim) && input.filename().string().find("_RHI") != std::string::npos)
          << c.error().text();
      EXPECT_EQ(c.error().kind, CliError::Kind::Backend) << c.error().text();
      EXPECT_FALSE(fs::exists(o.output));
      continue;
    }
    const auto bytes = slurp(o.output);
    EXPECT_EQ(c->out.substr(0, 6 + o.output.string().size()), "wrote " + o.output.string());
    EXPECT_NE(c->out.find(std::to_string(bytes.size()) + " bytes"), std::string::npos) << c->out;
    auto back = open::route({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, false);
    ASSERT_TRUE(back) << backend::format_name(f) << ": " << back.error();
    EXPECT_GT(back->volume.sweeps.size(), 0u);
    // A CfRadial 1 file of a volume with a platform track states the position per ray.
    const bool tracked = std::any_of(back->volume.sweeps.begin(), back->volume.sweeps.end(),
                                     [](const auto& s) { return s.platform_track.has_value(); });
    if (!(tracked && f == OutputFormat::CfRadial1)) {
      EXPECT_NEAR(back->volume.latitude.value_or(0), 35.3, 1e-5) << backend::format_name(f);
    }
    if (f != OutputFormat::Fm301) continue;
    // An existing output is refused unless forced.
    auto again = convert(o);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), o.output.string() + " exists (pass --force to replace it)");
    o.force = true;
    EXPECT_TRUE(convert(o));
  }
}

INSTANTIATE_TEST_SUITE_P(Shared, RealFiles,
                         // The largest volume (KLBB) is converted by tests/python/test_convert.py.
                         ::testing::Values("nexrad_l2/KTLX19990503_235621.gz",
                                           "nexrad_l2/example_nexrad_archive_msg1.bz2",
                                           "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v",
                                           "odim/knmi_polar_volume.h5", "odim/bejab.pvol.hdf", "odim/T_PAZA63_C_LFPW_20230420065041.h5",
                                           "cfradial1/example_cfradial_ppi.nc",
                                           "cfradial1/cfrad.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
                                           "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
                                           "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
                                           "dorade/swp.1140703215739.KLTX.317.0.9_SUR_v775"),
                         [](const auto& info) {
                           std::string n = fs::path(info.param).filename().string();
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(Convert, ChunksGzipAndSplit) {
  const fs::path input = shared("nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v");
  if (!fs::exists(input)) GTEST_SKIP() << "no shared data";
  TempDir dir("chunks");
  ConvertOptions o;
  o.inputs = {input};
  o.output = dir.path / "chunks";
  o.chunks = true;
  auto c = convert(o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->out.starts_with("wrote ")) << c->out;
  EXPECT_NE(c->out.find(" chunk(s) in " + (dir.path / "chunks").string() + "/"), std::string::npos) << c->out;
  auto again = convert(o);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().ends_with(" exists (pass --force to replace it)"));

  o.chunks = false;
  o.gzip = true;
  o.output = dir.path / "v.ar2v.gz";
  o.edit.split_scan_cycles = true;
  c = convert(o);
  ASSERT_TRUE(c) << c.error().text();
  const auto gz = slurp(dir.path / "v_1.ar2v.gz");
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  auto back = open::route({reinterpret_cast<const std::byte*>(gz.data()), gz.size()}, false);
  EXPECT_TRUE(back) << back.error();
}

TEST(Publish, NoVolumeAndEveryInputOpenedFirst) {
  const fs::path input = shared("nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v");
  if (!fs::exists(input)) GTEST_SKIP() << "no shared data";
  TempDir dir("publish");
  PublishOptions p;
  p.inputs = {input, dir.path / "missing"};
  p.dir = dir.path / "root";
  std::string out;
  EXPECT_FALSE(publish(p, backend::Backends::builtin(), out, quiet));
  EXPECT_FALSE(fs::exists(p.dir));
  const fs::path records = shared("nexrad_l2_chunks/185/20260811-225858-002-I");
  if (fs::exists(records)) {
    p.inputs = {records};
    EXPECT_EQ(publish(p, backend::Backends::builtin(), out, quiet).error().text(), records.string() + ": holds no radar volume");
  }
  p.inputs = {input};
  ASSERT_TRUE(publish(p, backend::Backends::builtin(), out, quiet));
  EXPECT_TRUE(out.starts_with("published ")) << out;
  EXPECT_NE(out.find("/dir.list)"), std::string::npos) << out;
}

// A conversion killed at random points never leaves a partial file under the target's name.
TEST(Convert, KilledConversionsNeverLeaveAPartialTarget) {
  const fs::path input = shared("odim/bejab.pvol.hdf");
  if (!fs::exists(input)) GTEST_SKIP() << "no shared data";
  TempDir dir("kill");
  ConvertOptions o;
  o.inputs = {input};
  o.to = OutputFormat::CfRadial1;
  o.output = dir.path / "reference.nc";
  ASSERT_TRUE(convert(o));
  const std::string whole = slurp(o.output);
  o.output = dir.path / "out.nc";
  o.force = true;
  std::mt19937 rng(99);
  for (int trial = 0; trial < 100; ++trial) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string out;
      ::_exit(run(o, backend::Backends::builtin(), out, quiet) ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(rng));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (fs::exists(o.output)) {
      ASSERT_EQ(slurp(o.output), whole) << "trial " << trial;
    }
  }
  // The next conversion to the same target removes the temporary files the killed ones left.
  ASSERT_TRUE(convert(o));
  std::vector<std::string> hidden;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().filename().string());
  EXPECT_EQ(hidden, std::vector<std::string>{});
  EXPECT_EQ(slurp(o.output), whole);
}

// A file system that takes no more bytes (a file-size limit here, as a full disk) fails the
// conversion with the target's path, not the hidden temporary file's nor none at all.
TEST(Convert, FailedWritesNameTheTarget) {
  const fs::path input = shared("odim/bejab.pvol.hdf");
  if (!fs::exists(input)) GTEST_SKIP() << "no shared data";
  TempDir dir("full");
  ConvertOptions o;
  o.inputs = {input};
  // Into the directory, and into one the conversion makes (and takes away again).
  for (const fs::path& output : {dir.path / "out.h5", dir.path / "new" / "out.h5"}) {
    o.output = output;
    for (const auto to : {OutputFormat::Odim, OutputFormat::Level2}) {
      o.to = to;
      const std::string text = testing::with_file_size_limit(100000, [&] {
        std::string out;
        auto r = run(o, backend::Backends::builtin(), out, quiet);
        return r ? std::string("success") : r.error().text();
      });
      EXPECT_EQ(text, o.output.string() + ": File too large") << static_cast<int>(to);
      EXPECT_TRUE(fs::is_empty(dir.path));
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_cli::convert

namespace mirvok_radar_cli::convert {
namespace {

TEST(Convert, BodiesRunOnAPoolOfTheirOwn) {
  int concurrency = 0;
  ASSERT_TRUE(with_threads(3, [&]() -> mirvok_radar_base::Status<CliError> {
    concurrency = tbb::this_task_arena::max_concurrency();
    return {};
  }));
  EXPECT_EQ(concurrency, 3);
  auto refused = with_threads(0, [] { return mirvok_radar_base::Status<CliError>{}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "--threads 0: the count must be 1 to 4096");
  EXPECT_EQ(refused.error().exit_status(), 1);
  // More threads than the machine has cores: every one of them takes part in the work at once.
  const size_t n = std::max<size_t>(std::thread::hardware_concurrency(), 1) + 2;
  std::atomic<size_t> arrived = 0;
  std::mutex m;
  std::set<std::thread::id> ids;
  ASSERT_TRUE(with_threads(n, [&]() -> mirvok_radar_base::Status<CliError> {
    EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), n);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>&) {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      // Each item holds its thread until all have started, so n items need n threads.
      ++arrived;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (arrived.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }, tbb::simple_partitioner());
    return {};
  }));
  EXPECT_EQ(ids.size(), n);
  EXPECT_LT(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), n);
  auto passed = with_threads(std::nullopt, [] { return mirvok_radar_base::Status<CliError>(mirvok_radar_base::fail(CliError::of(CliError::Kind::Usage, "x"))); });
  EXPECT_EQ(passed.error().text(), "x");
}

}  // namespace
}  // namespace mirvok_radar_cli::convert
