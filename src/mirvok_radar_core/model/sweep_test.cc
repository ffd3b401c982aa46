/*
 * Tests a sweep from parsing its mode words to sealing it, along with the row permutation, range
 * centres and per-ray lengths that go with it. Two helpers build the input: one pushes rays so
 * that the per-ray lists agree, the other makes a field filled with ones. Many tests then push
 * fields straight into `fields`, which goes round the duplicate check of `add_field` and leaves
 * `seal` or `attach_geometry` to meet states that `add_field` would refuse or not produce.
 * Failures are compared by message text or by kind, and several tests also check that a refused
 * call left the sweep as it was.
 */
#include "mirvok_radar_core/model/sweep.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace sweep_test {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Ray i gets time i, azimuth i and elevation 0.5. Going through `push_ray` keeps the three lists
// equally long, so a test that needs a mismatch has to break one list itself.
Sweep sweep_with_rays(size_t rays) {
  Sweep s;
  for (size_t i = 0; i < rays; ++i) s.push_ray(static_cast<double>(i), static_cast<float>(i), 0.5f);
  return s;
}

// `rows` reaches the field only through the buffer length, rows * gates, since `Field::make` is
// not given it. The cast comes before the product so that it is computed in `size_t` and not in 32
// bits.
Field u8_field(const char* name, uint32_t rows, uint32_t gates, uint32_t first_gate = 0, uint32_t stride = 1) {
  return Field::make(FieldName::parse(name), first_gate, stride, gates,
                     FieldData(IntData<uint8_t>{std::vector<uint8_t>(static_cast<size_t>(rows) * gates, 1), {}}));
}

TEST(SweepModes, Parse) {
  EXPECT_EQ(SweepMode::parse(" rhi "), SweepMode::of(SweepMode::Kind::Rhi));
  // Matching is case-sensitive, so upper case falls to `Other`, which keeps the text for `as_str`.
  const SweepMode upper = SweepMode::parse("RHI");
  EXPECT_TRUE(upper.is_other());
  EXPECT_EQ(upper.as_str(), "RHI");
  // Trimming serves only the comparison: an unknown word comes back with its surrounding spaces.
  EXPECT_EQ(SweepMode::parse(" spiral ").as_str(), " spiral ");
  EXPECT_EQ(SweepMode::parse("electronic_steering").kind, SweepMode::Kind::ElectronicSteering);
  EXPECT_EQ(FollowMode::parse("aircraft").kind, FollowMode::Kind::Aircraft);
  EXPECT_EQ(PolarizationMode::parse("hv_sim").kind, PolarizationMode::Kind::HvSim);
  EXPECT_EQ(PrtMode::parse("staggered").as_str(), "staggered");
  EXPECT_EQ(PrtMode::parse("").as_str(), "");
}

TEST(SweepError, Messages) {
  struct Row {
    SweepError e;
    const char* text;
  };
  // One row per error kind. The geometry rows also fix the number format: 0.0000001 is printed
  // without an exponent and 100 without a fraction.
  const Row rows[] = {
      {SweepError::ray_lengths("time", 359, 360), "sweep time has 359 entries for 360 rays"},
      {SweepError::field_storage("DBZH", FieldError::too_many_rows(6, 5)),
       "field DBZH: field has 6 rows, more than the sweep's 5 rays"},
      {SweepError::value_count("ZDR", 10, 12), "field ZDR has 10 values, expected 12"},
      {SweepError::absent_rows("ZDR"), "field ZDR absent rows are not ascending and within the rays"},
      {SweepError::past_explicit_range("X", 11, 10), "field X extends to range gate 11, past the explicit range's 10"},
      {SweepError::bad_stride("X", 0), "field X has stride 0 on a range that does not allow it"},
      {SweepError::duplicate_field("DBZH"), "duplicate field name DBZH"},
      {SweepError::sweep_number(1, 2), "sweep at index 1 has sweep_number 2"},
      {SweepError::unknown_ray_attribute("DBZH/flags"),
       "attribute DBZH/flags has one entry per ray but is not known to be per ray; the rays were not reordered"},
      {SweepError::not_permutation(3, 4), "a ray order of 3 entries is not a permutation of the sweep's 4 rays"},
      {SweepError::geometry_error(GeometryError::invalid_geometry(0.5, 0.0000001)),
       "invalid gate geometry: first centre 0.5 m, spacing 0.0000001 m"},
      {SweepError::geometry_error(GeometryError::not_aligned(100, 250, 125, 250)),
       "gates (first centre 100 m, spacing 250 m) do not align with the sweep range (first centre 125 m, spacing "
       "250 m)"},
      {SweepError::geometry_error(GeometryError::explicit_mismatch()), "gates do not match the explicit range centres"},
      {SweepError::geometry_error(GeometryError::too_many_range_gates()), "range gate count exceeds u32"},
      {SweepError::range_gates("DBZH", 70000, 65535), "DBZH spans 70000 range gates (limit 65535)"},
      {SweepError::extra_variable_shape("v", {"time", "range"}, {360, 1832}, 5),
       "extra variable v: dims [\"time\", \"range\"] and shape [360, 1832] do not describe a value count of 5"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.e.message(), r.text);
}

TEST(Sweep, AddFieldAndFind) {
  Sweep s = sweep_with_rays(2);
  ASSERT_TRUE(s.add_field(u8_field("DBZV", 2, 1)));
  ASSERT_TRUE(s.add_field(u8_field("DBZ", 2, 1)));
  auto dup = s.add_field(u8_field("DBZ", 2, 1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field name DBZ");
  EXPECT_EQ(s.fields.size(), 2u);
  // DBZV was added first, but an unspecified polarization ranks ahead of V, so order of addition
  // does not decide here.
  EXPECT_EQ(s.find(Quantity::Reflectivity)->name.as_str(), "DBZ");
  ASSERT_TRUE(s.add_field(u8_field("DBZH", 2, 1)));
  // H ranks best, so the field added last wins.
  EXPECT_EQ(s.find(Quantity::Reflectivity)->name.as_str(), "DBZH");
  EXPECT_EQ(s.find(Quantity::RadialVelocity), nullptr);
  EXPECT_NE(s.field("DBZV"), nullptr);
  EXPECT_EQ(s.field("dbzv"), nullptr);
}

// One call of `attach_geometry`: the range before it, the field to place, the returned first gate
// and stride, and the range afterwards. A range of 0 gates stands for one not yet set; no existing
// field is created then and `existing_after` is not checked.
struct GeometryCase {
  const char* name;
  UniformRange range;
  uint32_t gates;
  double first, spacing;
  std::pair<uint32_t, uint32_t> result;
  UniformRange after;
  std::pair<uint32_t, uint32_t> existing_after;  // first gate and stride of a field at (0, 1) before
};

TEST(Sweep, AttachGeometryOnUniformRange) {
  // Gates are matched by their edges, half a spacing either side of the centre. In the fifth case
  // the range covers 0 to 2500 m and the field -125 to 1375 m, so a common grid needs 125 m gates
  // from -125 m: 2625 / 125 = 21 gates. The new field takes stride 500 / 125 = 4, and the old one
  // moves to first gate 1 with stride 2.
  const GeometryCase cases[] = {
      {"unset range takes the field", {0, 0, 0}, 10, 125, 250, {0, 1}, {10, 125, 250}, {0, 1}},
      {"coarser field, stride 2", {10, 125, 250}, 4, 250, 500, {0, 2}, {10, 125, 250}, {0, 1}},
      {"coarser field reaching further", {10, 125, 250}, 8, 250, 500, {0, 2}, {16, 125, 250}, {0, 1}},
      {"finer field refines the range", {10, 125, 250}, 8, 62.5, 125, {0, 1}, {20, 62.5, 125}, {0, 2}},
      {"centres align, edges do not", {10, 125, 250}, 3, 125, 500, {0, 4}, {21, -62.5, 125}, {1, 2}},
      {"offset field", {10, 125, 250}, 2, 1125, 250, {4, 1}, {10, 125, 250}, {0, 1}},
      {"field before the range", {10, 625, 250}, 2, 125, 250, {0, 1}, {12, 125, 250}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sweep s = sweep_with_rays(1);
    s.range = c.range;
    // The old field starts at gate 0 with stride 1 and spans the whole range, so any refinement or
    // extension at the near end shows up in its indices.
    if (c.range.gates > 0) s.fields.push_back(u8_field("OLD", 1, c.range.gates));
    auto r = s.attach_geometry(c.gates, c.first, c.spacing);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(*s.range.uniform(), c.after);
    if (!s.fields.empty()) {
      EXPECT_EQ(s.fields[0].first_gate, c.existing_after.first);
      EXPECT_EQ(s.fields[0].gate_stride, c.existing_after.second);
    }
  }
}

TEST(Sweep, AttachGeometryErrors) {
  Sweep s = sweep_with_rays(1);
  s.range = UniformRange{10, 125, 250};
  // With equal spacing, the field's edges lie 25 m off the range's, which is refused. The range
  // must come out unchanged.
  auto r = s.attach_geometry(4, 100, 250);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "gates (first centre 100 m, spacing 250 m) do not align with the sweep range (first centre 125 m, "
            "spacing 250 m)");
  EXPECT_EQ(*s.range.uniform(), (UniformRange{10, 125, 250}));
  EXPECT_EQ(s.attach_geometry(4, NaN, 250).error().kind, GeometryError::Kind::InvalidGeometry);
  EXPECT_EQ(s.attach_geometry(4, 0, 0).error().message(), "invalid gate geometry: first centre 0 m, spacing 0 m");

  // Centres at 0.5, 1.5 and so on to 999.5 m, each exactly representable as a float, so the
  // differences tested below come from the argument alone.
  std::vector<float> centres;
  for (int i = 0; i < 1000; ++i) centres.push_back(static_cast<float>(i) + 0.5f);
  s.range = ExplicitRange{centres};
  EXPECT_EQ(s.attach_geometry(1001, 0.5, 1).error().kind, GeometryError::Kind::ExplicitMismatch);
  // An explicit range is never refined, so centres must agree within a tolerance: 2 mm off is
  // refused, while 0.5 mm off is accepted below.
  EXPECT_EQ(s.attach_geometry(1000, 0.502, 1).error().kind, GeometryError::Kind::ExplicitMismatch);
  EXPECT_EQ(s.attach_geometry(1000, 0.5005, 1), (std::pair<uint32_t, uint32_t>{0, 1}));
}

TEST(Sweep, AttachGeometryTooManyGates) {
  Sweep s = sweep_with_rays(1);
  s.range = UniformRange{10, 125, 250};
  // The field would start at gate 4294967290 and end 10 gates later at 4294967300, past the u32
  // maximum of 4294967295.
  auto far = s.attach_geometry(10, 125 + 250.0 * 4294967290.0, 250);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "range gate count exceeds u32");
  // Refining a range whose existing field would be re-indexed past u32 changes nothing.
  s.range = UniformRange{3, 125, 250};
  // Halving the gate spacing would double this first gate to 6000000000, which does not fit in
  // u32. The checks below show that neither the field nor the range was touched by the failed
  // call.
  s.fields.push_back(u8_field("OLD", 1, 3, 3000000000u, 1));
  auto fine = s.attach_geometry(4, 62.5, 125);
  ASSERT_FALSE(fine);
  EXPECT_EQ(fine.error().kind, GeometryError::Kind::TooManyRangeGates);
  EXPECT_EQ(s.fields[0].first_gate, 3000000000u);
  EXPECT_EQ(*s.range.uniform(), (UniformRange{3, 125, 250}));
}

TEST(Sweep, SealChecksAndPads) {
  {
    Sweep s = sweep_with_rays(360);
    // The ray count comes from `azimuth`, which still has 360 entries, so `time` is the list
    // reported as wrong.
    s.time.pop_back();
    EXPECT_EQ(s.seal().error().message(), "sweep time has 359 entries for 360 rays");
  }
  {
    Sweep s = sweep_with_rays(5);
    s.range = UniformRange{4, 125, 250};
    // Three rows for five rays: sealing pads the field at the end and records the added rows 3 and
    // 4 as absent. More rows than rays, as in the next block, is an error instead.
    s.fields.push_back(u8_field("DBZH", 3, 4));
    ASSERT_TRUE(s.seal());
    EXPECT_EQ(s.fields[0].rows, 5u);
    EXPECT_EQ(s.fields[0].absent_rows, (std::vector<uint32_t>{3, 4}));
  }
  {
    Sweep s = sweep_with_rays(5);
    s.fields.push_back(u8_field("DBZH", 6, 4));
    EXPECT_EQ(s.seal().error().message(), "field DBZH: field has 6 rows, more than the sweep's 5 rays");
  }
  {
    Sweep s = sweep_with_rays(2);
    s.fields.push_back(u8_field("DBZH", 2, 4));
    s.fields.push_back(u8_field("DBZH", 2, 4));
    EXPECT_EQ(s.seal().error().message(), "duplicate field name DBZH");
  }
  {
    Sweep s = sweep_with_rays(2);
    s.range = ExplicitRange{{1, 2, 3, 4}};
    // The end gate, 0 + 2 * 2 = 4, would fit the four centres, so it is the stride of 2 that is
    // refused: an explicit range takes only stride 1.
    s.fields.push_back(u8_field("DBZH", 2, 2, 0, 2));
    EXPECT_EQ(s.seal().error().kind, SweepError::Kind::BadStride);
  }
  {
    Sweep s = sweep_with_rays(2);
    s.fields.push_back(u8_field("DBZH", 2, 2, 0, 0));
    EXPECT_EQ(s.seal().error().message(), "field DBZH has stride 0 on a range that does not allow it");
  }
  {
    Sweep s = sweep_with_rays(2);
    s.range = ExplicitRange{{1, 2, 3, 4}};
    // Four gates from first gate 1 end at 1 + 4 * 1 = 5. An explicit range cannot be extended to
    // cover them as a uniform one would be.
    s.fields.push_back(u8_field("DBZH", 2, 4, 1, 1));
    EXPECT_EQ(s.seal().error().message(), "field DBZH extends to range gate 5, past the explicit range's 4");
  }
  {
    Sweep s = sweep_with_rays(3);
    Field f = u8_field("DBZH", 3, 2);
    // Both rows lie within the three rays; only their descending order breaks the rule.
    f.absent_rows = {2, 1};
    s.fields.push_back(std::move(f));
    EXPECT_EQ(s.seal().error().kind, SweepError::Kind::AbsentRows);
  }
  {
    Sweep s = sweep_with_rays(3);
    s.ray_variables.nyquist_velocity = std::vector<float>{1, 2, 3};
    // Five values at two per ray count as 5 / 2 = 2 rays in integer division, so the ray count is
    // what fails.
    s.ray_variables.prt_sequence = PrtSequence{{1, 2, 3, 4, 5}, 2};
    EXPECT_EQ(s.seal().error().message(), "sweep prt_sequence has 2 entries for 3 rays");
    // Seven values also divide down to 3, which matches the rays, so a second check compares the
    // values with 3 * 2 = 6 and reports them under a separate name.
    s.ray_variables.prt_sequence = PrtSequence{{1, 2, 3, 4, 5, 6, 7}, 2};
    EXPECT_EQ(s.seal().error().message(), "sweep prt_sequence values has 7 entries for 3 rays");
  }
}

TEST(Sweep, SealRaysOfExtrasAndMonitoring) {
  Sweep s = sweep_with_rays(3);
  // The monitoring block must exist before `variable_mut` can hand out a pointer to one of its
  // slots.
  s.monitoring.emplace();
  *s.monitoring->variable_mut("zdr_offset") = std::vector<float>{1, 2};
  EXPECT_EQ(s.monitoring->variable_mut("ZDR_offset"), nullptr);
  EXPECT_EQ(s.seal().error().message(), "sweep zdr_offset has 2 entries for 3 rays");
  s.monitoring.reset();
  s.extra_variables.push_back(ExtraVariable{"status", {"time"}, {2}, ArrayBuf(std::vector<uint8_t>{1, 2}), {}});
  EXPECT_EQ(s.seal().error().message(), "sweep status has 2 entries for 3 rays");
  // Only the dimension name ties an extra variable to the rays. Under another name, its length of
  // 2 is no longer compared with the 3 rays.
  s.extra_variables[0].dims = {"other"};
  EXPECT_TRUE(s.seal());
}

TEST(Sweep, SealExtendsUniformRange) {
  Sweep s = sweep_with_rays(1);
  s.range = UniformRange{2, 125, 250};
  // First gate 2 plus 3 gates of stride 2 reaches gate 8, so sealing grows the range from 2 gates
  // to 8.
  s.fields.push_back(u8_field("DBZH", 1, 3, 2, 2));
  ASSERT_TRUE(s.seal());
  EXPECT_EQ(s.range.uniform()->gates, 8u);
}

TEST(Sweep, UnknownRayAttribute) {
  Sweep s = sweep_with_rays(3);
  // Three entries for three rays, yet not reported, because this name is among those known to be
  // per ray.
  s.attrs.emplace_back("elangles", AttrValue(ArrayBuf(std::vector<float>{1, 2, 3})));
  EXPECT_EQ(s.unknown_ray_attribute(), std::nullopt);
  Field f = u8_field("DBZH", 3, 1);
  f.attrs.extra.emplace_back("flags", AttrValue(ArrayBuf(std::vector<int8_t>{1, 2, 3})));
  s.fields.push_back(std::move(f));
  EXPECT_EQ(s.unknown_ray_attribute(), "DBZH/flags");
  // The sweep's own attributes are searched before those of the fields, so this one is reported
  // although it was added later.
  s.attrs.emplace_back("mine", AttrValue(ArrayBuf(std::vector<float>{1, 2, 3})));
  EXPECT_EQ(s.unknown_ray_attribute(), "mine");
}

TEST(PermuteRows, Orders) {
  struct Row {
    const char* name;
    std::vector<uint32_t> order;
    std::vector<int32_t> expected;
    bool ok;
  };
  // Four rows of two elements, each holding its old row number, so the result spells out the
  // order: {2, 3, 0, 1} puts old row 2 first. For a refused order the expected buffer is `start`
  // itself, unchanged.
  const std::vector<int32_t> start = {0, 0, 1, 1, 2, 2, 3, 3};
  const Row rows[] = {
      {"rotation", {2, 3, 0, 1}, {2, 2, 3, 3, 0, 0, 1, 1}, true},
      {"cycles", {1, 0, 3, 2}, {1, 1, 0, 0, 3, 3, 2, 2}, true},
      {"one 3-cycle", {3, 0, 1, 2}, {3, 3, 0, 0, 1, 1, 2, 2}, true},
      {"general", {2, 0, 1, 3}, {2, 2, 0, 0, 1, 1, 3, 3}, true},
      {"identity", {0, 1, 2, 3}, start, true},
      {"wrong length", {1, 0, 2}, start, false},
      {"index out of range", {0, 1, 2, 9}, start, false},
      {"repeated index", {0, 0, 2, 3}, start, false},
  };
  for (const Row& r : rows) {
    std::vector<int32_t> buf = start;
    EXPECT_EQ(permute_rows(buf, 2, r.order), r.ok) << r.name;
    EXPECT_EQ(buf, r.expected) << r.name;
  }
  // With a row length of 1 each element is a row. The last one stays in place while the first two
  // swap.
  std::vector<uint8_t> three = {1, 2, 3};
  const uint32_t swap[] = {1, 0, 2};
  EXPECT_TRUE(permute_rows(three, 1, swap));
  EXPECT_EQ(three, (std::vector<uint8_t>{2, 1, 3}));
}

TEST(RangeCoord, CentersF32) {
  // A uniform centre is the first centre plus i times the spacing: 125, 375, 625.
  EXPECT_EQ(RangeCoord(UniformRange{3, 125, 250}).centers_f32(), (std::vector<float>{125, 375, 625}));
  EXPECT_EQ(RangeCoord(ExplicitRange{{1.5f, 2.5f}}).centers_f32(), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_FALSE(RangeCoord().is_set());
}

TEST(RayVariables, Lengths) {
  RayVariables v;
  v.prt = std::vector<float>{1, 2};
  v.prt_sequence = PrtSequence{{1, 2, 3, 4, 5, 6}, 3};
  v.calib_index = std::vector<int32_t>{1};
  // Absent variables are left out and the rest follow declaration order. The sequence counts rays,
  // 6 / 3 = 2, and not values; lengths that disagree are merely listed, since comparing them is
  // left to `seal`.
  const auto l = v.lengths();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], (std::pair<std::string_view, size_t>{"prt", 2}));
  EXPECT_EQ(l[1], (std::pair<std::string_view, size_t>{"prt_sequence", 2}));
  EXPECT_EQ(l[2], (std::pair<std::string_view, size_t>{"calib_index", 1}));
}

}  // namespace sweep_test
}  // namespace mirvok_radar_core::model
