// The seed corpus of the decoder's fuzz target (testdata/bzip2_decode) is what our encoder
// writes for the inputs below. This test checks the committed files against a fresh encode;
// run it with MIRVOK_WRITE_CORPUS=1 to (re)write them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mirvok_radar_bzip2/decoder.h"
#include "mirvok_radar_bzip2/enc/encoder.h"
#include "mirvok_radar_bzip2/oracle_test_util.h"

namespace mirvok_radar_bzip2 {
namespace {

using testing::Buf;

struct Seed {
  const char* file;
  Buf data;
  std::uint8_t level;
};

// Each entry ties a file name to the input and level it is encoded with. Changing either makes the
// committed file stale until the corpus is rewritten.
std::vector<Seed> seeds() {
  Buf multi;
  for (int k = 0; k < 3; ++k) {
    Buf part = testing::runs_bytes(95000, 40 + k);
    multi.insert(multi.end(), part.begin(), part.end());
  }
  return {
      {"empty.bz2", {}, 9},
      {"one_byte.bz2", {0x5A}, 9},
      {"text_level1.bz2", testing::text_bytes(3000), 1},
      {"random_level9.bz2", testing::random_bytes(700, 21), 9},
      {"run_1000.bz2", Buf(1000, 0x41), 9},
      {"periodic_level5.bz2", testing::periodic_bytes(4000, 7), 5},
      {"all_values_level2.bz2", testing::periodic_bytes(2560, 256), 2},
      {"radar_runs_three_blocks_level1.bz2", multi, 1},
  };
}

TEST(FuzzCorpus, SeedsAreWhatOurEncoderWrites) {
  const std::filesystem::path dir = std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata" / "bzip2_decode";
  // Only the presence of the variable counts, so MIRVOK_WRITE_CORPUS=0 also rewrites the files.
  const bool write = std::getenv("MIRVOK_WRITE_CORPUS") != nullptr;
  for (const auto& seed : seeds()) {
    SCOPED_TRACE(seed.file);
    enc::Encoder e(seed.level);
    const Buf stream = e.encode(std::span<const std::uint8_t>(seed.data));
    // A failed EXPECT does not stop the loop, so in write mode an oversized stream still reaches
    // the disk although the test fails.
    EXPECT_LE(stream.size(), 8192u);
    const auto path = dir / seed.file;
    if (write) {
      std::filesystem::create_directories(dir);
      // The ofstream is a temporary that closes at the end of this statement, so its buffer is
      // flushed before the ifstream below opens the same file.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                  static_cast<std::streamsize>(stream.size()));
    }
    std::ifstream in(path, std::ios::binary);
    // A missing file ends the whole test here, leaving the later seeds unchecked.
    ASSERT_TRUE(in.good()) << "missing seed " << path;
    // The extra parentheses keep this from being parsed as a function declaration.
    const Buf committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(committed == stream);
    Decoder d;
    Buf back;
    // Decodes the bytes read from the file, not the fresh stream, so a stale file that still holds
    // the right data fails only the comparison above.
    ASSERT_TRUE(d.decode_stream_into(std::span<const std::uint8_t>(committed), back).has_value());
    EXPECT_TRUE(back == seed.data);
  }
}

}  // namespace
}  // namespace mirvok_radar_bzip2
