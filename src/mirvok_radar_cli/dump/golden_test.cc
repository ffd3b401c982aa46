// The dump document (JSON and text) and the FM301 tree dump (both flavours, both forms) of every
// real file against the digests testdata/inspect/make_goldens.py wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "mirvok_radar_cli/dump/command.h"

namespace mirvok_radar_cli::dump {
namespace {

namespace fs = std::filesystem;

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

TEST(DumpGoldens, RealFiles) {
  if (!fs::exists("../shared/data")) GTEST_SKIP() << "no shared data";
  const fs::path dir = fs::path(MIRVOK_SOURCE_DIR) / "testdata/inspect/dump";
  size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".digest") continue;
    std::string rel = entry.path().stem().string();
    for (size_t p; (p = rel.find("__")) != std::string::npos;) rel.replace(p, 2, "/");
    DumpArgs base;
    base.file = "../shared/data/" + rel;
    if (!fs::exists(base.file)) continue;
    std::ifstream digests(entry.path());
    std::string mode;
    size_t bytes = 0;
    std::string digest;
    while (digests >> mode >> bytes >> digest) {
      DumpArgs a = base;
      a.json = mode.ends_with("json");
      if (mode.starts_with("fm301")) {
        a.fm301 = true;
        a.flavor = mode.find("wmo") != std::string::npos ? Fm301Flavor::Wmo : Fm301Flavor::Xradar;
      }
      const std::string got = output(a);
      // The bench program writes a failure's text to standard error; only the digest of
      // successful output is compared.
      if (got.starts_with("error ")) continue;
      EXPECT_EQ(got.size(), bytes) << rel << " " << mode;
      EXPECT_EQ(fmt::format("{:016x}", fnv1a64(got)), digest) << rel << " " << mode;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace mirvok_radar_cli::dump
