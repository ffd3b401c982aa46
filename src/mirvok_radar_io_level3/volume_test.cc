/*
 * Checks how the level descriptions of a product become a coding: its name, its marker codes
 * (undetect, fill, range folded), its valid range, its flags and its conversion. The tests build a
 * product description from a few halfwords, pass it through the level decoding into Coding::of,
 * and compare the result with fixed values. The snake_case function that shapes flag names is
 * tested at the end.
 */
#include "mirvok_radar_io_level3/volume.h"

#include <gtest/gtest.h>

namespace mirvok_radar_io_level3::volume {
namespace {

// Halfwords are given by their one-based number and stored at index n - 1, so {31, 5} sets
// halfwords[30].
header::ProductDescription with(int16_t code, std::initializer_list<std::pair<size_t, uint16_t>> halfwords, uint8_t version = 0) {
  header::ProductDescription d;
  d.product_code = code;
  d.version = version;
  for (auto [n, v] : halfwords) d.halfwords[n - 1] = v;
  return d;
}

Coding coding(int16_t code, std::initializer_list<std::pair<size_t, uint16_t>> halfwords, uint8_t version = 0) {
  return Coding::of(levels::DataLevels::from_description(with(code, halfwords, version)));
}

TEST(Level3Coding, LinearAndScaleOffset) {
  // The first halfword is a signed number of tenths: -320 must make code 2, the first valid one,
  // read -32.0. With 254 levels from code 2, the range ends at 2 + 254 - 1 = 255.
  auto r = coding(94, {{31, uint16_t(-320)}, {32, 5}, {33, 254}});
  EXPECT_EQ(r.name, "linear");
  EXPECT_EQ(r.undetect, 0);
  EXPECT_EQ(r.fill, 1);
  EXPECT_EQ(r.valid, (std::pair<uint16_t, uint16_t>{2, 255}));
  EXPECT_TRUE(r.flag_values.empty());
  const auto& lin = std::get<LinearConversion>(r.conversion);
  EXPECT_DOUBLE_EQ(2 * lin.scale + lin.offset, -32.0);

  auto v = coding(99, {{31, uint16_t(-635)}, {32, 5}, {33, 254}});
  EXPECT_EQ(v.undetect, 0);
  EXPECT_EQ(v.fill, 0);
  EXPECT_EQ(v.range_folded, 1);

  auto so = coding(163, {{31, 0x4040}, {33, 0x4000}, {36, 255}, {37, 2}, {38, 1}});
  EXPECT_EQ(so.name, "scale_offset");
  EXPECT_EQ(so.undetect, 0);
  EXPECT_EQ(so.fill, 0);
  EXPECT_EQ(so.range_folded, 1);
  // The range stops at 254, one below the 255 in halfword 36, and that last code must come out as
  // a flag instead.
  EXPECT_EQ(so.valid, (std::pair<uint16_t, uint16_t>{2, 254}));
  EXPECT_EQ(so.flag_values, (std::vector<int64_t>{255}));
  EXPECT_EQ(so.flag_meanings, (std::vector<std::string>{"flagged"}));

  // Zero levels leave no code to be valid, so the range must be absent rather than reversed.
  EXPECT_FALSE(coding(94, {{31, 0}, {32, 5}, {33, 0}}).valid);
  EXPECT_EQ(Coding::of(std::nullopt).name, "undescribed");
}

TEST(Level3Coding, ClassesThresholdsAndEchoTops) {
  auto hydro = coding(165, {}, 1);
  EXPECT_TRUE(hydro.discrete);
  EXPECT_EQ(hydro.name, "classes");
  EXPECT_EQ(hydro.flag_meanings.front(), "biological");
  EXPECT_EQ(hydro.flag_meanings[1], "anomalous_propagation_ground_clutter");
  EXPECT_EQ(hydro.undetect, 0);
  EXPECT_EQ(hydro.range_folded, 150);
  auto clutter = coding(34, {}, 0);
  EXPECT_EQ(clutter.flag_meanings[0], "filter_off_disable_filter");
  EXPECT_EQ(clutter.flag_meanings[7], "high_force_filter");
  auto power = coding(113, {});
  EXPECT_EQ(power.flag_meanings[11], "filter_error_filtering_in_filter_disabled");

  // All class or flag words with one class: classes; one numeric word more: thresholds.
  std::initializer_list<std::pair<size_t, uint16_t>> words = {
      {31, 0x8001}, {32, 0x8004}, {33, 0x8000}, {34, 0x8000}, {35, 0x8000}, {36, 0x8000}, {37, 0x8000}, {38, 0x8000},
      {39, 0x8000}, {40, 0x8000}, {41, 0x8000}, {42, 0x8000}, {43, 0x8000}, {44, 0x8000}, {45, 0x8000}, {46, 0x8000}};
  auto cls = coding(19, words);
  EXPECT_EQ(cls.name, "classes");
  EXPECT_EQ(cls.flag_values, (std::vector<int64_t>{1}));
  EXPECT_EQ(cls.undetect, 0);
  std::vector<std::pair<size_t, uint16_t>> with_value(words);
  // Replacing the third word with a plain 5 gives code 2 a numeric value, which alone turns the
  // classes into thresholds, with a valid range of just that code.
  with_value[2].second = 0x0005;
  header::ProductDescription d = with(19, {});
  // The helper takes an initializer list, which a vector cannot supply, so the words are written
  // directly with the same n - 1 step.
  for (auto [n, v] : with_value) d.halfwords[n - 1] = v;
  auto th = Coding::of(levels::DataLevels::from_description(d));
  EXPECT_EQ(th.name, "thresholds");
  EXPECT_EQ(th.flag_values, (std::vector<int64_t>{1}));
  EXPECT_EQ(th.flag_meanings, (std::vector<std::string>{"biological"}));
  EXPECT_EQ(th.valid, (std::pair<uint16_t, uint16_t>{2, 2}));
  EXPECT_FLOAT_EQ(std::get<LevelTableConversion>(th.conversion).table[2], 5.0f);

  auto rain = Coding::of(levels::packet_levels(with(37, {}), 18));
  EXPECT_EQ(rain.name, "thresholds");
  EXPECT_EQ(rain.valid, (std::pair<uint16_t, uint16_t>{0, 6}));
  EXPECT_EQ(rain.fill, 7);

  auto et = coding(135, {{31, 127}, {32, 1}, {33, 2}, {34, 128}});
  // The two flags need different masks: 1 must match the whole byte, while 128 is a single bit
  // that may accompany a value, as in 200 = 128 + 72.
  EXPECT_EQ(et.flag_values, (std::vector<int64_t>{1, 128}));
  EXPECT_EQ(et.flag_masks, (std::vector<int64_t>{255, 128}));
  EXPECT_EQ(et.flag_meanings, (std::vector<std::string>{"bad_data", "topped"}));

  EXPECT_EQ(snake_case("AP/Ground clutter"), "ap_ground_clutter");
  EXPECT_EQ(snake_case("R(KDP) 27 coefficient"), "r_kdp_27_coefficient");
  // A run of punctuation and spaces collapses to one underscore.
  EXPECT_EQ(snake_case("R(Z) * 0.6"), "r_z_0_6");
}

}  // namespace
}  // namespace mirvok_radar_io_level3::volume
