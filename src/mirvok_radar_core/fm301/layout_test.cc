// Value mapping of field storage onto [ray, range], and the export layout of a view.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_core/fm301/model_access.h"

namespace mirvok_radar_core::fm301 {
namespace {

using access::array;
using access::scalar;

// One table row for the mapping test, filled by position, so the member order must match the
// initializers below. The stored rows lie end to end in source, native_gates values each.
struct MapCase {
  const char* name;
  std::vector<uint8_t> source;
  std::size_t nrays, native_gates;
  uint32_t start, stride;
  std::size_t out_gates;
  // The kind of the fill matters as well as its number: a uint16_t 7 against this uint8_t source
  // yields 0 in the unfilled gates, not 7.
  model::ScalarValue fill;
  std::vector<uint32_t> order;
  // Tells a null order (rows stay in stored order) from a given one, which the length of the
  // vector alone could not do.
  bool with_order;
  std::vector<uint8_t> expected;
};

// Each case is one small layout worked out by hand. In the first, output gate g holds stored gate
// (g - 1) / 2, so gate 6 shows stored gate 2, the value 3. Gate 0 lies before the start and gate 7
// past the last stored gate, so both keep the fill.
TEST(ApplyMapping, PlacesRowsAndGates) {
  // Kept apart from the stored values so that a fill gate can be recognised. The nine-value case
  // does store a 9, but it has no fill gates.
  const uint8_t f = 9;
  const std::vector<MapCase> cases = {
      {"stride 2 from gate 1 on 8 gates", {1, 2, 3}, 1, 3, 1, 2, 8, scalar<uint8_t>(f), {}, false,
       {f, 1, 1, 2, 2, 3, 3, f}},
      {"last repetition cut off at 6 gates", {1, 2, 3}, 1, 3, 1, 2, 6, scalar<uint8_t>(f), {}, false,
       {f, 1, 1, 2, 2, 3}},
      {"start at the end gives fill only", {1, 2, 3}, 1, 3, 8, 1, 8, scalar<uint8_t>(f), {}, false,
       {f, f, f, f, f, f, f, f}},
      {"stride 0 acts as 1", {1, 2, 3}, 1, 3, 0, 0, 4, scalar<uint8_t>(f), {}, false, {1, 2, 3, f}},
      {"field wider than the range is cut", {1, 2, 3}, 1, 3, 0, 1, 2, scalar<uint8_t>(f), {}, false, {1, 2}},
      {"order 2 0 1 puts stored row 2 first", {1, 2, 3}, 3, 1, 0, 1, 1, scalar<uint8_t>(f), {2, 0, 1}, true,
       {3, 1, 2}},
      {"order shorter than the rays leaves fill rows", {1, 2, 3}, 3, 1, 0, 1, 1, scalar<uint8_t>(f), {1}, true,
       {2, f, f}},
      {"order entry past the stored rows gives a fill row", {1, 2, 3}, 2, 1, 0, 1, 1, scalar<uint8_t>(f), {7, 0},
       true, {f, 1}},
      {"fewer stored rows than rays", {1, 2}, 3, 1, 0, 1, 1, scalar<uint8_t>(f), {}, false, {1, 2, f}},
      {"fill of another kind gives 0", {1}, 1, 1, 1, 1, 3, scalar<uint16_t>(7), {}, false, {0, 1, 0}},
      {"stride 2 over nine values, cut at 17 gates", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 9, 0, 2, 17,
       scalar<uint8_t>(f), {}, false, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9}},
      {"stride 3", {1, 2}, 1, 2, 0, 3, 7, scalar<uint8_t>(f), {}, false, {1, 1, 1, 2, 2, 2, f}},
      {"stride 4 cut inside the second value", {1, 2}, 1, 2, 1, 4, 7, scalar<uint8_t>(f), {}, false,
       {f, 1, 1, 1, 1, 2, 2}},
      {"stride 5 over two rows", {1, 2, 3, 4}, 2, 2, 0, 5, 10, scalar<uint8_t>(f), {}, false,
       {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4}},
      {"no rays", {1}, 0, 1, 0, 1, 3, scalar<uint8_t>(f), {}, false, {}},
      {"no output gates", {1, 2}, 2, 1, 0, 1, 0, scalar<uint8_t>(f), {}, false, {}},
  };
  for (const MapCase& c : cases) {
    // Borrows the bytes of the case, which stay alive in the table during the call.
    const ArrayRef src(std::span<const uint8_t>(c.source));
    const model::ArrayBuf out =
        apply_mapping(src, c.nrays, c.native_gates, c.start, c.stride, c.out_gates, c.fill,
                      c.with_order ? c.order.data() : nullptr, c.with_order ? c.order.size() : 0);
    // A mismatch prints the case name and the loop goes on, so one run reports every failing case.
    EXPECT_EQ(out, array(c.expected)) << c.name;
  }
}

// Covers element types other than uint8_t, where the output must keep the type of the source.
TEST(ApplyMapping, KeepsTheSourceTypeAndFloatFill) {
  const std::vector<float> f32{1.5f, -2.0f};
  const model::ArrayBuf out = apply_mapping(ArrayRef(std::span<const float>(f32)), 1, 2, 1, 1, 4,
                                            scalar<float>(std::numeric_limits<float>::quiet_NaN()), nullptr, 0);
  // std::get throws unless the output holds floats, so this line also checks the element type.
  const auto& v = std::get<std::vector<float>>(out.base());
  // Stops the test here on a wrong size, before the indexing below could read past the end.
  ASSERT_EQ(v.size(), 4u);
  // NaN is unequal to itself, so the fill gates need isnan instead of a comparison of whole
  // arrays.
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], 1.5f);
  EXPECT_EQ(v[2], -2.0f);
  EXPECT_TRUE(std::isnan(v[3]));
  // A fill of another kind gives NaN for float sources.
  const std::vector<double> f64{4.0};
  // Stride 3 repeats the one stored gate over gates 0 to 2, and the two output gates cut that
  // short.
  const model::ArrayBuf out64 =
      apply_mapping(ArrayRef(std::span<const double>(f64)), 1, 1, 0, 3, 2, scalar<uint8_t>(1), nullptr, 0);
  const auto& w = std::get<std::vector<double>>(out64.base());
  EXPECT_EQ(w[0], 4.0);
  EXPECT_EQ(w[1], 4.0);
  const std::vector<int16_t> i16{-5, 6};
  // Two rows of one stored gate on two output gates: each row ends in its own fill value.
  EXPECT_EQ(apply_mapping(ArrayRef(std::span<const int16_t>(i16)), 2, 1, 0, 1, 2, scalar<int16_t>(-1), nullptr, 0),
            array(std::vector<int16_t>{-5, -1, 6, -1}));
  const std::vector<float> f2{-0.0f, 3.25f};
  EXPECT_EQ(apply_mapping(ArrayRef(std::span<const float>(f2)), 1, 2, 0, 2, 4, scalar<float>(0.0f), nullptr, 0),
            array(std::vector<float>{-0.0f, -0.0f, 3.25f, 3.25f}));
  const std::vector<int16_t> s4{-2, 9};
  // Two gates repeated four times cover the eight output gates exactly.
  EXPECT_EQ(apply_mapping(ArrayRef(std::span<const int16_t>(s4)), 1, 2, 0, 4, 8, scalar<int16_t>(0), nullptr, 0),
            array(std::vector<int16_t>{-2, -2, -2, -2, 9, 9, 9, 9}));
  const std::vector<int32_t> i32{7};
  // Start 2 leaves gates 0 and 1 to the fill.
  EXPECT_EQ(apply_mapping(ArrayRef(std::span<const int32_t>(i32)), 1, 1, 2, 1, 3, scalar<int32_t>(-9), nullptr, 0),
            array(std::vector<int32_t>{-9, -9, 7}));
}

TEST(ArrayRefTest, ToArrayCopiesWithTheSameType) {
  const std::vector<int8_t> v{-1, 2, 3};
  const ArrayRef r{std::span<const int8_t>(v)};
  EXPECT_EQ(r.kind(), ArrayKind::I8);
  EXPECT_EQ(r.to_array(), array(v));
  // Asking for another element type gives an empty span, even for one of the same width.
  EXPECT_TRUE(r.as<uint8_t>().empty());
}

}  // namespace
}  // namespace mirvok_radar_core::fm301
