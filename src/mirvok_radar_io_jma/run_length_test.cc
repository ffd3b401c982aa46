/*
 * Runs the decoder on small packed streams whose expansion can be worked out by hand, covering
 * digit arithmetic, value widths, refusals, and levels outside the table. The table values are ten
 * times the level number, so an output value shows which level produced it.
 */
#include "mirvok_radar_io_jma/run_length.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_io_jma/test_grib2.h"

namespace mirvok_radar_io_jma::run_length {
namespace {

using namespace mirvok_radar_io_jma::testing;

// `n` must be at least 1, because entry 0 is written unconditionally. That entry is NaN, standing
// for a level without a value.
std::vector<float> table(size_t n) {
  std::vector<float> t(n);
  t[0] = NAN;
  for (size_t i = 1; i < n; ++i) t[i] = static_cast<float>(i) * 10.0f;
  return t;
}

TEST(RunLength, ExpandsRunsWithBaseBDigits) {
  OutOfTable oot;
  // bits 8, MV 100: G 101, B 155; level 7 then digits 2 and 1 give 1 + 2 + 155 copies.
  const auto levels = table(101);
  auto out = run_length_decode_mapped(view(pack({7, 103, 102}, 8)), 8, 100, 158, levels, oot);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 158u);
  for (float v : *out) EXPECT_EQ(v, 70.0f);
  // MV 254: radix 1; the only digit, 255, is 0 and adds no copies.
  out = run_length_decode_mapped(view(pack({3, 255, 255, 4}, 8)), 8, 254, 2, table(255), oot);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, (std::vector<float>{30, 40}));
  // Both tables hold one entry more than the highest level, so no lookup can miss.
  EXPECT_FALSE(oot.seen);
}

TEST(RunLength, ReadsWidthsAcrossOctetBoundaries) {
  // Each width packs the same runs; the 8-bit reader and the bit-buffer reader agree.
  const std::vector<uint32_t> levels = {1, 1, 1, 2, 3, 3, 0, 0, 0, 0, 0, 1};
  // Width 8 takes the octet path and the others the bit buffer, with values straddling octets at
  // 3, 5 and 12. The radix changes too: at 3 bits it is 8 - 4 = 4, so the 4 extra zeros need two
  // digits, where wider values need one.
  for (unsigned bits : {3u, 5u, 8u, 12u, 16u}) {
    OutOfTable oot;
    const auto stream = pack(runs(levels, 3, bits), bits);
    auto out = run_length_decode_mapped(view(stream), static_cast<uint8_t>(bits), 3, levels.size(), table(4), oot);
    ASSERT_TRUE(out.has_value()) << bits << ": " << out.error();
    for (size_t i = 0; i < levels.size(); ++i) {
      // NaN never compares equal, even to itself, so level 0 needs its own check.
      if (levels[i] == 0) {
        EXPECT_TRUE(std::isnan((*out)[i])) << bits;
      } else {
        EXPECT_EQ((*out)[i], static_cast<float>(levels[i]) * 10.0f) << bits << " at " << i;
      }
    }
  }
}

TEST(RunLength, RefusesBadParametersAndStreams) {
  struct Case {
    const char* name;
    Buf stream;
    unsigned bits;
    uint16_t mv;
    size_t expected;
    std::string error;
  };
  // The parameter cases have empty streams, which shows that they are refused before anything is
  // read. In "run past the end" the base is 4, so 10 is the digit 6 and 1 + 6 = 7 values exceed 4.
  // In "ends early" both octets are levels.
  const std::vector<Case> cases = {
      {"too many values", {}, 8, 3, 4'194'305, "decode limit exceeded: run-length output requests 4194305 values (limit 4194304)"},
      {"width 0", {}, 0, 3, 1, "unsupported run-length packed width 0"},
      {"width 17", {}, 17, 3, 1, "unsupported run-length packed width 17"},
      {"MV 65535", {}, 16, 65535, 1, "run-length base overflow"},
      {"radix 0", {}, 4, 15, 1, "invalid run-length base"},
      {"base beyond the width", {}, 4, 20, 1, "run-length base 21 exceeds the 4-bit value range"},
      {"starts with a run", {200, 1}, 8, 3, 2, "first run-length value is a run marker"},
      {"run past the end", {1, 10}, 8, 3, 4, "run-length stream expands past expected length 4"},
      {"ends early", {1, 2}, 8, 3, 3, "run-length stream decoded 2 values, expected 3"},
  };
  for (const Case& c : cases) {
    OutOfTable oot;
    auto out = run_length_decode_mapped(view(c.stream), static_cast<uint8_t>(c.bits), c.mv, c.expected, table(4), oot);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

TEST(RunLength, StopsWhenFullAndReportsTheFirstLevelOutsideTheTable) {
  OutOfTable oot;
  // Octets after the output is full are ignored, even a run marker.
  auto out = run_length_decode_mapped(view(Buf{3, 9, 5, 7, 200}), 8, 10, 4, table(5), oot);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)[0], 30.0f);
  EXPECT_TRUE(std::isnan((*out)[1]));
  EXPECT_TRUE(std::isnan((*out)[2]) && std::isnan((*out)[3]));
  EXPECT_TRUE(oot.seen);
  EXPECT_EQ(oot.level, 9) << "a later level 7 leaves the report unchanged";
  // A run after an out-of-table level repeats NaN.
  OutOfTable oot2;
  // The base is 11, so 12 is the digit 1 and adds one copy. A fresh record is used because the
  // first one is already set.
  out = run_length_decode_mapped(view(Buf{9, 12}), 8, 10, 2, table(5), oot2);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::isnan((*out)[1]));
}

}  // namespace
}  // namespace mirvok_radar_io_jma::run_length
