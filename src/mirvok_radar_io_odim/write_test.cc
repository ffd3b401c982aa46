// The ODIM_H5 writer: plane values and codes, refusals, placement of kept attributes, quantity
// names, and real files written back and read into equal volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <numeric>

#include "mirvok_radar_io_odim/test_tree.h"
#include "mirvok_radar_io_odim/write.h"

namespace mirvok_radar_io_odim {
namespace {

namespace m = mirvok_radar_core::model;
using write::OdimWriteOptions;
using write::plane_data;
using write::Target;
namespace hw = mirvok_radar_hdf5::write;

// Builds a field that starts at gate 0 with stride 1; the number of rows follows from the codes,
// so four codes with two gates make two rows.
template <class T>
m::Field int_field(std::vector<T> codes, uint32_t gates, m::IntCoding<T> coding) {
  m::IntData<T> d;
  d.values = std::move(codes);
  d.coding = std::move(coding);
  return m::Field::make(m::FieldName::parse("DBZH"), 0, 1, gates, m::FieldData(std::move(d)));
}

// Also checks the element type, as std::get throws if the plane holds another one. The reference
// points into `p`, which must outlive it.
template <class T>
const std::vector<T>& values_of(const write::PlaneData& p) {
  return std::get<std::vector<T>>(p.values.v);
}

// A ray order that leaves the rows as they are stored.
std::vector<uint64_t> identity(size_t n) {
  std::vector<uint64_t> o(n);
  std::iota(o.begin(), o.end(), 0);
  return o;
}

// Planes of a source other than ODIM, where nodata and undetect have to be found among the field's
// own codes and the free ones.
TEST(OdimWrite, IntegerPlaneCodes) {
  // A Level II moment: fill 0, range folded 1, no undetect.
  m::IntCoding<uint8_t> nexrad;
  nexrad.transform = m::IcdScaleOffset{2.0f, 66.0f};
  nexrad.fill = 0;
  nexrad.range_folded = 1;
  // Fill 0 becomes nodata and the range-folded 1 is merged into it. Undetect then takes the first
  // free code, 255.
  auto p = plane_data(int_field<uint8_t>({0, 1, 2, 200}, 4, nexrad), identity(1), 1, 4, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(values_of<uint8_t>(*p), (std::vector<uint8_t>{0, 0, 2, 200}));
  EXPECT_EQ(p->nodata, 0.0);
  EXPECT_EQ(p->undetect, 255.0);
  // Scale 2 and offset 66 turn into 1 / 2 and -66 / 2.
  EXPECT_DOUBLE_EQ(p->gain, 0.5);
  EXPECT_DOUBLE_EQ(p->offset, -33.0);

  // All 256 codes are in use, so there is none left for nodata and the plane is refused.
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  m::IntCoding<uint8_t> plain;
  plain.transform = m::CfScaleOffset{1.0, 0.0, m::AttrWidth::F64};
  EXPECT_FALSE(plane_data(int_field<uint8_t>(all, 256, plain), identity(1), 1, 256, false).has_value());

  // Codes 1 to 254 leave just two free: nodata is chosen first and takes the maximum, 255, and
  // undetect gets the minimum, 0.
  std::vector<uint8_t> middle(254);
  std::iota(middle.begin(), middle.end(), 1);
  p = plane_data(int_field<uint8_t>(middle, 254, plain), identity(1), 1, 254, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->nodata, 255.0);
  EXPECT_EQ(p->undetect, 0.0);

  // When fill and undetect share a code, it keeps the meaning undetect. Nodata moves to a free
  // code, which is 0 because 255 is in use, and the stored 255 stays as it is.
  m::IntCoding<uint8_t> same = plain;
  same.fill = 255;
  same.undetect = 255;
  p = plane_data(int_field<uint8_t>({255, 3}, 2, same), identity(1), 1, 2, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->nodata, 0.0);
  EXPECT_EQ(p->undetect, 255.0);
  EXPECT_EQ(values_of<uint8_t>(*p), (std::vector<uint8_t>{255, 3}));
}

// The same function for an ODIM source, whose codes must come through unchanged; a nodata code may
// be added only when the plane has cells without a stored value.
TEST(OdimWrite, OdimSourceKeepsCodesAndMarksUncoveredCells) {
  m::IntCoding<uint8_t> coding;
  coding.transform = m::CfScaleOffset{0.5, -32.0, m::AttrWidth::F64};
  coding.undetect = 0;
  m::Field f = int_field<uint8_t>({5, 6, 7, 255}, 2, coding);
  // Adds a third row without values, so the plane has two cells that nothing covers.
  ASSERT_TRUE(f.push_absent_rows_to(3).has_value());
  auto p = plane_data(f, identity(3), 3, 2, true);
  ASSERT_TRUE(p.has_value());
  // Without a fill code, the absent row would read back as code 0 (undetect here) or as a real
  // value: it gets a code the plane does not use, written as nodata.
  EXPECT_EQ(p->nodata, 254.0);
  EXPECT_EQ(values_of<uint8_t>(*p), (std::vector<uint8_t>{5, 6, 7, 255, 254, 254}));
  EXPECT_EQ(p->undetect, 0.0);

  // With each cell covered, no code is invented and nodata stays unset.
  m::Field full = int_field<uint8_t>({5, 6, 7, 255}, 2, coding);
  p = plane_data(full, identity(2), 2, 2, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->nodata, std::nullopt);
  EXPECT_EQ(values_of<uint8_t>(*p), (std::vector<uint8_t>{5, 6, 7, 255}));
}

// Stored gates start at plane gate 2 and are two gates wide, which tests both the empty start of a
// row and the repeated values.
TEST(OdimWrite, FloatPlanesAndGateLayout) {
  m::FloatData<float> d;
  d.values = {1, 2, 3, 4, 5};
  m::Field f = m::Field::make(m::FieldName::parse("DBZH"), 2, 2, 5, m::FieldData(std::move(d)));
  ASSERT_TRUE(f.push_absent_rows_to(2).has_value());
  // Five gates would reach cell 11, but the plane ends at 9: the fourth value fills cells 8 and 9
  // and the fifth is dropped.
  auto p = plane_data(f, identity(2), 2, 10, false);
  ASSERT_TRUE(p.has_value());
  const auto& v = values_of<float>(*p);
  EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_EQ(v[3], 1.0f);
  EXPECT_EQ(v[8], 4.0f);
  EXPECT_EQ(v[9], 4.0f);
  // Cell 10 is the first of the second row, which is absent.
  EXPECT_TRUE(std::isnan(v[10]));
  // NaN marks the empty cells by itself, so no nodata value is stated for a field without a fill
  // code.
  EXPECT_EQ(p->nodata, std::nullopt);
}

// Each row gives attributes in their kept order, the level they belong to (0 root, 1 dataset, 2
// data plane) and the expected target and final name of each. No target means that the attribute
// cannot be placed. Order matters: "lat" goes to how when it follows "how.a", but to where when it
// follows "object".
TEST(OdimWrite, Placement) {
  struct Row {
    m::Attrs attrs;
    uint8_t level;
    std::vector<std::pair<std::optional<Target>, std::string>> placed;
  };
  const std::vector<Row> rows = {
      {{{"object", "x"}, {"foo", "y"}, {"how.a", "z"}, {"lat", "w"}}, 0,
       {{Target::what(), "object"}, {Target::where(), "foo"}, {Target::how(), "a"}, {Target::how(), "lat"}}},
      {{{"how.foo.bar", "x"}, {"radar.x", "y"}, {"data.CLASS", "z"}}, 2,
       {{Target::how(), "foo.bar"}, {Target::how_group("radar"), "x"}, {Target::plane_dataset(), "CLASS"}}},
      {{{"startdate", "a"}, {"elangle", 1.0}, {"unknown", 2.0}, {"nrays", 3.0}, {"beam", 4.0}}, 1,
       {{Target::what(), "startdate"}, {Target::where(), "elangle"}, {Target::where(), "unknown"},
        {Target::where(), "nrays"}, {Target::how(), "beam"}}},
      // Attributes of the group itself come first; a prefix there must not carry the group's
      // what and where (after it) into its own group, so it has no place.
      {{{"e.f", 1.0}, {"product", "SCAN"}, {"startdate", "a"}, {"elangle", 1.0}, {"a1gate", 2.0}, {"beam", 3.0}}, 1,
       {{std::nullopt, "e.f"}, {Target::what(), "product"}, {Target::what(), "startdate"}, {Target::where(), "elangle"},
        {Target::where(), "a1gate"}, {Target::how(), "beam"}}},
      {{{"how.x", 1.0}, {"where.y", 2.0}, {"what.z", 3.0}, {"product", "SCAN"}, {"elangle", 1.0}}, 1,
       {{std::nullopt, "how.x"}, {std::nullopt, "where.y"}, {Target::what(), "z"}, {Target::what(), "product"},
        {Target::where(), "elangle"}}},
      {{{"where.y", 2.0}, {"elangle", 1.0}, {"e.f", 1.0}}, 1,
       {{Target::where(), "y"}, {Target::where(), "elangle"}, {Target::how_group("e"), "f"}}},
      {{{"e.f", 1.0}, {"object", "PVOL"}, {"lat", 1.0}}, 0, {{std::nullopt, "e.f"}, {Target::what(), "object"}, {Target::where(), "lat"}}},
      {{{"g.h", 1.0}, {"how.i", 2.0}}, 2, {{Target::how_group("g"), "h"}, {Target::how(), "i"}}},
  };
  // Compares the whole list at once, so a change in the order of the results fails too.
  for (const auto& row : rows) EXPECT_EQ(write::place_all(row.attrs, row.level), row.placed);
}

// Each call decodes the base tree afresh, so a test can edit its volume without affecting another.
m::Volume small_volume() {
  auto v = testing::decode(testing::base_tree());
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// Each row makes one edit that the format cannot hold and states the exact message, so rewording
// an error means changing the table.
TEST(OdimWrite, Refusals) {
  struct Row {
    const char* name;
    std::function<void(m::Volume&)> edit;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no sweeps", [](m::Volume& v) { v.sweeps.clear(); }, "ODIM_H5 cannot represent a volume without sweeps"},
      {"rhi", [](m::Volume& v) { v.sweeps[0].sweep_mode = m::SweepMode::of(m::SweepMode::Kind::Rhi); },
       "ODIM_H5 cannot represent sweep 0: rhi sweeps (a PVOL holds PPIs)"},
      {"raster grid", [](m::Volume& v) { v.sweeps[0].sweep_mode = m::SweepMode::parse("raster"); },
       "ODIM_H5 cannot represent sweep 0: raster sweeps (a PVOL holds PPIs)"},
      {"profile", [](m::Volume& v) { v.sweeps[0].sweep_mode = m::SweepMode::parse("quasi_vertical_profile"); },
       "ODIM_H5 cannot represent sweep 0: quasi_vertical_profile sweeps (a PVOL holds PPIs)"},
      {"cross section", [](m::Volume& v) { v.sweeps[0].sweep_mode = m::SweepMode::parse("vertical_cross_section"); },
       "ODIM_H5 cannot represent sweep 0: vertical_cross_section sweeps (a PVOL holds PPIs)"},
      {"too many gates", [](m::Volume& v) { v.sweeps[0].range.uniform()->gates = 16385; },
       "too large for ODIM_H5 readers: sweep 0: 16385 gates per ray (at most 16384)"},
      {"level table",
       [](m::Volume& v) {
         // A level table gives each code its own meaning, which one gain and one offset cannot
         // express.
         std::get<m::IntData<uint8_t>>(v.sweeps[0].fields[0].data.base()).coding.transform = m::LevelTable(m::Sixteen{});
       },
       "ODIM_H5 cannot represent sweep 0 field DBZH: a level-table coding (NEXRAD Level III), which gain and offset "
       "cannot state"},
      {"a huge kept text array",
       [](m::Volume& v) {
         // The texts are stored at one fixed width, that of the longest plus a terminating byte,
         // so one long text makes all of them wide: 1000 * 20001 = 20,001,000 bytes, above the
         // limit of 16,777,216.
         std::vector<std::string> texts(1000, "a");
         texts[0] = std::string(20000, 'b');
         v.global_attrs.attrs.emplace_back("records", m::AttrValue(m::ArrayBuf(std::move(texts))));
       },
       "too large for ODIM_H5 readers: a text array of 1000 texts 20001 bytes wide (at most 16777216 bytes)"},
  };
  for (const auto& row : rows) {
    // A fresh volume per row keeps the edits from adding up.
    m::Volume v = small_volume();
    row.edit(v);
    auto out = write::write_odim_h5_volume(v, {});
    ASSERT_FALSE(out.has_value()) << row.name;
    EXPECT_EQ(out.error().message(), row.message) << row.name;
  }
  // The counterpart to the refused modes: a vertically pointing sweep is accepted.
  m::Volume vp = small_volume();
  vp.sweeps[0].sweep_mode = m::SweepMode::of(m::SweepMode::Kind::VerticalPointing);
  EXPECT_TRUE(write::write_odim_h5_volume(vp, {}).has_value());
}

// Covers what the writer derives when the source is not ODIM: standard quantity names, and rays
// sorted by azimuth with everything stored per ray moved along with them.
TEST(OdimWrite, QuantitiesAndRayOrderOfOtherSources) {
  m::Volume v = small_volume();
  v.provenance.source_format = m::SourceFormat::NexradLevel2;
  auto& s = v.sweeps[0];
  // Stored out of order on purpose; sorting gives 5, 10, 200, 350, that is, stored rays 1, 0, 3,
  // 2.
  s.azimuth = {10, 5, 350, 200};
  s.rays_angle_resolution = 1.0f;
  // A second horizontal reflectivity competes for the name DBZH. The field before it has taken it,
  // so this one is written as REF.
  m::Field ref = s.fields[0].clone();
  ref.name = m::FieldName::parse("REF");
  ref.quantity = m::Quantity::Reflectivity;
  ref.polarization = m::Polarization::H;
  ASSERT_TRUE(s.add_field(std::move(ref)).has_value());
  auto bytes = write::write_odim_h5_volume(v, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto o = testing::open(*bytes);
  const h5::H5File f(*o->file);
  EXPECT_EQ(f.attr("/dataset1/data1/what", "quantity")->text()->c_str(), std::string("DBZH"));
  EXPECT_EQ(*f.attr("/dataset1/data2/what", "quantity")->text(), "REF");
  EXPECT_EQ(*f.attr("/what", "object")->text(), "PVOL");
  EXPECT_EQ(*f.attr("/how", "software")->text(), "mirvok-radar-tools");
  auto az = odim::attr_array(f, "/dataset1/how", "startazA");
  ASSERT_TRUE(az.has_value());
  // Each start angle is the ray's azimuth less half the 1 degree resolution, in the sorted order.
  EXPECT_EQ(*az, (std::vector<double>{4.5, 9.5, 199.5, 349.5}));
  auto back = odim::decode(f);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->sweeps[0].azimuth, (std::vector<float>{5, 10, 200, 350}));
  // A kept per-ray array is written in the rays' new order too.
  m::Volume kept = v.clone();
  // One value per ray, so the array must follow the rays: stored order 1, 0, 3, 2 turns {1, 2, 3,
  // 4} into {2, 1, 4, 3}.
  kept.sweeps[0].attrs.emplace_back("TXpower", m::AttrValue(m::ArrayBuf(std::vector<double>{1, 2, 3, 4})));
  auto kept_bytes = write::write_odim_h5_volume(kept, {});
  ASSERT_TRUE(kept_bytes.has_value());
  auto ko = testing::open(*kept_bytes);
  EXPECT_EQ(*odim::attr_array(h5::H5File(*ko->file), "/dataset1/how", "TXpower"), (std::vector<double>{2, 1, 4, 3}));
  // Rows follow the azimuth order: the row of 5 degrees was stored second.
  EXPECT_EQ(back->sweeps[0].fields[0].gate(0, 0), s.fields[0].gate(1, 0));
  EXPECT_EQ(back->sweeps[0].fields[0].gate(1, 0), s.fields[0].gate(0, 0));
  // Sorting the rays must leave the range axis alone.
  EXPECT_EQ(back->sweeps[0].range, s.range);
}

// Same storage kind and the same stored bytes (NaN equals the same NaN).
bool same_values(const m::FieldData& a, const m::FieldData& b) {
  // The storage kinds must match before the values are fetched, because std::get throws on the
  // wrong alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::decay_t<decltype(x)>>(b.base());
        return x.values.size() == y.values.size() &&
               std::memcmp(x.values.data(), y.values.data(), x.values.size() * sizeof(x.values[0])) == 0;
      },
      a.base());
}

// A 360-ray sweep of another source: rays 1 s apart, stored from azimuth 180.2 on.
m::Volume other_volume() {
  m::Volume v;
  v.provenance.source_format = m::SourceFormat::NexradLevel2;
  v.time_reference = *m::Instant::from_civil(2021, 5, 6, 7, 8, 9);
  v.pulse_width_s = 1.5e-6f;
  m::Sweep s;
  // The ray number doubles as its time in seconds. Azimuths pass north once: ray 179 points at
  // 359.2 degrees and ray 180 at 0.2.
  for (int i = 0; i < 360; ++i) s.push_ray(i, std::fmod(180.2f + static_cast<float>(i), 360.0f), 0.5f);
  // Four gates, the first centred at 1125 m, 250 m apart; the near edge of the first gate is
  // therefore at 1000 m.
  s.range = m::RangeCoord(m::UniformRange{4, 1125.0, 250.0});
  // One ray gets a different pulse width, so the sweep has no single value of its own and the test
  // can expect the volume's 1.5e-6 s.
  s.ray_variables.pulse_width = std::vector<float>(360, 1e-6f);
  (*s.ray_variables.pulse_width)[3] = 2e-6f;
  m::FloatData<float> d;
  d.values.assign(360 * 4, 1.0f);
  EXPECT_TRUE(s.add_field(m::Field::make(m::FieldName::parse("VEL"), 0, 1, 4, m::FieldData(std::move(d)))).has_value());
  v.sweeps.push_back(std::move(s));
  return v;
}

// Checks the attributes the writer works out from ray angles, times and ranges, and then that a
// kept attribute is not replaced by a derived one.
TEST(OdimWrite, DerivedSweepAttributesOfOtherSources) {
  m::Volume v = other_volume();
  auto bytes = write::write_odim_h5_volume(v, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto o = testing::open(*bytes);
  const h5::H5File f(*o->file);
  // Ray 180 (stored last-but-179) points at 0.2 degrees and is written first.
  const double first_az = static_cast<double>(std::fmod(180.2f + 180.0f, 360.0f));
  // Half a degree below 0.2 is -0.3, which is written as 359.7 and not as a negative angle.
  EXPECT_DOUBLE_EQ(odim::attr_array(f, "/dataset1/how", "startazA")->front(), first_az - 0.5 + 360.0);
  // The first ray in time points at 180.2 degrees. After sorting, 180 rays with smaller azimuths
  // stand before it, so its index is 180.
  EXPECT_EQ(f.attr("/dataset1/where", "a1gate")->v, (h5::H5Attr{int64_t{180}}.v));
  // In kilometres, and to the edge of the first gate rather than its centre: (1125 - 250 / 2) /
  // 1000.
  EXPECT_DOUBLE_EQ(*odim::attr_f64(f, "/dataset1/where", "rstart"), 1.0);
  const auto start = odim::attr_array(f, "/dataset1/how", "startazT");
  const auto stop = odim::attr_array(f, "/dataset1/how", "stopazT");
  const double t0 = static_cast<double>(v.time_reference.unix_seconds());
  // The first row written is ray 180, taken 180 s after the reference time; it starts and ends
  // half of the 1 s ray spacing to either side.
  EXPECT_DOUBLE_EQ((*start)[0], t0 + 180 - 0.5);
  EXPECT_DOUBLE_EQ((*stop)[0], t0 + 180 + 0.5);
  EXPECT_EQ(*f.attr("/dataset1/what", "starttime")->text(), "070809");
  // The last ray is 359 s, or 5 min 59 s, after 07:08:09.
  EXPECT_EQ(*f.attr("/dataset1/what", "endtime")->text(), "071408");
  // Microseconds, from the volume's pulse width.
  EXPECT_DOUBLE_EQ(*odim::attr_f64(f, "/dataset1/how", "pulsewidth"), static_cast<double>(1.5e-6f) * 1e6);
  EXPECT_TRUE(odim::attr_array(f, "/dataset1/how", "elangles").has_value());
  EXPECT_EQ(*f.attr("/dataset1/data1/what", "quantity")->text(), "VRADH");

  // The kept angles differ from the rays' 0.5 degrees, so the output shows which of the two was
  // used.
  v.sweeps[0].attrs.emplace_back("elangles", m::AttrValue(m::ArrayBuf(std::vector<double>(360, 0.4))));
  bytes = write::write_odim_h5_volume(v, {});
  ASSERT_TRUE(bytes.has_value());
  auto o2 = testing::open(*bytes);
  const h5::H5File f2(*o2->file);
  // startelA still comes from the rays, while elangles keeps the values it was given.
  EXPECT_EQ(odim::attr_array(f2, "/dataset1/how", "startelA")->front(), static_cast<double>(0.5f));
  EXPECT_EQ(odim::attr_array(f2, "/dataset1/how", "elangles")->front(), 0.4);
}

// The ASSERT lines guard the indexing below them. A failed one leaves only this helper, so the
// calling test goes on; `what` tells which file failed.
void expect_same_volume(const m::Volume& a, const m::Volume& b, const std::string& what) {
  ASSERT_EQ(a.sweeps.size(), b.sweeps.size()) << what;
  EXPECT_EQ(a.time_reference, b.time_reference) << what;
  EXPECT_EQ(a.latitude, b.latitude) << what;
  EXPECT_EQ(a.instrument_name(), b.instrument_name()) << what;
  EXPECT_EQ(a.global_attrs.attrs, b.global_attrs.attrs) << what;
  EXPECT_EQ(a.frequency_hz, b.frequency_hz) << what;
  EXPECT_EQ(a.calibrations, b.calibrations) << what;
  for (size_t i = 0; i < a.sweeps.size(); ++i) {
    const auto& x = a.sweeps[i];
    const auto& y = b.sweeps[i];
    EXPECT_EQ(x.azimuth, y.azimuth) << what << " sweep " << i;
    EXPECT_EQ(x.elevation, y.elevation) << what << " sweep " << i;
    EXPECT_EQ(x.time, y.time) << what << " sweep " << i;
    EXPECT_EQ(x.range, y.range) << what << " sweep " << i;
    EXPECT_EQ(x.fixed_angle, y.fixed_angle) << what << " sweep " << i;
    EXPECT_EQ(x.attrs, y.attrs) << what << " sweep " << i;
    EXPECT_EQ(x.ray_variables.nyquist_velocity, y.ray_variables.nyquist_velocity) << what << " sweep " << i;
    ASSERT_EQ(x.fields.size(), y.fields.size()) << what << " sweep " << i;
    for (size_t k = 0; k < x.fields.size(); ++k) {
      EXPECT_EQ(x.fields[k].name, y.fields[k].name) << what;
      // Equal stored codes mean equal measurements only if their coding is equal too, so both are
      // compared.
      EXPECT_EQ(x.fields[k].data.coding(), y.fields[k].data.coding()) << what << " " << x.fields[k].name.as_str();
      EXPECT_TRUE(same_values(x.fields[k].data, y.fields[k].data)) << what << " " << x.fields[k].name.as_str();
      EXPECT_EQ(x.fields[k].attrs.extra, y.fields[k].attrs.extra) << what;
    }
  }
}

// Reads each shared file, writes it, reads the result and compares the two volumes. The test is
// skipped when the data directory is absent.
TEST(OdimWrite, RealFilesReadBackEqual) {
  const std::filesystem::path dir = std::filesystem::path(MIRVOK_SHARED_DATA_DIR) / "odim";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared data";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto v = testing::decode_bytes(bytes);
    ASSERT_TRUE(v.has_value()) << entry.path() << ": " << v.error().message();
    auto written = write::write_odim_h5_volume(*v, {});
    ASSERT_TRUE(written.has_value()) << written.error().message();
    auto back = testing::decode_bytes(*written);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    expect_same_volume(*v, *back, entry.path().filename().string());
    ++files;
  }
  // The exact count catches a directory that is empty or incomplete; it has to be changed when a
  // file is added.
  EXPECT_EQ(files, 3u);
}

// Quality planes of one data field and of the whole dataset must return to their own groups.
TEST(OdimWrite, QualityPlanesGoBackWhereTheyWereRead) {
  testing::Tree t = testing::base_tree();
  // There is no quality1 beside it, so this also shows that the number is kept and not counted
  // anew from 1.
  t.dataset("/dataset1/data1/quality2/data", hw::Data(std::vector<uint8_t>(20, 1)), {4, 5});
  t.dataset("/dataset1/quality1/data", hw::Data(std::vector<uint8_t>(20, 2)), {4, 5});
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  auto bytes = write::write_odim_h5_volume(*v, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto o = testing::open(*bytes);
  EXPECT_NE(o->file->object("/dataset1/data1/quality2/data"), nullptr);
  EXPECT_NE(o->file->object("/dataset1/quality1/data"), nullptr);
  // The order of children shows that dataset-wide quality planes are written after the data
  // groups.
  EXPECT_EQ(o->file->child_names("/dataset1"), (std::vector<std::string>{"what", "where", "data1", "quality1"}));
}

// Three dataset-wide planes cover the naming cases: a free quantity, no quantity, and a quantity
// already in use.
TEST(OdimWrite, DatasetQualityPlanesAreNamedByTheirQuantityAndGoBack) {
  testing::Tree t = testing::base_tree();
  t.set("/dataset1/quality1/what", "quantity", testing::text("CLASS"));
  t.dataset("/dataset1/quality1/data", hw::Data(std::vector<uint8_t>(20, 2)), {4, 5});
  t.dataset("/dataset1/quality2/data", hw::Data(std::vector<uint8_t>(20, 3)), {4, 5});
  t.set("/dataset1/quality3/what", "quantity", testing::text("DBZH"));  // taken by the data plane
  t.dataset("/dataset1/quality3/data", hw::Data(std::vector<uint8_t>(20, 4)), {4, 5});
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  std::vector<std::string> names;
  for (const auto& f : v->sweeps[0].fields) names.emplace_back(f.name.as_str());
  // CLASS takes its quantity as name; quality2 has none, and quality3 cannot take DBZH, so both
  // keep their group names.
  EXPECT_EQ(names, (std::vector<std::string>{"DBZH", "CLASS", "quality2", "quality3"}));
  EXPECT_EQ(v->sweeps[0].fields[0].attrs.ancillary_variables.front().as_str(), "CLASS");
  auto bytes = write::write_odim_h5_volume(*v, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto o = testing::open(*bytes);
  // The name CLASS holds no number. It gets the lowest one that quality2 and quality3 leave free,
  // which is 1, its original place.
  EXPECT_EQ(o->file->child_names("/dataset1"),
            (std::vector<std::string>{"what", "where", "data1", "quality1", "quality2", "quality3"}));
  EXPECT_EQ(*h5::H5File(*o->file).attr("/dataset1/quality1/what", "quantity")->text(), "CLASS");
  // Reading the result once more must give the same names, so repeated conversion does not make
  // them drift.
  auto back = testing::decode_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  std::vector<std::string> again;
  for (const auto& f : back->sweeps[0].fields) again.emplace_back(f.name.as_str());
  EXPECT_EQ(again, names);
}

TEST(OdimWrite, ChosenNodataOfAnOdimPlaneIsNotOverriddenByAKeptOne) {
  testing::Tree t = testing::base_tree();
  t.set("/dataset1/data1/what", "nodata", testing::f64(65535.0));  // no code of a u8 plane: kept
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  // Marks row 1 as absent. Its cells now need a nodata code, which the source does not provide in
  // a form that fits the plane.
  v->sweeps[0].fields[0].absent_rows = {1};
  auto bytes = write::write_odim_h5_volume(*v, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto back = testing::decode_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  const m::Field& f = back->sweeps[0].fields[0];
  // The chosen code, 255, has replaced the kept 65535 in the file and is read back as the fill
  // code.
  EXPECT_EQ(std::get<m::IntData<uint8_t>>(f.data.base()).coding.fill, 255);
  EXPECT_EQ(f.gate(1, 2), m::GateReading::of_status(m::GateStatus::NoData));
  // A row beside the absent one keeps its reading.
  EXPECT_EQ(f.gate(2, 2), v->sweeps[0].fields[0].gate(2, 2));
}

// Fixed-width text arrays, and the legend that carries flag values and meanings through a file.
TEST(OdimWrite, TextArraysAndLegends) {
  auto a = write::text_array({"abc", "0123456789"});
  ASSERT_TRUE(a.has_value());
  // The longest text has 10 characters, and one more byte is needed for the terminator.
  EXPECT_EQ(std::get<mirvok_radar_hdf5::write::FixedString>(a->data.v).width, 11u);
  m::Volume v = small_volume();
  // A negative and a two-digit value, because the legend stores the numbers as decimal text and
  // the reader must turn them back into integers.
  v.sweeps[0].fields[0].attrs.flag_values = {-1, 12};
  v.sweeps[0].fields[0].attrs.flag_meanings = {"no_echo", "hail"};
  auto bytes = write::write_odim_h5_volume(v, {});
  ASSERT_TRUE(bytes.has_value());
  auto back = testing::decode_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sweeps[0].fields[0].attrs.flag_values, (std::vector<int64_t>{-1, 12}));
  EXPECT_EQ(back->sweeps[0].fields[0].attrs.flag_meanings, (std::vector<std::string>{"no_echo", "hail"}));
}

// Kept names the file cannot hold (a how subgroup named ".x", legal in HDF5 but read back as an
// empty group prefix; a prefix holding "/"; an empty attribute name) are left out and reported,
// and the rest is written. A volume of an ODIM source whose object was not kept still gets
// what/object, so the file reads back.
TEST(OdimWrite, UnplaceableKeptNamesAreReportedAndObjectIsAlwaysWritten) {
  testing::Tree t = testing::base_tree();
  t.set("/how/.x", "a", testing::text("y"));
  t.set("/dataset1/data1/how/.q", "b", testing::f64(1.0));
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The name may have been kept with or without its group prefix; both are removed so that the
  // writer has to supply the object itself.
  std::erase_if(v->global_attrs.attrs, [](const auto& a) { return a.first == "object" || a.first == "what.object"; });
  v->global_attrs.attrs.emplace_back("a/b.c", m::AttrValue("z"));
  // A name that can be placed; it must not turn up in the report below.
  v->global_attrs.attrs.emplace_back("site", m::AttrValue("kept"));
  std::vector<std::string> left_out;
  auto bytes = write::write_odim_h5_volume(*v, {}, &left_out);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The report lists the root's attributes before those of the sweep's field. A leading dot gives
  // an empty subgroup name: ".x" with attribute "a" is split into "" and "x.a".
  EXPECT_EQ(left_out, (std::vector<std::string>{
                          "the root: attribute \"x.a\" of the how subgroup \"\" (not a valid HDF5 group name)",
                          "the root: attribute \"c\" of the how subgroup \"a/b\" (not a valid HDF5 group name)",
                          "sweep 0 field DBZH: attribute \"q.b\" of the how subgroup \"\" (not a valid HDF5 group name)"}));
  auto o = testing::open(*bytes);
  const auto* what = o->file->object("/what");
  ASSERT_NE(what, nullptr);
  EXPECT_TRUE(std::any_of(what->attributes.begin(), what->attributes.end(), [](const auto& a) { return a.name == "object"; }));
  auto back = testing::decode_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
}

}  // namespace
}  // namespace mirvok_radar_io_odim
