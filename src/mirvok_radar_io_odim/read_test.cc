// The ODIM_H5 reader on small files written by the project's HDF5 writer: object and source
// texts, time, frequency, dataset order, geometry, angles, ray times, plane coding, legends,
// quality planes and kept attributes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "mirvok_radar_io_odim/test_tree.h"
#include "mirvok_radar_io_odim/write.h"

namespace mirvok_radar_io_odim {
namespace {

namespace m = mirvok_radar_core::model;
using testing::base_tree;
using testing::f64;
using testing::f64s;
using testing::i64;
using testing::text;
using testing::Tree;
namespace hw = mirvok_radar_hdf5::write;

// Gives null when the attribute is absent, so a test can check with one call that an attribute was
// kept or used up.
const m::AttrValue* find(const m::Attrs& attrs, std::string_view name) { return m::find_attr(attrs, name); }

// Keeps the stored order and any duplicates, so comparisons with it pin the order of kept
// attributes as well as their presence.
std::vector<std::string> names(const m::Attrs& attrs) {
  std::vector<std::string> out;
  for (const auto& [n, v] : attrs) out.push_back(n);
  return out;
}

// The object text must match exactly: lower case and a trailing blank are both refused, and the
// message quotes the text unchanged. An integer in its place is reported like a missing attribute.
TEST(OdimRead, RefusesFilesThatAreNotPolarVolumesOrScans) {
  // One template serves three rows. It is not a compile-time constant, so `fmt::runtime` is needed
  // to use it as a format.
  const std::string unsupported = "invalid message at offset 0: ODIM_H5 object '{}' unsupported (PVOL and SCAN only)";
  struct Row {
    const char* name;
    std::optional<hw::Value> object;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"lower case", text("pvol"), fmt::format(fmt::runtime(unsupported), "pvol")},
      {"trailing blank", text("PVOL "), fmt::format(fmt::runtime(unsupported), "PVOL ")},
      {"an image", text("IMAGE"), fmt::format(fmt::runtime(unsupported), "IMAGE")},
      {"an integer object",
       i64(3),
       "invalid message at offset 0: HDF5 file has no /what 'object' attribute, so it is not ODIM_H5 (netCDF-4 "
       "CfRadial decodes with mirvok_radar_io_cfradial)"},
  };
  // Each row edits a fresh tree, so no change carries over into the next case.
  for (const auto& row : rows) {
    Tree t = base_tree();
    t.set("/what", "object", *row.object);
    auto v = testing::decode(t);
    ASSERT_FALSE(v.has_value()) << row.name;
    EXPECT_EQ(v.error().message(), row.message) << row.name;
  }
  // The same tree with "SCAN" must decode, which shows that the refusals come from the object text
  // alone.
  Tree scan = base_tree();
  scan.set("/what", "object", text("SCAN"));
  EXPECT_TRUE(testing::decode(scan).has_value());
}

// The rows pin how the source text names the instrument. NOD is preferred and put in upper case,
// RAD and WMO serve in its absence, and a text with PLC alone gives "ODIM". Empty values and parts
// without a colon are passed over, blanks round keys and values are trimmed, the last of two equal
// keys wins, and "nod" is not "NOD". Only the first colon splits, so "PLC:a:b" gives the site
// "a:b".
TEST(OdimRead, SourceTexts) {
  struct Row {
    const char* source;
    const char* instrument;
    std::optional<std::string> wmo;
    std::optional<std::string> site;
  };
  const std::vector<Row> rows = {
      {"WMO:01234,RAD:XY42,PLC:Somewhere,NOD:abcde", "ABCDE", "01234", "Somewhere"},
      {"RAD:XY42", "XY42", std::nullopt, std::nullopt},
      {"WMO:01234", "01234", "01234", std::nullopt},
      {"PLC:Somewhere", "ODIM", std::nullopt, "Somewhere"},
      {"NOD:,NOD,RAD:R1", "R1", std::nullopt, std::nullopt},
      {" NOD : abc ", "ABC", std::nullopt, std::nullopt},
      {"NOD:a,NOD:b", "B", std::nullopt, std::nullopt},
      {"nod:abc", "ODIM", std::nullopt, std::nullopt},
      {"PLC:a:b,", "ODIM", std::nullopt, "a:b"},
      {"NOD:s\u00e9v\u03b1\u0131", "S\u00c9V\u0391I", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    Tree t = base_tree();
    t.set("/what", "source", text(row.source));
    auto v = testing::decode(t);
    ASSERT_TRUE(v.has_value()) << row.source;
    EXPECT_EQ(v->instrument_name(), row.instrument) << row.source;
    EXPECT_EQ(v->global_attrs.wmo.id, row.wmo) << row.source;
    EXPECT_EQ(v->global_attrs.site_name, row.site) << row.source;
    // The source text itself is kept unchanged, blanks and repeated keys included.
    EXPECT_EQ(v->global_attrs.source, std::optional<std::string>(row.source));
  }
}

// Three cases in a row on one tree: a readable root time, an unreadable one that falls back to the
// rays, and no start date either. Each edit adds to the one before, so the order of the blocks
// matters.
TEST(OdimRead, TimeReferenceFallsBackToTheEarliestRay) {
  Tree t = base_tree();
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->time_reference, *m::Instant::from_civil(2020, 1, 2, 3, 4, 5));
  // "date" and "time" were used for the reference and are therefore not among the kept attributes.
  EXPECT_EQ(names(v->global_attrs.attrs), (std::vector<std::string>{"object", "wavelength"}));

  // The colons do not fit the "%H%M%S" form, so the root pair gives no time although its date is
  // still good.
  t.set("/what", "time", text("03:04:05"));
  v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  // Rays from 03:04:05 to 03:04:15 over 4 rays: the first is at 03:04:06.25, floored.
  EXPECT_EQ(v->time_reference, *m::Instant::from_civil(2020, 1, 2, 3, 4, 6));
  // Ray times count from the reference: 6.25 s less the floored 6 s leaves 0.25 s.
  EXPECT_DOUBLE_EQ(v->sweeps[0].time[0], 0.25);
  // The pair was not used, so both of its attributes are kept, the readable date included.
  EXPECT_EQ(names(v->global_attrs.attrs), (std::vector<std::string>{"object", "date", "time", "wavelength"}));

  // Without a start date the rays have no known times. The reference becomes the Unix epoch and
  // the ray times become NaN, and the decode still succeeds.
  t.erase("/dataset1/what", "startdate");
  v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->time_reference, m::Instant::unix_epoch());
  EXPECT_TRUE(std::isnan(v->sweeps[0].time[0]));
}

// The unit follows from the size of the number: 5.6, 5600 and 5.6e9 all mean 5.6e9 Hz. A frequency
// of 15 gives way to the wavelength beside it. Wavelengths of 5.3 and 0.053 are the same length in
// centimetres and metres, and both give about 5.656e9 Hz. A frequency of 0 gives none.
TEST(OdimRead, FrequencyFromFrequencyOrWavelength) {
  struct Row {
    std::vector<std::pair<std::string, double>> how;
    std::optional<double> hz;
  };
  const std::vector<Row> rows = {
      {{{"frequency", 5.6}}, 5.6e9},
      {{{"frequency", 5600}}, 5.6e9},
      {{{"frequency", 5.6e9}}, 5.6e9},
      {{{"frequency", 15}, {"wavelength", 5.3}}, 299.792458 / 0.053 * 1e6},
      {{{"wavelength", 0.053}}, 299.792458 / 0.053 * 1e6},
      {{{"frequency", 0}}, std::nullopt},
  };
  for (const auto& row : rows) {
    Tree t = base_tree();
    // The base tree has a wavelength of its own, which would otherwise supply a frequency in the
    // row that expects none.
    t.erase("/how", "wavelength");
    for (const auto& [k, x] : row.how) t.set("/how", k, f64(x));
    auto v = testing::decode(t);
    ASSERT_TRUE(v.has_value());
    if (row.hz) {
      ASSERT_EQ(v->frequency_hz.size(), 1u);
      // The expected values are computed along another route than the decoder may take, so a small
      // tolerance absorbs the rounding.
      EXPECT_NEAR(v->frequency_hz[0], *row.hz, 1e-3);
    } else {
      EXPECT_TRUE(v->frequency_hz.empty());
    }
  }
}

// Checks the order of the sweeps and the refusal of a volume without numbered datasets. Each
// elevation equals the number in its group's name, so the fixed angles show the order directly.
TEST(OdimRead, DatasetsInNumberOrderAndTheirLimit) {
  // Children stored as dataset10, dataset2, dataset1 decode as 1, 2, 10.
  Tree order;
  order.set("/", "Conventions", text("ODIM_H5/V2_2"));
  order.set("/what", "object", text("PVOL")).set("/what", "date", text("20200102")).set("/what", "time", text("030405"));
  for (auto [name, angle] : {std::pair{"dataset10", 10.0}, std::pair{"dataset2", 2.0}, std::pair{"dataset1", 1.0}}) {
    const std::string d = std::string("/") + name;
    order.set(d + "/where", "elangle", f64(angle)).set(d + "/where", "rscale", f64(100.0));
    order.dataset(d + "/data1/data", hw::Data(std::vector<uint8_t>(6, 1)), {2, 3});
  }
  auto v = testing::decode(order);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->sweeps.size(), 3u);
  EXPECT_EQ(v->sweeps[0].fixed_angle, 1.0f);
  EXPECT_EQ(v->sweeps[1].fixed_angle, 2.0f);
  EXPECT_EQ(v->sweeps[2].fixed_angle, 10.0f);
  // The sweep number is the position in the sorted list counted from zero, not the 10 of the
  // group's name.
  EXPECT_EQ(v->sweeps[2].sweep_number, 2u);

  Tree none;
  none.set("/what", "object", text("PVOL"));
  // "dataset" without digits is not a numbered group, so this volume counts as having none.
  none.set("/dataset/where", "elangle", f64(1.0));
  auto e = testing::decode(none);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "invalid message at offset 0: ODIM_H5 volume has no /datasetN groups");
}

// Covers the range axis, the ray azimuths and the ray times, each with numbers that can be checked
// by hand.
TEST(OdimRead, GeometryAnglesAndRayTimes) {
  struct Row {
    const char* name;
    std::optional<std::string> conventions;
    std::optional<double> rstart;
    std::optional<double> rscale;
    double first_center;
    double spacing;
  };
  // The first centre is the start plus half the spacing. A start of 0.125 km is 125 m, and 125 +
  // 125 = 250; a start of 125 is already taken as metres. Under V2_4 the start is in metres, so
  // 0.125 + 125 = 125.125, and the blanks round the version text do not matter. A missing or
  // negative "rscale" gives a spacing of 1 m and a first centre at 0.5 m.
  const std::vector<Row> rows = {
      {"kilometres by default", "ODIM_H5/V2_2", 0.125, 250.0, 250.0, 250.0},
      {"a large start is metres", "ODIM_H5/V2_2", 125.0, 250.0, 250.0, 250.0},
      {"V2_4 is metres", " ODIM_H5/V2_4 ", 0.125, 250.0, 125.125, 250.0},
      {"no rscale", "ODIM_H5/V2_2", 0.0, std::nullopt, 0.5, 1.0},
      {"negative rscale", "ODIM_H5/V2_2", 0.0, -5.0, 0.5, 1.0},
  };
  for (const auto& row : rows) {
    Tree t = base_tree();
    t.set("/", "Conventions", text(*row.conventions));
    t.set("/dataset1/where", "rstart", f64(*row.rstart));
    // The base tree already has an "rscale", so the case without one has to erase it.
    if (row.rscale) {
      t.set("/dataset1/where", "rscale", f64(*row.rscale));
    } else {
      t.erase("/dataset1/where", "rscale");
    }
    auto v = testing::decode(t);
    ASSERT_TRUE(v.has_value()) << row.name;
    const auto* u = v->sweeps[0].range.uniform();
    EXPECT_DOUBLE_EQ(u->first_center_m, row.first_center) << row.name;
    EXPECT_DOUBLE_EQ(u->spacing_m, row.spacing) << row.name;
  }

  // Without azimuths per ray, 4 rays share the circle evenly: 90 degrees each, with centres at 45,
  // 135, 225 and 315.
  Tree t = base_tree(4, 5);
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->sweeps[0].azimuth, (std::vector<float>{45, 135, 225, 315}));

  // Ray 0 runs through north from 359.5 to 0.5. Its centre must be 0, where a plain mean of the
  // two numbers would give 180.
  t.set("/dataset1/how", "startazA", f64s({359.5, 10, 20, 30})).set("/dataset1/how", "stopazA", f64s({0.5, 11, 21, 31}));
  v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->sweeps[0].azimuth, (std::vector<float>{0, 10.5, 20.5, 30.5}));

  // Ten rays in the 10 s from 03:04:05 to 03:04:15 take 1 s each. With "a1gate" 3, ray 3 was
  // measured first and has its centre at 0.5 s, while ray 2 came last at 9.5 s.
  Tree times = base_tree(10, 3);
  times.set("/dataset1/what", "endtime", text("030415")).set("/dataset1/where", "a1gate", i64(3));
  v = testing::decode(times);
  ASSERT_TRUE(v.has_value());
  EXPECT_DOUBLE_EQ(v->sweeps[0].time[3], 0.5);
  EXPECT_DOUBLE_EQ(v->sweeps[0].time[2], 9.5);
  // A negative "a1gate" wraps round: -1 among ten rays means ray 9, which then comes first.
  times.set("/dataset1/where", "a1gate", i64(-1));
  v = testing::decode(times);
  EXPECT_DOUBLE_EQ(v->sweeps[0].time[9], 0.5);
  // A fractional "a1gate" names no ray, so the times start at ray 0.
  times.set("/dataset1/where", "a1gate", f64(2.5));
  v = testing::decode(times);
  EXPECT_DOUBLE_EQ(v->sweeps[0].time[0], 0.5);
}

// Values that the sweep cannot use, here an "NI" of 0 and a "pulsewidth" of 20, leave their slots
// empty and stay as kept attributes, so nothing from the file is lost.
TEST(OdimRead, HowValuesOfTheSweep) {
  Tree t = base_tree();
  t.set("/dataset1/how", "NI", f64(0.0))
      .set("/dataset1/how", "pulsewidth", f64(20.0))
      .set("/dataset1/how", "rpm", f64(2.0))
      .set("/dataset1/how", "antspeed", f64(18.0));
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  const auto& s = v->sweeps[0];
  EXPECT_FALSE(s.ray_variables.nyquist_velocity.has_value());
  EXPECT_FALSE(s.ray_variables.pulse_width.has_value());
  // 2 turns per minute are 2 * 360 / 60 = 12 degrees per second. "rpm" wins over the "antspeed" of
  // 18, which is unused and therefore still in the list below, while "rpm" is gone.
  EXPECT_EQ(s.target_scan_rate, 12.0f);
  EXPECT_NE(find(s.attrs, "NI"), nullptr);
  EXPECT_NE(find(s.attrs, "pulsewidth"), nullptr);
  EXPECT_EQ(find(s.attrs, "rpm"), nullptr);
  EXPECT_EQ(names(s.attrs), (std::vector<std::string>{"product", "startdate", "starttime", "enddate", "endtime",
                                                       "a1gate", "NI", "pulsewidth", "antspeed"}));
}

// Two sweeps with the radar constant 71 share one calibration, and the 72 of the third makes a
// second. The index is stored per ray, so each sweep of 4 rays holds four equal entries.
TEST(OdimRead, CalibrationsAreSharedWhenEqual) {
  Tree t = base_tree();
  for (auto [d, c] : {std::pair{"dataset1", 71.0}, std::pair{"dataset2", 71.0}, std::pair{"dataset3", 72.0}}) {
    const std::string p = std::string("/") + d;
    t.set(p + "/where", "elangle", f64(1.0)).set(p + "/how", "radconstH", f64(c));
    t.dataset(p + "/data1/data", hw::Data(std::vector<uint8_t>(20, 3)), {4, 5});
  }
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->calibrations.size(), 2u);
  EXPECT_EQ(v->sweeps[0].ray_variables.calib_index, std::vector<int32_t>(4, 0));
  EXPECT_EQ(v->sweeps[1].ray_variables.calib_index, std::vector<int32_t>(4, 0));
  EXPECT_EQ(v->sweeps[2].ray_variables.calib_index, std::vector<int32_t>(4, 1));
}

// Covers gain, offset and markers for integer and floating-point planes, and which of these
// attributes stay in the kept list. An attribute goes only when the field's coding already says
// the same.
TEST(OdimRead, PlaneCoding) {
  Tree t = base_tree();
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  const m::Field& f = v->sweeps[0].fields[0];
  EXPECT_EQ(f.name.as_str(), "DBZH");
  EXPECT_EQ(f.data.kind(), m::StorageKind::U8);
  EXPECT_EQ(f.gate(0, 0), m::GateReading::of_status(m::GateStatus::Undetect));
  // With gain 0.5 and offset -32, code 4 reads as 4 * 0.5 - 32 = -30.
  EXPECT_EQ(f.gate(0, 4)->value, -30.0f);
  EXPECT_TRUE(f.attrs.extra.empty());

  // Markers that are not codes of the plane's type name no code: clamping them would turn the
  // plane's largest (or smallest) real value into no data.
  struct Row {
    const char* name;
    double gain;
    double nodata;
    std::optional<uint8_t> fill;
    std::vector<std::string> kept;
  };
  // A gain of 0 is replaced and therefore kept, while its nodata of 255 is an exact uint8_t code
  // and becomes the fill. 65535 and 254.5 are no such codes, so there is no fill and the attribute
  // stays.
  const std::vector<Row> rows = {
      {"zero gain stays kept", 0.0, 255.0, 255, {"gain"}},
      {"nodata above the type", 0.5, 65535.0, std::nullopt, {"nodata"}},
      {"nodata with a fraction", 0.5, 254.5, std::nullopt, {"nodata"}},
  };
  for (const auto& row : rows) {
    Tree r = base_tree();
    r.set("/dataset1/data1/what", "gain", f64(row.gain)).set("/dataset1/data1/what", "nodata", f64(row.nodata));
    auto rv = testing::decode(r);
    ASSERT_TRUE(rv.has_value()) << row.name;
    // `std::get` throws if the plane is not stored as uint8_t, so this line also checks that the
    // element type was kept.
    const auto& d = std::get<m::IntData<uint8_t>>(rv->sweeps[0].fields[0].data.base());
    EXPECT_EQ(d.coding.fill, row.fill) << row.name;
    EXPECT_EQ(names(rv->sweeps[0].fields[0].attrs.extra), row.kept) << row.name;
  }

  Tree u16 = base_tree();
  u16.dataset("/dataset1/data1/data", hw::Data(std::vector<uint16_t>(20, 7)), {4, 5});
  // -1 would clamp to 0 in uint16_t, and a fill of 0 would hide a real code, so no fill may be
  // set.
  u16.set("/dataset1/data1/what", "nodata", f64(-1.0));
  auto uv = testing::decode(u16);
  ASSERT_TRUE(uv.has_value());
  const auto& ud = std::get<m::IntData<uint16_t>>(uv->sweeps[0].fields[0].data.base());
  EXPECT_EQ(ud.coding.fill, std::nullopt);
  // Code 7 reads as 7 * 0.5 - 32 = -28.5.
  EXPECT_EQ(uv->sweeps[0].fields[0].gate(0, 0)->value, 3.5f - 32.0f + 0.0f);

  // A floating-point plane with gain 1 and offset 0 gets no transform. The NaN marker counts as
  // exact although NaN is unequal to itself, so "nodata" is used up and nothing remains in the
  // kept list.
  Tree f32 = base_tree();
  f32.dataset("/dataset1/data1/data", hw::Data(std::vector<float>(20, 1.5f)), {4, 5});
  f32.set("/dataset1/data1/what", "gain", f64(1.0)).set("/dataset1/data1/what", "offset", f64(0.0));
  f32.set("/dataset1/data1/what", "nodata", f64(std::nan("")));
  auto fv = testing::decode(f32);
  ASSERT_TRUE(fv.has_value());
  const auto& fd = std::get<m::FloatData<float>>(fv->sweeps[0].fields[0].data.base());
  EXPECT_FALSE(fd.coding.transform.has_value());
  EXPECT_TRUE(fv->sweeps[0].fields[0].attrs.extra.empty());
}

// One sweep with repeated quantities, planes of the wrong shape, and quality planes at both
// levels, to pin the names, the order and the links between fields.
TEST(OdimRead, PlanesQualityAndNames) {
  Tree t = base_tree();
  t.set("/dataset1/data2/what", "quantity", text("DBZH"));
  t.dataset("/dataset1/data2/data", hw::Data(std::vector<uint8_t>(20, 9)), {4, 5});
  t.set("/dataset1/data10/what", "quantity", text("VRADH"));
  t.dataset("/dataset1/data10/data", hw::Data(std::vector<uint8_t>(20, 9)), {4, 5});
  // This plane has 2 rays where the sweep has 4, so it is left out and counted instead of ending
  // the decode.
  t.set("/dataset1/data3/what", "quantity", text("ZDR"));
  t.dataset("/dataset1/data3/data", hw::Data(std::vector<uint8_t>(10, 9)), {2, 5});
  t.set("/dataset1/data1/quality1/what", "quantity", text("QIND"));
  t.dataset("/dataset1/data1/quality1/data", hw::Data(std::vector<uint8_t>(20, 1)), {4, 5});
  t.dataset("/dataset1/quality1/data", hw::Data(std::vector<uint8_t>(20, 2)), {4, 5});
  t.dataset("/dataset1/quality2/data", hw::Data(std::vector<uint8_t>(15, 2)), {3, 5});
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& s = v->sweeps[0];
  std::vector<std::string> fields;
  for (const auto& f : s.fields) fields.emplace_back(f.name.as_str());
  // Planes follow their numbers, so data10 comes after data2. A quality plane follows the plane it
  // belongs to, and the one of the whole sweep comes last. The second "DBZH" takes its group's
  // name as a suffix to stay distinct.
  EXPECT_EQ(fields, (std::vector<std::string>{"DBZH", "DBZH_quality1", "DBZH_data2", "VRADH", "quality1"}));
  // The two are data3 and the sweep's quality2, both with the wrong number of rays.
  EXPECT_EQ(v->provenance.skipped_message_count, 2u);
  const m::Field& q = s.fields[1];
  EXPECT_TRUE(q.attrs.is_quality_field.value_or(false));
  EXPECT_EQ(q.attrs.qualified_variables, std::vector<m::FieldName>{m::FieldName::parse("DBZH")});
  // The field is named after its group, so the quantity "QIND" would be lost if it were not kept
  // here.
  EXPECT_EQ(names(q.attrs.extra), std::vector<std::string>{"quantity"});
  // The links run both ways: the plane lists its own quality field first and then the sweep's, and
  // each quality field names what it qualifies.
  EXPECT_EQ(s.fields[0].attrs.ancillary_variables,
            (std::vector<m::FieldName>{m::FieldName::parse("DBZH_quality1"), m::FieldName::parse("quality1")}));
  // The sweep's quality plane qualifies all three data fields: "DBZH", "DBZH_data2" and "VRADH".
  EXPECT_EQ(s.fields[4].attrs.qualified_variables.size(), 3u);
}

// The first legend is usable and the second is not. The code " 2 " is trimmed before parsing, and
// the blank label becomes an empty text that keeps its place, so labels and codes stay aligned.
TEST(OdimRead, Legends) {
  Tree t = base_tree();
  hw::Compound c;
  auto key = write::text_array({"Light rain", "  "});
  auto value = write::text_array({"1", " 2 "});
  c.members.push_back({"key", std::move(key->data)});
  c.members.push_back({"value", std::move(value->data)});
  t.dataset("/dataset1/data1/legend", hw::Data(std::move(c)), {2});
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  const auto& f = v->sweeps[0].fields[0];
  EXPECT_EQ(f.attrs.flag_values, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(f.attrs.flag_meanings, (std::vector<std::string>{"Light_rain", ""}));

  // "x" is not a number, so the legend is dropped as a whole; the plane itself must still decode.
  hw::Compound bad;
  auto k2 = write::text_array({"a"});
  auto v2 = write::text_array({"x"});
  bad.members.push_back({"key", std::move(k2->data)});
  bad.members.push_back({"value", std::move(v2->data)});
  t.dataset("/dataset1/data1/legend", hw::Data(std::move(bad)), {1});
  v = testing::decode(t);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->sweeps[0].fields[0].attrs.flag_values.empty());
}

// Pins how names are built at each level. "object" on the root takes the bare name, so the one in
// "/what" gets its group in front. "lat" and "elangle" sit in groups where they are not expected
// and are prefixed too. Deeper groups give dotted paths such as "extra.sub.b".
TEST(OdimRead, KeptAttributeNames) {
  Tree t = base_tree();
  t.set("/", "object", text("root object"));
  t.set("/what", "foo", text("x"));
  t.set("/where", "elangle", f64(1.0));
  t.set("/how", "lat", f64(2.0));
  t.set("/how/radar_system", "name", text("r"));
  t.set("/extra", "a", i64(1)).set("/extra/sub", "b", i64(2));
  // "dataset+2" counts as dataset number 2, so its "d" does not show up among the root's
  // attributes. "datasetX" is no dataset and is kept like any other group.
  t.set("/datasetX", "c", i64(3)).set("/dataset+2", "d", i64(4));
  t.set("/dataset+2/where", "elangle", f64(1.0));
  t.dataset("/dataset+2/data1/data", hw::Data(std::vector<uint8_t>(20, 1)), {4, 5});
  // The sweep has 4 stored rays, and the contradicting 361 is found in its kept list below.
  t.set("/dataset1/where", "nrays", i64(361));
  t.set("/dataset1/data1/data", "CLASS", text("IMAGE"));
  auto v = testing::decode(t);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(names(v->global_attrs.attrs),
            (std::vector<std::string>{"object", "what.object", "what.foo", "where.elangle", "wavelength", "how.lat",
                                      "radar_system.name", "extra.a", "extra.sub.b", "datasetX.c"}));
  EXPECT_EQ(names(v->sweeps[0].attrs), (std::vector<std::string>{"product", "startdate", "starttime", "enddate",
                                                                  "endtime", "nrays", "a1gate"}));
  EXPECT_EQ(names(v->sweeps[0].fields[0].attrs.extra), std::vector<std::string>{"data.CLASS"});
}

// Works on the collector directly with a tiny budget, so the failing push can be predicted to the
// byte.
TEST(OdimRead, KeptAttributesAreChargedAsTheyAreAdded) {
  // The cost of one push is the entry itself, one byte of name and 60 bytes of text.
  const size_t entry = sizeof(h5::Entries::value_type) + 1 + 60;
  mirvok_radar_core::DecodeBudget budget;
  // Room for one entry and 10 bytes more, so the second push must fail.
  budget.limit = entry + 10;
  odim::Passthrough kept(0, budget);
  ASSERT_TRUE(kept.push("how", "a", m::AttrValue(std::string(60, 'x'))).has_value());
  auto second = kept.push("how", "b", m::AttrValue(std::string(60, 'y')));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("decode limit exceeded: ODIM_H5 attributes needs {} more decoded bytes with {} of the "
                        "{}-byte limit already used",
                        entry, entry, entry + 10));
  // The refused entry was not added, and the first one is still there.
  EXPECT_EQ(kept.entries().size(), 1u);
  // Numeric entries cost nothing by value but still count as entries.
  mirvok_radar_core::DecodeBudget small;
  small.limit = 1000;
  odim::Passthrough numbers(0, small);
  size_t added = 0;
  while (numbers.push("", "n", m::AttrValue(m::ScalarValue(1.0))).has_value()) ++added;
  // Each push costs the entry plus the one byte of "n", so the count is the whole number of such
  // costs in 1000. The repeated name is accepted each time, as an empty group does no check for
  // names already taken.
  EXPECT_EQ(added, 1000 / (sizeof(h5::Entries::value_type) + 1));
}

// Each row breaks one thing in a good tree and expects the exact message. Compare
// `PlanesQualityAndNames`, where a plane with the wrong number of rays is merely skipped; here the
// sweep has nothing usable to take its shape from, or breaks a limit.
TEST(OdimRead, ErrorsOfTheSweep) {
  struct Row {
    const char* name;
    std::function<void(Tree&)> edit;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no elangle", [](Tree& t) { t.erase("/dataset1/where", "elangle"); },
       "invalid message at offset 0: dataset1 has no where/elangle"},
      {"no planes", [](Tree& t) { t.remove("/dataset1/data1"); }, "invalid message at offset 0: dataset1 has no dataM planes"},
      {"rank 1",
       [](Tree& t) { t.dataset("/dataset1/data1/data", hw::Data(std::vector<uint8_t>(5, 0)), {5}); },
       "invalid message at offset 0: dataset1 data has rank 1 (need 2)"},
      {"too many gates",
       [](Tree& t) { t.dataset("/dataset1/data1/data", hw::Data(std::vector<uint8_t>(16385, 0)), {1, 16385}); },
       "decode limit exceeded: dataset1 declares 16385 gates per radial (limit 16384)"},
      {"strings",
       [](Tree& t) { t.dataset("/dataset1/data1/data", write::text_array({"a", "b"})->data, {1, 2}); },
       "invalid message at offset 0: dataset '/dataset1/data1/data': unsupported dataset element type FixedString(size 2)"},
  };
  for (const auto& row : rows) {
    Tree t = base_tree();
    row.edit(t);
    auto v = testing::decode(t);
    ASSERT_FALSE(v.has_value()) << row.name;
    EXPECT_EQ(v.error().message(), row.message) << row.name;
  }
}

}  // namespace
}  // namespace mirvok_radar_io_odim

namespace mirvok_radar_io_odim {
namespace {

namespace m = mirvok_radar_core::model;

// Reads the file as raw bytes; binary mode prevents any translation of line ends. A file that
// cannot be opened gives an empty vector, which then shows up as a failed decode in the calling
// test.
std::vector<uint8_t> fixture(const char* name) {
  std::ifstream in(std::filesystem::path(MIRVOK_SOURCE_DIR) / "testdata/odim" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> kept_names(const m::Attrs& attrs) {
  std::vector<std::string> out;
  for (const auto& [n, v] : attrs) out.push_back(n);
  return out;
}

// The exact lists prove that the walk ends and that no object is repeated: a second visit to
// "/extra" would add names with a longer path.
TEST(OdimFixtures, GroupsLinkedBackToAncestorsAreKeptOnce) {
  auto v = testing::decode_bytes(fixture("loops.h5"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Forty links back to /extra and one to the root add nothing: each object is walked once.
  EXPECT_EQ(kept_names(v->global_attrs.attrs),
            (std::vector<std::string>{"object", "wavelength", "extra.a0", "extra.a1", "extra.a2", "extra.a3", "extra.a4",
                                      "extra.a5", "extra.a6", "extra.a7"}));
  EXPECT_EQ(kept_names(v->sweeps[0].attrs), (std::vector<std::string>{"product", "startdate", "starttime", "enddate",
                                                                       "endtime", "a1gate", "root.Conventions"}));
}

// One file with many attribute kinds. Compound members become "pos.x" and "pos.y", integers and
// floating-point numbers stay distinct, and an object reference is kept as the path it points to.
TEST(OdimFixtures, AttributeKindsLegendsAndEnumeratedPlanes) {
  auto v = testing::decode_bytes(fixture("rich.h5"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const m::Attrs& root = v->global_attrs.attrs;
  EXPECT_EQ(*m::find_attr(root, "tags"), m::AttrValue(m::ArrayBuf(std::vector<std::string>{"alpha", "beta"})));
  EXPECT_EQ(*m::find_attr(root, "pos.x"), m::AttrValue(m::ScalarValue(1.5)));
  EXPECT_EQ(*m::find_attr(root, "pos.y"), m::AttrValue(m::ScalarValue(int64_t{2})));
  EXPECT_EQ(*m::find_attr(root, "flag"), m::AttrValue(true));
  EXPECT_EQ(*m::find_attr(root, "radar_info.antenna.diameter"), m::AttrValue(m::ScalarValue(4.2)));
  // The beam width went into the volume's own slot, so it is no longer in the kept list.
  EXPECT_EQ(m::find_attr(root, "beamwH"), nullptr);
  EXPECT_EQ(v->beam_width_h_deg, 0.95f);
  const m::Sweep& s = v->sweeps[0];
  EXPECT_EQ(*m::find_attr(s.attrs, "ref"), m::AttrValue("/what"));
  EXPECT_EQ(s.target_scan_rate, 12.0f);
  ASSERT_EQ(v->calibrations.size(), 1u);
  EXPECT_EQ(v->calibrations[0].radar_constant_h, 70.5f);
  // The file's 0.8 is in microseconds and the model's in seconds. The product is formed in double
  // and then narrowed to float, so that exact equality can hold.
  EXPECT_EQ(v->calibrations[0].pulse_width, static_cast<float>(0.8 * 1e-6));
  const m::Field* cls = s.field("CLASS");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->attrs.flag_meanings, (std::vector<std::string>{"none", "rain", "snow"}));
  const m::Field* hclass = s.field("HCLASS");
  // The codes 1 and 3 are not consecutive, so the values must come from the legend and not from
  // the row numbers.
  EXPECT_EQ(hclass->attrs.flag_values, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(hclass->attrs.flag_meanings, (std::vector<std::string>{"Light_rain", "Hail"}));
  EXPECT_EQ(s.field("VRADH")->data.kind(), m::StorageKind::I16);
  EXPECT_EQ(s.field("ZDR")->data.kind(), m::StorageKind::F32);
}

}  // namespace
}  // namespace mirvok_radar_io_odim
