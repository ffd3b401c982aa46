// The bench command: statistics of given durations, the throughput floor, the report forms, and
// runs over real files: rays, a failure after the first row, a device refused at the input cap,
// the decoder pool's thread count and a count the pool cannot start.
#include "mirvok_radar_cli/bench/bench.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace mirvok_radar_cli::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path shared(const char* rel) { return fs::path(MIRVOK_SHARED_DATA_DIR) / rel; }

std::vector<Nanoseconds> ms(std::initializer_list<int> values) {
  std::vector<Nanoseconds> out;
  for (int v : values) out.push_back(std::chrono::milliseconds(v));
  return out;
}

TEST(BenchStatistics, Table) {
  struct Case {
    const char* name;
    std::vector<Nanoseconds> durations;
    Nanoseconds min, median, mean, max;
  };
  const Case cases[] = {
      {"one iteration", ms({7}), 7ms, 7ms, 7ms, 7ms},
      {"even count: middle two halved", ms({40, 10, 30, 20}), 10ms, 25ms, 25ms, 40ms},
      {"odd count: the middle one", ms({90, 10, 20}), 10ms, 20ms, 40ms, 90ms},
      {"odd nanosecond totals round down", {1ns, 2ns}, 1ns, 1ns, 1ns, 2ns},
  };
  for (const auto& c : cases) {
    const Statistics s = statistics(c.durations);
    EXPECT_EQ(s.min, c.min) << c.name;
    EXPECT_EQ(s.median, c.median) << c.name;
    EXPECT_EQ(s.mean, c.mean) << c.name;
    EXPECT_EQ(s.max, c.max) << c.name;
  }
  EXPECT_DOUBLE_EQ(milliseconds(25ms), 25.0);
  EXPECT_DOUBLE_EQ(milliseconds(Nanoseconds(1'500'000'000)), 1500.0);
  // An instant decode divides by 1e-9 seconds, never by zero.
  EXPECT_DOUBLE_EQ(mb_per_s(2'000'000, 0ns), 2.0 / 1e-9);
  EXPECT_DOUBLE_EQ(mb_per_s(2'000'000, 1s), 2.0);
}

TEST(BenchReport, TextAndSortedJson) {
  FileResult r;
  r.path = "dir/KTLX.ar2v";
  r.shown = "KTLX.ar2v";
  r.size_bytes = 1'234'567;
  r.iterations = 3;
  r.rays = 720;
  r.stats = statistics(ms({10, 20, 90}));
  EXPECT_EQ(header_line(), "file                                           size    min ms    median      mean      MB/s  rays\n");
  EXPECT_EQ(row_line(r), "KTLX.ar2v                                   1.23 MB     10.00     20.00     40.00      61.7  720\n");
  EXPECT_EQ(footer_line(3, 2), "3 iteration(s) per file, 2 decoder thread(s); MB/s is input bytes over the median\n");
  const std::string json = json_report({r}, true, 2);
  EXPECT_EQ(json.back(), '\n');
  EXPECT_TRUE(json.starts_with("{\n  \"metadata\": true,\n  \"results\": [\n    {\n      \"iterations\": 3,")) << json;
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["threads"], 2);
  const auto& o = parsed["results"][0];
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"iterations", "max_ms", "mb_per_s", "mean_ms", "median_ms", "min_ms", "path",
                                            "rays", "size_bytes"}));
  // The text keeps that order: each key appears after the one before it.
  size_t at = 0;
  for (const auto& k : keys) {
    const size_t found = json.find("\"" + k + "\"", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  EXPECT_EQ(o["median_ms"], 20.0);
  EXPECT_EQ(o["path"], "dir/KTLX.ar2v");
}

TEST(BenchRun, ThreadCounts) {
  struct Case {
    std::optional<uint32_t> threads;
    const char* error;  // null: starts
  };
  const Case cases[] = {
      {2u, nullptr},
      {1u, nullptr},
      {4294967295u, "cannot start the thread pool: 4294967295 threads asked for; the pool takes 1 to 4096"},
      {0u, "cannot start the thread pool: 0 threads asked for; the pool takes 1 to 4096"},
  };
  for (const auto& c : cases) {
    auto d = Decoder::make(c.threads, false);
    if (c.error == nullptr) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->threads(), *c.threads);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.error);
      EXPECT_EQ(d.error().exit_status(), 1);
    }
  }
}

TEST(BenchRun, RealFiles) {
  const fs::path l2 = shared("nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v");
  // The VAD wind profile is a graphic product: no data array to make a volume of.
  const fs::path vwp = shared("nexrad_l3/KOUN_SDUS34_NVWTLX_201305202016");
  if (!fs::exists(l2) || !fs::exists(vwp)) GTEST_SKIP() << "no shared data";
  {
    BenchArgs a;
    a.files = {l2, vwp};
    a.iterations = 2;
    a.warmup = 0;
    a.threads = 2;
    mirvok_radar_base::StringOut out;
    ASSERT_TRUE(run(a, out));
    const std::string text = out.text();
    EXPECT_TRUE(text.starts_with(header_line())) << text;
    EXPECT_NE(text.find("\nexample_nexrad_archive_msg31_compressed.ar2v "), std::string::npos) << text;
    // The product decodes but holds no data array: timed, with 0 rays.
    EXPECT_NE(text.find("\nKOUN_SDUS34_NVWTLX_201305202016 "), std::string::npos);
    EXPECT_NE(text.find("  0\n2 iteration(s) per file, 2 decoder thread(s);"), std::string::npos) << text;
  }
  {
    BenchArgs a;
    a.files = {l2};
    a.iterations = 1;
    a.json = true;
    a.metadata = true;
    mirvok_radar_base::StringOut out;
    ASSERT_TRUE(run(a, out));
    const auto doc = nlohmann::json::parse(out.text());
    EXPECT_EQ(doc["metadata"], true);
    EXPECT_GT(doc["results"][0]["rays"].get<size_t>(), 0u);
    EXPECT_EQ(doc["results"][0]["min_ms"], doc["results"][0]["max_ms"]);
    EXPECT_EQ(doc["results"][0]["size_bytes"], fs::file_size(l2));
  }
  {
    // The first file's row is out before the second, missing, file ends the run.
    BenchArgs a;
    a.files = {l2, "/nonexistent/missing.ar2v"};
    a.iterations = 1;
    mirvok_radar_base::StringOut out;
    auto r = run(a, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "/nonexistent/missing.ar2v: No such file or directory");
    EXPECT_NE(out.text().find("example_nexrad_archive_msg31_compressed.ar2v"), std::string::npos);
    EXPECT_EQ(out.text().find("iteration(s)"), std::string::npos);
    // With --json nothing is printed before a failure.
    a.json = true;
    mirvok_radar_base::StringOut json_out;
    EXPECT_FALSE(run(a, json_out));
    EXPECT_TRUE(json_out.text().empty());
  }
}

TEST(BenchRun, DeviceIsRefusedUnread) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP();
  BenchArgs a;
  a.files = {"/dev/zero"};
  mirvok_radar_base::StringOut out;
  auto r = run(a, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "/dev/zero: is a character device, not a regular file");
}

}  // namespace
}  // namespace mirvok_radar_cli::bench
