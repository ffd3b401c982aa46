/*
 * Pins down the behaviour that callers of the value types rely on: numeric readings, row
 * reordering, bitwise equality, per-ray detection and shape checks. Each test builds small values
 * in place and shares no state with the others, so they can run in any order. Many expectations
 * sit on an edge, such as the first index past the end, a partial row or a negative zero, and
 * cover the fallback result as well as the ordinary one.
 */
#include "mirvok_radar_core/model/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace {

TEST(ArrayBuf, GetF64) {
  EXPECT_EQ(ArrayBuf(std::vector<int64_t>{-5}).get_f64(0), -5.0);
  // The largest U32 would read as -1 if it passed through a signed 32-bit type.
  EXPECT_EQ(ArrayBuf(std::vector<uint32_t>{4294967295u}).get_f64(0), 4294967295.0);
  // The expectation widens 0.1f because the nearest float to 0.1 is not the nearest double;
  // comparing with plain 0.1 would fail.
  EXPECT_EQ(ArrayBuf(std::vector<float>{0.1f}).get_f64(0), static_cast<double>(0.1f));
  EXPECT_EQ(ArrayBuf(std::vector<std::string>{"1"}).get_f64(0), std::nullopt);
  EXPECT_EQ(ArrayBuf(std::vector<int8_t>{1, 2}).get_f64(2), std::nullopt);
}

TEST(ArrayBuf, KindsInOrder) {
  // Written out again here so that a change to the variant order or to the name table makes the
  // test fail.
  const char* names[] = {"I8", "U8", "I16", "U16", "I32", "U32", "I64", "F32", "F64", "Text"};
  // Each vector converts to an ArrayBuf through the constructors inherited from the variant, so
  // its type alone selects the kind.
  const ArrayBuf arrays[] = {std::vector<int8_t>{},   std::vector<uint8_t>{},  std::vector<int16_t>{},
                             std::vector<uint16_t>{}, std::vector<int32_t>{},  std::vector<uint32_t>{},
                             std::vector<int64_t>{},  std::vector<float>{},    std::vector<double>{},
                             std::vector<std::string>{}};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(arrays[i].index(), i);
    EXPECT_EQ(arrays[i].kind_name(), names[i]);
  }
}

TEST(ArrayBuf, TakeRows) {
  // Seven elements in rows of three make two whole rows and leave the last element, 6, outside
  // both.
  const ArrayBuf a(std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6});
  const uint32_t swap[] = {1, 0};
  EXPECT_EQ(a.take_rows(3, swap), ArrayBuf(std::vector<int16_t>{3, 4, 5, 0, 1, 2}));
  const uint32_t partial[] = {2};
  EXPECT_EQ(a.take_rows(3, partial), std::nullopt) << "row 2 is not whole";
  const uint32_t five[] = {5};
  // Index 5 would be out of range for real rows, but a row length of zero returns an empty I16
  // array before indices are checked.
  EXPECT_EQ(a.take_rows(0, five), ArrayBuf(std::vector<int16_t>{}));
  EXPECT_EQ(a.take_rows(3, {}), ArrayBuf(std::vector<int16_t>{}));
  const ArrayBuf t(std::vector<std::string>{"a", "b"});
  // Repeated indices are allowed: row 1 is taken twice, giving three results from two elements.
  const uint32_t back[] = {1, 1, 0};
  EXPECT_EQ(t.take_rows(1, back), ArrayBuf(std::vector<std::string>{"b", "b", "a"}));
}

TEST(ArrayBuf, EqualityByBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Holds only because bits are compared; under ordinary floating-point equality NaN never equals
  // itself.
  EXPECT_EQ(ArrayBuf(std::vector<double>{nan}), ArrayBuf(std::vector<double>{nan}));
  EXPECT_NE(ArrayBuf(std::vector<double>{0.0}), ArrayBuf(std::vector<double>{-0.0}));
  // The same number in two kinds is unequal, since the kind is compared before the contents.
  EXPECT_NE(ArrayBuf(std::vector<float>{1.0f}), ArrayBuf(std::vector<double>{1.0}));
  EXPECT_NE(ArrayBuf(std::vector<int8_t>{1}), ArrayBuf(std::vector<int8_t>{1, 1}));
}

TEST(AttrValue, AsF64) {
  // 2^64 - 1 has no exact double, so both the converted value and the literal round to 2^64.
  EXPECT_EQ(AttrValue(ScalarValue(std::numeric_limits<uint64_t>::max())).as_f64(), 18446744073709551615.0);
  EXPECT_EQ(AttrValue(ScalarValue(int64_t{-3})).as_f64(), -3.0);
  EXPECT_EQ(AttrValue(true).as_f64(), 1.0);
  EXPECT_EQ(AttrValue(false).as_f64(), 0.0);
  EXPECT_EQ(AttrValue(ArrayBuf(std::vector<float>{2.5f})).as_f64(), 2.5);
  EXPECT_EQ(AttrValue(ArrayBuf(std::vector<float>{})).as_f64(), std::nullopt);
  EXPECT_EQ(AttrValue(ArrayBuf(std::vector<float>{1, 2})).as_f64(), std::nullopt);
  EXPECT_EQ(AttrValue(ArrayBuf(std::vector<std::string>{"1"})).as_f64(), std::nullopt);
  // Text is not parsed, even when it spells a number.
  EXPECT_EQ(AttrValue("12").as_f64(), std::nullopt);
  EXPECT_EQ(AttrValue(ScalarValue(1.5f)).kind_name(), "Scalar");
  EXPECT_EQ(kind_name(ScalarValue(1.5f)), "F32");
}

TEST(AttrValue, RayAlignment) {
  const AttrValue per_ray(ArrayBuf(std::vector<float>(360, 0.5f)));
  EXPECT_EQ(per_ray.ray_alignment("elangles", 360), RayAlignment::KnownPerRay);
  EXPECT_EQ(per_ray.ray_alignment("my_angles", 360), RayAlignment::UnknownPerRay);
  // One ray more than the array has entries, so even a known name does not count as per ray.
  EXPECT_EQ(per_ray.ray_alignment("elangles", 361), RayAlignment::NotPerRay);
  // The length matches the ray count here; the result comes from the minimum of three rays.
  EXPECT_EQ(AttrValue(ArrayBuf(std::vector<float>{1, 2})).ray_alignment("x", 2), RayAlignment::NotPerRay);
  EXPECT_EQ(AttrValue("abc").ray_alignment("x", 3), RayAlignment::NotPerRay);
}

TEST(AttrValue, InRayOrder) {
  const AttrValue v(ArrayBuf(std::vector<uint8_t>{10, 20, 30}));
  const uint32_t order[] = {2, 0, 1};
  // Entry i of the result is old entry order[i]: order {2, 0, 1} picks 30, then 10, then 20.
  EXPECT_EQ(v.in_ray_order(3, order), AttrValue(ArrayBuf(std::vector<uint8_t>{30, 10, 20})));
  const uint32_t short_order[] = {2, 0};
  EXPECT_EQ(v.in_ray_order(3, short_order), v);
  const uint32_t bad[] = {7, 0, 1};
  // The lengths agree, so this reaches take_rows, where index 7 is out of range for three entries
  // and the original comes back.
  EXPECT_EQ(v.in_ray_order(3, bad), v);
  EXPECT_EQ(AttrValue("t").in_ray_order(3, order), AttrValue("t"));
}

TEST(AttrValue, Equality) {
  EXPECT_EQ(AttrValue(ScalarValue(1.0f)), AttrValue(ScalarValue(1.0f)));
  EXPECT_NE(AttrValue(ScalarValue(1.0f)), AttrValue(ScalarValue(1.0)));
  EXPECT_NE(AttrValue(ScalarValue(0.0)), AttrValue(ScalarValue(-0.0)));
  // True reads as 1.0 through as_f64, yet Bool and Scalar remain different alternatives and so
  // compare unequal.
  EXPECT_NE(AttrValue(true), AttrValue(ScalarValue(uint8_t{1})));
  EXPECT_EQ(AttrValue("a"), AttrValue(std::string("a")));
}

TEST(ExtraVariable, ShapeMatches) {
  // Six zeros fill a 2 by 3 shape; with {2, 2} below, the product is 4 and no longer matches.
  ExtraVariable v{"x", {"time", "range"}, {2, 3}, ArrayBuf(std::vector<int32_t>(6)), {}};
  EXPECT_TRUE(v.shape_matches());
  v.shape = {2, 2};
  EXPECT_FALSE(v.shape_matches());
  // No dimensions means a product of 1, which the single value satisfies.
  ExtraVariable scalar{"s", {}, {}, ArrayBuf(std::vector<int32_t>{1}), {}};
  EXPECT_TRUE(scalar.shape_matches());
}

TEST(Attrs, PushKeepsTheEarlierValue) {
  Attrs a;
  EXPECT_TRUE(push_attr_if_absent(a, "units", "m"));
  EXPECT_FALSE(push_attr_if_absent(a, "units", "km"));
  ASSERT_NE(find_attr(a, "units"), nullptr);
  // Reads back the first value to show that the refused call did not overwrite it.
  EXPECT_EQ(*find_attr(a, "units"), AttrValue("m"));
}

}  // namespace
}  // namespace mirvok_radar_core::model
