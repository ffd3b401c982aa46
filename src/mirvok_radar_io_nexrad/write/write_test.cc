// The Level II writer's rules on small built volumes: value coding, option and site checks,
// moment matching and gate geometry, coding choice, ray order, radial layout, the metadata
// record, the record layout and the compression of records into LDM records.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_bzip2/oracle_test_util.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"
#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/radial.h"
#include "mirvok_radar_io_nexrad/write/records.h"

namespace mirvok_radar_io_nexrad::write {
namespace {

using model::FieldName;
// A gap in the float fields built here. It is unequal to itself, so the tests look at codes or
// is_value() for gaps instead of comparing values.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// An empty `values` fills the field with 10, for tests where only the shape matters. A vector that
// is not empty goes in as it stands, so the caller must give it rays * gates values.
model::Field float_field(FieldName name, uint32_t rays, uint32_t gates, std::vector<float> values) {
  if (values.empty()) values.assign(static_cast<size_t>(rays) * gates, 10.0f);
  return model::Field::make(std::move(name), 0, 1, gates, model::FieldData(model::FloatData<float>{std::move(values), {}}));
}

// Rays stand 0.1 s and one degree apart, so ray 3 has time 0.3 s and azimuth 3. Tests that need
// another order or a later sweep change `time` afterwards. With `rays` 0 the sweep is empty, which
// the planner skips.
model::Sweep make_sweep(uint32_t rays, uint32_t gates, double first_m = 2125, double spacing_m = 250) {
  model::Sweep s;
  s.fixed_angle = 0.5f;
  for (uint32_t r = 0; r < rays; ++r) s.push_ray(r * 0.1, static_cast<float>(r), 0.5f);
  s.range = model::UniformRange{gates, first_m, spacing_m};
  return s;
}

// Gives the volume what planning asks for: a position, a four-letter name and a time reference.
// The source format is not Level II, so tests of the Level II or Level III rules must set it
// themselves. Sweep numbers are overwritten with the position in the vector.
model::Volume make_volume(std::vector<model::Sweep> sweeps) {
  model::Volume v;
  v.latitude = 35.0;
  v.longitude = -97.0;
  v.altitude = 300.0;
  v.global_attrs.instrument_name = "KTLX";
  v.provenance.source_format = model::SourceFormat::CfRadial1;
  v.time_reference = *model::Instant::from_civil(2024, 5, 1, 12, 0, 0);
  for (size_t i = 0; i < sweeps.size(); ++i) {
    sweeps[i].sweep_number = static_cast<uint32_t>(i);
    v.sweeps.push_back(std::move(sweeps[i]));
  }
  return v;
}

// The smallest volume that plans without error: one DBZH sweep, by default of 4 rays and 5 gates.
// Tests spoil one property of it and look at the error that follows.
model::Volume one_ref_volume(std::vector<float> values = {}, uint32_t rays = 4, uint32_t gates = 5) {
  auto s = make_sweep(rays, gates);
  (void)s.add_field(float_field(FieldName::Known::DBZH, rays, gates, std::move(values)));
  // Built with push_back because an initializer list would copy the sweep instead of moving it.
  std::vector<model::Sweep> v;
  v.push_back(std::move(s));
  return make_volume(std::move(v));
}

// The code is value * 2 + 66, held within 2 to 255. Half a step beyond either end still counts as
// inside: -32.25 gives 1.5 and becomes 2, 94.75 gives 255.5 and becomes 255. At -32.5 the result
// is 1, a whole step too low, so the code is still 2 but the value is reported as outside. NaN and
// infinity get code 0.
TEST(Coding, CodeRuleAtTheEndsOfTheReflectivityCoding) {
  const Coding ref = STANDARD_CODINGS[0];
  struct Case {
    float value;
    uint16_t code;
    bool outside;
  };
  for (const Case c : {Case{-32.0f, 2, false}, Case{-32.25f, 2, false}, Case{-32.5f, 2, true}, Case{-32.75f, 2, true},
                       Case{94.5f, 255, false}, Case{94.75f, 255, false}, Case{95.0f, 255, true}, Case{NaN, 0, true},
                       Case{std::numeric_limits<float>::infinity(), 0, true}}) {
    const auto got = ref.code(c.value);
    EXPECT_EQ(got.code, c.code) << c.value;
    EXPECT_EQ(got.outside, c.outside) << c.value;
  }
  // With scale 0 and offset 1 the rule gives 1 for 3.0 as for any finite value, which is below the
  // lowest data code, 2.
  EXPECT_TRUE((Coding{0.0f, 1.0f, 255, 8}.code(3.0f).outside));
}

// Stored codes can be taken over as they are only if 0 means no data, 1 means range folded and the
// data codes run from 2 to the top of the word. One different bound, 254 for 255, is enough for
// the coding not to be recognised.
TEST(Coding, LevelTwoCodesAreRecognisedOnlyWithTheReaderConventions) {
  model::IntCoding<uint8_t> c;
  c.transform = model::IcdScaleOffset{2.0f, 66.0f};
  c.fill = 0;
  c.undetect = 0;
  c.range_folded = 1;
  c.valid_range = std::pair<uint8_t, uint8_t>{2, 255};
  auto f = model::Field::make(FieldName::Known::DBZH, 0, 1, 1, model::FieldData(model::IntData<uint8_t>{{5}, c}));
  EXPECT_EQ(nexrad_coding(f), (Coding{2.0f, 66.0f, 255, 8}));
  c.valid_range = std::pair<uint8_t, uint8_t>{2, 254};
  f.data = model::FieldData(model::IntData<uint8_t>{{5}, c});
  EXPECT_FALSE(nexrad_coding(f));
}

// The two zeros compare equal as floats but must stay separate entries, the negative one first and
// the positive one with its count of 2. A field with too many distinct values gets no list of
// them, yet its minimum and maximum are still known.
TEST(Coding, SummariesKeepSignedZerosApartAndCapDistinctValues) {
  auto zeros = float_field(FieldName::Known::DBZH, 1, 3, {0.0f, -0.0f, 0.0f});
  const auto s = summarize(zeros);
  ASSERT_TRUE(s.values);
  ASSERT_EQ(s.values->size(), 2u);
  EXPECT_TRUE(std::signbit((*s.values)[0].first));
  EXPECT_EQ((*s.values)[1].second, 2u);
  // The step of 0.001 stays well above float resolution up to 69.999, so the 70000 values are
  // really distinct. They also cannot be exact in a coding with steps of 0.5.
  std::vector<float> many(70000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) * 0.001f;
  auto wide = float_field(FieldName::Known::DBZH, 1, 70000, many);
  const auto w = summarize(wide);
  EXPECT_FALSE(w.values);
  EXPECT_EQ(w.min, 0.0f);
  EXPECT_EQ(w.max, many.back());
  EXPECT_FALSE(encode_field(wide, &w, STANDARD_CODINGS[0]).exact);
}

// An int8 code of -1 has the bit pattern 255, so its table entry must stand at 255 and not at a
// negative index. The code stands for -1 * 0.5 = -0.5, which the reflectivity coding turns into
// -0.5 * 2 + 66 = 65.
TEST(Coding, TableOfSignedCodesUsesTheUnsignedIndex) {
  model::IntCoding<int8_t> c;
  c.transform = model::CfScaleOffset{0.5, 0.0, model::AttrWidth::F32};
  auto f = model::Field::make(FieldName::Known::DBZH, 0, 1, 1, model::FieldData(model::IntData<int8_t>{{-1}, c}));
  const auto s = summarize(f);
  const auto e = encode_field(f, &s, STANDARD_CODINGS[0]);
  const auto& table = std::get<CodeTable>(e.codes);
  EXPECT_EQ(table.size(), 256u);
  EXPECT_EQ(table[255], STANDARD_CODINGS[0].code(-0.5f).code);
}

// One row of the choice test: the gates of a single ray, the mode and moment to plan for, and the
// coding that must come out. A coding is written as scale, offset, highest code and word bits.
struct ChoiceCase {
  const char* what;
  std::vector<float> values;
  Quantization mode;
  Moment moment;
  Coding expected;
  bool exact;
};

TEST(Coding, ChoiceFollowsTheDataAndTheMode) {
  // From -32 to 94.5 in halves there are 254 values, exactly the number of 8-bit data codes from 2
  // to 255. One value more would not fit into the same word.
  std::vector<float> half_db;
  for (int i = -64; i <= 189; ++i) half_db.push_back(static_cast<float>(i) * 0.5f);
  // With scale 1 and offset 129 the velocities from -100 to 100 take the codes 29 to 229, so whole
  // steps cover a span in 8 bits that half steps could not.
  std::vector<float> whole_ms;
  for (int i = -100; i <= 100; ++i) whole_ms.push_back(static_cast<float>(i));
  // From -30 to 80 in tenths there are 1101 values, too many for 254 codes. With scale 10 and
  // offset 302 they take the 16-bit codes 2 to 1102. The lowest value lands on 2, the first data
  // code, as the single value 0.3 does with 0.3 + 1.7.
  std::vector<float> tenth_db;
  for (int i = -300; i <= 800; ++i) tenth_db.push_back(static_cast<float>(i) / 10.0f);
  const std::vector<ChoiceCase> cases = {
      {"half dB", half_db, Quantization::Precise, Moment::Ref, {2.0f, 66.0f, 255, 8}, true},
      {"whole m/s", whole_ms, Quantization::Precise, Moment::Vel, {1.0f, 129.0f, 255, 8}, true},
      {"whole m/s standard", whole_ms, Quantization::Standard, Moment::Vel, {1.0f, 129.0f, 255, 8}, true},
      {"tenth dB precise", tenth_db, Quantization::Precise, Moment::Ref, {10.0f, 302.0f, 65535, 16}, true},
      {"single value", {0.3f}, Quantization::Precise, Moment::Ref, {1.0f, 1.7f, 255, 8}, true},
      {"no data", {NaN}, Quantization::Precise, Moment::Vel, STANDARD_CODINGS[1], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = make_sweep(1, static_cast<uint32_t>(c.values.size()));
    const FieldName name = c.moment == Moment::Ref ? FieldName(FieldName::Known::DBZH) : FieldName(FieldName::Known::VRADH);
    (void)s.add_field(float_field(name, 1, static_cast<uint32_t>(c.values.size()), c.values));
    // The plan holds bare pointers to the sweep and its field. They are taken after add_field,
    // which may move the fields in memory, and `s` has to outlive the plan.
    std::vector<SweepPlan> plans(1);
    plans[0].sweep = &s;
    MomentPlan m;
    m.field = &s.fields[0];
    m.moment = c.moment;
    plans[0].moments.push_back(std::move(m));
    assign_codings(plans, c.mode);
    // assign_codings returns its choice in the plans themselves, so the result is read from the
    // moment that was passed in.
    const auto& e = plans[0].moments[0].encoding;
    EXPECT_EQ(e.coding, c.expected);
    EXPECT_EQ(e.exact, c.exact);
    EXPECT_EQ(e.outside, 0u);
  }
  // Without 16-bit REF words the tenth-dB grid only fits a range coding, which is not exact.
  auto s = make_sweep(1, static_cast<uint32_t>(tenth_db.size()));
  (void)s.add_field(float_field(FieldName::Known::DBZH, 1, static_cast<uint32_t>(tenth_db.size()), tenth_db));
  std::vector<SweepPlan> plans(1);
  MomentPlan m;
  m.field = &s.fields[0];
  plans[0].moments.push_back(std::move(m));
  // In this mode REF stays in 8-bit words, so the 1101 values have to share 254 codes.
  assign_codings(plans, Quantization::Compatible);
  EXPECT_EQ(plans[0].moments[0].encoding.coding.word_bits, 8);
  EXPECT_FALSE(plans[0].moments[0].encoding.exact);
}

// The last argument of value_outside_coding selects the wording: false speaks of the moment's
// chosen coding, true of a planned coding. The messages are compared as text because they name the
// option or member a caller has to set, so a change of wording must be made here too.
TEST(WriteErrorText, Messages) {
  EXPECT_EQ(WriteError::value_outside_coding(2, Moment::Vel, "VRADH", 3, -64.5f, 63.0f, false).message(),
            "sweep 2: 3 gate(s) of VRADH (VEL) lie outside -64.5 to 63, the values the moment's chosen coding holds; "
            "the writer does not clip values");
  EXPECT_NE(WriteError::value_outside_coding(2, Moment::Vel, "V", 3, 0, 1, true).message().find("planned coding"),
            std::string::npos);
  EXPECT_EQ(WriteError::missing_location("height").message(),
            "the volume has no site height; set Volume::location to the radar's position");
}

// An empty string stands for success, so one table column can hold both the accepted rows and the
// exact text of the refused ones. Only the message is returned; the plan is dropped.
std::string plan_error(const model::Volume& v, const WriteOptions& o) {
  auto p = plan_with_codings(v, PlanSource{}, o);
  return p ? std::string() : p.error().message();
}

// Walks both sides of each limit. The limits follow from the stored integers, so a value is
// refused when its rounded step count leaves the range, not when the value itself looks too large.
TEST(Plan, OptionRanges) {
  const auto v = one_ref_volume();
  struct Case {
    const char* what;
    WriteOptions options;
    std::string error;
  };
  // Starts from default options and changes one member, so a row's error can come only from that
  // member.
  const auto with = [](auto f) {
    WriteOptions o;
    f(o);
    return o;
  };
  // Nyquist velocity is counted in steps of 0.01: 327.67 is 32767 and fits, 327.68 is 32768 and
  // does not, 0.006 rounds up to 1 and 0.005 ends at 0. Unambiguous range is counted in steps of
  // 100 m: 50 m is half a step and rounds up to 1, 49.9 m rounds to 0, 3276749 m gives 32767 and
  // 3276750 m gives 32768.
  const std::vector<Case> cases = {
      {"rpr 0", with([](WriteOptions& o) { o.radials_per_record = 0; }), "invalid option: radials_per_record 0 is outside 1 to 65535"},
      {"rpr 65536", with([](WriteOptions& o) { o.radials_per_record = 65536; }), "invalid option: radials_per_record 65536 is outside 1 to 65535"},
      {"rpr 65535", with([](WriteOptions& o) { o.radials_per_record = 65535; }), ""},
      {"nyquist 327.67", with([](WriteOptions& o) { o.nyquist_velocity_mps = 327.67f; }), ""},
      {"nyquist 327.68", with([](WriteOptions& o) { o.nyquist_velocity_mps = 327.68f; }),
       "invalid option: nyquist_velocity_mps 327.68 is outside what the RAD block holds (1 to 32767 steps of 0.01)"},
      {"nyquist 0.005", with([](WriteOptions& o) { o.nyquist_velocity_mps = 0.005f; }),
       "invalid option: nyquist_velocity_mps 0.005 is outside what the RAD block holds (1 to 32767 steps of 0.01)"},
      {"nyquist 0.006", with([](WriteOptions& o) { o.nyquist_velocity_mps = 0.006f; }), ""},
      {"range 50", with([](WriteOptions& o) { o.unambiguous_range_m = 50.0f; }), ""},
      {"range 49.9", with([](WriteOptions& o) { o.unambiguous_range_m = 49.9f; }),
       "invalid option: unambiguous_range_m 49.9 is outside what the RAD block holds (1 to 32767 steps of 100)"},
      {"range 3276749", with([](WriteOptions& o) { o.unambiguous_range_m = 3276749.0f; }), ""},
      {"range 3276750", with([](WriteOptions& o) { o.unambiguous_range_m = 3276750.0f; }),
       "invalid option: unambiguous_range_m 3276750 is outside what the RAD block holds (1 to 32767 steps of 100)"},
      {"icao blank", with([](WriteOptions& o) { o.icao = "K TLX"; }),
       "site identifier: \"K TLX\" must be 1 to 4 characters from [A-Za-z0-9_]"},
      {"volume 1000", with([](WriteOptions& o) { o.volume_number = 1000; }), "invalid option: volume_number 1000 is outside 1 to 999"},
      {"max error", with([](WriteOptions& o) { o.max_range_error_m = -1.0; }), "invalid option: max_range_error_m -1 must be zero or more"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_error(v, c.options), c.error) << c.what;
  // The limits themselves are allowed: a pole, and a longitude of a full turn.
  auto edge = one_ref_volume();
  edge.latitude = 90.0;
  edge.longitude = -360.0;
  EXPECT_EQ(plan_error(edge, {}), "");
  // An absent coordinate and one no position has (a TDWR file's latitude 32926, NaN) are told apart.
  struct Position {
    const char* what;
    std::optional<double> latitude, longitude, altitude;
    std::string error;
  };
  const std::string set = "; set Volume::location to the radar's position";
  const std::string range = " is out of range (latitude within 90 degrees, longitude within 360 and a finite height)" + set;
  // Only one coordinate per row is wrong or absent, so the message must name that one. NaN and
  // infinity count as present but impossible, which gives a different text from an absent value.
  for (const Position& c : {
           Position{"no latitude", std::nullopt, 0.0, 0.0, "the volume has no site latitude" + set},
           Position{"impossible latitude", 32926.0, 0.0, 0.0, "the volume's site latitude 32926" + range},
           Position{"NaN latitude", std::nan(""), 0.0, 0.0, "the volume's site latitude NaN" + range},
           Position{"no longitude", 1.0, std::nullopt, 0.0, "the volume has no site longitude" + set},
           Position{"longitude 360.5", 1.0, 360.5, 0.0, "the volume's site longitude 360.5" + range},
           Position{"no height", 1.0, 2.0, std::nullopt, "the volume has no site height" + set},
           Position{"infinite height", 1.0, 2.0, HUGE_VAL, "the volume's site height inf" + range},
       }) {
    // The volume is reused, so the three coordinates are set anew for every row; otherwise the
    // fault of one row would carry over to the next.
    edge.latitude = c.latitude;
    edge.longitude = c.longitude;
    edge.altitude = c.altitude;
    EXPECT_EQ(plan_error(edge, {}), c.error) << c.what;
  }
}

// Blanks around the name are trimmed and its case is kept. Of five letters the second is dropped,
// KABCD giving KBCD, while K1BCD is cut to its first four characters. Other characters are left
// out and short names are filled with underscores, so A-B becomes AB__. An explicit identifier
// wins over the name and is filled up in the same way.
TEST(Plan, SiteIdentifierFromTheInstrumentName) {
  struct Case {
    const char* name;
    std::optional<std::string> icao;
    std::string site;
  };
  for (const Case& c : {Case{" ktlx ", {}, "ktlx"}, Case{"KABCD", {}, "KBCD"}, Case{"K1BCD", {}, "K1BC"},
                        Case{"A-B", {}, "AB__"}, Case{"x", std::string("KTL"), "KTL_"}}) {
    auto v = one_ref_volume();
    v.global_attrs.instrument_name = c.name;
    WriteOptions o;
    o.icao = c.icao;
    auto p = plan_with_codings(v, {}, o);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->summary.site, c.site) << c.name;
  }
  auto v = one_ref_volume();
  v.global_attrs.instrument_name = "***";
  EXPECT_EQ(plan_error(v, {}), "site identifier: instrument name \"***\" has no letters or digits; set WriteOptions::icao");
  // A Level III product's three-letter radar id is never padded into a site.
  v.provenance.source_format = model::SourceFormat::NexradLevel3;
  v.global_attrs.instrument_name = "TLX";
  EXPECT_EQ(plan_error(v, {}), "site identifier: instrument name \"TLX\" of a Level III product is no four-letter ICAO id, "
                               "which Level II needs; set WriteOptions::icao");
  // An explicit identifier lifts the refusal, and so does a name that already has four letters,
  // even for a Level III source.
  WriteOptions named;
  named.icao = "KTLX";
  EXPECT_EQ(plan_error(v, named), "");
  v.global_attrs.instrument_name = "KTLX";
  EXPECT_EQ(plan_error(v, {}), "");
}

// The volume number comes from the three digits after the dot of the source's version, 045 giving
// 45. ARCHIVE2.5 and AR2V0006.0 both fall back to 1, since 0 is no valid number and the 5 is not
// taken over. The older version names also earn a note, because the output is written under
// another one.
TEST(Plan, VolumeNumberAndTapeNameFromALevelTwoSource) {
  struct Case {
    const char* version;
    uint16_t number;
    const char* note;  // names the version text, or empty for no note
  };
  for (const Case& c : {Case{"AR2V0006.045", 45, ""}, Case{"AR2V0001.001", 1, "AR2V0001"}, Case{"ARCHIVE2.5", 1, "ARCHIVE2"},
                        Case{"AR2V0006.0", 1, ""}}) {
    auto v = one_ref_volume();
    v.provenance.source_format = model::SourceFormat::NexradLevel2;
    v.provenance.source_version = c.version;
    auto p = plan_with_codings(v, {}, {});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->volume_number, c.number) << c.version;
    EXPECT_EQ(std::string(p->tape_name.begin(), p->tape_name.end()), std::string(c.version).starts_with("AR2V0006") ? "AR2V0006" : "AR2V0006");
    const std::string note = std::string("the source's header version ") + c.note +
                             " names a Message 1 archive; written as AR2V0006 for the Message 31 radials";
    const bool has = std::find(p->summary.notes.begin(), p->summary.notes.end(), note) != p->summary.notes.end();
    EXPECT_EQ(has, *c.note != '\0') << c.version;
  }
}

// The limit of 32 counts the sweeps that are written, not those in the volume. With 33 full sweeps
// planning fails; once sweep 5 has no rays the same volume passes, and the empty sweep is listed
// as skipped.
TEST(Plan, SweepsToWriteAndLeaveOut) {
  std::vector<model::Sweep> sweeps;
  for (int i = 0; i < 33; ++i) {
    auto s = make_sweep(2, 3);
    // Starts the sweeps 30 s apart so that they still count as one scan cycle; sweeps 600 s apart
    // are refused for that reason in a later test.
    for (auto& t : s.time) t += i * 30.0;
    (void)s.add_field(float_field(FieldName::Known::DBZH, 2, 3, {}));
    s.fixed_angle = static_cast<float>(i) * 0.5f;
    sweeps.push_back(std::move(s));
  }
  auto v = make_volume(std::move(sweeps));
  EXPECT_EQ(plan_error(v, {}), "33 sweeps to write; Level II elevation numbers run from 1 to 32");
  v.sweeps[5] = make_sweep(0, 3);
  // make_sweep leaves the number at its default, so the replacement needs the number of the place
  // it takes.
  v.sweeps[5].sweep_number = 5;
  auto p = plan_with_codings(v, {}, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->sweeps.size(), 32u);
  EXPECT_EQ(p->summary.skipped_sweeps, std::vector<size_t>{5});
}

// The rays start 7 s after the reference of 12:00, so the header time is 43200000 + 7000 ms and
// not the reference itself. Days count from 1 on 1970-01-01, which makes 2024-05-01 day 19845.
TEST(Plan, HeaderTimeIsTheEarliestWrittenRayWithoutLevelTwoMetadata) {
  auto v = one_ref_volume();
  for (auto& t : v.sweeps[0].time) t += 7.0;
  auto p = plan_with_codings(v, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header_ms, 12u * 3600000 + 7000);
  EXPECT_EQ(p->header_julian_date, 19845);  // 2024-05-01
  // Byte 11 is the last digit of the volume number in the 12-character name, AR2V0006.001 here.
  EXPECT_EQ(volume_header(*p)[11], '1');
}

// Two fields compete for REF and two for VEL. DBZH beats DBZ although it was added later, so the
// name decides and not the order. The entry in field_map puts MYVEL before VRADH, which would
// match by itself. Losers are reported in the order of the sweep's fields, with the name of the
// winner.
TEST(Moments, MatchingAndSkips) {
  auto s = make_sweep(2, 3);
  (void)s.add_field(float_field(FieldName::Known::DBZ, 2, 3, {}));
  (void)s.add_field(float_field(FieldName::Known::DBZH, 2, 3, {}));
  (void)s.add_field(float_field(FieldName::Known::VRADH, 2, 3, {}));
  (void)s.add_field(float_field(FieldName::parse("MYVEL"), 2, 3, {}));
  (void)s.add_field(float_field(FieldName::Known::KDP, 2, 3, {}));
  WriteOptions o;
  o.field_map.emplace_back(FieldName::parse("MYVEL"), Moment::Vel);
  WriteSummary summary;
  auto plans = plan_moments(0, s, o, summary);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].field->name, FieldName(FieldName::Known::DBZH));
  EXPECT_EQ((*plans)[1].field->name.as_str(), "MYVEL");
  ASSERT_EQ(summary.skipped_fields.size(), 3u);
  EXPECT_EQ(summary.skipped_fields[0].reason, "REF carries DBZH instead");
  EXPECT_EQ(summary.skipped_fields[1].reason, "VEL carries MYVEL instead");
  EXPECT_EQ(summary.skipped_fields[2].reason, "no Message 31 moment for this quantity");
  // The polarization Hv suits a ratio such as ZDR but not reflectivity: a field known as
  // reflectivity only by its quantity is no match for REF when it is marked Hv.
  auto zdr = float_field(FieldName::Known::ZDR, 1, 1, {});
  zdr.polarization = model::Polarization::Hv;
  EXPECT_EQ(match_rank(zdr, Moment::Zdr), 1);
  auto refl = float_field(FieldName::parse("X"), 1, 1, {});
  refl.quantity = model::Quantity::Reflectivity;
  refl.polarization = model::Polarization::Hv;
  EXPECT_FALSE(match_rank(refl, Moment::Ref));
}

// Checks how positions in metres become the whole metres of a moment block. Rows with an error
// text stop at the message; the others compare first gate, spacing and the number of gates left
// out in front.
TEST(Moments, GateGeometry) {
  struct Case {
    const char* what;
    double first;
    double spacing;
    uint32_t stride;
    uint32_t gates;
    bool drop;
    std::string error;  // empty: expect first_gate_m, spacing and dropped gates below
    uint16_t first_m;
    uint16_t spacing_m;
    uint32_t dropped;
  };
  // With stride 4 a gate spans native gates at 2125, 2375, 2625 and 2875 m, so its centre is 2500
  // m and its spacing 1000 m. From -375 m in steps of 250 the gates at -375 and -125 are dropped
  // and 125 m comes first. Rounding 0.4 to 0 and 250.3 to 250 shifts gate 999 by 0.4 + 999 * 0.3 =
  // 300.1 m, above the limit.
  const std::vector<Case> cases = {
      {"plain", 2125, 250, 1, 10, false, "", 2125, 250, 0},
      {"stride 4", 2125, 250, 4, 10, false, "", 2500, 1000, 0},
      {"dropped", -375, 250, 1, 10, true, "", 125, 250, 2},
      {"before radar", -375, 250, 1, 10, false,
       "sweep 0 field DBZH: first gate at -375 m, before the radar; Message 31 holds 0 to 32767 m "
       "(WriteOptions::drop_negative_range_gates leaves out the gates before the radar)", 0, 0, 0},
      {"not whole metres", 0.4, 250.3, 1, 1000, false,
       "sweep 0 field DBZH: first gate 0.4 m and spacing 250.3 m are not whole metres: 300.100 m off at the last gate, "
       "above the 125 m allowed (WriteOptions::max_range_error_m)", 0, 0, 0},
      {"spacing 0.3", 0, 0.3, 1, 100, false, "sweep 0 field DBZH: gate spacing 0.3 m; Message 31 holds 1 to 32767 m", 0, 0, 0},
      {"16384 gates", 0, 1, 1, 16384, false, "", 0, 1, 0},
      {"16385 gates", 0, 1, 1, 16385, false, "sweep 0 field DBZH: 16385 gates exceed the 16384-gate Message 31 limit", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sweep's range counts native gates, so it needs stride times as many as the field.
    auto s = make_sweep(1, c.gates * c.stride, c.first, c.spacing);
    auto f = float_field(FieldName::Known::DBZH, 1, c.gates, {});
    f.gate_stride = c.stride;
    (void)s.add_field(std::move(f));
    WriteOptions o;
    o.drop_negative_range_gates = c.drop;
    WriteSummary summary;
    auto plans = plan_moments(0, s, o, summary);
    if (!c.error.empty()) {
      ASSERT_FALSE(plans);
      EXPECT_EQ(plans.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(plans) << plans.error().message();
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ((*plans)[0].first_gate_m, c.first_m);
    EXPECT_EQ((*plans)[0].gate_spacing_m, c.spacing_m);
    EXPECT_EQ((*plans)[0].first_gate, c.dropped);
  }
}

// Thresholds are rounded to their stored steps: 5.0 dB in tenths is 50, and -1.6 dB in eighths is
// -12.8, rounded to -13. The recombination value is cut, not rounded, so 2.9 gives 2. Float and
// double attributes are both accepted.
TEST(Moments, ThresholdsReadBackFromAttributes) {
  auto s = make_sweep(1, 2);
  auto f = float_field(FieldName::Known::DBZH, 1, 2, {});
  f.attrs.extra.emplace_back("nexrad_tover_db", model::AttrValue(model::ScalarValue(5.0f)));
  f.attrs.extra.emplace_back("nexrad_snr_threshold_db", model::AttrValue(model::ScalarValue(-1.6)));
  f.attrs.extra.emplace_back("nexrad_recombination", model::AttrValue(model::ScalarValue(2.9f)));
  (void)s.add_field(std::move(f));
  WriteSummary summary;
  auto plans = plan_moments(0, s, {}, summary);
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].tover, 50);
  EXPECT_EQ((*plans)[0].snr_threshold, -13);
  EXPECT_EQ((*plans)[0].control_flags, 2);
}

// Covers the small functions that turn ray metadata into stored values, including what they do
// with times, velocities and angles that cannot be used.
TEST(Rays, OrderTimesAndValues) {
  std::vector<RayTime> times;
  // The times 30, 40, 0, 10, 20 are an ascending run that was stored from another ray, so turning
  // the order to begin at ray 2 restores it. The flag set to false keeps the stored order.
  for (int t : {30, 40, 0, 10, 20}) times.emplace_back(static_cast<uint32_t>(t * 1000), 1);
  auto s = make_sweep(5, 1);
  (void)s.add_field(float_field(FieldName::Known::DBZH, 5, 1, {}));
  MomentPlan m;
  m.field = &s.fields[0];
  std::vector<MomentPlan> ms;
  ms.push_back(std::move(m));
  EXPECT_EQ(ray_order(5, ms, times, true), (std::vector<size_t>{2, 3, 4, 0, 1}));
  EXPECT_EQ(ray_order(5, ms, times, false), (std::vector<size_t>{0, 1, 2, 3, 4}));
  std::vector<RayTime> later;
  // The times 0, 10, 5, 20 do not ascend from any starting ray. No rotation repairs that, so the
  // rays stay as stored and are not sorted.
  for (int t : {0, 10, 5, 20}) later.emplace_back(static_cast<uint32_t>(t * 1000), 1);
  EXPECT_EQ(ray_order(4, ms, later, true), (std::vector<size_t>{0, 1, 2, 3}));
  const std::vector<double> bad = {0.0, NaN};
  EXPECT_EQ(ray_times(3, bad, 0).error().message(), "sweep 3 ray 1: time NaN s is not a usable offset");
  const std::vector<double> early = {-1.0};
  EXPECT_EQ(ray_times(0, early, 0).error().message(),
            "sweep 0 ray 0: time -1000 ms since 1970 is outside the Level II dates (1970 to 2149)");
  // Zero and NaN count as missing and take the fallback of 30, stored as 3000; the valid 25.5
  // keeps its own 2550. Without a fallback the missing ones become 0.
  const std::optional<std::vector<float>> nyq = std::vector<float>{0.0f, 25.5f, NaN};
  EXPECT_EQ(per_ray_raw(nyq, 3, 30.0f, 100.0), (std::vector<uint16_t>{3000, 2550, 3000}));
  EXPECT_EQ(per_ray_raw(nyq, 3, std::nullopt, 100.0), (std::vector<uint16_t>{0, 2550, 0}));
  auto nan_angle = make_sweep(4, 1);
  nan_angle.fixed_angle = NaN;
  // Sorted, the elevations are 0.4, 0.5, 0.5 and 0.6, so the median is 0.5.
  nan_angle.elevation = {0.4f, 0.5f, 0.6f, 0.5f};
  WriteSummary summary;
  EXPECT_EQ(fixed_angle(1, nan_angle, summary), 0.5f);
  EXPECT_EQ(summary.notes.at(0), "sweep 1: fixed angle NaN is not finite; Message 5 has the median ray elevation, 0.5 degrees");
}

// Builds only what radial_layout needs: moments with their gate counts and an 8-bit coding. All
// moments point to the sweep's first field, so the sweep must have one and must outlive the plan.
// With both flags at 0 the three constant blocks take 44, 12 and 20 bytes.
SweepPlan layout_plan(std::vector<std::pair<Moment, uint16_t>> moments, model::Sweep& sweep) {
  SweepPlan p;
  p.sweep = &sweep;
  p.constants.vol.extended = 0;
  p.constants.rad.has_calibration = 0;
  for (auto [moment, gates] : moments) {
    MomentPlan m;
    m.field = &sweep.fields[0];
    m.moment = moment;
    m.gate_count = gates;
    m.encoding.coding = STANDARD_CODINGS[0];
    p.moments.push_back(std::move(m));
  }
  return p;
}

// A moment block is a 28-byte header and its gates: 148 + 28 + 1832 = 2008. With 1831 gates one
// pad byte goes in front of the last block, moving it to 149 and keeping the length at 2008. If
// another block follows, the odd block stays at 148 and the pad comes after it, so VEL starts at
// 2008. An even length matters because message sizes are counted in halfwords.
TEST(Radial, LayoutPadsOddBlocks) {
  auto s = make_sweep(1, 1);
  (void)s.add_field(float_field(FieldName::Known::DBZH, 1, 1, {}));
  struct Case {
    std::vector<std::pair<Moment, uint16_t>> moments;
    std::vector<uint32_t> pointers;
    size_t length;
  };
  for (const Case& c : {Case{{{Moment::Ref, 1832}}, {72, 116, 128, 148}, 2008},
                        Case{{{Moment::Ref, 1831}}, {72, 116, 128, 149}, 2008},
                        Case{{{Moment::Ref, 1831}, {Moment::Vel, 1200}}, {72, 116, 128, 148, 2008}, 3236}}) {
    const auto l = radial_layout(layout_plan(c.moments, s), 0);
    EXPECT_EQ(l.pointers, c.pointers);
    EXPECT_EQ(l.length, c.length);
  }
  std::vector<uint8_t> buffer;
  ASSERT_TRUE(try_extend(buffer, std::vector<uint8_t>{1, 2, 3}));
  // Three bytes leave room for eight, so the growth is that of try_extend and not an exact fit.
  EXPECT_EQ(buffer.capacity(), 8u);
}

// The record is 134 frames of 2432 bytes, 325888 in all. A message body starts 28 bytes into its
// frame, and the type is the byte at 15.
TEST(MetadataRecord, LayoutAndValues) {
  auto v = one_ref_volume();
  v.latitude = -34.5;
  v.scan_strategy.vcp = 212;
  auto p = plan_with_codings(v, {}, {});
  ASSERT_TRUE(p);
  // Angles are stored as fractions of 65536 per turn. 359.999 degrees rounds to 65536, which must
  // wrap to 0 instead of overflowing 16 bits; 0.5 degrees is 91.02 and gives 91. The plan is
  // changed directly, since the record is built from it and not from the volume.
  p->sweeps[0].fixed_angle = 359.999f;
  auto r = metadata_record_bytes(*p);
  ASSERT_EQ(r.size(), 325888u);
  EXPECT_EQ(r[133 * 2432 + 15], 2);
  EXPECT_EQ((r[133 * 2432 + 42] << 8) | r[133 * 2432 + 43], 212);
  const size_t vcp = 132 * 2432 + 28;
  EXPECT_EQ((r[vcp + 22] << 8) | r[vcp + 23], 0);
  p->sweeps[0].fixed_angle = 0.5f;
  r = metadata_record_bytes(*p);
  EXPECT_EQ((r[vcp + 22] << 8) | r[vcp + 23], 91);
  // Message 18 segment 1 starts at frame 126; latitude 34 degrees 30 minutes south.
  const size_t body = 126 * 2432 + 28;
  // The southern latitude -34.5 is stored without sign as degrees and minutes, with the direction
  // as text padded to four characters.
  EXPECT_EQ(r[body + 1303], 34);
  EXPECT_EQ(r[body + 1307], 30);
  EXPECT_EQ(std::string(r.begin() + static_cast<long>(body) + 1316, r.begin() + static_cast<long>(body) + 1320), "S   ");
}

// A sink that records the size of each write and can refuse once with an interruption.
class RecordingSink final : public ByteSink {
 public:
  std::vector<uint8_t> bytes;
  std::vector<size_t> writes;
  bool interrupt_once = false;
  mirvok_radar_base::Result<size_t, IoFailure> write(std::span<const uint8_t> b) override {
    // The refused call takes no bytes and clears the flag, so a caller that repeats the same write
    // succeeds and nothing is stored twice.
    if (interrupt_once) {
      interrupt_once = false;
      return mirvok_radar_base::fail(IoFailure{std::make_error_code(std::errc::interrupted), "interrupted"});
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
    writes.push_back(b.size());
    return b.size();
  }
};

// Reads the first four bytes as a big-endian signed number; the record must have at least four.
// The bytes are widened to unsigned first, because a set top bit shifted within a signed int could
// overflow.
int32_t control_word(const std::vector<uint8_t>& r) {
  return static_cast<int32_t>((uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3]);
}

// Compresses the same records with different numbers of threads. Results must come back in record
// order whatever order the work ran in, and an empty record must still yield a valid stream.
TEST(LdmCompressor, RecordOrderFinalControlWordAndThreads) {
  // Sizes out of order, so the largest-first schedule differs from the record order.
  std::vector<std::vector<uint8_t>> records;
  for (size_t size : {1000u, 250000u, 3000u, 1200000u, 0u, 40000u}) {
    std::vector<uint8_t> r(size);
    // The size enters the pattern, so records differ from each other and a swapped pair would show
    // up when they are decompressed. The remainder stays below 251, which fits a byte.
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>((i * 7 + size) % 251 / (1 + i % 5));
    records.push_back(std::move(r));
  }
  const LdmCompressor compressor;
  std::vector<std::vector<uint8_t>> first;
  for (int threads : {1, 3, 8}) {
    for (bool final : {false, true}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, final " << final);
      // The arena limits how many threads can work on the batch, so the loop really compares one
      // thread with several.
      tbb::task_arena arena(threads);
      mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> out = std::vector<std::vector<uint8_t>>{};
      arena.execute([&] { out = compressor.batch(records, final); });
      ASSERT_TRUE(out);
      ASSERT_EQ(out->size(), records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = (*out)[i];
        const int32_t word = control_word(r);
        // The sign marks the end of the volume: only the last record of a final batch has a
        // negative word. Its magnitude is the number of compressed bytes after the word, hence the
        // 4 added for the word itself.
        EXPECT_EQ(word < 0, final && i + 1 == records.size()) << i;
        EXPECT_EQ(static_cast<size_t>(std::abs(word)) + 4, r.size()) << i;
        EXPECT_EQ(r[4], 'B') << i;
        EXPECT_EQ(mirvok_radar_bzip2::testing::libbz2_decompress({r.begin() + 4, r.end()}), records[i]) << i;
      }
      // The first run, with one thread, sets the reference; later runs must match it byte for
      // byte. Final batches are left out because their last control word differs.
      if (!final) {
        if (first.empty()) first = *out;
        EXPECT_EQ(*out, first);
      }
    }
  }
}

// Records 1, 2 and 3 all fail. Record 2 is the largest and so is due first, but the error must be
// that of record 1, so that the message does not depend on the schedule.
TEST(LdmCompressor, FirstFailingRecordInOrderIsTheError) {
  const std::vector<size_t> sizes = {10, 10, 500, 10};
  const auto out = LdmCompressor().compress(
      sizes,
      [](size_t i, std::vector<uint8_t>& scratch) -> mirvok_radar_base::Result<std::span<const uint8_t>, WriteError> {
        if (i >= 1) return mirvok_radar_base::fail(WriteError::limit_exceeded(fmt::format("record {}", i)));
        // The returned span points into the scratch buffer that the compressor passed in, so it
        // stays valid after the callback returns, which a local vector would not.
        scratch.assign(10, 1);
        return std::span<const uint8_t>(scratch);
      },
      true);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("record 1"), std::string::npos) << out.error().message();
}

// An interrupted write is no failure: the chain tries again. The sink that refused once must end
// up with the same bytes, and the count must stay 3, so the refused attempt is not counted.
TEST(OutputChain, InterruptedWritesAreRetried) {
  RecordingSink plain;
  RecordingSink interrupted;
  interrupted.interrupt_once = true;
  for (RecordingSink* s : {&plain, &interrupted}) {
    OutputChain chain(*s, false);
    ASSERT_TRUE(chain.write(std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(chain.finish());
    EXPECT_EQ(chain.count(), 3u);
  }
  EXPECT_EQ(plain.bytes, interrupted.bytes);
}

// Cuts of 3, 1 and 2 rays, 20 s apart.
model::Volume three_cut_volume() {
  std::vector<model::Sweep> sweeps;
  for (uint32_t rays : {3u, 1u, 2u}) {
    auto s = make_sweep(rays, 2);
    // The vector's size is the index of the sweep being built, so the offsets are 0, 20 and 40 s.
    // This works only because the sweep is pushed at the end of the loop body.
    for (auto& t : s.time) t += static_cast<double>(sweeps.size()) * 20.0;
    (void)s.add_field(float_field(FieldName::Known::DBZH, rays, 2, {}));
    s.fixed_angle = static_cast<float>(sweeps.size());
    sweeps.push_back(std::move(s));
  }
  return make_volume(std::move(sweeps));
}

// Follows one plan from the status of each radial through the records to the bytes, then reads the
// file back.
TEST(Encode, RadialStatusesSequenceAndRecords) {
  auto v = three_cut_volume();
  auto p = plan_with_codings(v, {}, {});
  ASSERT_TRUE(p) << p.error().message();
  std::vector<uint8_t> statuses;
  for (size_t c = 0; c < p->sweeps.size(); ++c) {
    for (size_t l = 0; l < p->sweeps[c].rays.size(); ++l) statuses.push_back(radial_status(*p, c, l, p->sweeps[c].rays[l]));
  }
  // The first cut gives start of volume, middle and end of cut. The one-radial cut has only a
  // start, 0. The last cut begins with 5, which marks the final cut, and ends with 4, the end of
  // the volume.
  EXPECT_EQ(statuses, (std::vector<uint8_t>{3, 1, 2, 0, 5, 4}));
  // The one-radial cut gets no end status, so readers take it for a cut cut short: said once, for it alone.
  EXPECT_EQ(p->summary.warnings, (std::vector<std::string>{"sweep 1 has one ray: Level II cannot mark the end of a "
                                                           "one-radial cut, and readers will see it as cut short"}));
  // Records of two radials (cut, position, radials, sequence): by default they run on into the
  // next cut, so that all but the last hold two; with `record_per_sweep` each cut starts its own.
  for (const bool per_sweep : {false, true}) {
    // A copy is changed, so both ways of grouping start from the same planned rays.
    Plan q = *p;
    q.radials_per_record = 2;
    q.record_per_sweep = per_sweep;
    const auto records = record_plans(q);
    // Sequence numbers advance by one per radial, starting at 4. When records run on, the second
    // holds ray 2 of cut 0 and the only ray of cut 1, numbers 6 and 7, so cut 2 starts at 8. With
    // a record per cut those two radials are split, which adds a record but leaves the numbers
    // alone.
    const std::vector<std::array<size_t, 4>> expected =
        per_sweep ? std::vector<std::array<size_t, 4>>{{0, 0, 2, 4}, {0, 2, 1, 6}, {1, 0, 1, 7}, {2, 0, 2, 8}}
                  : std::vector<std::array<size_t, 4>>{{0, 0, 2, 4}, {0, 2, 2, 6}, {2, 0, 2, 8}};
    ASSERT_EQ(records.size(), expected.size() + 1) << per_sweep;
    EXPECT_TRUE(records[0].metadata);
    for (size_t i = 0; i < expected.size(); ++i) {
      const RecordPlan& r = records[i + 1];
      EXPECT_FALSE(r.metadata);
      EXPECT_EQ((std::array<size_t, 4>{r.cut, r.position, r.radials, r.sequence}), expected[i]) << per_sweep << " " << i;
    }
  }
  WriteOptions o;
  // Without compression the frames lie at fixed offsets, so the header of the first radial can be
  // read straight from the output.
  o.compression = Compression::Uncompressed;
  o.radials_per_record = 2;
  o.volume_number = 7;
  auto out = encode_to_bytes(v, {}, o);
  ASSERT_TRUE(out);
  const auto& bytes = out->first;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "AR2V0006.007");
  // The first radial follows the metadata record and carries sequence number 4.
  const size_t first = VOLUME_HEADER_BYTES + METADATA_FRAMES * FRAME_BYTES;
  EXPECT_EQ(bytes[first + 15], 31);
  EXPECT_EQ((bytes[first + 16] << 8) | bytes[first + 17], 4);
  auto back = read_volume_from_bytes(testing::view(bytes));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->sweeps.size(), 3u);
  EXPECT_EQ(back->sweeps[1].ray_count(), 1u);
  // As the warning says: the one-radial cut reads as cut short, the others whole.
  EXPECT_EQ((std::vector<bool>{back->sweeps[0].complete, back->sweeps[1].complete, back->sweeps[2].complete}),
            (std::vector<bool>{true, false, true}));
  o.gzip = true;
  auto gz = encode_to_bytes(v, {}, o);
  ASSERT_TRUE(gz);
  // First byte of the gzip signature: the wrapping covers the volume header too, and the reader
  // must undo it by itself.
  EXPECT_EQ(gz->first[0], 0x1f);
  auto back_gz = read_volume_from_bytes(testing::view(gz->first));
  ASSERT_TRUE(back_gz) << back_gz.error().message();
}

// Status messages between radials must keep their place through planning, grouping, writing and
// reading, though the source counts by sweep and ray and the writer by radials written.
TEST(Encode, MessagesAmongTheRadialsStandWhereTheyStood) {
  auto v = three_cut_volume();
  v.provenance.source_format = model::SourceFormat::NexradLevel2;
  // Three RDA status frames of the source, told apart by a byte of their bodies.
  const auto frame = [](uint8_t mark) {
    std::vector<uint8_t> f(FRAME_BYTES, 0);
    f[12] = 0;
    f[13] = 68;  // 136 bytes: header and a 120-byte body
    f[14] = 8;
    f[15] = 2;
    f[28] = 0;
    // The mark is in the first halfword of the body, where the loop over the output finds it
    // again.
    f[29] = mark;
    return f;
  };
  // `after` is a sweep and ray of the source, `before` a count of written radials. Ray 2 of sweep
  // 0 is the third radial, so the message precedes radial 3; the last message has 6, one past the
  // final radial.
  struct Message {
    const char* where;
    std::optional<std::pair<size_t, size_t>> after;
    size_t before;  // written radial it precedes
  };
  const std::vector<Message> messages = {
      {"before the first radial", std::nullopt, 0},
      {"after the last radial of sweep 0", std::pair<size_t, size_t>{0, 2}, 3},
      {"after the last radial of the volume", std::pair<size_t, size_t>{2, 1}, 6},
  };
  passthrough::NexradMetadata metadata;
  for (size_t i = 0; i < messages.size(); ++i) {
    metadata.in_volume_messages.push_back({frame(static_cast<uint8_t>(i + 1)), 0, messages[i].after});
  }
  WriteOptions o;
  o.compression = Compression::Uncompressed;
  o.radials_per_record = 2;
  // The plan source takes the metadata by pointer, so `metadata` must stay alive and unchanged
  // until the encoding below is done.
  auto p = plan_with_codings(v, PlanSource{&metadata}, o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->carried.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(p->carried[i].before, messages[i].before) << messages[i].where;
  // Each goes into the record of the radial it precedes, the last into the last record.
  const auto records = record_plans(*p);
  ASSERT_EQ(records.size(), 4u);
  // Half-open ranges of carried messages. With two radials per record, message 0 goes before
  // radial 0, message 1 before radial 3 in the second record, and message 2 has no radial after it
  // and so joins the third.
  const std::vector<std::pair<size_t, size_t>> held = {{0, 1}, {1, 2}, {2, 3}};
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ((std::pair{records[i + 1].carried_begin, records[i + 1].carried_end}), held[i]) << i;
  }
  auto out = encode_to_bytes(v, PlanSource{&metadata}, o);
  ASSERT_TRUE(out) << out.error().message();
  std::string order;  // R for a radial, the mark's digit for a carried frame
  const auto& bytes = out->first;
  // Steps through the frames without an increment in the loop head, since the two kinds differ in
  // length: a radial is as long as its own size field says, in halfwords after the prefix, while a
  // carried message fills a whole fixed frame.
  for (size_t at = VOLUME_HEADER_BYTES + METADATA_FRAMES * FRAME_BYTES; at + 28 <= bytes.size();) {
    if (bytes[at + 15] == 31) {
      order += 'R';
      at += FRAME_PREFIX + 2 * static_cast<size_t>((bytes[at + 12] << 8) | bytes[at + 13]);
    } else {
      order += static_cast<char>('0' + bytes[at + 29]);
      at += FRAME_BYTES;
    }
  }
  EXPECT_EQ(order, "1RRR2RRR3");
  // Read again, the messages stand after the same radials as in the source.
  auto back = read_volume_with_metadata(testing::view(bytes), false);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->metadata.in_volume_messages.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(back->metadata.in_volume_messages[i].after, messages[i].after) << messages[i].where;
    EXPECT_EQ(back->metadata.in_volume_messages[i].frame, metadata.in_volume_messages[i].frame) << messages[i].where;
  }
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::write

namespace mirvok_radar_io_nexrad::write {
namespace {

// Sets only the sweep index, gate spacings and first gates that the spacing note is tested on. The
// sweep and field pointers are not set, so these plans cannot be encoded.
SweepPlan note_cut(size_t index, std::vector<std::pair<uint16_t, uint16_t>> spacing_first) {
  SweepPlan c;
  c.sweep_index = index;
  for (auto [spacing, first] : spacing_first) {
    MomentPlan m;
    m.gate_spacing_m = spacing;
    m.first_gate_m = first;
    c.moments.push_back(std::move(m));
  }
  return c;
}

// Spacings of 500 and 1000 m are 2 and 4 times the smallest and need no note; 300 m is neither. In
// the last row the spacings agree, but the smallest first gate is 0, so it is sweep 0, starting at
// 2125 m, that does not fit.
TEST(Notes, PyartSpacing) {
  struct Case {
    const char* what;
    std::vector<SweepPlan> cuts;
    std::string note;  // empty: no note
  };
  std::vector<Case> cases;
  cases.push_back({"250 and 1000", {note_cut(0, {{250, 2125}}), note_cut(1, {{1000, 2125}})}, ""});
  cases.push_back({"250 and 500", {note_cut(0, {{250, 2125}}), note_cut(1, {{500, 2125}})}, ""});
  cases.push_back({"250 and 300", {note_cut(0, {{250, 2125}}), note_cut(1, {{300, 2125}})},
                   "Py-ART 2.3 cannot open this file: it reads every moment on the smallest gate spacing (250 m, sweeps 0) "
                   "from the smallest first gate (2125 m), and a moment on another only when its gates are 2 or 4 times as "
                   "long (\"Gate spacing is neither 1/4 or 1/2\"), which those of sweeps 1 are not; leave out one kind for "
                   "Py-ART"});
  cases.push_back({"other first gate", {note_cut(0, {{250, 2125}}), note_cut(1, {{250, 0}})}, "sweeps 0"});
  for (const auto& c : cases) {
    WriteSummary s;
    pyart_spacing_note(c.cuts, s);
    if (c.note.empty()) {
      EXPECT_TRUE(s.notes.empty()) << c.what;
    } else {
      ASSERT_EQ(s.notes.size(), 1u) << c.what;
      EXPECT_NE(s.notes[0].find(c.note), std::string::npos) << c.what << ": " << s.notes[0];
    }
  }
}

// One sweep triggers three notes at once; then the Nyquist option removes one of them, and two
// sweeps far apart in time make planning fail.
TEST(Notes, RayOrderNyquistAndMixedCycles) {
  // A sweep stored from ray 2 on, and missing its last ray in the written field.
  auto s = make_sweep(5, 2);
  s.time = {30, 40, 0, 10, 20};
  std::vector<float> values(10, 10.0f);
  auto f = float_field(FieldName::Known::VRADH, 5, 2, values);
  // Ray 1 has no data in the only written moment and is left out. By time the order would be 2, 3,
  // 4, 0, 1, so the expected order ends at ray 0.
  f.absent_rows = {1};
  (void)s.add_field(std::move(f));
  std::vector<model::Sweep> sweeps;
  sweeps.push_back(std::move(s));
  auto v = make_volume(std::move(sweeps));
  auto p = plan_with_codings(v, {}, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->sweeps[0].rays, (std::vector<size_t>{2, 3, 4, 0}));
  const auto& notes = p->summary.notes;
  // Compares whole notes, so the lists of sweeps and the counts inside the text are checked as
  // well.
  const auto has = [&](const std::string& n) { return std::find(notes.begin(), notes.end(), n) != notes.end(); };
  EXPECT_TRUE(has("rays written in the order they were collected, from the earliest, in sweeps stored from another "
                  "azimuth: 0 (from ray 2)"));
  EXPECT_TRUE(has("rays without data of a written moment left out of sweeps 0 (1 of 5)"));
  EXPECT_TRUE(has("VEL written without a Nyquist velocity (0 in the RAD block) on radials of sweeps 0; the source has "
                  "none (WriteOptions::nyquist_velocity_mps supplies one)"));
  WriteOptions o;
  o.nyquist_velocity_mps = 30.0f;
  auto q = plan_with_codings(v, {}, o);
  ASSERT_TRUE(q);
  for (const auto& n : q->summary.notes) EXPECT_EQ(n.find("VEL written without"), std::string::npos);
  // Two sweeps collected 600 s apart are two scan cycles.
  std::vector<model::Sweep> two;
  for (int i = 0; i < 2; ++i) {
    auto t = make_sweep(3, 2);
    // The second sweep starts 600 s after the first, too long for one cycle. Planning must refuse
    // the volume instead of writing both as cuts of one scan.
    for (auto& x : t.time) x += i * 600.0;
    t.fixed_angle = 0.5f + static_cast<float>(i);
    (void)t.add_field(float_field(FieldName::Known::DBZH, 3, 2, {}));
    two.push_back(std::move(t));
  }
  const auto mixed = plan_with_codings(make_volume(std::move(two)), {}, {});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, WriteError::Kind::MixedScanCycles);
  EXPECT_TRUE(mixed.error().message().starts_with("the volume holds more than one scan cycle ("));
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::write

namespace mirvok_radar_io_nexrad::write {
namespace {

// Fails in one of two ways: by default it reports success but takes no bytes, and with fail_hard
// it returns a system error.
class RefusingSink final : public ByteSink {
 public:
  bool fail_hard = false;
  mirvok_radar_base::Result<size_t, IoFailure> write(std::span<const uint8_t>) override {
    if (fail_hard) return mirvok_radar_base::fail(IoFailure{std::make_error_code(std::errc::no_space_on_device), "No space left on device"});
    // Zero bytes taken means no progress. Repeating the write would go on forever, so encode has
    // to turn this into an error.
    return size_t{0};
  }
};

TEST(Encode, SinkFailuresBecomeIoErrors) {
  const auto v = one_ref_volume();
  RefusingSink zero;
  auto a = encode(v, {}, {}, zero);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "I/O error: failed to write whole buffer");
  // The write error keeps the underlying I/O failure, so a caller can test its code, such as a
  // full disk, without parsing the message. Errors that do not come from the sink have a null
  // source.
  ASSERT_NE(a.error().source(), nullptr);
  RefusingSink full;
  full.fail_hard = true;
  auto b = encode(v, {}, {}, full);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "I/O error: No space left on device");
  EXPECT_EQ(b.error().source()->code, std::errc::no_space_on_device);
  EXPECT_EQ(WriteError::no_moments().source(), nullptr);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::write

namespace mirvok_radar_io_nexrad::write {
namespace {

// A float volume as a CfRadial or ODIM reader leaves it, written in every mode and read back:
// every value within the error its moment report states, every gap still a gap.
TEST(Encode, FloatVolumeReadsBackWithinTheStatedError) {
  const uint32_t rays = 36;
  const uint32_t gates = 50;
  // Hides the writer's own Moment within this test. It holds a field name and the range its values
  // are spread over.
  struct Moment {
    FieldName name;
    float low;
    float high;
  };
  const std::vector<Moment> moments = {{FieldName::Known::DBZH, -30.0f, 75.0f},
                                       {FieldName::Known::VRADH, -40.0f, 40.0f},
                                       {FieldName::Known::ZDR, -4.0f, 8.0f},
                                       {FieldName::Known::RHOHV, 0.2f, 1.05f},
                                       {FieldName::Known::PHIDP, 0.0f, 360.0f}};
  auto s = make_sweep(rays, gates);
  for (const auto& m : moments) {
    std::vector<float> v(rays * gates);
    for (size_t i = 0; i < v.size(); ++i) {
      // The fraction moves by about 0.618 per gate, which spreads the values over the range
      // without following a regular step. No coarse grid fits them, so the codings have to round.
      const double t = std::fmod(static_cast<double>(i) * 0.618033988749, 1.0);
      // One gate in 17 is a gap, starting with gate 5. As 17 does not divide the 50 gates of a
      // ray, the gaps fall on different gates from ray to ray.
      v[i] = i % 17 == 5 ? NaN : static_cast<float>(static_cast<double>(m.low) + static_cast<double>(m.high - m.low) * t);
    }
    (void)s.add_field(float_field(m.name, rays, gates, v));
  }
  std::vector<model::Sweep> sweeps;
  sweeps.push_back(std::move(s));
  const auto volume = make_volume(std::move(sweeps));
  for (const Quantization mode : {Quantization::Precise, Quantization::Compatible, Quantization::Standard}) {
    SCOPED_TRACE(quantization_word(mode));
    WriteOptions o;
    o.quantization = mode;
    auto out = encode_to_bytes(volume, {}, o);
    ASSERT_TRUE(out) << out.error().message();
    auto back = read_volume_from_bytes(testing::view(out->first));
    ASSERT_TRUE(back) << back.error().message();
    const auto& src = volume.sweeps[0];
    const auto& got = back->sweeps.at(0);
    // The reports are the writer's own statement of its coding and largest error, so the file is
    // checked against what the caller was told and not against fixed tolerances.
    for (const auto& report : out->second.moments) {
      const auto* a = src.field(report.field);
      // The reader names the moments DBZH, VRADH, ZDR, RHOHV and PHIDP, as the source does.
      const auto* b = got.field(report.field);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(b->gates, gates);
      // About 1700 irregular values are far more than 254 codes, so the precise mode must choose
      // 16-bit words for each of these moments.
      if (mode == Quantization::Precise) {
        EXPECT_EQ(report.word_bits, 16) << report.field.as_str();
      }
      for (uint32_t r = 0; r < rays; ++r) {
        for (uint32_t g = 0; g < gates; ++g) {
          const auto x = a->gate(r, g);
          const auto y = b->gate(r, g);
          ASSERT_TRUE(x && y);
          // Gaps are compared before values: a gap read as a number, or a value lost as a gap,
          // must fail here and stop the test.
          ASSERT_EQ(x->is_value(), y->is_value()) << report.field.as_str() << " ray " << r << " gate " << g;
          if (x->is_value()) {
            // The small factor and the added 1e-6 allow for float rounding in the decoding, so
            // that a reported error of 0 does not demand identical bits.
            EXPECT_LE(std::fabs(x->value - y->value), report.max_error * 1.0001f + 1e-6f)
                << report.field.as_str() << " ray " << r << " gate " << g;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::write
