/*
 * Checks how product codes and description halfwords turn into data levels, and how threshold
 * words become labels. Each check builds a product description in memory, asks for its levels and
 * then looks up single codes, so no radar file is needed. Expected numbers are worked out from the
 * halfwords set in the same block, which makes every block independent of the others.
 */
#include "mirvok_radar_io_level3/levels.h"

#include <gtest/gtest.h>

namespace mirvok_radar_io_level3::levels {
namespace {

// Halfwords are numbered from 1, as in the product's documentation, so number 31 lands in element
// 30. A number of 0 would wrap the index.
header::ProductDescription with(int16_t code, std::initializer_list<std::pair<size_t, uint16_t>> halfwords, uint8_t version = 0) {
  header::ProductDescription d;
  d.product_code = code;
  d.version = version;
  for (auto [n, v] : halfwords) d.halfwords[n - 1] = v;
  return d;
}

// std::get throws when the level holds another alternative, so a flag or topped value fails the
// test instead of passing as a number.
double value_of(const Level& l) { return std::get<Value>(l).value; }

TEST(Level3Levels, SchemesAndCodes) {
  // Minimum -320 and increment 5 are in tenths: code 2 is -32.0, code 3 is -31.5, and code 255 is
  // -32.0 + 253 x 0.5 = 94.5.
  auto r = DataLevels::from_description(with(94, {{31, uint16_t(-320)}, {32, 5}, {33, 254}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->units, "dBZ");
  EXPECT_DOUBLE_EQ(value_of(r->level(2)), -32.0);
  EXPECT_DOUBLE_EQ(value_of(r->level(3)), -31.5);
  EXPECT_DOUBLE_EQ(value_of(r->level(255)), 94.5);
  EXPECT_EQ(std::get<FlagKind>(r->level(0)), FlagKind::BelowThreshold);
  EXPECT_EQ(std::get<FlagKind>(r->level(1)), FlagKind::Missing);

  // Scale and offset with max 255, 2 leading and 1 trailing flag codes.
  auto so = DataLevels::from_description(with(163, {{31, 0x4040}, {33, 0x4000}, {36, 255}, {37, 2}, {38, 1}}));
  ASSERT_TRUE(so);
  EXPECT_EQ(std::get<FlagKind>(so->level(255)), FlagKind::Flagged);
  EXPECT_EQ(std::get<FlagKind>(so->level(1)), FlagKind::RangeFolded);
  // Halfwords 31 and 32 join into the float 0x40400000 = 3.0, the scale; 33 and 34 into 0x40000000
  // = 2.0, the offset.
  EXPECT_DOUBLE_EQ(value_of(so->level(2)), 0.0);  // (2 - 2) / 3
  EXPECT_TRUE(std::holds_alternative<Undefined>(so->level(256)));

  // Echo tops: the topped bit gives Topped with the masked value; 1 is bad data.
  auto et = DataLevels::from_description(with(135, {{31, 127}, {32, 1}, {33, 2}, {34, 128}}));
  // 130 is 128 + 2: the topped bit is set and the masked value 2 less offset 2 gives 0.
  EXPECT_DOUBLE_EQ(std::get<Topped>(et->level(130)).value, 0.0);
  EXPECT_DOUBLE_EQ(value_of(et->level(12)), 10.0);
  EXPECT_EQ(std::get<FlagKind>(et->level(1)), FlagKind::BadData);

  // Threshold words: a label index of 17 or more means nothing.
  auto th = DataLevels::from_description(with(19, {{31, 0x8002}, {32, 0x0405}, {33, 0x1125}, {34, 0x8011}, {35, 0x8005}}));
  EXPECT_EQ(std::get<FlagKind>(th->level(0)), FlagKind::NoData);
  EXPECT_DOUBLE_EQ(value_of(th->level(1)), 5.0);
  // The low byte 0x25 is 37, in tenths and negative here, hence -3.7.
  EXPECT_DOUBLE_EQ(value_of(th->level(2)), -3.7);
  EXPECT_TRUE(std::holds_alternative<Undefined>(th->level(3)));
  EXPECT_EQ(std::get<ClassLevel>(th->level(4)).abbreviation, "GC");
  EXPECT_TRUE(std::holds_alternative<Undefined>(th->level(16)));

  // Class tables by version.
  auto count_classes = [](const DataLevels& l) {
    int n = 0;
    for (uint16_t c = 0; c < 256; ++c) n += std::holds_alternative<ClassLevel>(l.level(c)) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count_classes(*DataLevels::from_description(with(34, {}, 0))), 8);
  EXPECT_EQ(count_classes(*DataLevels::from_description(with(34, {}, 1))), 4);
  EXPECT_EQ(count_classes(*DataLevels::from_description(with(165, {}, 0))), 11);
  EXPECT_EQ(count_classes(*DataLevels::from_description(with(165, {}, 1))), 13);
  EXPECT_FALSE(DataLevels::from_description(with(58, {})));

  // Packet 18's fixed rain-rate thresholds.
  auto p18 = packet_levels(with(37, {}), 18);
  EXPECT_DOUBLE_EQ(value_of(p18->level(4)), 1.0);
  EXPECT_DOUBLE_EQ(value_of(p18->level(6)), 4.0);
  EXPECT_EQ(std::get<FlagKind>(p18->level(7)), FlagKind::NoData);
  EXPECT_EQ(std::get<FlagKind>(p18->level(9)), FlagKind::Blank);
  // Packet 32 brings its own product code, 74, in place of the 37 in the description.
  EXPECT_EQ(packet_levels(with(37, {}), 32)->product_code, 74);
}

TEST(Level3Levels, ThresholdLabelsAndHalfFloats) {
  struct Row {
    uint16_t word;
    const char* label;
  };
  for (const Row row : {Row{0x8002, "ND"}, Row{0x0405, "<5"}, Row{0x1125, "-3.7"}, Row{0x2205, "+0.25"}, Row{0x8011, "?"},
                        Row{0x8000, "BLANK"}, Row{0x4032, "0.50"}})
    EXPECT_EQ(threshold_label(row.word), row.label) << row.word;
  // IEEE half precision would read these bits as 1.0; this format gives half of that.
  EXPECT_DOUBLE_EQ(f16(0x3C00), 0.5);  // exponent 15: 2^-1 x (1 + 0)
  EXPECT_DOUBLE_EQ(f16(0x0200), 1.0);                               // exponent 0: 2 x 512/1024
  EXPECT_DOUBLE_EQ(f16(0x8200), -1.0);
}

}  // namespace
}  // namespace mirvok_radar_io_level3::levels
