/*
 * Pins the exact messages of check_volume and a few results of plausible_range. A table test
 * changes a known good volume in one way per case and compares the complete error and warning
 * lists. A second test covers Level II metadata problems and how they merge with warnings the
 * volume already carries. Rewording or reordering messages in check_volume therefore means
 * changing the expectations here too.
 */
#include "mirvok_radar_cli/validate/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_cli::validate {
namespace {

namespace m = mirvok_radar_core::model;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A fixed current time makes the upper time limit exactly 2024-05-02 12:00:00, so the cases can
// test that instant and the nanosecond after it.
const m::Instant NOW = *m::Instant::from_civil(2024, 5, 1, 12, 0, 0);

// Values are given row after row, and their number divided by gates sets the rows: 8 values at 4
// gates make 2 rows.
m::Field dbz(std::vector<float> values, uint32_t gates, uint32_t first = 0, uint32_t stride = 1) {
  m::FloatData<float> d;
  d.values = std::move(values);
  return m::Field::make(m::FieldName::parse("DBZH"), first, stride, gates, m::FieldData(std::move(d)));
}

// A sealed-looking volume: one sweep of two rays, four gates, a DBZH field of valid values.
m::Volume good() {
  m::Volume v;
  // Name, location and time are all set because each would otherwise add a message of its own to
  // the cases below.
  v.global_attrs.instrument_name = "KTLX";
  v.latitude = 35.3;
  v.longitude = -97.3;
  v.time_reference = *m::Instant::from_civil(2024, 5, 1, 0, 0, 0);
  m::Sweep s;
  // Four gates spaced 250 m apart, matching the field's four gates at stride 1, so its reach
  // equals the limit.
  s.range = m::UniformRange{4, 125.0, 250.0};
  s.push_ray(0.0, 10.0f, 0.5f);
  s.push_ray(1.0, 11.0f, 0.5f);
  // Two rows for the two rays pushed above; all values lie inside the plausible range of
  // reflectivity.
  s.fields.push_back(dbz({1, 2, 3, 4, 5, 6, 7, 8}, 4));
  v.sweeps.push_back(std::move(s));
  return v;
}

// One row of the table: change alters a fresh good volume, and errors and warnings are the
// complete lists expected afterwards, in order. An empty list means that no such message may
// appear.
struct Case {
  const char* name;
  std::function<void(m::Volume&)> change;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Many cases sit in pairs around a limit, one value that still passes and one just beyond it, so a
// comparison changed from inclusive to exclusive shows up.
TEST(CheckVolume, EveryMessage) {
  const std::vector<Case> cases = {
      {"good", [](m::Volume&) {}, {}, {}},
      {"no sweeps", [](m::Volume& v) { v.sweeps.clear(); v.global_attrs.instrument_name.clear(); }, {"has no sweeps"}, {}},
      {"sweep number", [](m::Volume& v) { v.sweeps[0].sweep_number = 1; },
       {"breaks a model invariant: sweep at index 0 has sweep_number 1"}, {}},
      {"no name", [](m::Volume& v) { v.global_attrs.instrument_name = " \xE3\x80\x80"; }, {}, {"has no radar name"}},
      {"lat 90 lon 360", [](m::Volume& v) { v.latitude = 90; v.longitude = 360; }, {}, {}},
      {"lat -90 lon -180", [](m::Volume& v) { v.latitude = -90; v.longitude = -180; }, {}, {}},
      {"lat 90.5", [](m::Volume& v) { v.latitude = 90.5; v.longitude = 10; }, {"location 90.5, 10 is not on Earth"}, {}},
      {"lon -180.5", [](m::Volume& v) { v.longitude = -180.5; }, {"location 35.3, -180.5 is not on Earth"}, {}},
      {"NaN lat", [](m::Volume& v) { v.latitude = std::numeric_limits<double>::quiet_NaN(); },
       {"location NaN, -97.3 is not on Earth"}, {}},
      {"zero", [](m::Volume& v) { v.latitude = 0; v.longitude = 0; }, {}, {"location is 0 N 0 E (probably unset)"}},
      {"no longitude", [](m::Volume& v) { v.longitude.reset(); }, {}, {"has no location"}},
      {"1984", [](m::Volume& v) { v.time_reference = *m::Instant::from_civil(1984, 12, 31, 23, 59, 59); }, {},
       {"time 1984-12-31T23:59:59Z is implausible"}},
      {"1985", [](m::Volume& v) { v.time_reference = *m::Instant::from_civil(1985, 1, 1, 0, 0, 0); }, {}, {}},
      {"now + 1 day", [](m::Volume& v) { v.time_reference = *m::Instant::from_civil(2024, 5, 2, 12, 0, 0); }, {}, {}},
      {"now + 1 day + 1 ns", [](m::Volume& v) { v.time_reference = *m::Instant::from_civil(2024, 5, 2, 12, 0, 0, 1); },
       {}, {"time 2024-05-02T12:00:00.000Z is implausible"}},
      {"no rays", [](m::Volume& v) { v.sweeps[0] = m::Sweep{}; }, {"sweep 0 has no rays"},
       {"no field of any sweep has a valid gate"}},
      {"incomplete", [](m::Volume& v) { v.sweeps[0].complete = false; }, {}, {"sweep 0 is incomplete"}},
      {"reader warnings", [](m::Volume& v) { v.provenance.warnings = {"first note", "second note"}; }, {},
       {"first note", "second note"}},
      {"azimuths", [](m::Volume& v) { v.sweeps[0].azimuth = {-0.01f, 360.01f}; }, {}, {}},
      {"azimuths outside", [](m::Volume& v) { v.sweeps[0].azimuth = {360.02f, -0.02f}; }, {},
       {"sweep 0: 2 azimuths outside 0 to 360 deg"}},
      {"NaN azimuth", [](m::Volume& v) { v.sweeps[0].azimuth[1] = NaN; }, {"sweep 0: 1 of 2 rays have no azimuth"}, {}},
      {"NaN elevation", [](m::Volume& v) { v.sweeps[0].elevation[0] = NaN; }, {},
       {"sweep 0: 1 of 2 rays have no elevation"}},
      {"Level III elevations",
       [](m::Volume& v) {
         v.provenance.source_format = m::SourceFormat::NexradLevel3;
         // The NaN would bring a missing elevation warning for other formats. For Level III only
         // the 200, above the limit of 180, is reported.
         v.sweeps[0].elevation = {NaN, 200.0f};
       },
       {}, {"sweep 0: 1 elevations outside -10 to 180 deg"}},
      {"no elevations", [](m::Volume& v) { v.sweeps[0].elevation.clear(); },
       {"breaks a model invariant: sweep elevation has 0 entries for 2 rays"}, {}},
      // The sealing copy pads short fields and widens a uniform range; only these checks see them.
      {"raster",
       [](m::Volume& v) {
         // The NaN azimuth and the spacing of 0 set below would each be an error in an ordinary
         // sweep; the raster mode turns both checks off.
         v.sweeps[0].sweep_mode = m::SweepMode::parse("raster");
         v.sweeps[0].azimuth[0] = NaN;
         v.sweeps[0].range = m::UniformRange{4, 125.0, 0.0};
       },
       {}, {}},
      {"no time", [](m::Volume& v) { v.sweeps[0].time[0] = std::numeric_limits<double>::infinity(); }, {},
       {"sweep 0: 1 of 2 rays have no time"}},
      {"explicit not increasing", [](m::Volume& v) { v.sweeps[0].range = m::ExplicitRange{{0, 100, 100, 50}}; }, {},
       {"sweep 0: explicit gate ranges do not increase"}},
      {"explicit with NaN",
       [](m::Volume& v) {
         // Both pairs that touch the NaN are skipped, and the remaining pair 5, 6 increases.
         v.sweeps[0].range = m::ExplicitRange{{0, NaN, 5, 6}};
       },
       {}, {}},
      {"spacing 0 no gates", [](m::Volume& v) { v.sweeps[0].range = m::UniformRange{0, 0.0, 0.0}; v.sweeps[0].fields.clear(); },
       {}, {"sweep 0 has no fields", "no field of any sweep has a valid gate"}},
      {"no fields", [](m::Volume& v) { v.sweeps[0].fields.clear(); }, {},
       {"sweep 0 has no fields", "no field of any sweep has a valid gate"}},
      {"rows", [](m::Volume& v) { v.sweeps[0].fields[0] = dbz({1, 2, 3, 4}, 4); },
       {"sweep 0 field DBZH: 1 rows for 2 rays"}, {}},
      {"reach", [](m::Volume& v) {
         // The field has 10 gates at stride 2 from gate 0, so it reaches 2 * 10 = 20, one more
         // than the 19 gates here.
         v.sweeps[0].range = m::UniformRange{19, 125.0, 250.0};
         // 20 values at 10 gates give 2 rows, so the row count still agrees with the rays and only
         // the reach is reported.
         v.sweeps[0].fields[0] = dbz(std::vector<float>(20, 1.0f), 10, 0, 2);
       },
       {"sweep 0 field DBZH: gates reach range gate 20, past the sweep's 19"}, {}},
      {"reach 20 passes", [](m::Volume& v) {
         // The same field with a reach of 20 against a limit of 20: equality passes.
         v.sweeps[0].range = m::UniformRange{20, 125.0, 250.0};
         v.sweeps[0].fields[0] = dbz(std::vector<float>(20, 1.0f), 10, 0, 2);
       }, {}, {}},
      {"non-finite", [](m::Volume& v) { v.sweeps[0].fields[0] = dbz({1, 2, 3, 4, 5, 6, 7, std::numeric_limits<float>::infinity()}, 4); },
       {}, {"sweep 0 field DBZH: 1 gates decode to non-finite values"}},
      {"plausible", [](m::Volume& v) { v.sweeps[0].fields[0] = dbz({-32, 2, 3, 4, 5, 6, 7, 100.5f}, 4); }, {},
       {"sweep 0 field DBZH: values -32 to 100.5 outside the plausible -100 to 100"}},
      {"all no data", [](m::Volume& v) { v.sweeps[0].fields[0] = dbz(std::vector<float>(8, NaN), 4); }, {},
       {"no field of any sweep has a valid gate"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a new volume, so changes do not carry over.
    m::Volume v = good();
    c.change(v);
    // The default metadata holds no Level II problems, which leaves the volume itself as the
    // source of messages.
    const Findings f = check_volume(v, {}, NOW);
    // EXPECT rather than ASSERT keeps the loop going after a mismatch, and the case name tells
    // which row failed.
    EXPECT_EQ(f.errors, c.errors) << c.name;
    EXPECT_EQ(f.warnings, c.warnings) << c.name;
  }
}

// The first check has a volume without warnings, so the metadata problem must appear with its
// prefix. The later one overlaps with the volume's warnings and must add only what is new.
TEST(CheckVolume, Level2MetadataProblemsAndRanges) {
  mirvok_radar_io::FormatMetadata md;
  auto nexrad = std::make_shared<mirvok_radar_io_nexrad::passthrough::NexradMetadata>();
  nexrad->errors = {"message 3 is short"};
  // The metadata shares the object behind nexrad, so replacing its errors further down also
  // changes what md reports.
  md.value = mirvok_radar_io::FormatMetadata::Nexrad(nexrad);
  EXPECT_EQ(check_volume(good(), md, NOW).warnings, std::vector<std::string>{"Level II metadata: message 3 is short"});
  // What the reader also gave as the volume's warnings (as it is, or named as metadata) shows once.
  nexrad->errors = {"message 3 is short", "incomplete volume: the input ends inside sweep 0", "message 5 is short"};
  m::Volume v = good();
  // One warning carries the prefix and the other is the bare text, which covers both forms the
  // lookup accepts.
  v.provenance.warnings = {"Level II metadata: message 3 is short", "incomplete volume: the input ends inside sweep 0"};
  // The volume's warnings come first in their own order; of the three metadata problems only
  // message 5 is left to add.
  EXPECT_EQ(check_volume(v, md, NOW).warnings,
            (std::vector<std::string>{"Level II metadata: message 3 is short",
                                      "incomplete volume: the input ends inside sweep 0",
                                      "Level II metadata: message 5 is short"}));
  // The remaining expectations cover a quantity with a range and two that fall to the default,
  // which must give no range rather than a wide one.
  EXPECT_EQ(plausible_range(m::Quantity::CorrelationCoefficient), std::pair(0.0f, 2.0f));
  EXPECT_EQ(plausible_range(m::Quantity::Other), std::nullopt);
  EXPECT_EQ(plausible_range(m::Quantity::LinearReflectivity), std::nullopt);
}

}  // namespace
}  // namespace mirvok_radar_cli::validate
