/*
 * Pins down two contracts of the reader: how decoded bytes are charged against a fixed limit, and
 * the exact wording of its errors. The budget cases each use a fresh Budget, so none sees
 * another's charges.
 */
#include "mirvok_radar_io_level3/budget.h"

#include <gtest/gtest.h>

namespace mirvok_radar_io_level3 {
namespace {

TEST(Level3Budget, ChargesAndGrowth) {
  budget::Budget b;
  // Two bytes below the limit. A refused charge adds nothing, so the 2 still fits after the 3
  // failed, and a charge of 0 passes on a full budget.
  b.used = 33'554'430;
  auto refused = b.charge(3, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "x needs 3 more decoded bytes with 33554430 of the 33554432-byte limit used");
  EXPECT_TRUE(b.charge(2, "x"));
  EXPECT_FALSE(b.charge(1, "x"));
  EXPECT_TRUE(b.charge(0, "x"));

  budget::Budget t;
  // 0xE9 takes two bytes in UTF-8, so 2 bytes of input charge 1 + 2 = 3.
  const std::byte two[] = {std::byte{0x41}, std::byte{0xE9}};
  auto s = t.latin1(two, "text");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "A\u00e9");
  EXPECT_EQ(t.used, 3u);

  budget::Budget p;
  std::vector<uint32_t> list;
  ASSERT_TRUE(p.push(list, 1u, "list"));
  EXPECT_EQ(p.used, 16u);  // an empty list grows by 4 elements
  for (uint32_t k = 2; k <= 4; ++k) ASSERT_TRUE(p.push(list, uint32_t{k}, "list"));
  EXPECT_EQ(p.used, 16u);
  ASSERT_TRUE(p.push(list, 5u, "list"));
  // The fifth element doubles the capacity from 4 to 8, which charges another 4 * 4 bytes.
  EXPECT_EQ(p.used, 32u);
  EXPECT_EQ(list.capacity(), 8u);
}

TEST(Level3Error, Messages) {
  struct Row {
    Level3Error error;
    const char* message;
  };
  const Row rows[] = {
      {Level3Error::unsupported_packet(44831), "packet code 44831 (0xAF1F) is not supported"},
      {Level3Error::unsupported_packet(7), "packet code 7 (0x0007) is not supported"},
      {Level3Error::not_binary("SDUS\"1\n"), "plain-text message \"SDUS\\\"1\\n\" carries no binary product"},
      {Level3Error::product_code(94, 99), "product code 94, expected 99"},
      {Level3Error::output_limit("zlib", 16777216), "zlib output exceeds the 16777216-byte limit"},
      {Level3Error::no_data_array(48), "product 48 has no radial, raster or generic data array"},
      {Level3Error::unknown_value(94, "data level scheme"), "product 94: data level scheme is not known"},
      {Level3Error::bad_time("volume scan time", 1, 5), "volume scan time: date 1 and 5 s are not a representable time"},
      {Level3Error::zlib(2, "incorrect header check"), "zlib frame 2: incorrect header check"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
}

}  // namespace
}  // namespace mirvok_radar_io_level3
