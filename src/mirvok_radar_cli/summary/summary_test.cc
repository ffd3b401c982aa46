/*
 * Checks the JSON summaries against small hand-built models, mostly by comparing compact text,
 * which also pins the key order and the way floats print. The first tests cover the shared value
 * helpers, and the later ones run whole volumes, sweeps and fields through the functions that use
 * them. Several tests change one model step by step and summarise it again, so the order of
 * statements inside a test matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/summary/metadata.h"
#include "mirvok_radar_cli/summary/values.h"

namespace mirvok_radar_cli::summary {
namespace {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::json_compact;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Summary, AttrsObjectCollectsRepeatedNames) {
  const m::Attrs repeated = {{"a", m::ScalarValue(int32_t{1})}, {"b", "x"}, {"a", m::ScalarValue(int32_t{2})},
                             {"a", m::ScalarValue(int32_t{3})}};
  EXPECT_EQ(json_compact(attrs_object(repeated)), R"({"a":[1,2,3],"b":"x"})");
  m::Attrs w = {{"w", m::ArrayBuf(std::vector<int32_t>{1, 2})}};
  EXPECT_EQ(json_compact(attrs_object(w)), R"({"w":[1,2]})");
  // A lone array value stays flat, but once the name repeats the array becomes one element of the
  // gathered list. The next append must join that outer list and not nest it again.
  w.push_back({"w", m::ScalarValue(int32_t{5})});
  EXPECT_EQ(json_compact(attrs_object(w)), R"({"w":[[1,2],5]})");
  w.push_back({"w", m::ScalarValue(int32_t{6})});
  EXPECT_EQ(json_compact(attrs_object(w)), R"({"w":[[1,2],5,6]})");
  EXPECT_EQ(json_compact(attrs_object({{"x", "t"}, {"x", m::ScalarValue(int8_t{2})}})), R"({"x":["t",2]})");
}

TEST(Summary, AttrValueKinds) {
  struct Case {
    m::AttrValue v;
    const char* json;
  };
  // JSON has no NaN or infinity, so both become null, also inside arrays. A float is widened to
  // double before printing, which is why 0.1f shows its extra digits, and the largest uint64 must
  // keep all of its digits.
  const Case cases[] = {
      {m::ScalarValue(NaN), "null"},
      {m::ScalarValue(std::numeric_limits<double>::infinity()), "null"},
      {m::ScalarValue(0.1f), "0.10000000149011612"},
      {m::ScalarValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {m::ScalarValue(int64_t{-5}), "-5"},
      {m::ArrayBuf(std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}), "[1.0,null]"},
      {true, "true"},
      {"t", "\"t\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_compact(attr_value(c.v)), c.json);
}

// Counts from 1 to n, so in a condensed list first and min are 1 while last and max equal n.
json iota(int n) {
  json a = json::array();
  for (int i = 1; i <= n; ++i) a.push_back(i);
  return a;
}

TEST(Summary, SummarizeArrays) {
  // Sixteen elements are still written whole; condensing starts above that.
  EXPECT_EQ(summarize_arrays(iota(16), false), iota(16));
  EXPECT_EQ(json_compact(summarize_arrays(iota(20), false)),
            R"({"count":20,"first":1.0,"last":20.0,"max":20.0,"min":1.0,"missing":0})");
  // With no number in the list there is no min or max key at all.
  EXPECT_EQ(json_compact(summarize_arrays(json(std::vector<std::nullptr_t>(20, nullptr)), false)),
            R"({"count":20,"first":null,"last":null,"missing":20})");
  // One null, the numbers 5 and 3 and fifteen more nulls make 18 elements with 16 missing. First
  // and last report the actual ends of the list, here null, not the first and last number.
  json mixed = json::array({nullptr, 5, 3});
  for (int i = 0; i < 15; ++i) mixed.push_back(nullptr);
  EXPECT_EQ(json_compact(summarize_arrays(mixed, false)),
            R"({"count":18,"first":null,"last":null,"max":5.0,"min":3.0,"missing":16})");
  // A single boolean makes the list non-numeric, so it is kept whole although it has 18 elements.
  json with_bool = iota(17);
  with_bool.push_back(true);
  EXPECT_EQ(summarize_arrays(with_bool, false), with_bool);
  const json strings(std::vector<std::string>(20, "s"));
  EXPECT_EQ(summarize_arrays(strings, false), strings);
  // The outer array is short and stays an array, while each long list inside it is condensed.
  const json nested = json::array({iota(20), iota(20), iota(20)});
  EXPECT_EQ(summarize_arrays(nested, false)[2]["count"], 20);
  EXPECT_EQ(summarize_arrays(json{{"a", {{"b", iota(40)}}}}, true)["a"]["b"].size(), 40u);
}

TEST(Summary, DropNullsAndReplacePairs) {
  // Nulls are dropped from nested objects, but nothing inside an array is touched, not even an
  // object held there.
  const json v = json::parse(R"({"a":null,"b":{"w":null},"x":[null,{"w":null}]})");
  EXPECT_EQ(json_compact(drop_nulls(v)), R"({"b":{},"x":[null,{"w":null}]})");
  EXPECT_EQ(drop_nulls(json::array({nullptr})), json::array({nullptr}));
  json o = {{"k", 1}};
  // An empty pair list removes the key, and a target that is not an object is left as it was.
  replace_pairs(o, "k", {});
  EXPECT_EQ(json_compact(o), "{}");
  json s = "text";
  replace_pairs(s, "k", {{"a", "b"}});
  EXPECT_EQ(s, "text");
}

TEST(Summary, ExtraVariables) {
  std::vector<float> values(20, 1.0f);
  // The two NaN values are counted as missing, while count and shape still give the full 20.
  values[3] = values[7] = std::numeric_limits<float>::quiet_NaN();
  const m::ExtraVariable v{"x", {"time"}, {20}, m::ArrayBuf(values), {}};
  const json s = extra_variables(std::span(&v, 1), false)[0];
  EXPECT_EQ(json_compact(s), R"({"dims":["time"],"dtype":"float32","name":"x","shape":[20],)"
                             R"("values":{"count":20,"first":1.0,"last":1.0,"max":1.0,"min":1.0,"missing":2}})");
  EXPECT_EQ(extra_variables(std::span(&v, 1), true)[0]["values"].size(), 20u);
  // Texts have no min or max, so even 30 of them are written whole.
  const m::ExtraVariable t{"t", {"n"}, {30}, m::ArrayBuf(std::vector<std::string>(30, "a")), {{"u", "m"}}};
  const json ts = extra_variables(std::span(&t, 1), false)[0];
  EXPECT_EQ(ts["values"].size(), 30u);
  EXPECT_EQ(json_compact(ts["attrs"]), R"({"u":"m"})");
}

TEST(Summary, MinimalVolume) {
  // A default volume shows which keys survive with nothing set: empty sections, zero counts and a
  // null volume_number.
  m::Volume v;
  v.time_reference = *m::Instant::from_civil(2024, 5, 1, 0, 0, 0, 500);
  EXPECT_EQ(json_compact(volume_metadata(v, false)),
            R"({"attrs":{"instrument_name":"","platform_is_mobile":false,"simulated":false,"wmo":{}},)"
            R"("instrument_type":"radar","location":{},"platform_type":"fixed","provenance":{"decode":)"
            R"({"decoded_ray_count":0,"message_count":0,"skipped_message_count":0},"source_format":"Unknown"},)"
            R"("radar_parameters":{"frequency_hz":[]},"scan":{},"time_reference":"2024-05-01T00:00:00.000Z",)"
            R"("volume_number":null})");
  // Times are written to the millisecond, so 123456789 ns appears as .123.
  v.time_reference = *m::Instant::from_civil(2024, 5, 1, 0, 0, 0, 123'456'789);
  v.frequency_hz = {2.8e9, NaN};
  v.scan_strategy.definition.emplace().legs.push_back(m::ScanLeg{});
  m::RadarCalibration cal;
  // The NaN must lose its key, leaving pulse_width as the only calibration value in the report.
  cal.noise_hc = std::numeric_limits<float>::quiet_NaN();
  cal.pulse_width = 1e-6f;
  v.calibrations.push_back(cal);
  v.global_attrs.attrs = {{"n", "a"}, {"n", "b"}};
  v.global_attrs.wmo.data_policy = m::WmoDataPolicy::Core;
  const json full = volume_metadata(v, false);
  EXPECT_EQ(full["time_reference"], "2024-05-01T00:00:00.123Z");
  EXPECT_EQ(json_compact(full["radar_parameters"]["frequency_hz"]), "[2800000000.0,null]");
  EXPECT_EQ(json_compact(full["scan"]["definition"]["legs"][0]["waveform"]), "null");
  // An untouched leg still has all ten keys, because nulls inside the legs array are kept.
  EXPECT_EQ(full["scan"]["definition"]["legs"][0].size(), 10u);
  EXPECT_EQ(json_compact(full["radar_calibration"]), R"([{"pulse_width_s":9.999999974752427e-07}])");
  EXPECT_EQ(json_compact(full["attrs"]["other"]), R"({"n":["a","b"]})");
  EXPECT_EQ(full["attrs"]["wmo"]["data_policy"], "Core");
}

TEST(Summary, SweepMetadata) {
  m::Sweep s;
  // The far edge is 125 + 99 * 250 + 125 = 25000 m, which is the 25.0 km expected below.
  s.range = m::UniformRange{100, 125.0, 250.0};
  for (int i = 0; i < 360; ++i) s.push_ray(i, static_cast<float>(i), 0.5f);
  s.fixed_angle = 1.3f;
  s.sweep_mode = m::SweepMode::parse("");
  // An empty monitoring block must still be reported as {}, while unset ray variables leave no
  // key.
  s.monitoring.emplace();
  json o = sweep_metadata(s, 4, false);
  EXPECT_EQ(o["max_range_km"], 25.0);
  EXPECT_EQ(json_compact(o["fixed_angle_deg"]), "1.2999999523162842");
  EXPECT_EQ(o["sweep_mode"], "");
  EXPECT_EQ(o["rays"]["azimuth_deg"]["count"], 360);
  EXPECT_EQ(json_compact(o["monitoring"]), "{}");
  EXPECT_FALSE(o.contains("ray_vars"));
  EXPECT_EQ(sweep_metadata(s, 4, true)["rays"]["azimuth_deg"].size(), 360u);
  // A range without gates is still described, but it has no maximum.
  s.range = m::UniformRange{0, 125.0, 250.0};
  o = sweep_metadata(s, 0, false);
  EXPECT_FALSE(o.contains("max_range_km"));
  EXPECT_EQ(json_compact(o["range"]), R"({"Uniform":{"first_center_m":125.0,"ngates":0,"spacing_m":250.0}})");
  // For explicit centres the maximum is the last centre itself, 1000 m, with no half gate added.
  s.range = m::ExplicitRange{{250.0f, 500.0f, 1000.0f}};
  s.fixed_angle = std::numeric_limits<float>::quiet_NaN();
  o = sweep_metadata(s, 0, false);
  EXPECT_EQ(o["max_range_km"], 1.0);
  EXPECT_TRUE(o["fixed_angle_deg"].is_null());
  // Checks both sides of the length limit: 16 times stay an array and 17 are condensed to an
  // object.
  for (int n : {16, 17}) {
    m::Sweep r;
    for (int i = 0; i < n; ++i) r.push_ray(i, 1.0f, 1.0f);
    EXPECT_EQ(sweep_metadata(r, 0, false)["rays"]["time_s"].is_array(), n == 16) << n;
  }
}

// Builds a field that starts at gate 0 with stride 1. No row count is passed; it follows from the
// codes, so 8 codes with 4 gates make 2 rows.
m::Field u8_field(std::vector<uint8_t> codes, uint32_t gates, m::IntCoding<uint8_t> coding) {
  m::IntData<uint8_t> d;
  d.values = std::move(codes);
  d.coding = std::move(coding);
  return m::Field::make(m::FieldName::parse("DBZH"), 0, 1, gates, m::FieldData(std::move(d)));
}

TEST(Summary, FieldCodingAndStatistics) {
  m::Sweep s;
  s.range = m::UniformRange{4, 125.0, 250.0};
  m::IntCoding<uint8_t> c;
  c.transform = m::IcdScaleOffset{2.0f, 66.0f};
  c.fill = 0;
  c.range_folded = 1;
  // In the first row, 0 is the fill, 1 is folded, and 70 and 80 decode to (70 - 66) / 2 = 2 and
  // (80 - 66) / 2 = 7, with mean 4.5. The second row is marked absent, so all four of its gates
  // count as missing, the code 2 included, and 1 + 4 gives 5.
  m::Field f = u8_field({0, 1, 70, 80, 2, 0, 0, 0}, 4, c);
  f.absent_rows = {1};
  json o = field_metadata(f, s, false);
  EXPECT_EQ(json_compact(o["coding"]), R"({"add_offset":-33.0,"fill_value":0,"range_folded":1,"scale_factor":0.5,)"
                                       R"("transform":{"IcdScaleOffset":{"offset":66.0,"scale":2.0}}})");
  EXPECT_EQ(json_compact(o["stats"]), R"({"max":7.0,"mean":4.5,"min":2.0,"missing":5,"non_finite":0,)"
                                      R"("range_folded":1,"undetect":0,"values":2})");
  EXPECT_EQ(json_compact(o["native_range"]), R"({"first_center_m":125.0,"spacing_m":250.0})");
  EXPECT_FALSE(o.contains("absent_row_indices"));
  EXPECT_EQ(json_compact(field_metadata(f, s, true)["absent_row_indices"]), "[1]");
  EXPECT_EQ(json_compact(o["attrs"]), "{}");
  // A zero scale cannot be inverted, so the derived factor is null. With no codes there are no
  // rows, and all counts stay 0.
  c.transform = m::IcdScaleOffset{0.0f, 66.0f};
  o = field_metadata(u8_field({}, 4, c), s, false);
  EXPECT_TRUE(o["coding"]["scale_factor"].is_null());
  EXPECT_EQ(json_compact(o["stats"]), R"({"max":null,"mean":null,"min":null,"missing":0,"non_finite":0,)"
                                      R"("range_folded":0,"undetect":0,"values":0})");
  m::FloatData<float> fd;
  // The NaN equals the fill and counts as missing, while infinity is a stored value that is not
  // finite.
  fd.values = {1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 2.0f};
  fd.coding.fill = std::numeric_limits<float>::quiet_NaN();
  // First gate 1 with stride 0, which is treated as 1: the centre is 0 + 250 + 125 = 375 m.
  m::Field ff = m::Field::make(m::FieldName::parse("RHOHV"), 1, 0, 2, m::FieldData(std::move(fd)));
  o = field_metadata(ff, s, false);
  EXPECT_EQ(json_compact(o["coding"]), "{}");
  EXPECT_EQ(o["stats"]["non_finite"], 1);
  EXPECT_EQ(o["stats"]["missing"], 1);
  EXPECT_EQ(json_compact(o["native_range"]), R"({"first_center_m":375.0,"spacing_m":250.0})");
  // The field starts at gate 1 but only gate 0 has a centre, so no position can be given.
  s.range = m::ExplicitRange{{100.0f}};
  EXPECT_FALSE(field_metadata(ff, s, false).contains("native_range"));
}

}  // namespace
}  // namespace mirvok_radar_cli::summary
