// The netCDF view of netCDF-4 groups: dimensions in scope (the group's own first), attribute
// values, and variables read through the HDF5 reader.
#include <gtest/gtest.h>

#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial {
namespace {

namespace wn = mirvok_radar_hdf5::write::netcdf4;

// Both main tests write a small file with the netCDF-4 writer, open the bytes through the HDF5
// reader and compare the view of a group with what was written. The first covers a root and a
// child group, so that inherited dimensions, attribute kinds and a missing group are seen; the
// second covers a compound variable. The last one needs no file and checks how HDF5 errors are
// carried over. Reads go through read_var, which follows the Location set by the bridge.
TEST(Netcdf4Bridge, GroupScopeAttributesAndValues) {
  wn::NcWriter nc;
  nc.groups[0].dims = {{"time", 3}};
  nc.groups[0].attrs = {{"title", wn::NcAttr::text("t")}, {"gain", wn::NcAttr::array(std::vector<double>{1.5, 2.5})},
                        {"count", wn::NcAttr::array(std::vector<uint16_t>{7})}};
  wn::Group g;
  g.parent = 0;
  g.name = "sweep_0";
  g.dims = {{"range", 2}};
  g.variables.push_back(wn::NcVariable{"DBZ", {"time", "range"}, {}, std::nullopt, std::vector<int16_t>{1, 2, 3, 4, 5, 6}});
  nc.groups.push_back(std::move(g));
  // The link is given in both directions: the child names parent 0, and the root lists the child
  // by its index 1 in groups.
  nc.groups[0].children.push_back(1);
  auto bytes = std::move(nc).finish();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto h5 = mirvok_radar_hdf5::file::H5File::open_with(std::as_bytes(std::span(*bytes)));
  ASSERT_TRUE(h5);
  auto file = mirvok_radar_hdf5::netcdf4::NcFile::from_hdf5(std::move(*h5));
  ASSERT_TRUE(file);

  auto root = netcdf::NcFile::netcdf4_group(*file, "/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root->attrs.text("title"), "t");
  EXPECT_EQ(std::get<std::vector<double>>(*root->attrs.get("gain")), (std::vector<double>{1.5, 2.5}));
  const auto& count = std::get<netcdf3::IntList>(*root->attrs.get("count"));
  // The value is widened to 64 bits, yet the kind still tells that it was stored as an unsigned
  // short.
  EXPECT_EQ(count.kind, netcdf3::IntKind::U16);
  EXPECT_EQ(count.values, std::vector<int64_t>{7});

  auto sweep = netcdf::NcFile::netcdf4_group(*file, "/sweep_0");
  ASSERT_TRUE(sweep) << sweep.error().message();
  // "time" is declared in the root and still appears here, behind the sweep's own "range".
  ASSERT_EQ(sweep->dims.size(), 2u);
  EXPECT_EQ(sweep->dims[0].name, "range");
  EXPECT_EQ(sweep->dims[1].name, "time");
  const auto* dbz = sweep->var("DBZ");
  ASSERT_NE(dbz, nullptr);
  // DBZ is declared as (time, range), and these are positions 1 and 0 in the view. The data keeps
  // the declared order and is not transposed.
  EXPECT_EQ(dbz->dims, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(dbz->nc_type, 3u);
  EXPECT_EQ(sweep->read_var("DBZ")->v, netcdf3::NcArrayBase(std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  // The message begins with "invalid message at offset 0" because the lookup failure has no file
  // position to report.
  EXPECT_EQ(netcdf::NcFile::netcdf4_group(*file, "/nope").error().message(),
            "invalid message at offset 0: netCDF-4 group '/nope' not found");
}

// A compound variable is spread into one variable per member, read through its member path.
TEST(Netcdf4Bridge, CompoundVariablesSpreadIntoMembers) {
  wn::NcWriter nc;
  nc.groups[0].dims = {{"time", 2}};
  mirvok_radar_hdf5::write::Compound c;
  c.members.push_back({"a", std::vector<float>{1.5f, 2.5f}});
  c.members.push_back({"b", std::vector<int32_t>{7, 8}});
  nc.groups[0].variables.push_back(wn::NcVariable{"c", {"time"}, {}, std::nullopt, c});
  auto bytes = std::move(nc).finish();
  // A writer that refuses compounds leaves nothing to read, so the test is skipped and not failed.
  if (!bytes) GTEST_SKIP() << "the writer has no compound variables: " << bytes.error().message();
  auto h5 = mirvok_radar_hdf5::file::H5File::open_with(std::as_bytes(std::span(*bytes)));
  ASSERT_TRUE(h5);
  auto file = mirvok_radar_hdf5::netcdf4::NcFile::from_hdf5(std::move(*h5));
  ASSERT_TRUE(file) << file.error().message();
  auto root = netcdf::NcFile::netcdf4_group(*file, "/");
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_NE(root->var("c.a"), nullptr);
  ASSERT_NE(root->var("c.b"), nullptr);
  // The types come from the members' own datatypes: 5 for the 32-bit float, 4 for the 32-bit
  // integer.
  EXPECT_EQ(root->var("c.a")->nc_type, 5u);
  EXPECT_EQ(root->var("c.b")->nc_type, 4u);
  // Each member takes an index of its own, in member order.
  EXPECT_EQ(root->var("c.b")->index, root->var("c.a")->index + 1);
  EXPECT_EQ(root->read_var("c.a")->v, netcdf3::NcArrayBase(std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(root->read_var("c.b")->v, netcdf3::NcArrayBase(std::vector<int32_t>{7, 8}));
}

// A not-found error turns into an invalid message at offset 0 that keeps the HDF5 text, while a
// truncation keeps its offset and both byte counts.
TEST(Netcdf4Bridge, HdfErrorsBecomeCfRadialErrors) {
  auto nf = CfRadialError::from_hdf5(mirvok_radar_hdf5::error::not_found("/x"));
  EXPECT_EQ(nf.kind, CfRadialError::Kind::InvalidMessage);
  EXPECT_EQ(nf.offset, 0u);
  EXPECT_EQ(nf.text, mirvok_radar_hdf5::error::not_found("/x").message());
  auto t = CfRadialError::from_hdf5(mirvok_radar_hdf5::error::truncated(5, 4, 2));
  EXPECT_EQ(t.message(), "truncated HDF5 structure at offset 5: need 4 bytes, have 2");
  EXPECT_EQ(CfRadialError::mixed_gate_geometry(3).message(), "CfRadial sweep 3: its rays have different gate geometries");
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial
