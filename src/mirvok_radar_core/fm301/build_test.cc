// Behaviour of the FM301 builder beyond the golden trees: errors and warnings with their texts,
// borrowing without copies, ray orders, padding fill codes, dimension sizes and the layout.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "mirvok_radar_core/fm301/build.h"
#include "mirvok_radar_core/fm301/fixtures_test.h"
#include "mirvok_radar_core/fm301/layout.h"

namespace mirvok_radar_core::fm301 {
namespace {

using testing::float_field;
using testing::int_field;

// The three members are `wmo`, `first_dim_auto` and `passthrough_all`, in that order. The
// initialisers are positional, so reordering the members of `ViewOptions` would silently change
// what these constants and the inline `ViewOptions{...}` values in the tests ask for.
const ViewOptions WMO_TIME{true, false, false};
const ViewOptions XRADAR_AUTO{false, true, false};
const ViewOptions XRADAR_TIME{false, false, false};

// Looks only at direct children and returns a reference into `g`, so the view behind it must stay
// alive. A missing name is recorded as a failure and `g` itself is returned, which gives the
// caller a valid reference and lets the test run on to report its other checks.
const Group& child(const Group& g, std::string_view name) {
  for (const Group& c : g.groups) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no group " << name;
  return g;
}

const Variable& variable(const Group& g, std::string_view name) {
  for (const Variable& v : g.variables) {
    if (v.name == name) return v;
  }
  ADD_FAILURE() << "no variable " << name;
  return g.variables.front();
}

// Unlike the two lookups above, a miss is a normal answer here and records no failure, because
// several tests check that an attribute is absent. The pointer leads into `v`.
const model::AttrValue* attr(const Variable& v, std::string_view name) {
  for (const Attr& a : v.attrs) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

// The tree's groups, dimensions and variables (without group attributes) as text.
std::string testing_dump_without_attrs(const Group& g) {
  // Each variable contributes only its name and its number of attributes, so two equal dumps prove
  // the same structure and counts but not the same attribute values. Children follow depth first
  // in tree order, so a changed order of groups also changes the text.
  std::string out = std::string(g.name.view()) + "\n";
  for (const Dim& d : g.dims) out += fmt::format(" {}={}", d.name.view(), d.size);
  for (const Variable& v : g.variables) {
    out += fmt::format(" {}:{}", v.name.view(), v.attrs.size());
  }
  for (const Group& c : g.groups) out += testing_dump_without_attrs(c);
  return out;
}

// A one-sweep volume around `sweep`, with a uniform range of `gates` gates of 250 m.
model::Volume volume_of(model::Sweep sweep) {
  // The source format is set explicitly because the ray order depends on it, and so does where
  // field attributes are placed. Tests about other formats overwrite it before they build.
  model::Volume v;
  v.sweeps.push_back(std::move(sweep));
  v.provenance.source_format = model::SourceFormat::CfRadial2;
  return v;
}

// Builds a sweep without fields whose rays all sit at elevation 0.5. `times` and `azimuths` should
// have equal lengths, as the ray count is taken from the azimuths alone. With the default of 4
// gates the range values are 125, 375, 625 and 875.
model::Sweep simple_sweep(std::vector<double> times, std::vector<float> azimuths, uint32_t gates = 4) {
  model::Sweep s;
  // Has to come before `azimuths` is moved from below, since its size is needed here.
  s.elevation.assign(azimuths.size(), 0.5f);
  s.time = std::move(times);
  s.azimuth = std::move(azimuths);
  s.range = model::RangeCoord(model::UniformRange{gates, 125.0, 250.0});
  return s;
}

// Sets the transform and nothing else. Tests that need a fill or undetect code add it to the
// returned coding, and the padding tests rely on this one having no fill code.
model::IntCoding<uint8_t> plain_u8() {
  model::IntCoding<uint8_t> c;
  c.transform = model::IcdScaleOffset{2.0f, 66.0f};
  return c;
}

// The offending field sits only in the last of three sweeps, so the expected path `sweep_2/DBZH`
// also proves that the error names the sweep at fault and not simply the first one.
TEST(ViewErrorTest, FlagValuesThatDoNotFitTheStorageType) {
  struct Case {
    const char* name;
    std::vector<int64_t> flags;
    std::vector<int64_t> masks;
    bool signed8;
    bool level_coded;
    const char* attr;  // nullptr: builds
  };
  // The values sit on either side of the limits of the storage type: 0 to 255 for unsigned bytes,
  // -128 to 127 for signed ones. In the mask case the flag 2 fits and the mask 300 does not, so
  // the error has to name `flag_masks`.
  const std::vector<Case> cases = {
      {"u8 flag 256", {256}, {}, false, false, "flag_values"},
      {"u8 flag -1", {-1}, {}, false, false, "flag_values"},
      {"u8 flags 0 and 255 fit", {0, 255}, {}, false, false, nullptr},
      {"u8 mask 300 after good flags", {2}, {300}, false, false, "flag_masks"},
      {"i8 accepts -128", {-128}, {}, true, false, nullptr},
      {"i8 refuses 128", {128}, {}, true, false, "flag_values"},
      {"level codes name the field, not the _level variable", {999}, {}, false, true, "flag_values"},
  };
  for (const Case& c : cases) {
    model::Volume v;
    for (int i = 0; i < 3; ++i) {
      model::Sweep s = simple_sweep({0, 1, 2}, {0, 1, 2}, 2);
      s.sweep_number = static_cast<uint32_t>(i);
      if (i == 2) {
        // The storage type is a template argument and cannot be picked at run time, so each branch
        // is a lambda called on the spot, and both return the same `model::Field` type. The six
        // codes are 3 rays of 2 gates.
        model::Field f = c.signed8 ? [] {
          model::IntCoding<int8_t> ci;
          ci.transform = model::IcdScaleOffset{1.0f, 0.0f};
          return int_field<int8_t>("DBZH", 0, 1, 2, std::vector<int8_t>(6, 1), ci);
        }() : [&] {
          model::IntCoding<uint8_t> cu = plain_u8();
          // A level table makes the builder emit a decoded `DBZH` and a `DBZH_level` with the
          // stored codes. The flags belong to the codes, yet the error path must still carry the
          // field's own name.
          if (c.level_coded) cu.transform = model::LinearTransform(model::LevelTable(model::Sixteen{}));
          return int_field<uint8_t>("DBZH", 0, 1, 2, std::vector<uint8_t>(6, 1), cu);
        }();
        f.attrs.flag_values = c.flags;
        f.attrs.flag_masks = c.masks;
        s.fields.push_back(std::move(f));
      }
      v.sweeps.push_back(std::move(s));
    }
    auto view = VolumeView::build(v, WMO_TIME, nullptr);
    // Cases that should build end here, because `view.error()` may be read only when there is no
    // value.
    if (c.attr == nullptr) {
      EXPECT_TRUE(view.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(view.has_value()) << c.name;
    EXPECT_EQ(view.error().path, "sweep_2/DBZH") << c.name;
    EXPECT_EQ(view.error().attr, c.attr) << c.name;
    // The whole text is compared, so a change in the wording of the message has to be made here
    // too.
    EXPECT_EQ(view.error().message(),
              fmt::format("sweep_2/DBZH: attribute {} value does not fit the variable's type", c.attr))
        << c.name;
  }
}

// 200 would fit an unsigned byte, so the refusal shows that the WMO flavour is held to the signed
// range, which ends at 127. The xradar flavour stores the index as a 32-bit integer and accepts
// it. The volume has no sweeps, so nothing else can cause the error.
TEST(ViewErrorTest, CalibrationIndexBeyondEightBitsFailsOnlyTheWmoFlavour) {
  model::Volume v;
  model::RadarCalibration a;
  a.calib_index = 200;
  v.calibrations = {a};
  auto wmo = VolumeView::build(v, WMO_TIME, nullptr);
  ASSERT_FALSE(wmo.has_value());
  EXPECT_EQ(wmo.error().message(),
            "radar_calibration/calib_index: attribute calib_index value does not fit the variable's type");
  EXPECT_EQ(wmo.error().debug(), "OutOfRange { path: \"radar_calibration/calib_index\", attr: \"calib_index\" }");
  auto xradar = VolumeView::build(v, XRADAR_TIME, nullptr);
  ASSERT_TRUE(xradar.has_value());
  const Variable& idx = variable(child(xradar->root(), "radar_calibration"), "calib_index");
  // Compares type and content together: the values must be an owned array of `int32_t`, as
  // `std::get` throws for a borrowed one.
  EXPECT_EQ(std::get<model::ArrayBuf>(idx.values), access::array(std::vector<int32_t>{200}));
  // xradar's CfRadial 1 export turns every other "calib" dimension into a second one beside its
  // own "r_calib", which its CfRadial 2 conversion then cannot read.
  const auto& dims = child(xradar->root(), "radar_calibration").dims;
  ASSERT_EQ(dims.size(), 1u);
  EXPECT_EQ(dims[0].name.view(), "r_calib");
  EXPECT_EQ(idx.dims, (std::vector<TreeText>{TreeText::borrowed("r_calib")}));
  // The index is changed only after the last check on the earlier views, since those borrow from
  // `v`. With 2 the WMO flavour builds, and its dimension keeps the name `calib`.
  v.calibrations[0].calib_index = 2;
  auto wmo_ok = VolumeView::build(v, WMO_TIME, nullptr);
  ASSERT_TRUE(wmo_ok.has_value());
  EXPECT_EQ(child(wmo_ok->root(), "radar_calibration").dims[0].name.view(), "calib");
}

// The view borrows from its volume: it cannot be copied, and cannot be built from a temporary.
static_assert(!std::is_copy_constructible_v<VolumeView>);
static_assert(!std::is_copy_assignable_v<VolumeView>);
// Turns "does this call compile" into a value that can be asserted. `V` keeps its reference kind
// through `std::forward`, so `const model::Volume&` tests an lvalue and `model::Volume&&` a
// temporary.
template <class V>
concept BuildsFrom = requires(V&& v) { VolumeView::build(std::forward<V>(v), ViewOptions{}, nullptr); };
// The positive case guards the negative one below: if the call stopped compiling for some
// unrelated reason, the second assertion would still hold and prove nothing.
static_assert(BuildsFrom<const model::Volume&>);
static_assert(!BuildsFrom<model::Volume&&>);

// Borrowing is proved by comparing addresses, as equal contents would also pass for a copy. The
// first block covers rays in acquisition order, the second covers rays sorted by azimuth.
TEST(ViewBorrowing, FieldStorageAndRayArraysAreNotCopied) {
  const model::Volume v = testing::ppi_volume();
  const model::Sweep& s0 = v.sweeps[0];
  auto storage_ptr = [&](std::size_t field) {
    // The storage type differs from field to field, so the visitor returns the address as `const
    // void*`, which makes all of them comparable in the same way.
    return access::visit_storage(s0.fields[field].data,
                                 [](const auto& st) -> const void* { return st.values.data(); });
  };
  {
    auto view = VolumeView::build(v, WMO_TIME, nullptr);
    ASSERT_TRUE(view.has_value());
    const Group& g = child(view->root(), "sweep_0");
    // This field covers every gate and no ray moves, so it is a plain reference to the 4 by 4
    // stored values. `std::get` throws if the builder chose another representation.
    const auto& dbzh = std::get<RefValues>(variable(g, "DBZH").values);
    EXPECT_EQ(dbzh.array.data(), storage_ptr(0));
    EXPECT_EQ(dbzh.array.size(), 16u);
    // VRADH starts at range gate 1 instead of 0, so it needs a mapping even in acquisition order.
    // The mapping still points at the field's own storage.
    const auto& vradh = std::get<MappedValues>(variable(g, "VRADH").values);
    EXPECT_EQ(vradh.storage.data(), storage_ptr(1));
    // The source is sweep index 0 and field index 1, which is how a reader of the mapping finds
    // the field again.
    EXPECT_EQ(vradh.mapping.source, (FieldSource{0, 1}));
    EXPECT_EQ(std::get<RefValues>(variable(g, "time").values).array.data(), s0.time.data());
    EXPECT_EQ(std::get<RefValues>(variable(g, "frequency").values).array.data(), v.frequency_hz.data());
  }
  {
    // Reordered by azimuth: every field is mapped over its own storage and the sweep's one
    // ray order is shared by all of them.
    auto view = VolumeView::build(v, XRADAR_AUTO, nullptr);
    ASSERT_TRUE(view.has_value());
    const Group& g = child(view->root(), "sweep_0");
    const std::vector<uint32_t>* shared = nullptr;
    // The index is the field's position in the sweep, used to find its storage. `REC_level`
    // carries the stored codes of field 3, so it is the variable that can be compared with that
    // storage.
    for (const auto& [name, index] : {std::pair{"DBZH", 0}, {"VRADH", 1}, {"ZDR", 2}, {"REC_level", 3}}) {
      const auto& m = std::get<MappedValues>(variable(g, name).values);
      EXPECT_EQ(m.storage.data(), storage_ptr(static_cast<std::size_t>(index))) << name;
      ASSERT_TRUE(m.mapping.order) << name;
      if (shared == nullptr) shared = m.mapping.order.get();
      // Compares pointers and not contents, so equal but separate copies of the order would fail.
      EXPECT_EQ(m.mapping.order.get(), shared) << name;
    }
    // Entry i is the stored ray that appears at position i of the view. Here stored ray 3 has the
    // smallest azimuth and comes first, followed by rays 0, 1 and 2.
    EXPECT_EQ(*shared, (std::vector<uint32_t>{3, 0, 1, 2}));
  }
}

// Each case is checked twice, through the built view for the dimension and the warnings, and
// through `view_ray_order` for the permutation, so the two must agree on the options and the
// source format.
TEST(ViewRayOrder, OrderAndWarnings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ViewOptions options;
    std::vector<double> times;
    std::vector<float> azimuths;
    std::vector<uint32_t> order;  // empty: none
    std::string_view dim;
    bool warning;
  };
  // Sorting is tried first and a warning remains only if the sorted times still do not increase.
  // Times 3, 2, 1 become order 2, 1, 0 without a warning, while 4, 4, 4 cannot be improved and
  // warn. For 1, NaN, 0 the order is 2, 0, 1: the NaN goes last and still counts as not
  // increasing.
  const std::vector<Case> cases = {
      {"equal times keep acquisition order and warn", WMO_TIME, {4, 4, 4}, {0, 1, 2}, {}, "time", true},
      {"one ray", WMO_TIME, {4}, {0}, {}, "time", false},
      {"no rays", WMO_TIME, {}, {}, {}, "time", false},
      {"decreasing distinct times are reordered", WMO_TIME, {3, 2, 1}, {0, 1, 2}, {2, 1, 0}, "time", false},
      {"a NaN time sorts last and warns", WMO_TIME, {1, dnan, 0}, {0, 1, 2}, {2, 0, 1}, "time", true},
      {"azimuths wrapping past north start from the smallest", XRADAR_AUTO, {0, 1, 2, 3}, {358, 359, 0, 1},
       {2, 3, 0, 1}, "azimuth", false},
      {"azimuth order never warns", XRADAR_AUTO, {5, 5, 5}, {0, 1, 2}, {}, "azimuth", false},
      {"NaN azimuth sorts last", XRADAR_AUTO, {0, 1, 2}, {nan, 2, 1}, {2, 1, 0}, "azimuth", false},
      {"wmo with auto orders by time", ViewOptions{true, true, false}, {2, 1}, {0, 1}, {1, 0}, "time", false},
  };
  for (const Case& c : cases) {
    model::Volume v = volume_of(simple_sweep(c.times, c.azimuths));
    auto view = VolumeView::build(v, c.options, nullptr);
    ASSERT_TRUE(view.has_value()) << c.name;
    const Group& g = child(view->root(), "sweep_0");
    // The ray dimension has to be the first one of the sweep group, and its name tells which
    // coordinate the rays were sorted by.
    EXPECT_EQ(g.dims.front().name.view(), c.dim) << c.name;
    const RayOrdering ro = view_ray_order(v.sweeps[0], c.options, v.provenance.source_format);
    // Rays that are already in order yield a null pointer and not an identity permutation. That is
    // what lets a field be borrowed whole instead of mapped.
    if (c.order.empty()) {
      EXPECT_FALSE(ro.order) << c.name;
    } else {
      ASSERT_TRUE(ro.order) << c.name;
      EXPECT_EQ(*ro.order, c.order) << c.name;
    }
    // Checks the exact number, so an unrelated extra warning fails the case as well.
    EXPECT_EQ(view->warnings().size(), c.warning ? 1u : 0u) << c.name;
    if (c.warning) {
      EXPECT_EQ(view->warnings()[0].message(),
                "sweep_0: ray times are not increasing (the source has no per-ray times)");
    }
  }
}

// Elevation is chosen only when the source is ODIM and the mode is plain `Rhi`. The other two
// cases change one of these conditions each, and either change alone brings back azimuth.
TEST(ViewRayOrder, RhiSourceDecidesTheAngle) {
  struct Case {
    model::SourceFormat format;
    model::SweepMode::Kind mode;
    std::string_view dim;
  };
  // The options must have `first_dim_auto` set and `wmo` unset, as otherwise the rays would be
  // ordered by time and neither angle would be used.
  for (const Case& c : {Case{model::SourceFormat::OdimH5, model::SweepMode::Kind::Rhi, "elevation"},
                        Case{model::SourceFormat::CfRadial1, model::SweepMode::Kind::Rhi, "azimuth"},
                        Case{model::SourceFormat::OdimH5, model::SweepMode::Kind::ManualRhi, "azimuth"}}) {
    model::Sweep s = simple_sweep({0, 1, 2}, {3, 2, 1});
    s.sweep_mode = model::SweepMode::of(c.mode);
    const RayOrdering ro = view_ray_order(s, XRADAR_AUTO, c.format);
    EXPECT_EQ(ro.dim, c.dim);
  }
}

// An integer field whose mapping pads gates it does not cover declares a fill code that none
// of its codes use, so padded gates do not read back as data.
TEST(PaddingFill, IntegerFieldWithoutFillCodeGetsADeclaredOne) {
  // `fill_attr` and `mapping_fill` are separate because the mapping holds a fill value even when
  // no `_FillValue` can be declared for the variable.
  struct Case {
    const char* name;
    model::Field field;
    std::optional<model::ScalarValue> fill_attr;  // the variable's "_FillValue"
    model::ScalarValue mapping_fill;
  };
  std::vector<uint8_t> all_codes(256);
  for (int i = 0; i < 256; ++i) all_codes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  model::IntCoding<uint8_t> with_fill = plain_u8();
  with_fill.fill = 7;
  model::IntCoding<int16_t> i16;
  i16.transform = model::CfScaleOffset{};
  model::IntCoding<int32_t> i32;
  i32.transform = model::CfScaleOffset{};
  // 254 is not among the stored codes of the case that uses this coding, yet it has a meaning of
  // its own and so must not be picked as the fill.
  model::IntCoding<uint8_t> reserved = plain_u8();
  reserved.undetect = 254;
  std::vector<Case> cases;
  // The numbers after the name are the first gate, the gate stride and the number of gates. The
  // list holds the codes of two rays, one ray after the other.
  cases.push_back({"u8 takes 255", int_field<uint8_t>("DBZH", 1, 1, 2, {1, 2, 3, 4}, plain_u8()),
                   access::scalar<uint8_t>(255), access::scalar<uint8_t>(255)});
  // The search goes downwards: 255 is stored, 254 is the undetect code, so 253 is the first free
  // one.
  cases.push_back({"u8 with 255 stored and 254 the undetect code takes 253",
                   int_field<uint8_t>("DBZH", 1, 1, 2, {255, 2, 3, 4}, reserved), access::scalar<uint8_t>(253),
                   access::scalar<uint8_t>(253)});
  // The value is one above the smallest 16-bit integer, -32768. The 32-bit case below follows the
  // same pattern.
  cases.push_back({"i16 takes -32767", int_field<int16_t>("DBZH", 0, 2, 1, {5, 6}, i16),
                   access::scalar<int16_t>(-32767), access::scalar<int16_t>(-32767)});
  cases.push_back({"i32 takes -2147483647", int_field<int32_t>("DBZH", 2, 1, 1, {5, 6}, i32),
                   access::scalar<int32_t>(-2147483647), access::scalar<int32_t>(-2147483647)});
  // An existing fill code wins over the search. Without it the same storage would get 255, as in
  // the first case.
  cases.push_back({"a coding with a fill code keeps it", int_field<uint8_t>("DBZH", 1, 1, 2, {1, 2, 3, 4}, with_fill),
                   access::scalar<uint8_t>(7), access::scalar<uint8_t>(7)});
  // Two rays of 128 gates hold all 256 byte values, so no code is left to mark padding. The
  // mapping then falls back to 0 and the attribute is left out, since declaring 0 would turn real
  // data into missing values.
  cases.push_back({"every code in use: no declared fill",
                   int_field<uint8_t>("DBZH", 1, 1, 128, [&] {
                     std::vector<uint8_t> v(all_codes);
                     return v;
                   }(), plain_u8()),
                   std::nullopt, access::scalar<uint8_t>(0)});
  for (Case& c : cases) {
    // Read before the field is moved into the sweep below. The first case gives 2 * 1 + 1 + 1 = 4
    // range gates: the field starts at gate 1 and holds 2 gates, so gates 0 and 3 are padded. A
    // stride of 0 counts as 1.
    const std::size_t gates = c.field.gates;
    // One range gate past the field's end, so the mapping pads it.
    const auto range_gates =
        static_cast<uint32_t>(gates * std::max<uint32_t>(c.field.gate_stride, 1) + c.field.first_gate + 1);
    // The times already increase, so no ray order is needed and the mapping comes from the gates
    // alone.
    model::Volume v = volume_of(simple_sweep({0, 1}, {0, 1}, range_gates));
    v.sweeps[0].fields.push_back(std::move(c.field));
    auto view = VolumeView::build(v, WMO_TIME, nullptr);
    ASSERT_TRUE(view.has_value()) << c.name;
    const Variable& var = variable(child(view->root(), "sweep_0"), "DBZH");
    const auto& m = std::get<MappedValues>(var.values);
    // This is the value a padded gate is filled with. It has to match the declared attribute
    // whenever there is one, or readers would take padding for data.
    EXPECT_EQ(m.mapping.fill, c.mapping_fill) << c.name;
    const model::AttrValue* fill = attr(var, "_FillValue");
    if (c.fill_attr) {
      ASSERT_NE(fill, nullptr) << c.name;
      EXPECT_EQ(*fill, model::AttrValue(*c.fill_attr)) << c.name;
    } else {
      EXPECT_EQ(fill, nullptr) << c.name;
    }
  }
}

// Separates the two reasons for a mapping. Times 1, 0 force a new ray order, while the 2 gates of
// the field equal the 2 gates of the range, so no `_FillValue` may appear merely because the field
// is mapped.
TEST(PaddingFill, FieldCoveringTheRangeDeclaresNone) {
  model::Volume v = volume_of(simple_sweep({1, 0}, {0, 1}, 2));
  v.sweeps[0].fields.push_back(int_field<uint8_t>("DBZH", 0, 1, 2, {1, 2, 3, 4}, plain_u8()));
  // Reordered by time, so mapped, but no gate is padded.
  auto view = VolumeView::build(v, WMO_TIME, nullptr);
  ASSERT_TRUE(view.has_value());
  const Variable& var = variable(child(view->root(), "sweep_0"), "DBZH");
  EXPECT_TRUE(std::holds_alternative<MappedValues>(var.values));
  EXPECT_EQ(attr(var, "_FillValue"), nullptr);
}

// A group can give a dimension name only one size. The sweep's own `range` of 4 comes first, so a
// variable that says `range` with 5 entries is moved to a new dimension and kept, not dropped.
TEST(DimensionSizes, ConflictingExtraVariableGetsItsOwnDimension) {
  model::Sweep s = simple_sweep({0, 1, 2}, {0, 1, 2}, 4);
  model::ExtraVariable agree;
  agree.name = "per_gate";
  agree.dims = {"time", "range"};
  agree.shape = {3, 4};
  agree.values = access::array(std::vector<float>(12, 1.0f));
  // Copied from `agree` so that both variables name the same dimensions and differ only in the
  // size of the second one.
  model::ExtraVariable clash = agree;
  clash.name = "short_gate";
  clash.shape = {3, 5};
  clash.values = access::array(std::vector<float>(15, 1.0f));
  s.extra_variables = {agree, clash};
  model::Volume v = volume_of(std::move(s));
  auto view = VolumeView::build(v, XRADAR_TIME, nullptr);
  ASSERT_TRUE(view.has_value());
  const Group& g = child(view->root(), "sweep_0");
  std::vector<std::pair<std::string, uint64_t>> dims;
  for (const Dim& d : g.dims) dims.emplace_back(d.name.view(), d.size);
  // The new name is the old one with the size appended, and the new dimension goes after the
  // existing ones. The order is part of the check.
  EXPECT_EQ(dims, (std::vector<std::pair<std::string, uint64_t>>{{"time", 3}, {"range", 4}, {"range_5", 5}}));
  const Variable& ok = variable(g, "per_gate");
  EXPECT_EQ(ok.dims[1], "range");
  const Variable& moved = variable(g, "short_gate");
  // Only the conflicting dimension is renamed. `time` agrees with 3 rays and stays shared.
  EXPECT_EQ(moved.dims[0], "time");
  EXPECT_EQ(moved.dims[1], "range_5");
  // Exactly one warning, so the variable that agrees with the declared sizes must not cause one.
  ASSERT_EQ(view->warnings().size(), 1u);
  EXPECT_EQ(view->warnings()[0].message(),
            "sweep_0/short_gate: dimension range of size 5 is already declared with size 4; the variable "
            "uses dimension range_5");
}

// The polarization sequence shares the "prt" dimension with the PRT sequence only when both
// have one entry per pulse; otherwise it gets a dimension of its own length.
TEST(DimensionSizes, PolarizationSequenceNeverContradictsThePrtDimension) {
  struct Case {
    const char* name;
    std::vector<std::string> polarizations;
    std::optional<uint32_t> nprt;
    std::vector<std::pair<std::string, uint64_t>> dims;
    const char* polarization_dim;
  };
  // In the last case the PRT sequence claims `prt` with 2 entries, so 3 polarizations need
  // `prt_3`. Without a PRT sequence nothing else claims the name, and the same 3 polarizations may
  // use `prt` themselves.
  const Case cases[] = {
      {"no PRT sequence", {"h", "v", "h"}, std::nullopt, {{"time", 2}, {"range", 4}, {"prt", 3}}, "prt"},
      {"one entry per pulse", {"h", "v"}, 2u, {{"time", 2}, {"range", 4}, {"prt", 2}}, "prt"},
      {"another length", {"h", "v", "h"}, 2u, {{"time", 2}, {"range", 4}, {"prt", 2}, {"prt_3", 3}}, "prt_3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Sweep s = simple_sweep({0, 1}, {0, 1}, 4);
    s.polarization_sequence = c.polarizations;
    // One value for each ray and pulse, so two rays with 2 pulses need 4 values.
    if (c.nprt) s.ray_variables.prt_sequence = model::PrtSequence{std::vector<float>(2 * *c.nprt, 0.001f), *c.nprt};
    model::Volume v = volume_of(std::move(s));
    auto view = VolumeView::build(v, XRADAR_TIME, nullptr);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    const Group& g = child(view->root(), "sweep_0");
    std::vector<std::pair<std::string, uint64_t>> dims;
    for (const Dim& d : g.dims) dims.emplace_back(d.name.view(), d.size);
    EXPECT_EQ(dims, c.dims);
    const Variable& pol = variable(g, "polarization_sequence");
    ASSERT_EQ(pol.dims.size(), 1u);
    EXPECT_EQ(pol.dims[0], c.polarization_dim);
    if (c.nprt) {
      // The PRT sequence keeps the plain name in each case that has one. It is the polarization
      // sequence that gives way.
      EXPECT_EQ(variable(g, "prt_sequence").dims[1], "prt");
    }
  }
}

// Builds each view with and without the hook and compares them, which shows both where the added
// attributes go and that everything else stays as it was.
TEST(ExtraAttrsHook, AddsRootAndSweepAttributesAndNothingElse) {
  const model::Volume v = testing::instrument_volume();
  const testing::TestExtraAttrs extra;
  for (const ViewOptions& options : {WMO_TIME, ViewOptions{true, false, true}, XRADAR_AUTO}) {
    auto plain = VolumeView::build(v, options, nullptr);
    auto with = VolumeView::build(v, options, &extra);
    ASSERT_TRUE(plain && with);
    // Root: the two added pairs sit after the flavour's list, before the kept attributes.
    const AttrList& a = plain->root().attrs;
    const AttrList& b = with->root().attrs;
    ASSERT_EQ(b.size(), a.size() + 2);
    // Kept global attributes form the tail of the root list, and only with `passthrough_all`.
    // Their number gives the place where the added pair belongs: with 10 attributes of which 3 are
    // kept, the pair sits at 7 and 8.
    const std::size_t kept = options.passthrough_all ? v.global_attrs.attrs.size() : 0;
    const std::size_t at = a.size() - kept;
    EXPECT_EQ(b[at].name, "vcp_pattern");
    EXPECT_EQ(b[at + 1].name, "flavour_seen");
    EXPECT_EQ(b[at + 1].value, model::AttrValue(options.wmo ? "wmo" : "xradar"));
    // Walks the plain list and skips the added pair in the other one. With the pair at 7, entry 6
    // is compared with 6 and entry 7 with 9.
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t j = i < at ? i : i + 2;
      EXPECT_EQ(a[i].name.view(), b[j].name.view());
      EXPECT_EQ(a[i].value, b[j].value);
    }
    const AttrList& sa = child(plain->root(), "sweep_0").attrs;
    const AttrList& sb = child(with->root(), "sweep_0").attrs;
    ASSERT_EQ(sb.size(), sa.size() + 1);
    EXPECT_EQ(sb.back().name, "cut");
    // Covers the parts the attribute comparison leaves out: groups, dimensions, variables and the
    // number of attributes on each variable.
    EXPECT_EQ(testing_dump_without_attrs(plain->root()), testing_dump_without_attrs(with->root()));
  }
}

// A Level II field's attributes are its cut's moment header values: in the xradar flavour they
// sit on the sweep group as "{name}_{field}" (so the sweeps' variables merge without conflicting
// attributes), in either passthrough; "wmo" keeps them on the field only with passthrough "all".
TEST(CutAttributes, LevelTwoFieldAttributesLiveOnTheSweepInTheXradarFlavour) {
  // Gives ZDR a threshold one higher than DBZH, so values that end up under the wrong field's name
  // are noticed. `elangles` has as many entries as there are rays, which makes it a per-ray
  // attribute.
  auto sweep_with = [](float snr, std::vector<float> azimuths) {
    model::Sweep s = simple_sweep({0.0, 1.0, 2.0}, std::move(azimuths), 2);
    model::Field f = int_field<uint8_t>("DBZH", 0, 1, 2, {2, 3, 4, 5, 6, 7}, plain_u8());
    f.attrs.extra.emplace_back("nexrad_tover_db", model::AttrValue(access::scalar(5.0f)));
    f.attrs.extra.emplace_back("nexrad_snr_threshold_db", model::AttrValue(access::scalar(snr)));
    f.attrs.extra.emplace_back("elangles", model::AttrValue(access::array(std::vector<float>{1.0f, 2.0f, 3.0f})));
    s.fields.push_back(std::move(f));
    model::Field z = int_field<uint8_t>("ZDR", 0, 1, 2, {2, 3, 4, 5, 6, 7}, plain_u8());
    z.attrs.extra.emplace_back("nexrad_snr_threshold_db", model::AttrValue(access::scalar(snr + 1.0f)));
    s.fields.push_back(std::move(z));
    return s;
  };
  // Only the first sweep has its azimuths out of order, so one volume covers both a sorted and an
  // untouched sweep.
  model::Volume v = volume_of(sweep_with(2.0f, {30.0f, 10.0f, 20.0f}));
  v.sweeps.push_back(sweep_with(3.5f, {10.0f, 20.0f, 30.0f}));
  v.sweeps[1].sweep_number = 1;
  const testing::TestExtraAttrs extra;
  struct Case {
    model::SourceFormat format;
    ViewOptions options;
    bool on_sweep;
    bool on_field;
  };
  // The WMO case without passthrough expects the attributes in neither place. The last case shows
  // that the move depends on the source: the same xradar options leave a CfRadial 2 field's
  // attributes on the field.
  const Case cases[] = {
      {model::SourceFormat::NexradLevel2, XRADAR_AUTO, true, false},
      {model::SourceFormat::NexradLevel2, XRADAR_TIME, true, false},
      {model::SourceFormat::NexradLevel2, ViewOptions{false, true, true}, true, false},
      {model::SourceFormat::NexradLevel2, WMO_TIME, false, false},
      {model::SourceFormat::NexradLevel2, ViewOptions{true, false, true}, false, true},
      {model::SourceFormat::CfRadial2, XRADAR_AUTO, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wmo " << c.options.wmo << " auto " << c.options.first_dim_auto << " all "
                                    << c.options.passthrough_all << " level2 "
                                    << (c.format == model::SourceFormat::NexradLevel2));
    // The format is changed before the build, because the view of each round borrows the same
    // volume.
    v.provenance.source_format = c.format;
    auto view = VolumeView::build(v, c.options, &extra);
    ASSERT_TRUE(view);
    const float snr[] = {2.0f, 3.5f};
    for (int i = 0; i < 2; ++i) {
      const Group& g = child(view->root(), fmt::format("sweep_{}", i));
      std::vector<std::string> names;
      for (const Attr& a : g.attrs) names.emplace_back(a.name.view());
      // The order is that of the fields, then of the attributes within each field, with the hook's
      // `cut` at the end. The indices 1, 2 and 3 used below refer to this list.
      const std::vector<std::string> moved{"nexrad_tover_db_DBZH", "nexrad_snr_threshold_db_DBZH", "elangles_DBZH",
                                           "nexrad_snr_threshold_db_ZDR", "cut"};
      EXPECT_EQ(names, c.on_sweep ? moved : std::vector<std::string>{"cut"});
      const Variable& dbzh = variable(g, "DBZH");
      EXPECT_EQ(attr(dbzh, "nexrad_snr_threshold_db") != nullptr, c.on_field);
      EXPECT_EQ(attr(variable(g, "ZDR"), "nexrad_snr_threshold_db") != nullptr, c.on_field);
      const model::AttrValue expected(access::scalar(snr[i]));
      if (c.on_sweep) {
        EXPECT_EQ(g.attrs[1].value, expected);
        // Entry 3 belongs to ZDR, so sweep 0 expects 2.0 + 1.0 = 3.0 here against 2.0 for DBZH.
        EXPECT_EQ(g.attrs[3].value, model::AttrValue(access::scalar(snr[i] + 1.0f)));
        // A per-ray attribute follows the rays of the sweep's variables (sweep 0 is sorted by azimuth).
        const bool sorted = i == 0 && c.options.first_dim_auto;
        // Azimuths 30, 10, 20 are sorted with the order 1, 2, 0, which turns 1, 2, 3 into 2, 3, 1.
        // Left unsorted, the values would no longer belong to the rays beside them.
        EXPECT_EQ(g.attrs[2].value, model::AttrValue(access::array(
                                        sorted ? std::vector<float>{2.0f, 3.0f, 1.0f} : std::vector<float>{1.0f, 2.0f, 3.0f})));
      }
      if (c.on_field) EXPECT_EQ(*attr(dbzh, "nexrad_snr_threshold_db"), expected);
    }
  }
}

// The decoded companion of a level-coded field holds what Field::gate reads (NaN where the
// reading is not a value), on every storage width and through both the table and per-code paths.
TEST(LevelCompanion, MatchesGateReadings) {
  // Compares two separate readings of the same codes, the array decoded by the builder and
  // `Field::gate`, so no expected values have to be written down for any transform.
  model::Masked masked{0x3FF, 2.0f, 1.0f};
  model::LinearLog linlog{2.0f, 1.0f, 100, 10.0f, 50.0f};
  model::Sixteen sixteen;
  for (int i = 0; i < 16; ++i) sixteen.levels[static_cast<std::size_t>(i)] = static_cast<float>(i) - 0.5f;
  // The number of gates is a parameter because it decides how the codes are decoded: 1000 gates
  // give 2000 codes and 70000 give 140000, and the labels below name the path each one takes.
  auto u16_field = [&](uint32_t gates) {
    model::IntCoding<uint16_t> c;
    c.transform = model::LinearTransform(model::LevelTable(masked));
    c.fill = 0xFFFF;
    std::vector<uint16_t> v(2 * std::size_t{gates});
    // 7919 is odd, so the products run through all 65536 codes before any repeats. The large field
    // therefore contains each possible code, the fill code 0xFFFF included. The small field holds
    // 2000 different ones.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(i * 7919 % 65536);
    return int_field<uint16_t>("DBZH", 0, 1, gates, std::move(v), c);
  };
  std::vector<std::pair<const char*, model::Field>> cases;
  {
    model::IntCoding<uint8_t> c;
    c.transform = model::LinearTransform(model::LevelTable(sixteen));
    c.undetect = 3;
    std::vector<uint8_t> v(2 * 300);
    // Codes run from 0 to 19 and repeat, so they include the undetect code 3 and the codes 16 to
    // 19, which lie past the end of a table with 16 levels.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 20);
    model::Field f = int_field<uint8_t>("DBZH", 0, 1, 300, std::move(v), c);
    // Marks the second ray as absent, so its readings must not be decoded even though codes are
    // stored for it.
    f.absent_rows = {1};
    cases.emplace_back("u8 sixteen levels, absent row", std::move(f));
  }
  cases.emplace_back("u16 masked, codes one by one", u16_field(1000));
  cases.emplace_back("u16 masked, through the table", u16_field(70000));
  {
    model::IntCoding<int32_t> c;
    c.transform = model::LinearTransform(model::LevelTable(linlog));
    // The codes lie on both sides of the 100 given to `linlog`, with 99 and 100 next to each
    // other, and include negative and large ones.
    cases.emplace_back("i32 linear then exponential",
                       int_field<int32_t>("DBZH", 0, 1, 4, {-5, 0, 99, 100, 150, 200, 7, 1000}, c));
  }
  {
    // Floating-point codes can also be fractional, such as 3.5, or negative, and the fill 15.0
    // coincides with the last index of the table.
    model::FloatCoding<float> c;
    c.transform = model::LinearTransform(model::LevelTable(sixteen));
    c.fill = 15.0f;
    cases.emplace_back("f32 with a level transform and fill",
                       float_field<float>("DBZH", 0, 1, 3, {0.0f, 15.0f, 20.0f, 3.5f, -1.0f, 2.0f}, c));
  }
  for (auto& [name, field] : cases) {
    // Taken before the field is moved into the sweep. From then on the field has to be read
    // through `v`.
    const uint32_t gates = field.gates;
    model::Volume v = volume_of(simple_sweep({0, 1}, {0, 1}, gates));
    v.sweeps[0].fields.push_back(std::move(field));
    auto view = VolumeView::build(v, WMO_TIME, nullptr);
    ASSERT_TRUE(view.has_value()) << name;
    const Group& g = child(view->root(), "sweep_0");
    // The decoded values are an owned array of `float` whatever the storage type was, as they
    // exist nowhere in the volume.
    const auto& decoded = std::get<std::vector<float>>(std::get<model::ArrayBuf>(variable(g, "DBZH").values).base());
    const model::Field& f = v.sweeps[0].fields[0];
    ASSERT_EQ(decoded.size(), 2 * std::size_t{gates}) << name;
    // Mismatches are counted and checked once, as the largest field has 140000 gates and would
    // otherwise flood the output.
    std::size_t mismatches = 0;
    for (uint32_t r = 0; r < 2; ++r) {
      for (uint32_t gi = 0; gi < gates; ++gi) {
        const auto reading = f.gate(r, gi);
        // Both a missing reading and a reading that is not a value count as NaN, which is the only
        // way the decoded array can express them.
        const float want = reading && reading->is_value() ? reading->value : std::numeric_limits<float>::quiet_NaN();
        const float got = decoded[r * std::size_t{gates} + gi];
        // NaN never equals itself, so two NaNs need their own test to count as a match.
        if (!(got == want || (std::isnan(got) && std::isnan(want)))) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u) << name;
    // The codes are borrowed in each case, since the field covers the range and the rays are
    // already in time order.
    EXPECT_TRUE(std::holds_alternative<RefValues>(variable(g, "DBZH_level").values)) << name;
  }
}

// With 0.999 s the result is still second 09, so the fraction is cut off and not rounded. The year
// 987 shows that years are padded to four digits.
TEST(CommonFunctions, TimeStringDropsTheFraction) {
  const model::Instant t = *model::Instant::from_civil(2024, 3, 5, 7, 8, 9, 999'000'000);
  EXPECT_EQ(time_string(t), "2024-03-05T07:08:09Z");
  EXPECT_EQ(time_string(*model::Instant::from_civil(987, 1, 2, 3, 4, 5)), "0987-01-02T03:04:05Z");
}

// Class 5 is written as "1" in one flavour and as an empty text in the other. Class 9 gives the
// same "dB" as class 0 in both.
TEST(CommonFunctions, UnitsByClassAndFlavour) {
  const std::vector<std::tuple<uint8_t, std::string_view, std::string_view>> rows = {
      {0, "dB", "dB"}, {1, "dBm", "dBm"}, {2, "dBZ", "dBZ"},         {3, "s", "seconds"},
      {4, "degree", "degrees"}, {5, "1", ""}, {9, "dB", "dB"}};
  for (const auto& [cls, wmo, xradar] : rows) {
    // The class is an 8-bit integer, which a stream would print as a character, so it is widened
    // for the message.
    EXPECT_EQ(Builder::unit(true, cls), model::AttrValue(wmo)) << int{cls};
    EXPECT_EQ(Builder::unit(false, cls), model::AttrValue(xradar)) << int{cls};
  }
}

// An array of `uint32_t` has to be copied into the variable, while `float` can be referenced in
// place. For the copy equal contents suffice, for the reference the address must match, and `f32`
// has to outlive `borrowed`.
TEST(CommonFunctions, ExtraVariablesBorrowWhatAnArrayRefCanHold) {
  model::ExtraVariable u32;
  u32.name = "counts";
  u32.dims = {"n"};
  u32.shape = {2};
  u32.values = access::array(std::vector<uint32_t>{1, 2});
  const Variable copied = extra_variable(u32, std::nullopt);
  EXPECT_EQ(std::get<model::ArrayBuf>(copied.values), u32.values);
  model::ExtraVariable f32 = u32;
  f32.values = access::array(std::vector<float>{1.5f, 2.5f});
  const Variable borrowed = extra_variable(f32, std::nullopt);
  EXPECT_EQ(std::get<RefValues>(borrowed.values).array.data(),
            std::get<std::vector<float>>(f32.values.base()).data());
}

// The entry for `sweep_0` is used alone there and is not merged with the general one, which is why
// `b` is missing on that sweep. `sweep_1` has no entry of its own and takes the general one.
TEST(CommonFunctions, SourceVariableAttrsPreferTheirOwnGroup) {
  model::Volume v;
  for (uint32_t i = 0; i < 2; ++i) {
    model::Sweep s = simple_sweep({0, 1, 2}, {0, 1, 2}, 2);
    s.sweep_number = i;
    s.fields.push_back(int_field<uint8_t>("DBZH", 0, 1, 2, std::vector<uint8_t>(6, 5), plain_u8()));
    v.sweeps.push_back(std::move(s));
  }
  v.variable_attrs.push_back(model::VariableAttrs{{{"a", model::AttrValue("own")}, {"units", model::AttrValue("x")}},
                                                  "sweep_0", "DBZH"});
  v.variable_attrs.push_back(model::VariableAttrs{
      {{"a", model::AttrValue("any")}, {"b", model::AttrValue("1")}, {"b", model::AttrValue("2")}}, "", "DBZH"});
  // `passthrough_all` is needed for source attributes to be carried at all.
  auto view = VolumeView::build(v, ViewOptions{true, false, true}, nullptr);
  ASSERT_TRUE(view.has_value());
  const Variable& own = variable(child(view->root(), "sweep_0"), "DBZH");
  EXPECT_EQ(*attr(own, "a"), model::AttrValue("own"));
  EXPECT_EQ(attr(own, "b"), nullptr);
  EXPECT_EQ(*attr(own, "units"), model::AttrValue("dBZ"));  // the builder's own attribute wins
  const Variable& other = variable(child(view->root(), "sweep_1"), "DBZH");
  EXPECT_EQ(*attr(other, "a"), model::AttrValue("any"));
  // `b` is listed twice in the source. The first value is kept and the second dropped, since a
  // variable cannot hold two attributes of the same name. The count below confirms that.
  EXPECT_EQ(*attr(other, "b"), model::AttrValue("1"));
  std::size_t bs = 0;
  for (const Attr& a : other.attrs) bs += a.name == "b" ? 1 : 0;
  EXPECT_EQ(bs, 1u);
  // Without passthrough "all" nothing is carried.
  auto flavor = VolumeView::build(v, WMO_TIME, nullptr);
  EXPECT_EQ(attr(variable(child(flavor->root(), "sweep_1"), "DBZH"), "a"), nullptr);
}

// A layout replaces references into the volume: field data becomes a `FieldMapping` that names its
// source by sweep and field index, and other borrowed arrays become owned copies.
TEST(Layout, FieldsBecomeMappingsAndOtherReferencesCopies) {
  const model::Volume v = testing::ppi_volume();
  auto view = VolumeView::build(v, WMO_TIME, nullptr);
  ASSERT_TRUE(view.has_value());
  const VolumeLayout layout = view->layout();
  EXPECT_EQ(layout.warnings, view->warnings());
  const GroupLayout* sweep0 = nullptr;
  for (const GroupLayout& g : layout.root.groups) {
    if (g.name == "sweep_0") sweep0 = &g;
  }
  ASSERT_NE(sweep0, nullptr);
  // Returns a reference into `layout`. An unknown name is recorded as a failure and the first
  // variable's data is returned.
  auto data_of = [&](std::string_view name) -> const LayoutData& {
    for (const VariableLayout& var : sweep0->variables) {
      if (var.name == name) return var.data;
    }
    ADD_FAILURE() << name;
    return sweep0->variables.front().data;
  };
  // A field borrowed whole: the identity mapping.
  const FieldMapping& dbzh = std::get<FieldMapping>(data_of("DBZH"));
  // 4 rays, 4 native and 4 output gates, start 0, stride 1 and no order together mean that each
  // output gate is the stored gate at the same place.
  EXPECT_EQ(dbzh.source, (FieldSource{0, 0}));
  EXPECT_EQ(dbzh.nrays, 4u);
  EXPECT_EQ(dbzh.native_gates, 4u);
  EXPECT_EQ(dbzh.out_gates, 4u);
  EXPECT_EQ(dbzh.start, 0u);
  EXPECT_EQ(dbzh.stride, 1u);
  EXPECT_FALSE(dbzh.order);
  // Nothing is padded here, so this value is never used for a gate, but the mapping still carries
  // one of the storage type.
  EXPECT_EQ(dbzh.fill, access::scalar<uint8_t>(0));
  // A mapped field keeps its mapping; ray times become an owned copy.
  EXPECT_EQ(std::get<FieldMapping>(data_of("VRADH")).start, 1u);
  EXPECT_EQ(std::get<model::ArrayBuf>(data_of("time")), access::array(v.sweeps[0].time));
  EXPECT_EQ(std::get<std::string>(data_of("sweep_mode")), "azimuth_surveillance");
}

TEST(Layout, SharesTheViewRayOrder) {
  // The view ray order is shared between the view and its layout, not copied.
  const model::Volume v = testing::ppi_volume();
  auto view = VolumeView::build(v, XRADAR_AUTO, nullptr);
  ASSERT_TRUE(view.has_value());
  const VolumeLayout layout = view->layout();
  const auto& mapped = std::get<MappedValues>(variable(child(view->root(), "sweep_0"), "DBZH").values);
  for (const GroupLayout& g : layout.root.groups) {
    if (g.name != "sweep_0") continue;
    for (const VariableLayout& var : g.variables) {
      if (var.name == "DBZH") {
        // Pointer equality again, as in the borrowing test: equal contents would not tell sharing
        // from copying.
        EXPECT_EQ(std::get<FieldMapping>(var.data).order.get(), mapped.mapping.order.get());
      }
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_core::fm301
