// CfRadial 2 / FM301 on netCDF-4 files written by the project's netCDF-4 writer: layout checks,
// sweep group discovery and order, kept groups, and refusals of hostile trees.
#include <gtest/gtest.h>

#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"

namespace mirvok_radar_io_cfradial {
namespace {

namespace w = mirvok_radar_hdf5::write;
namespace wn = mirvok_radar_hdf5::write::netcdf4;
namespace model = mirvok_radar_core::model;

// Builds small netCDF-4 files in memory, opens them through the HDF5 reader and checks what the
// CfRadial 2 decoder makes of them. The helpers fill a writer whose group 0 is the root; further
// groups are addressed by the index they got when added. Opening finishes the writer into bytes
// and returns these together with the view. The tests then compare layouts, decoded volumes or
// exact error messages, with values chosen so that a swapped sweep, ray or calibration shows up.
wn::NcVariable var(std::string name, std::vector<std::string> dims, w::Data data, wn::NcAttrs attrs = {}) {
  return wn::NcVariable{std::move(name), std::move(dims), std::move(attrs), std::nullopt, std::move(data)};
}

// Links the new group both ways, by its parent index and in the parent's child list, and returns
// its index. Group 0 must already exist as the root. Callers hold on to the index because the
// group list grows with each call.
size_t add_group(wn::NcWriter& nc, size_t parent, std::string name) {
  wn::Group g;
  g.parent = parent;
  g.name = std::move(name);
  nc.groups.push_back(std::move(g));
  nc.groups[parent].children.push_back(nc.groups.size() - 1);
  return nc.groups.size() - 1;
}

// Gives ray i the azimuth i * 10 and the gates {i, angle}, with a constant elevation equal to the
// angle. For the default three rays the azimuths are 0, 10 and 20. A gate value therefore tells
// which ray it came from, and the elevation tells which sweep.
void add_sweep(wn::NcWriter& nc, const std::string& name, float angle, uint32_t rays = 3) {
  const size_t g = add_group(nc, 0, name);
  // Taken only after the group has been added, since adding one can move the stored groups.
  auto& grp = nc.groups[g];
  // The order matters to the oversized range test, which reaches the range dimension by index 1.
  grp.dims = {{"time", rays}, {"range", 2}};
  std::vector<double> t(rays);
  std::vector<float> az(rays), el(rays, angle);
  std::vector<float> dbz(rays * 2);
  for (uint32_t i = 0; i < rays; ++i) {
    t[i] = i;
    az[i] = static_cast<float>(i * 10);
    dbz[2 * i] = static_cast<float>(i);
    dbz[2 * i + 1] = angle;
  }
  grp.variables.push_back(var("time", {"time"}, t, {{"units", wn::NcAttr::text("seconds since 2024-05-01T12:00:00Z")}}));
  grp.variables.push_back(var("range", {"range"}, std::vector<float>{100, 200}));
  grp.variables.push_back(var("azimuth", {"time"}, az));
  grp.variables.push_back(var("elevation", {"time"}, el));
  grp.variables.push_back(var("DBZH", {"time", "range"}, dbz));
}

// Keeps the file bytes next to the view, because the file is opened from a span, which does not
// own its memory. Members are destroyed in reverse order, so the view goes before the bytes.
struct Opened {
  std::vector<uint8_t> bytes;
  std::optional<mirvok_radar_hdf5::netcdf4::NcFile> nc;
};

// Takes the writer by value, so a test can pass a copy and go on extending its own.
std::unique_ptr<Opened> open(wn::NcWriter nc) {
  auto out = std::make_unique<Opened>();
  auto bytes = std::move(nc).finish();
  EXPECT_TRUE(bytes) << bytes.error().message();
  out->bytes = std::move(*bytes);
  auto h5 = mirvok_radar_hdf5::file::H5File::open_with(std::as_bytes(std::span(out->bytes)));
  EXPECT_TRUE(h5) << h5.error().message();
  auto view = mirvok_radar_hdf5::netcdf4::NcFile::from_hdf5(std::move(*h5));
  EXPECT_TRUE(view) << view.error().message();
  out->nc = std::move(*view);
  return out;
}

TEST(Cfradial2, SweepNumbersOfGroupNames) {
  // The number must fill the rest of the name. Leading zeros and a plus sign are accepted, and the
  // largest value is 4294967295, the uint32 maximum; one more yields no number.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"sweep_0", 0u}, {"sweep_007", 7u}, {"sweep_+3", 3u}, {"sweep_4294967295", 4294967295u}, {"sweep_", std::nullopt},
      {"sweep_+", std::nullopt}, {"sweep_-1", std::nullopt}, {"sweep_1a", std::nullopt},
      {"sweep_4294967296", std::nullopt}, {"sweeps", std::nullopt}};
  for (const auto& [name, n] : cases) EXPECT_EQ(cfradial2::sweep_number_of(name), n) << name;
}

TEST(Cfradial2, LayoutOfNetcdf4Files) {
  {
    wn::NcWriter nc;
    // A group numbered 1 is enough: the layout does not depend on a sweep_0 being present.
    add_sweep(nc, "sweep_1", 0.5f);
    EXPECT_EQ(cfradial_layout(*open(std::move(nc))->nc), CfRadialLayout::Version2);
  }
  {
    wn::NcWriter nc;
    nc.groups[0].dims = {{"time", 2}, {"range", 2}};
    nc.groups[0].variables.push_back(var("time", {"time"}, std::vector<double>{0, 1}));
    nc.groups[0].variables.push_back(var("range", {"range"}, std::vector<float>{0, 1}));
    // Passes a copy, so the same writer can gain an azimuth below. That one variable turns the
    // result from Neither into Version1.
    auto without = open(nc);
    EXPECT_EQ(cfradial_layout(*without->nc), CfRadialLayout::Neither);
    nc.groups[0].variables.push_back(var("azimuth", {"time"}, std::vector<float>{0, 1}));
    EXPECT_EQ(cfradial_layout(*open(std::move(nc))->nc), CfRadialLayout::Version1);
  }
  {
    wn::NcWriter nc;
    // The prefix alone does not make a sweep group; "x" is no number.
    add_group(nc, 0, "sweep_x");
    EXPECT_EQ(cfradial_layout(*open(std::move(nc))->nc), CfRadialLayout::Neither);
  }
}

// Discovered sweep groups are taken in the order of their numbers; a sweep whose group name
// differs from its position keeps the name as an attribute.
TEST(Cfradial2, DiscoveredSweepsInNumberOrder) {
  wn::NcWriter nc;
  // Added in reverse, and with numbers whose text order differs: sorted as text, sweep_10 would
  // come before sweep_2.
  add_sweep(nc, "sweep_10", 3.0f);
  add_sweep(nc, "sweep_2", 2.0f);
  // The fourth ray marks this sweep, so the ray count below confirms that it was moved to the
  // front.
  add_sweep(nc, "sweep_1", 1.0f, 4);
  const size_t extra = add_group(nc, 0, "extra");
  nc.groups[extra].variables.push_back(var("a", {}, std::vector<int32_t>{5}));
  nc.groups[extra].attrs.push_back({"note", wn::NcAttr::text("kept")});
  const size_t inner = add_group(nc, extra, "inner");
  nc.groups[inner].variables.push_back(var("b", {}, std::vector<double>{2.5}));
  auto f = open(std::move(nc));
  auto v = cfradial2::decode(*f->nc);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->sweeps.size(), 3u);
  EXPECT_EQ(v->source_format(), model::SourceFormat::CfRadial2);
  EXPECT_EQ(v->provenance.compression, "cfradial2-netcdf4");
  EXPECT_EQ(v->provenance.source_version, "CfRadial-2");
  const std::vector<std::string> names = {"sweep_1", "sweep_2", "sweep_10"};
  for (size_t i = 0; i < 3; ++i) {
    // Angles 1, 2 and 3 belong to sweeps 1, 2 and 10, so position i must carry angle i + 1.
    EXPECT_EQ(v->sweeps[i].fixed_angle, static_cast<float>(i + 1));
    const auto* a = model::find_attr(v->sweeps[i].attrs, "sweep_group_name");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a->as_text(), names[i]);
  }
  EXPECT_EQ(v->sweeps[0].ray_count(), 4u);
  std::vector<std::string> kept;
  for (const auto& e : v->extra_variables) kept.push_back(e.name);
  // A group's own variables come before those of its nested groups.
  EXPECT_EQ(kept, (std::vector<std::string>{"extra.a", "extra.inner.b"}));
  EXPECT_NE(model::find_attr(v->global_attrs.attrs, "extra.note"), nullptr);
  // Ray 3 has the value 3 in its first gate, as the helper wrote it.
  EXPECT_EQ(v->sweeps[0].field("DBZH")->gate(3, 0), model::GateReading::of(3.0f));
}

TEST(Cfradial2, RefusesFilesWithoutOrWithTooManySweeps) {
  {
    wn::NcWriter nc;
    add_group(nc, 0, "other");
    auto f = open(std::move(nc));
    EXPECT_EQ(cfradial2::decode(*f->nc).error().message(),
              "invalid message at offset 0: netCDF-4 file has no sweep groups \u2014 not CfRadial 2");
  }
  {
    wn::NcWriter nc;
    // One group over the limit of 1024. The groups are empty, yet the expected error is about
    // their number, so the count has to be checked before any sweep is decoded.
    for (int i = 0; i < 1025; ++i) add_group(nc, 0, "sweep_" + std::to_string(i));
    auto f = open(std::move(nc));
    EXPECT_EQ(cfradial2::decode(*f->nc).error().message(),
              "decode limit exceeded: CfRadial 2 sweep groups declares 1025 sweeps (limit 1024)");
  }
  {
    wn::NcWriter nc;
    const size_t g = add_group(nc, 0, "sweep_0");
    nc.groups[g].dims = {{"time", 3}};
    nc.groups[g].variables.push_back(var("time", {"time"}, std::vector<double>{0, 1, 2}));
    auto f = open(std::move(nc));
    EXPECT_EQ(cfradial2::decode(*f->nc).error().message(),
              "invalid message at offset 0: CfRadial 2 sweep /sweep_0 has no range coordinate");
  }
  {
    wn::NcWriter nc;
    add_sweep(nc, "sweep_0", 1.0f);
    // Group 1 is the sweep just added, as 0 is the root. Its range grows to 16385, one above the
    // limit, and the coordinate values are resized to match.
    nc.groups[1].dims[1].second = 16385;
    nc.groups[1].variables[1].values = std::vector<float>(16385, 1.0f);
    // Removes DBZH, the last variable added, whose 6 values no longer fit 3 rays of 16385 gates.
    nc.groups[1].variables.pop_back();
    auto f = open(std::move(nc));
    EXPECT_EQ(cfradial2::decode(*f->nc).error().message(),
              "decode limit exceeded: CfRadial 2 range dimension declares 16385 gates per radial (limit 16384)");
  }
}

// A deep chain of groups below a kept root group is carried down to its depth limit without error.
TEST(Cfradial2, NestedKeptGroupsStopAtTheirDepthLimit) {
  wn::NcWriter nc;
  add_sweep(nc, "sweep_0", 1.0f);
  size_t parent = add_group(nc, 0, "deep");
  // Each round puts an x into the current group and then opens a new one below it. The chain is
  // "deep" plus fifteen nested groups, the last of them empty, which gives the 15 variables
  // expected below.
  for (int d = 1; d <= 15; ++d) {
    nc.groups[parent].variables.push_back(var("x", {}, std::vector<int32_t>{d}));
    parent = add_group(nc, parent, "g");
  }
  auto f = open(std::move(nc));
  auto v = cfradial2::decode(*f->nc);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->extra_variables.size(), 15u);
  EXPECT_EQ(v->extra_variables.front().name, "deep.x");
}

// The instrument groups: radar parameters, calibrations along "calib", both georeferencing group
// names (the second one that sets anything wins) and a monitoring subgroup.
TEST(Cfradial2, InstrumentGroupsAndMonitoring) {
  wn::NcWriter nc;
  add_sweep(nc, "sweep_0", 1.0f);
  // The parent is group 1, the sweep, so this group's attributes are expected on the sweep and not
  // on the volume.
  const size_t mon = add_group(nc, 1, "monitoring");
  nc.groups[mon].dims = {};
  nc.groups[mon].attrs.push_back({"source", wn::NcAttr::text("bite")});
  const size_t rp = add_group(nc, 0, "radar_parameters");
  nc.groups[rp].dims = {{"frequency", 1}};
  nc.groups[rp].variables.push_back(var("frequency", {"frequency"}, std::vector<double>{5.6e9}));
  nc.groups[rp].variables.push_back(var("beam_width_h", {}, std::vector<float>{0.95f}));
  // Not a known radar parameter, so it has to survive as an extra variable, under its plain name
  // since nothing else uses it.
  nc.groups[rp].variables.push_back(var("x", {}, std::vector<int32_t>{1}));
  const size_t rc = add_group(nc, 0, "radar_calibration");
  nc.groups[rc].dims = {{"calib", 3}};
  nc.groups[rc].variables.push_back(var("radar_constant_h", {"calib"}, std::vector<float>{70.5f, 71.0f, 72.0f}));
  // A scalar next to variables of length 3: it must fill the first calibration and leave the
  // others unset.
  nc.groups[rc].variables.push_back(var("noise_hc", {}, std::vector<float>{-110.0f}));
  // Checks that the "r_calib_" prefix is removed before the entry name is mapped to a field.
  nc.groups[rc].variables.push_back(var("r_calib_base_dbz_1km_hc", {"calib"}, std::vector<float>{-40.0f, -41.0f, -42.0f}));
  // Mixes whole and fractional values: 2.0 becomes the index of the first calibration, while 3.5
  // has to stay an attribute of the second.
  nc.groups[rc].variables.push_back(var("calib_index", {"calib"}, std::vector<double>{2.0, 3.5, 4.0}));
  nc.groups[rc].variables.push_back(var("mystery", {"calib"}, std::vector<double>{1.0, 2.0, 3.0}));
  nc.groups[rc].attrs.push_back({"note", wn::NcAttr::text("lab")});
  const size_t g1 = add_group(nc, 0, "georeferencing_correction");
  nc.groups[g1].variables.push_back(var("heading_correction", {}, std::vector<float>{1.5f}));
  const size_t g2 = add_group(nc, 0, "georeference_correction");
  nc.groups[g2].variables.push_back(var("heading_correction", {}, std::vector<float>{2.5f}));
  auto f = open(std::move(nc));
  auto v = cfradial2::decode(*f->nc);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->frequency_hz, std::vector<double>{5.6e9});
  EXPECT_EQ(v->beam_width_h_deg, 0.95f);
  ASSERT_EQ(v->calibrations.size(), 3u);
  EXPECT_EQ(v->calibrations[1].radar_constant_h, 71.0f);
  EXPECT_EQ(v->calibrations[0].noise_hc, -110.0f);
  EXPECT_FALSE(v->calibrations[1].noise_hc.has_value());
  EXPECT_EQ(v->calibrations[2].base_1km_hc, -42.0f);
  EXPECT_EQ(v->calibrations[0].calib_index, 2);
  EXPECT_EQ(model::find_attr(v->calibrations[1].attrs, "calib_index")->as_f64(), 3.5);
  ASSERT_TRUE(v->georeferencing_correction);
  EXPECT_EQ(v->georeferencing_correction->heading_correction, 2.5f);
  std::vector<std::string> kept;
  for (const auto& e : v->extra_variables) kept.push_back(e.name);
  // Variables consumed as calibration entries must not show up again here, not even "mystery",
  // which is kept as an attribute of each calibration.
  EXPECT_EQ(kept, (std::vector<std::string>{"x"}));
  EXPECT_EQ(model::find_attr(v->calibrations[2].attrs, "mystery")->as_f64(), 3.0);
  EXPECT_NE(model::find_attr(v->global_attrs.attrs, "radar_calibration.note"), nullptr);
  EXPECT_NE(model::find_attr(v->sweeps[0].attrs, "monitoring.source"), nullptr);
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial
