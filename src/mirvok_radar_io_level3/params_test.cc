/*
 * Checks how a product description's raw halfwords turn into named, typed parameters. The with
 * helper builds a description from a code and a few halfwords, the parameters are decoded from it,
 * and find or a plain index picks the one to compare. One test pins the full ordered list for code
 * 19, the other takes single conversions and their edge cases from several codes.
 */
#include "mirvok_radar_io_level3/params.h"

#include <gtest/gtest.h>

#include <bit>

namespace mirvok_radar_io_level3::params {
namespace {

header::ProductDescription with(int16_t code, std::initializer_list<std::pair<size_t, uint16_t>> halfwords) {
  header::ProductDescription d;
  d.product_code = code;
  // Halfword numbers count from 1, so halfword 30 lands in element 29.
  for (auto [n, v] : halfwords) d.halfwords[n - 1] = v;
  return d;
}

// The pointer refers into ps and dies with it. Passing a temporary vector works in the one-line
// checks because it lives until the full expression ends.
const ProductParameter* find(const std::vector<ProductParameter>& ps, std::string_view name) {
  for (const auto& p : ps)
    if (p.name == name) return &p;
  return nullptr;
}

std::string iso(const ParameterValue& v) {
  const auto& t = std::get<mirvok_radar_core::model::Instant>(v);
  const auto ymd = t.date();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                t.hour(), t.minute(), t.second());
  return buf;
}

TEST(Level3Params, ProductNineteenInOrder) {
  const uint32_t cal = std::bit_cast<uint32_t>(-20.0f);
  // 386 is 12 * 32 + 2: the upper bits give the delta time 12, the low five bits the label
  // "sails".
  auto ps = with(19, {{30, 5}, {47, 52}, {50, 386}, {51, uint16_t(cal >> 16)}, {52, uint16_t(cal & 0xFFFF)}}).parameters();
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0].name, "elevation_angle");
  EXPECT_DOUBLE_EQ(std::get<double>(ps[0].value), 0.5);
  EXPECT_EQ(ps[0].unit, "degree");
  EXPECT_EQ(std::get<int64_t>(ps[1].value), 52);
  EXPECT_EQ(ps[2].name, "elevation_delta_time");
  EXPECT_EQ(std::get<int64_t>(ps[2].value), 12);
  EXPECT_EQ(std::get<Label>(ps[3].value).text, "sails");
  EXPECT_DOUBLE_EQ(std::get<double>(ps[4].value), -20.0);
}

TEST(Level3Params, Kinds) {
  EXPECT_DOUBLE_EQ(std::get<double>(find(with(94, {{30, 0xFFFE}}).parameters(), "elevation_angle")->value), -0.2);
  auto t3 = with(94, {{50, 3}}).parameters();
  EXPECT_EQ(std::get<int64_t>(find(t3, "elevation_delta_time")->value), 0);
  EXPECT_EQ(std::get<Label>(find(t3, "supplemental_scan")->value).text, "unknown");
  auto no_date = with(32, {}).parameters();
  EXPECT_EQ(no_date.size(), 4u);
  EXPECT_FALSE(find(no_date, "hybrid_scan_date"));
  EXPECT_EQ(std::get<DateText>(find(with(32, {{48, 19000}}).parameters(), "hybrid_scan_date")->value).text, "2022-01-07");
  EXPECT_EQ(iso(find(with(33, {{48, 19000}, {49, 750}}).parameters(), "hybrid_scan_time")->value), "2022-01-07T12:30:00");
  // Minutes are signed: -30 steps back from midnight into the previous day.
  EXPECT_EQ(iso(find(with(33, {{48, 19000}, {49, uint16_t(-30)}}).parameters(), "hybrid_scan_time")->value), "2022-01-06T23:30:00");
  EXPECT_EQ(iso(find(with(150, {{48, 19000}, {49, 13}}).parameters(), "accumulation_begin")->value), "2022-01-07T13:00:00");
  // The high halfword comes first: 0x000186A0 is 100000.
  EXPECT_EQ(std::get<int64_t>(find(with(94, {{52, 0x0001}, {53, 0x86A0}}).parameters(), "uncompressed_size")->value), 100000);
  EXPECT_EQ(std::get<CharText>(find(with(53, {{48, 0x4131}}).parameters(), "storm_id")->value).text, "A1");
  EXPECT_EQ(std::get<CharText>(find(with(53, {{48, 0x2000}}).parameters(), "storm_id")->value).text, std::string(" \0", 2));
  auto both = with(173, {{30, 0x0101}}).parameters();
  ASSERT_GE(both.size(), 4u);
  EXPECT_EQ(both[2].name, "missing_period_flag");
  EXPECT_EQ(both[3].name, "null_product_flag");
  EXPECT_EQ(std::get<double>(find(with(160, {{47, 300}}).parameters(), "min_cc")->value), 300 * (1.0 / 300.0));
  // An empty result does not mean an unknown product: 59, 62 and 136 are in the product table too.
  for (int16_t code : {0, 15, 54, 62, 136, 203, -1, 59}) EXPECT_TRUE(with(code, {}).parameters().empty()) << code;
}

}  // namespace
}  // namespace mirvok_radar_io_level3::params
