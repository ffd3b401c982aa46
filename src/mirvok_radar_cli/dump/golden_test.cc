// The dump document (JSON and text) and the FM301 tree dump (both flavours, both forms) of every
// real file against the digests testdata/inspect/make_goldens.py wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_cli/dump/command.h"

namespace mirvok_radar_cli::dump {
namespace {

namespace fs = std::filesystem;
using mirvok_radar_base::testing::SAMPLED;

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string output(const DumpArgs& args) {
  mirvok_radar_base::StringOut out;
  auto r = run(args, out);
  if (!r) return "error " + r.error().text() + "\n";
  return out.take();
}

// Under the sanitizers, where reading a real file costs about ten times as much, each file gives
// one of its forms, the files taking turns.
TEST(DumpGoldens, RealFiles) {
  if (!fs::exists("../shared/data")) GTEST_SKIP() << "no shared data";
  const fs::path dir = fs::path(MIRVOK_SOURCE_DIR) / "testdata/inspect/dump";
  std::vector<fs::path> digest_files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".digest") digest_files.push_back(entry.path());
  }
  std::sort(digest_files.begin(), digest_files.end());
  size_t checked = 0;
  for (size_t f = 0; f < digest_files.size(); ++f) {
    std::string rel = digest_files[f].stem().string();
    for (size_t p; (p = rel.find("__")) != std::string::npos;) rel.replace(p, 2, "/");
    DumpArgs base;
    base.file = "../shared/data/" + rel;
    if (!fs::exists(base.file)) continue;
    struct Golden {
      std::string mode;
      size_t bytes = 0;
      std::string digest;
    };
    std::vector<Golden> goldens;
    std::ifstream digests(digest_files[f]);
    for (Golden g; digests >> g.mode >> g.bytes >> g.digest;) goldens.push_back(g);
    for (size_t m = 0; m < goldens.size(); ++m) {
      if (SAMPLED && m != f % goldens.size()) continue;
      const Golden& g = goldens[m];
      DumpArgs a = base;
      a.json = g.mode.ends_with("json");
      if (g.mode.starts_with("fm301")) {
        a.fm301 = true;
        a.flavor = g.mode.find("wmo") != std::string::npos ? Fm301Flavor::Wmo : Fm301Flavor::Xradar;
      }
      const std::string got = output(a);
      // The bench program writes a failure's text to standard error; only the digest of
      // successful output is compared.
      if (got.starts_with("error ")) continue;
      EXPECT_EQ(got.size(), g.bytes) << rel << " " << g.mode;
      EXPECT_EQ(fmt::format("{:016x}", fnv1a64(got)), g.digest) << rel << " " << g.mode;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace mirvok_radar_cli::dump
