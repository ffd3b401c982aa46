// The netCDF-4 writer: name rule, reserved attribute names, attribute values, and the layout
// errors of NcWriter::finish. The files themselves are checked against netCDF4-python and
// ncdump in tests/python/test_hdf5_write.py.
#include "mirvok_radar_hdf5/write/netcdf4.h"

#include <gtest/gtest.h>

#include "mirvok_radar_hdf5/write/testing.h"

namespace mirvok_radar_hdf5::write::netcdf4 {
namespace {

// Covers each clause of the name rule. The two C2 rows differ only in the second byte: C2 85 is a
// control character, whereas C2 A0 is accepted even at the end, because only an ASCII blank counts
// as trailing.
TEST(NetcdfName, Rule) {
  struct Row {
    std::string name;
    bool valid;
  };
  const Row rows[] = {
      {"_private", true},         {"2d", true},         {"\xc3\xa9t\xc3\xa9", true}, {"with blank", true},
      {"DBZH", true},             {"", false},          {" lead", false},            {"trail ", false},
      {"a/b", false},             {"tab\there", false}, {"del\x7f", false},          {"c1\xc2\x85", false},
      {"-dash", false},           {".dot", false},      {"ok-\xc2\xa0", true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_name(row.name), row.valid) << row.name;
}

TEST(NetcdfAttr, ReservedNamesAndDuplicates) {
  const NcAttrs existing{{"units", NcAttr::text("m")}};
  const auto reserved = check_attr("CLASS", existing);
  ASSERT_FALSE(reserved);
  // The reason is placed inside the quoted name, so the message shows which rule refused it.
  EXPECT_EQ(reserved.error().message(), "invalid HDF5 attribute name \"CLASS (reserved by netCDF-4)\"");
  for (const char* name : {"NAME", "_nc3_strict", "_Netcdf4Dimid", "_NCProperties", "REFERENCE_LIST", "DIMENSION_LIST",
                           "_Netcdf4Coordinates"}) {
    EXPECT_FALSE(check_attr(name, existing)) << name;
  }
  // The reserved names are compared with case, so the lower-case form is free to use.
  EXPECT_TRUE(check_attr("class", existing));
  EXPECT_EQ(check_attr("units", existing).error(), WriteError::duplicate("units"));
  // A leading blank fails the name rule before the reserved and duplicate checks are reached.
  EXPECT_EQ(check_attr(" x", existing).error(), WriteError::invalid_attribute_name(" x"));
}

// Pins the shape, width and charset chosen for each kind of attribute, then the refused arrays.
TEST(NetcdfAttr, Values) {
  const Value empty = attr_value(NcAttr::text("")).value();
  EXPECT_EQ(empty.shape.kind, Shape::Kind::Null);
  // The type keeps width 1 although the value holds no bytes.
  EXPECT_EQ(std::get<FixedString>(empty.data.v).width, 1u);
  EXPECT_TRUE(std::get<FixedString>(empty.data.v).bytes.empty());
  const Value two = attr_value(NcAttr::text("ab")).value();
  EXPECT_EQ(two.shape.kind, Shape::Kind::Scalar);
  EXPECT_EQ(std::get<FixedString>(two.data.v).width, 2u);
  EXPECT_EQ(std::get<FixedString>(two.data.v).charset, CharSet::ascii());
  // One two-byte character is enough to switch the charset from ASCII to UTF-8.
  EXPECT_EQ(std::get<FixedString>(attr_value(NcAttr::text("\xc3\xa9")).value().data.v).charset, CharSet::utf8());
  const Value strings = attr_value(NcAttr::strings({"a", "b", "c"})).value();
  EXPECT_EQ(strings.shape.dims, std::vector<std::uint64_t>{3});
  EXPECT_EQ(std::get<VarString>(strings.data.v).charset, CharSet::utf8());
  EXPECT_EQ(attr_value(NcAttr::array(std::vector<double>{1, 2})).value().shape.dims, std::vector<std::uint64_t>{2});
  EXPECT_EQ(attr_value(NcAttr::array(std::vector<float>{})).error().message(), "invalid value: numeric attribute without values");
  // The type is checked before the count, so a non-empty Bool is refused for its type.
  EXPECT_EQ(attr_value(NcAttr::array(Bool{{true}})).error().message(), "invalid value: numeric attribute holds non-numeric data");
  EXPECT_EQ(attr_value(NcAttr::array(VarString{{"x"}, {}})).error().message(),
            "invalid value: numeric attribute holds non-numeric data");
}

// Builds a variable with no attributes and no chunking, which is therefore stored contiguously.
NcVariable var(std::string name, std::vector<std::string> dims, Data values) {
  return NcVariable{std::move(name), std::move(dims), {}, std::nullopt, std::move(values)};
}

TEST(NcWriterFinish, LayoutErrors) {
  {
    NcWriter m;
    // The unknown dimension counts as length 0, which matches the empty values. The dataset is
    // accepted, and the error comes only when the dimension list finds no scale.
    m.groups[0].variables.push_back(var("v", {"nowhere"}, std::vector<float>{}));
    EXPECT_EQ(std::move(m).finish().error().message(), "invalid value: variable v: no scale for dimension nowhere");
  }
  {
    NcWriter m;
    // Same unknown dimension, but three values do not fit a shape of 0, so adding the dataset
    // already fails.
    m.groups[0].variables.push_back(var("v", {"nowhere"}, std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::move(m).finish().error().message(), "invalid value: dataset v: 3 elements for a shape of 0");
  }
  {
    // Group 1 names group 2 as its parent, but group 2 comes later in the walk.
    NcWriter m;
    // The walk goes 0, 1, 2 along the children lists, so group 2 has no object id when group 1
    // asks for its parent.
    m.groups.push_back(Group{2, "a", {}, {}, {}, {2}});
    m.groups.push_back(Group{0, "b", {}, {}, {}, {}});
    m.groups[0].children = {1};
    EXPECT_EQ(std::move(m).finish().error().message(), "invalid value: group laid out before its parent");
  }
  {
    NcWriter m;
    // Only group 0 exists, so the walk fails on index 5 before anything is laid out.
    m.groups[0].children = {5};
    EXPECT_EQ(std::move(m).finish().error().message(), "invalid value: group 5 does not exist");
  }
  {
    // A children list that loops back to the root ends; the root is laid out once.
    NcWriter m;
    // Group 1 pushes the root again; it is already marked as seen, so the walk skips it.
    m.groups.push_back(Group{0, "a", {}, {}, {}, {0}});
    m.groups[0].children = {1};
    EXPECT_TRUE(std::move(m).finish());
  }
}

// Checks that numbering continues from the root into the child, and that v finds x through its
// parent group.
TEST(NcWriterFinish, DimensionScalesAndIds) {
  NcWriter m;
  m.groups[0].dims = {{"x", 3}};
  m.groups.push_back(Group{0, "child", {{"y", 2}}, {}, {}, {}});
  m.groups[0].children = {1};
  // The shape is y by x, 2 by 3, hence six values.
  m.groups[1].variables.push_back(var("v", {"y", "x"}, std::vector<std::int16_t>(6, 1)));
  auto r = std::move(m).finish();
  // Must stop the test on failure, since the result is dereferenced next.
  ASSERT_TRUE(r) << r.error().message();
  const auto& f = *r;
  const std::uint64_t x = testing::child(f, 48, "x");
  const std::uint64_t g = testing::child(f, 48, "child");
  const std::uint64_t y = testing::child(f, g, "y");
  EXPECT_EQ(testing::layout_of(f, x).address, testing::kUndef);
  EXPECT_EQ(testing::layout_of(f, x).size, 12u);  // 3 F32 elements, never written
  // _Netcdf4Dimid is the third attribute of a dimension-only scale; its last 4 bytes are the id.
  auto dimid = [&](std::uint64_t scale) {
    std::vector<testing::Msg> attrs;
    for (auto& msg : testing::header_at(f, scale)) {
      if (msg.type == 0x0C) attrs.push_back(msg);
    }
    EXPECT_GE(attrs.size(), 3u);
    // EXPECT_GE does not stop the lambda, so the size is tested again before indexing; the
    // all-ones result then fails the id comparison as well.
    return attrs.size() >= 3 ? testing::le(attrs[2].data, attrs[2].data.size() - 4, 4) : ~0ULL;
  };
  EXPECT_EQ(dimid(x), 0u);
  // The root's only dimension took id 0, so the child's first one gets 1.
  EXPECT_EQ(dimid(y), 1u);
}

}  // namespace
}  // namespace mirvok_radar_hdf5::write::netcdf4
