/*
 * Tests the sampler, the direct form on the table and the code palettes. Small black-to-white
 * tables give colours that can be worked out by hand for each mode, and the built-in reflectivity
 * table shows rounding and transparency together. A randomised test then holds the sampler against
 * ColorTable::sample, so a change to the lookup cells or searches shows up as a mismatch. The last
 * tests cover the lookup size and the palettes, where signed codes are indexed by bit pattern.
 */
#include "mirvok_radar_render/color/sampler.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "mirvok_radar_render/color/builtin.h"

namespace mirvok_radar_render::color {
namespace {

using mirvok_radar_core::model::IntCoding;
using mirvok_radar_core::model::Sixteen;

// Goes through from_parts, so stops are sorted and repeated values dropped. At least two must
// remain, because the result is dereferenced without a check.
ColorTable table_of(std::vector<ColorStop> stops, SampleMode mode) {
  return std::move(*ColorTable::from_parts("t", std::nullopt, std::nullopt, DEFAULT_RANGE_FOLDED, mode, std::move(stops)));
}

ColorStop stop(float v, Rgba c, std::optional<Rgba> end = std::nullopt) { return ColorStop{v, c, end}; }

constexpr Rgba BLACK{0, 0, 0, 255};
constexpr Rgba WHITE{255, 255, 255, 255};

TEST(ColorSampling, EdgeCasesInEveryMode) {
  const SampleMode modes[] = {Interpolated{}, Stepped{}, Quantized{2.0f, 0.0f}, Banded{}};
  for (const auto& mode : modes) {
    const auto t = table_of({stop(0, BLACK), stop(1, WHITE)}, mode);
    const auto s = t.sampler();
    // Values that are not finite are transparent in every mode, even though both stops are opaque.
    for (float x : {NAN, INFINITY, -INFINITY}) {
      EXPECT_EQ(s.sample(x), TRANSPARENT);
      EXPECT_EQ(t.sample(x), TRANSPARENT);
    }
    // Beyond the last stop its colour holds. Quantized by 2, 5 becomes 2.5, then 3, then 6, which
    // is still beyond it.
    EXPECT_EQ(s.sample(5), WHITE);
    if (!std::holds_alternative<Quantized>(mode)) {
      EXPECT_EQ(s.sample(-5), BLACK);
    }
  }
  const auto lin = table_of({stop(0, BLACK), stop(1, WHITE)}, Interpolated{});
  // Half of 255 is 127.5 and rounds to 128; a quarter is 63.75 and rounds to 64.
  EXPECT_EQ(lin.sampler().sample(0.5f), (Rgba{128, 128, 128, 255}));
  EXPECT_EQ(lin.sampler().sample(0.25f), (Rgba{64, 64, 64, 255}));
  const auto step = table_of({stop(0, BLACK), stop(10, WHITE)}, Stepped{});
  // Stepped holds the lower stop's colour right up to the next stop, which takes over at its own
  // value.
  EXPECT_EQ(step.sampler().sample(9.99f), BLACK);
  EXPECT_EQ(step.sampler().sample(10), WHITE);
  EXPECT_EQ(step.sampler().sample(1000), WHITE);
  // Quantized by 2: 2.9 -> 2, 3 -> 4, -3 -> -4.
  const auto q = table_of({stop(-10, BLACK), stop(10, WHITE)}, Quantized{2.0f, 0.0f});
  // The same stops without rounding, to give the colour expected at the rounded value.
  const auto direct = table_of({stop(-10, BLACK), stop(10, WHITE)}, Interpolated{});
  EXPECT_EQ(q.sampler().sample(2.9f), direct.sample(2.0f));
  // 3 / 2 is 1.5, and halves round away from zero, so 3 goes up to 4 and -3 down to -4.
  EXPECT_EQ(q.sampler().sample(3.0f), direct.sample(4.0f));
  EXPECT_EQ(q.sampler().sample(-3.0f), direct.sample(-4.0f));
  // Banded: a transparent stop without end colour holds over its band.
  const auto band = table_of({stop(10, TRANSPARENT), stop(20, Rgba{255, 0, 0, 255})}, Banded{});
  EXPECT_EQ(band.sampler().sample(15), TRANSPARENT);
  const auto band_end = table_of({stop(10, TRANSPARENT, Rgba{0, 0, 255, 255}), stop(20, Rgba{255, 0, 0, 255})}, Banded{});
  // Halfway from transparent to the blue end colour: blue and alpha are both 127.5, rounded to
  // 128. Red plays no part until its own stop at 20.
  EXPECT_EQ(band_end.sampler().sample(15), (Rgba{0, 0, 128, 128}));
  EXPECT_EQ(band_end.sampler().sample(20), (Rgba{255, 0, 0, 255}));
}

TEST(ColorSampling, ReflectivityTable) {
  const auto t = builtin_reflectivity_table();
  const auto s = t.sampler();
  // 9.6 would round to 10, but the visible threshold is tested before rounding.
  EXPECT_EQ(s.sample(9.6f), TRANSPARENT);
  // 10.2 rounds to 10 and meets that stop exactly, so nothing is blended.
  EXPECT_EQ(s.sample(10.2f), (Rgba{110, 120, 150, 255}));
  // 12.5 rounds to 13: 3/5 of the way from 10 to 15.
  const auto interp = ColorTable::sample_interpolated(t.stops(), 13.0f);
  EXPECT_EQ(s.sample(12.5f), interp);
  EXPECT_EQ(interp, (Rgba{70, 114, 188, 255}));
}

// The sampler (lookup table, forward search) and the direct form (bisection) agree everywhere.
TEST(ColorSampling, SamplerEqualsDirectFormInEveryMode) {
  // The fixed seed repeats the same cases on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-150.0f, 150.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  const SampleMode modes[] = {Interpolated{}, Stepped{}, Quantized{3.0f, 0.5f}, Banded{}};
  // These sizes reach each regime of the lookup: 2 and 5 stops get the least size of 64 cells, 17
  // get 68, 300 get 1200, and 1500 are capped at 4096 (a little fewer if equal values are
  // dropped).
  for (size_t n : {2u, 5u, 17u, 300u, 1500u}) {
    std::vector<ColorStop> stops;
    for (size_t i = 0; i < n; ++i) {
      // The stop made first is transparent, but from_parts sorts by value, so it need not be the
      // lowest one.
      const Rgba c{static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(byte(rng)),
                   static_cast<uint8_t>(i == 0 ? 0 : byte(rng))};
      std::optional<Rgba> end;
      if (i % 3 == 0) end = Rgba{1, 2, 3, 4};
      // Clustered values exercise lookup cells holding several stops.
      stops.push_back(stop(i % 7 == 0 ? value(rng) * 0.01f : value(rng), c, end));
    }
    for (const auto& mode : modes) {
      const auto t = table_of(stops, mode);
      const auto s = t.sampler();
      for (int k = 0; k < 20000; ++k) {
        // The first half of the draws reaches out to 180 either way, past the outermost stops. The
        // second half takes the stop values themselves, where the searches for at least and for
        // above part ways; 10000 draws go through all stops, as there are at most 1500.
        const float x = k < 10000 ? value(rng) * 1.2f : t.stops()[static_cast<size_t>(k) % t.stops().size()].value;
        ASSERT_EQ(s.sample(x), t.sample(x)) << "n=" << n << " mode=" << mode.index() << " x=" << x;
      }
    }
  }
}

// Four cells for each stop, kept within 64 and 4096: 2000 stops would want 8000 and get 4096, 20
// get 80, and 3 would want 12 and get 64.
TEST(ColorSampling, LookupTableSize) {
  std::vector<ColorStop> stops;
  for (int i = 0; i < 2000; ++i) stops.push_back(stop(static_cast<float>(i), BLACK));
  EXPECT_EQ(table_of(stops, Interpolated{}).sampler().lut().size(), 4096u);
  stops.resize(20);
  EXPECT_EQ(table_of(stops, Interpolated{}).sampler().lut().size(), 80u);
  stops.resize(3);
  EXPECT_EQ(table_of(stops, Interpolated{}).sampler().lut().size(), 64u);
}

TEST(Palettes, SignedAndUnsignedBytes) {
  // The stops reach beyond the int8_t range, so each code that is a value gets a blended colour.
  const auto t = table_of({stop(-200, BLACK), stop(200, WHITE)}, Interpolated{});
  IntCoding<int8_t> signed_coding;
  signed_coding.fill = -1;
  signed_coding.range_folded = 5;
  signed_coding.valid_range = std::pair<int8_t, int8_t>{-100, 100};
  const auto p = build_byte_palette(signed_coding, t);
  ASSERT_EQ(p.size(), 256u);
  EXPECT_EQ(p[255], TRANSPARENT);                    // -1 is fill
  EXPECT_EQ(p[5], DEFAULT_RANGE_FOLDED);             // range folded inside the valid range
  EXPECT_EQ(p[static_cast<uint8_t>(-101)], TRANSPARENT);  // below the range, compared signed
  EXPECT_EQ(p[static_cast<uint8_t>(-100)], t.sample(-100.0f));
  EXPECT_EQ(p[100], t.sample(100.0f));

  // The level table covers codes 0 to 15; higher codes resolve to no value and stay transparent.
  IntCoding<uint8_t> sixteen;
  sixteen.transform = mirvok_radar_core::model::LevelTable(Sixteen{{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110,
                                                                     120, 130, 140, 150}});
  const auto q = build_byte_palette(sixteen, t);
  EXPECT_EQ(q[15], t.sample(150.0f));
  for (size_t i = 16; i < 256; ++i) EXPECT_EQ(q[i], TRANSPARENT);
}

TEST(Palettes, WidePaletteLength) {
  const auto t = table_of({stop(0, BLACK), stop(1, WHITE)}, Interpolated{});
  IntCoding<uint16_t> u;
  EXPECT_EQ(build_wide_palette(std::span<const uint16_t>(), u, t).size(), 1u);
  // The length follows the largest code, not the number of codes: 700 gives 701 entries.
  const std::vector<uint16_t> codes = {3, 700, 2};
  EXPECT_EQ(build_wide_palette(std::span<const uint16_t>(codes), u, t).size(), 701u);
  IntCoding<int16_t> s;
  // As a bit pattern -1 is 65535, so the palette has its full length.
  const std::vector<int16_t> neg = {0, -1};
  const auto p = build_wide_palette(std::span<const int16_t>(neg), s, t);
  EXPECT_EQ(p.size(), 65536u);
  EXPECT_EQ(p[65535], BLACK);  // -1 is below the first stop
}

}  // namespace
}  // namespace mirvok_radar_render::color
