/*
 * Pins down how a field turns stored codes into readings, how it reads rows, how it places its
 * gates on a range and how it grows row by row. Small builders make in-memory fields, so each test
 * sets only codes, gate count and coding. Decoding tests compare single gates with values worked
 * out by hand, and a shared helper then requires the two row readers to agree with those
 * single-gate reads. The filling tests start from an empty field and push rows in ray order,
 * checking the raw storage as well as the row count and the absent rows.
 */
#include "mirvok_radar_core/model/field.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace field_test {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Equality of readings ignores the number unless the status is Value, so these constants match by
// status although they carry NaN.
const GateReading NO_DATA = GateReading::of_status(GateStatus::NoData);
const GateReading UNDETECT = GateReading::of_status(GateStatus::Undetect);
const GateReading FOLDED = GateReading::of_status(GateStatus::RangeFolded);

// Builds a field that starts at range gate 0 with stride 1. The row count follows from the number
// of codes divided by `gates`, so a test passes whole rows.
template <class T>
Field int_field(std::vector<T> codes, uint32_t gates, IntCoding<T> coding) {
  return Field::make(FieldName::parse("DBZH"), 0, 1, gates, FieldData(IntData<T>{std::move(codes), coding}));
}

// With the default coding there are no markers and no transform, so stored numbers are read as
// they are and NaN is no data.
template <class T>
Field float_field(std::vector<T> values, uint32_t gates, FloatCoding<T> coding = {}) {
  return Field::make(FieldName::parse("DBZH"), 0, 1, gates, FieldData(FloatData<T>{std::move(values), coding}));
}

TEST(IntCoding, Resolve) {
  // The initialisers run transform, valid range, fill, undetect, range folded. Here 0 is fill and
  // 1 is undetect, and code 100 gives (100 − 66) / 2 = 17.
  IntCoding<uint8_t> c{IcdScaleOffset{2.0f, 66.0f}, std::nullopt, uint8_t{0}, uint8_t{1}, std::nullopt};
  EXPECT_EQ(c.resolve(0), NO_DATA);
  EXPECT_EQ(c.resolve(1), UNDETECT);
  EXPECT_EQ(c.resolve(100), GateReading::of(17.0f));
  c.fill = 1;
  EXPECT_EQ(c.resolve(1), UNDETECT) << "undetect is checked before fill";

  // Both ends of the valid range count as valid: 2 is a value, while 1 and 1001 are no data. Code
  // 500 lies inside the range and still reads as folded, because markers are checked before the
  // transform.
  IntCoding<uint16_t> r{IcdScaleOffset{1.0f, 0.0f}, std::pair<uint16_t, uint16_t>{2, 1000}, std::nullopt,
                        std::nullopt, uint16_t{500}};
  EXPECT_EQ(r.resolve(1001), NO_DATA);
  EXPECT_EQ(r.resolve(1), NO_DATA);
  EXPECT_EQ(r.resolve(500), FOLDED);
  EXPECT_EQ(r.resolve(2), GateReading::of(2.0f));

  // Negative codes must keep their sign through the transform: −10 × 0.5 − 32 = −37.
  IntCoding<int16_t> cf{CfScaleOffset{0.5, -32.0, AttrWidth::F32}, {}, {}, {}, {}};
  EXPECT_EQ(cf.resolve(-10), GateReading::of(-37.0f));

  IntCoding<int8_t> signed_range{IcdScaleOffset{}, std::pair<int8_t, int8_t>{-5, 5}, {}, {}, {}};
  EXPECT_EQ(signed_range.resolve(-6), NO_DATA);
  EXPECT_EQ(signed_range.resolve(-5), GateReading::of(-5.0f));
}

TEST(LevelTable, Values) {
  Sixteen s;
  for (size_t i = 0; i < 16; ++i) s.levels[i] = static_cast<float>(i) * 5.0f;
  // A NaN level marks a code without a value. Integer storage turns it into NoData, just like code
  // 16, which lies beyond the table.
  s.levels[15] = NaN;
  const IntCoding<uint8_t> sixteen{LevelTable(s), {}, {}, {}, {}};
  EXPECT_EQ(sixteen.resolve(3), GateReading::of(15.0f));
  EXPECT_EQ(sixteen.resolve(16), NO_DATA);
  EXPECT_EQ(sixteen.resolve(15), NO_DATA);
  EXPECT_TRUE(std::isnan(LevelTable(s).value(-1.0)));

  // The mask is applied before scaling: 0x85 AND 0x7F is 5, and 5 / 1 − 2 = 3.
  const IntCoding<uint16_t> masked{LevelTable(Masked{0x7F, 1.0f, 2.0f}), {}, {}, {}, {}};
  EXPECT_EQ(masked.resolve(0x85), GateReading::of(3.0f));

  // Code 1 is below log_start and gives (1 − 1) / 2 = 0. Code 2 is log_start itself and already
  // takes the exponential branch, where the linear one would give 0.5.
  const LevelTable ll(LinearLog{2.0f, 1.0f, 2, 1.0f, 2.0f});
  EXPECT_EQ(ll.value(1.0), 0.0f) << "linear below log_start";
  EXPECT_EQ(ll.value(2.0), 1.0f) << "exponential from log_start: e^0";
  EXPECT_EQ(ll.value(3.0), static_cast<float>(std::exp(1.0)));
  EXPECT_TRUE(std::isnan(LevelTable(Masked{0xFF, 0.0f, 0.0f}).value(0.0))) << "0/0 is not finite";
}

TEST(Field, FloatGates) {
  // The two zeros compare equal as numbers, so only matching by bit pattern can keep 0.0 a value
  // while −0.0 means undetect.
  Field f = float_field<float>({NaN, -9999.0f, 0.0f, -0.0f, 4.5f}, 5, {-9999.0f, -0.0f, std::nullopt});
  EXPECT_EQ(f.gate(0, 0), NO_DATA) << "NaN without markers";
  EXPECT_EQ(f.gate(0, 1), NO_DATA) << "fill marker";
  EXPECT_EQ(f.gate(0, 2), GateReading::of(0.0f)) << "0.0 is not the -0.0 marker";
  EXPECT_EQ(f.gate(0, 3), UNDETECT);
  EXPECT_EQ(f.gate(0, 4), GateReading::of(4.5f));

  // 20.0 has no entry among the 16 levels, so the transform yields NaN. Integer storage would
  // report NoData here. Callers of float storage with a transform must therefore be ready for a
  // Value whose number is NaN.
  Field sixteen = float_field<float>({20.0f, 2.0f}, 2, {std::nullopt, std::nullopt, LinearTransform(LevelTable(Sixteen{}))});
  const auto g = sixteen.gate(0, 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, GateStatus::Value) << "float storage keeps Value whatever the transform yields";
  EXPECT_TRUE(std::isnan(g->value));

  // The stored number takes the place of the code: (10 − 2) / 2 = 4.
  Field icd = float_field<double>({10.0}, 1, {std::nullopt, std::nullopt, LinearTransform(IcdScaleOffset{2.0f, 2.0f})});
  EXPECT_EQ(icd.gate(0, 0), GateReading::of(4.0f));
}

TEST(Field, GateBoundsAndAbsentRows) {
  Field f = int_field<uint8_t>({1, 2, 3, 4, 5, 6}, 3, IntCoding<uint8_t>{});
  EXPECT_EQ(f.rows, 2u);
  EXPECT_EQ(f.gate(2, 0), std::nullopt);
  EXPECT_EQ(f.gate(0, 3), std::nullopt);
  EXPECT_EQ(f.gate(1, 2), GateReading::of(6.0f));
  // Marking the row absent hides the 6 that is still stored at element 1 × 3 + 2 = 5.
  f.absent_rows = {1};
  EXPECT_EQ(f.gate(1, 2), NO_DATA);
  // A row count the storage does not back gives none, not a read past the end.
  f.rows = 3;
  // Row 2 would begin at element 6, which is the size of the storage, so the check has to look at
  // the stored elements and not only at `rows`.
  EXPECT_EQ(f.gate(2, 0), std::nullopt);
  std::vector<GateReading> out(3);
  EXPECT_FALSE(f.read_row(2, out));
}

// Takes the single-gate read as the reference for both row readers. The numbers must be exactly
// equal, so a faster path may not round differently. A field passed here must not produce a Value
// that is NaN, since the helper expects NaN exactly where the reading is not a value. A failed
// assertion leaves only this helper, and the calling test goes on.
void expect_rows_match_gates(const Field& f) {
  std::vector<GateReading> row(f.gates);
  std::vector<float> values(f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) {
    ASSERT_TRUE(f.read_row(r, row));
    ASSERT_TRUE(f.read_row_values(r, values));
    for (uint32_t g = 0; g < f.gates; ++g) {
      ASSERT_EQ(row[g], *f.gate(r, g)) << r << "," << g;
      ASSERT_EQ(std::isnan(values[g]), !row[g].is_value());
      if (row[g].is_value()) {
        ASSERT_EQ(values[g], row[g].value) << r << "," << g;
      }
    }
  }
}

TEST(Field, ReadRowMatchesGate) {
  // Short rows take the direct path; rows of 512 gates or more of one-byte codes take the
  // 256-entry table.
  std::vector<uint16_t> u16;
  for (uint16_t i = 0; i < 40; ++i) u16.push_back(i * 7 % 23);
  Field a = int_field<uint16_t>(u16, 10, {IcdScaleOffset{2.0f, 66.0f}, std::nullopt, uint16_t{0}, uint16_t{1}, uint16_t{2}});
  a.absent_rows = {2};
  expect_rows_match_gates(a);

  std::vector<uint8_t> u8;
  std::vector<int8_t> i8;
  // 31 and 29 are odd, so any 256 consecutive steps visit each byte value once. A row of 600 gates
  // thus holds every possible code, including markers and codes outside the valid range.
  for (int i = 0; i < 3 * 600; ++i) {
    u8.push_back(static_cast<uint8_t>(i * 31));
    i8.push_back(static_cast<int8_t>(i * 29));
  }
  Field b = int_field<uint8_t>(u8, 600, {IcdScaleOffset{2.0f, 66.0f}, std::pair<uint8_t, uint8_t>{3, 250}, uint8_t{0},
                                         uint8_t{1}, uint8_t{2}});
  b.absent_rows = {1};
  expect_rows_match_gates(b);
  Field c = int_field<int8_t>(i8, 600, {CfScaleOffset{0.5, -1.0, AttrWidth::F32}, std::pair<int8_t, int8_t>{-100, 100},
                                        int8_t{-128}, int8_t{0}, {}});
  expect_rows_match_gates(c);
  // Negative codes and codes above 15 have no level, while 0 to 15 read as the default level 0.0.
  // A lookup indexed by the raw byte must still treat the code as signed.
  Field d = int_field<int8_t>(i8, 600, {LevelTable(Sixteen{}), {}, {}, {}, {}});
  expect_rows_match_gates(d);
  Field e = float_field<float>({1.0f, NaN, -0.0f, 0.0f, -9999.0f, 3.0f}, 3, {-9999.0f, -0.0f, std::nullopt});
  expect_rows_match_gates(e);

  // Wider codes: each marker, both ends of the valid range and codes outside it, scattered.
  std::vector<int16_t> i16;
  for (int i = 0; i < 4 * 97; ++i) i16.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  for (int16_t marker : {int16_t{-32768}, int16_t{-32767}, int16_t{32767}, int16_t{-30000}, int16_t{30000}}) {
    // The low bytes put the markers at 0, 1, 255, 208 and 48, all different. With 97 gates per row
    // these fall in rows 0 and 2, so making row 3 absent hides none of them.
    i16[static_cast<size_t>(marker & 0xff) % i16.size()] = marker;
  }
  Field h = int_field<int16_t>(i16, 97, {CfScaleOffset{0.01, -2.5, AttrWidth::F32},
                                         std::pair<int16_t, int16_t>{-30000, 30000}, int16_t{-32768},
                                         int16_t{-32767}, int16_t{32767}});
  h.absent_rows = {3};
  expect_rows_match_gates(h);
  // The smallest 32-bit integer is written as a subtraction because 2147483648 does not fit in an
  // int literal.
  std::vector<int32_t> i32{-7, 0, 5, 2147483647, -2147483647 - 1, 12, 0, 1};
  // Without a fill code, 0 is an ordinary code with the value (0 − 0.5) / 2 = −0.25. The next call
  // makes the same zeros no data.
  expect_rows_match_gates(int_field<int32_t>(i32, 4, {IcdScaleOffset{2.0f, 0.5f}, {}, {}, {}, {}}));
  expect_rows_match_gates(int_field<int32_t>(i32, 4, {IcdScaleOffset{2.0f, 0.5f}, {}, int32_t{0}, {}, {}}));
}

TEST(Field, MakeCountsRows) {
  EXPECT_EQ(int_field<uint8_t>(std::vector<uint8_t>(7200), 720, {}).rows, 10u);
  // Zero gates must give zero rows instead of a division by zero, even though 7200 elements are
  // stored.
  EXPECT_EQ(int_field<uint8_t>(std::vector<uint8_t>(7200), 0, {}).rows, 0u);
  const Field v = Field::make(FieldName::parse("VRADH"), 0, 1, 0, FieldData());
  EXPECT_EQ(v.quantity, Quantity::RadialVelocity);
  EXPECT_EQ(v.polarization, Polarization::H);
}

TEST(Field, NativeGeometry) {
  // Gate i is centred at 125 + 250 × i. With stride 2 from gate 4, the field gate covers centres
  // 1125 and 1375, so its own centre is 1250 and its spacing 500.
  const RangeCoord uniform(UniformRange{100, 125.0, 250.0});
  // With stride 3 from gate 1, centres 200 to 400 have their middle at 300, and the next group
  // starts at 500, which is 300 further on. From the last centre with stride 1 nothing follows, so
  // the spacing is 0.
  const RangeCoord expl(ExplicitRange{{100.0f, 200.0f, 300.0f, 400.0f, 500.0f}});
  // Spacing is measured between the starts of neighbouring groups: 400 − 100 = 300, although the
  // first two centres are only 100 apart.
  const RangeCoord uneven(ExplicitRange{{100.0f, 200.0f, 400.0f, 800.0f}});
  struct Case {
    const char* name;
    uint32_t first_gate, stride;
    const RangeCoord* range;
    std::optional<std::pair<double, double>> expected;
  };
  const Case cases[] = {
      {"uniform, stride 2", 4, 2, &uniform, std::pair{1250.0, 500.0}},
      {"uniform, stride 0 reads as 1", 0, 0, &uniform, std::pair{125.0, 250.0}},
      {"explicit, past the centres", 5, 1, &expl, std::nullopt},
      {"explicit", 1, 1, &expl, std::pair{200.0, 100.0}},
      {"explicit, the last centre", 4, 1, &expl, std::pair{500.0, 0.0}},
      {"explicit, stride 2", 0, 2, &expl, std::pair{150.0, 200.0}},
      {"explicit, stride 3 from gate 1", 1, 3, &expl, std::pair{300.0, 300.0}},
      {"explicit, stride 2 at the end", 3, 2, &expl, std::pair{450.0, 200.0}},
      {"uneven explicit, stride 2", 0, 2, &uneven, std::pair{150.0, 300.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Field::native_geometry(c.first_gate, c.stride, *c.range), c.expected) << c.name;
  }
  // Centres listed one by one place a strided field where the uniform range they equal does.
  const RangeCoord listed(ExplicitRange{{125.0f, 375.0f, 625.0f, 875.0f, 1125.0f, 1375.0f, 1625.0f, 1875.0f}});
  const RangeCoord same(UniformRange{8, 125.0, 250.0});
  for (uint32_t stride = 1; stride <= 3; ++stride) {
    // The bound keeps the start of the next field gate inside the list. At gate 7 with stride 1
    // the list would give spacing 0 while the uniform range gives 250. The centres are exact in
    // 32-bit floats, so the results can be compared without a tolerance.
    for (uint32_t first = 0; first + stride < 8; ++first) {
      EXPECT_EQ(Field::native_geometry(first, stride, listed), Field::native_geometry(first, stride, same))
          << first << " " << stride;
    }
  }
}

TEST(Coding, EqualityIsNumeric) {
  // Reading matches a NaN marker by bit pattern, but comparing codings does not. Code that
  // compares codings to detect a change will see one whenever the fill is NaN.
  const Field a = float_field<float>({}, 1, {NaN, std::nullopt, std::nullopt});
  const Field b = float_field<float>({}, 1, {NaN, std::nullopt, std::nullopt});
  EXPECT_FALSE(a.data.coding() == b.data.coding()) << "a NaN parameter never compares equal";
  const Field c = int_field<int16_t>({}, 1, {CfScaleOffset{0.5, 1.0, AttrWidth::F64}, {}, int16_t{-1}, {}, {}});
  const Field d = int_field<int16_t>({}, 1, {CfScaleOffset{0.5, 1.0, AttrWidth::F64}, {}, int16_t{-1}, {}, {}});
  EXPECT_TRUE(c.data.coding() == d.data.coding());
  EXPECT_FALSE(c.data.coding() == a.data.coding());
  EXPECT_EQ(c.data.storage_name(), "int16");
}

TEST(FieldError, Messages) {
  struct Row {
    FieldError e;
    const char* text;
  };
  const Row rows[] = {
      {FieldError::storage_mismatch("uint8", "u16"), "field storage is uint8, row is u16"},
      {FieldError::out_of_order(1, 2), "row for ray 1 pushed after 2 rows (rows must be pushed in ray order)"},
      {FieldError::odd_byte_length(7), "big-endian 16-bit row has odd byte length 7"},
      {FieldError::dimensions(), "field dimensions exceed u32 or addressable memory"},
      {FieldError::too_many_rows(5, 2), "field has 5 rows, more than the sweep's 2 rays"},
  };
  // The whole text is compared, so rewording a message means changing it here too.
  for (const Row& r : rows) EXPECT_EQ(r.e.message(), r.text);
}

// ---- Row-by-row filling --------------------------------------------------------------------

Field u8_field(std::optional<uint8_t> fill) {
  // The field starts with no rows and no gates, and the first pushed row sets the gate count. The
  // fill kept in the coding is separate from the one passed to `push_row`, so tests give both.
  IntCoding<uint8_t> c;
  c.fill = fill;
  return int_field<uint8_t>({}, 0, c);
}

// The reference is to the vector inside the field, so it stays usable while rows are pushed,
// though its elements may move. `std::get` throws if the storage is not `uint8`.
std::vector<uint8_t>& u8_values(Field& f) { return std::get<IntData<uint8_t>>(f.data.base()).values; }

TEST(Rows, SkippedRaysBecomeAbsentFillRows) {
  Field f = u8_field(uint8_t{9});
  const std::vector<uint8_t> row = {1, 2, 3, 4};
  // Ray 2 never arrives. Pushing ray 3 first appends a row of four 9s for it, which keeps each ray
  // at its own row index.
  for (uint64_t ray : {0, 1, 3}) ASSERT_TRUE(f.push_row<uint8_t>(ray, row, 9, "u8"));
  EXPECT_EQ(f.rows, 4u);
  EXPECT_EQ(f.absent_rows, (std::vector<uint32_t>{2}));
  EXPECT_EQ(u8_values(f), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 9, 9, 9, 9, 1, 2, 3, 4}));
}

TEST(Rows, LongerRowWidensShorterRowIsPadded) {
  Field f = u8_field(std::nullopt);
  ASSERT_TRUE(f.push_row<uint8_t>(0, std::vector<uint8_t>{1, 1, 1, 1}, 0, "u8"));
  ASSERT_TRUE(f.push_row<uint8_t>(1, std::vector<uint8_t>{2, 2, 2, 2}, 0, "u8"));
  // Six elements after rows of four force the two earlier rows to be laid out again, each with two
  // fill elements at its end. The three-element row that follows is padded to six and does not
  // shrink the field.
  ASSERT_TRUE(f.push_row<uint8_t>(2, std::vector<uint8_t>{3, 3, 3, 3, 3, 3}, 0, "u8"));
  EXPECT_EQ(f.gates, 6u);
  ASSERT_TRUE(f.push_row<uint8_t>(3, std::vector<uint8_t>{4, 4, 4}, 0, "u8"));
  EXPECT_EQ(u8_values(f), (std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 2, 2, 2, 2, 0, 0, 3, 3, 3, 3, 3, 3, 4, 4, 4, 0, 0, 0}));
  EXPECT_EQ(f.rows, 4u);
}

TEST(Rows, Errors) {
  Field f = u8_field(std::nullopt);
  ASSERT_TRUE(f.push_row<uint8_t>(0, std::vector<uint8_t>{1}, 0, "u8"));
  ASSERT_TRUE(f.push_row<uint8_t>(1, std::vector<uint8_t>{1}, 0, "u8"));
  // Two rows are present, so the next ray must be 2 or higher. Pushing ray 1 again is refused and
  // does not overwrite the row.
  auto late = f.push_row<uint8_t>(1, std::vector<uint8_t>{1}, 0, "u8");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), FieldError::out_of_order(1, 2));
  auto mismatch = f.push_row<uint16_t>(2, std::vector<uint16_t>{1}, 0, "u16");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "field storage is uint8, row is u16");
  // Ray 4294967295 would make the row count 2^32, which does not fit in 32 bits. It must be
  // refused before fill rows are appended for the skipped rays.
  auto far = f.push_row<uint8_t>(4294967295ull, std::vector<uint8_t>{1}, 0, "u8");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), FieldError::dimensions());
  // None of the three refused pushes may leave a trace in the row count or the storage.
  EXPECT_EQ(f.rows, 2u);
  EXPECT_EQ(u8_values(f).size(), 2u);
}

TEST(Rows, EmptyRowsThenAWideOne) {
  Field f = u8_field(uint8_t{7});
  std::vector<uint8_t>& v = u8_values(f);
  // The view refers to the field's own counters, so `finish` sets `f.rows` to 1 and the later
  // `push_row` sees ray 1 as the next one.
  Rows r = f.rows_view();
  auto g = r.prepare<uint8_t>(v, 0, 0, 7);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 0u);
  r.finish<uint8_t>(v, v.size(), *g, 0, 7);
  // Row 0 occupies no elements until now. Widening from 0 to 10 gates has to create ten fill
  // elements for it, or row 1 would land at index 0.
  ASSERT_TRUE(f.push_row<uint8_t>(1, std::vector<uint8_t>(10, 1), 7, "u8"));
  EXPECT_EQ(f.gates, 10u);
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + 10), std::vector<uint8_t>(10, 7));
}

TEST(Rows, PushAbsentRowsTo) {
  Field f = float_field<float>({}, 0);
  ASSERT_TRUE(f.push_row<float>(0, std::vector<float>{1, 2}, NaN, "f32"));
  ASSERT_TRUE(f.push_row<float>(2, std::vector<float>{1, 2}, NaN, "f32"));
  // Ray 1 was already recorded when ray 2 arrived, so only 3 and 4 are added. The coding has no
  // fill marker, so the new float elements are NaN.
  ASSERT_TRUE(f.push_absent_rows_to(5));
  EXPECT_EQ(f.rows, 5u);
  EXPECT_EQ(f.absent_rows, (std::vector<uint32_t>{1, 3, 4}));
  const auto& v = std::get<FloatData<float>>(f.data.base()).values;
  ASSERT_EQ(v.size(), 10u);
  EXPECT_TRUE(std::isnan(v[9]));
  // The count is a target, not an amount to add, and existing rows are never cut to reach it.
  auto fewer = f.push_absent_rows_to(2);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().message(), "field has 5 rows, more than the sweep's 2 rays");

  // Without a fill code the padding is 0, which this coding would read as a value. Only
  // `absent_rows` tells these rows from measured zeros.
  Field u = u8_field(std::nullopt);
  ASSERT_TRUE(u.push_row<uint8_t>(0, std::vector<uint8_t>{5}, 0, "u8"));
  ASSERT_TRUE(u.push_absent_rows_to(3));
  EXPECT_EQ(u8_values(u), (std::vector<uint8_t>{5, 0, 0}));
  EXPECT_EQ(u.storage_fill<uint8_t>(), 0);
}

TEST(Field, CloneIsDeep) {
  Field f = int_field<uint8_t>({1, 2}, 2, {});
  Field g = f.clone();
  // Writing through the clone must leave the original at 1, so the two may not share storage.
  u8_values(g)[0] = 9;
  EXPECT_EQ(u8_values(f)[0], 1);
  static_assert(!std::is_convertible_v<const Field&, Field>, "copies are explicit");
}

}  // namespace field_test
}  // namespace mirvok_radar_core::model
