#include "mirvok_radar_render/azimuth.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_render/test_volume.h"

namespace mirvok_radar_render {
namespace {

TEST(AzimuthBins, Binning) {
  const std::pair<float, size_t> cases[] = {{10.0f, 100}, {0.05f, 1},  {0.04f, 0},   {359.95f, 0}, {359.949f, 3599},
                                            {-0.04f, 0},  {-10.0f, 3500}, {370.0f, 100}, {NAN, 0},  {INFINITY, 0}};
  for (const auto& [az, bin] : cases) EXPECT_EQ(azimuth_bin(az), bin) << az;
}

TEST(AzimuthBins, SpecialAngles) {
  constexpr double PI = std::numbers::pi;
  EXPECT_EQ(trig::special(0.0f, 1.0f), 0.0);
  EXPECT_EQ(trig::special(-0.0f, -0.0f), -PI);
  EXPECT_EQ(trig::special(1.0f, 0.0f), PI / 2);
  EXPECT_EQ(trig::special(-INFINITY, INFINITY), -PI / 4);
  EXPECT_EQ(trig::special(INFINITY, -INFINITY), 3 * PI / 4);
  EXPECT_EQ(trig::special(2.0f, -INFINITY), PI);
  EXPECT_TRUE(std::isnan(trig::special(NAN, 1.0f)));
  EXPECT_EQ(exact_bin_for_xy(0.0f, 0.0f), 0u);
  EXPECT_EQ(exact_bin_for_xy(1.0f, 0.0f), 900u);
  EXPECT_EQ(exact_bin_for_xy(0.0f, -1.0f), 1800u);
  EXPECT_EQ(exact_bin_for_xy(-1.0f, 0.0f), 2700u);
  EXPECT_EQ(fast_bin_for_xy(NAN, 1.0f), 0u);
}

// The series shortcut gives the exact bin on every pixel of the image sizes the renderer draws
// (under the sanitizers, where each call costs about ten times as much, on every
// SAMPLE_STRIDE-th row).
TEST(AzimuthBins, FastAndExactAgreeOnEveryPixel) {
  // The four mirrors of a pixel share one estimate and still get their own exact bins.
  for (uint32_t side : {1023u, 1024u, 8192u}) {
    const float c = static_cast<float>(side - 1) * 0.5f;
    size_t mismatches = 0, mirror_mismatches = 0;
    for (uint32_t r = 0; r < side; r += mirvok_radar_base::testing::SAMPLE_STRIDE) {
      const float y = c - static_cast<float>(r);
      for (uint32_t col = 0; col < side; ++col) {
        const float x = static_cast<float>(col) - c;
        mismatches += fast_bin_for_xy(x, y) != exact_bin_for_xy(x, y);
        if (x > 0.0f && y > 0.0f) {
          const auto bins = fast_bins_for_mirrors(x, y);
          mirror_mismatches += (bins[0] != exact_bin_for_xy(x, y)) + (bins[1] != exact_bin_for_xy(-x, y)) +
                               (bins[2] != exact_bin_for_xy(x, -y)) + (bins[3] != exact_bin_for_xy(-x, -y));
        }
      }
    }
    EXPECT_EQ(mismatches, 0u) << side;
    EXPECT_EQ(mirror_mismatches, 0u) << side;
  }
}

testing::Field field_with_valid_gates(const std::vector<size_t>& last_valid, uint32_t gates) {
  std::vector<float> values(last_valid.size() * gates, NAN);
  for (size_t r = 0; r < last_valid.size(); ++r) {
    for (size_t g = 0; g < last_valid[r]; ++g) values[r * gates + g] = 1.0f;
  }
  return testing::float_field("DBZH", gates, std::move(values));
}

TEST(AzimuthLookupTest, SpansAndRanking) {
  // Two rays at 10 and 11 degrees: spans 7.0 .. 10.5 and 10.5 .. 14.0, bin 105 lists both.
  const auto f = field_with_valid_gates({3, 5}, 8);
  const std::vector<float> az = {10.0f, 11.0f};
  const AzimuthLookup lookup(az, f);
  EXPECT_EQ(lookup.bin(69).count, 0u);
  EXPECT_EQ(lookup.bin(70).count, 1u);
  EXPECT_EQ(lookup.bin(105).count, 2u);
  EXPECT_EQ(lookup.bin(105).slots[0].row, 1u);  // more valid gates first
  EXPECT_EQ(lookup.bin(105).slots[0].valid_gates, 5u);
  EXPECT_EQ(lookup.bin(140).count, 1u);
  EXPECT_EQ(lookup.bin(141).count, 0u);
}

TEST(AzimuthLookupTest, EdgeCases) {
  // One ray: every bin lists it.
  {
    const auto f = field_with_valid_gates({2}, 4);
    const std::vector<float> az = {123.0f};
    const AzimuthLookup lookup(az, f);
    for (size_t b = 0; b < AZIMUTH_BINS; ++b) ASSERT_EQ(lookup.bin(b).count, 1u);
  }
  // Two rays 90 degrees apart: 45 degrees is empty.
  {
    const auto f = field_with_valid_gates({2, 2}, 4);
    const std::vector<float> az = {0.0f, 90.0f};
    const AzimuthLookup lookup(az, f);
    EXPECT_FALSE(lookup.filled_bin_for_xy(1.0f, 1.0f).first);
    EXPECT_TRUE(lookup.filled_bin_for_xy(0.0f, 1.0f).first);
  }
  // Equal valid gates in one bin: the higher row first; nine rays keep the best eight.
  {
    const auto f = field_with_valid_gates({4, 4, 1, 2, 3, 5, 6, 7, 8}, 8);
    const std::vector<float> az(9, 50.0f);
    const AzimuthLookup lookup(az, f);
    const auto& b = lookup.bin(500);
    ASSERT_EQ(b.count, 8u);
    EXPECT_EQ(b.slots[0].row, 8u);
    EXPECT_EQ(b.slots[4].row, 1u);
    EXPECT_EQ(b.slots[5].row, 0u);
    EXPECT_EQ(b.slots[7].row, 3u);  // row 2 (one valid gate) fell out
  }
  // Absent rows, rows beyond the azimuths and rays without a finite azimuth draw nowhere; an
  // all-missing ray is still a candidate with 0 valid gates.
  {
    auto f = field_with_valid_gates({2, 2, 0, 2, 2}, 4);
    f.absent_rows = {1};
    const std::vector<float> az = {0.0f, 90.0f, 180.0f, NAN};
    const AzimuthLookup lookup(az, f);
    for (size_t b = 0; b < AZIMUTH_BINS; ++b) {
      for (const auto& c : lookup.bin(b).candidates()) ASSERT_TRUE(c.row == 0 || c.row == 2) << b;
    }
    EXPECT_EQ(lookup.bin(1800).slots[0].valid_gates, 0u);
    EXPECT_EQ(lookup.bin(1800).count, 1u);
  }
  // No rows: nothing anywhere.
  {
    const auto f = field_with_valid_gates({}, 4);
    const AzimuthLookup lookup(std::span<const float>(), f);
    EXPECT_FALSE(lookup.filled_bin_for_xy(3.0f, 4.0f).first);
  }
}

TEST(AzimuthLookupTest, FillWraps) {
  std::vector<AzimuthBin> bins(AZIMUTH_BINS);
  const RowCandidate c{7, 3};
  fill_azimuth_bins(bins, std::span(&c, 1), -0.5f, 0.3f);
  EXPECT_EQ(bins[3595].count, 1u);
  EXPECT_EQ(bins[3].count, 1u);
  EXPECT_EQ(bins[4].count, 0u);
  EXPECT_EQ(bins[3594].count, 0u);
  fill_azimuth_bins(bins, std::span(&c, 1), -0.5f, 0.3f);
  EXPECT_EQ(bins[0].count, 1u);  // a row appears once per bin
}

}  // namespace
}  // namespace mirvok_radar_render
