// Sweep assembly, per-ray block variables and the volume builder, on sweep files made block by
// block: range coordinates, field codings and padding, time references, ray variables,
// calibrations, editing history, georeference corrections and the builder's limits.
#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_io_dorade/blocks_test.h"
#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {
namespace {

using testing::Block;
using testing::SweepFile;
using testing::view;

// Member order matters, because the tests fill rays by position, as in Ray{1, 0, 725.0f, ...}. A
// new member in the middle would silently shift the later values.
struct Ray {
  int16_t second = 0;
  int16_t ms = 0;
  float az = 0.0f;
  float el = 0.5f;
  // Status 1 marks a ray taken while the antenna was in transition. Status 2 is kept as a number
  // but does not count as transition.
  int32_t status = 0;
  float peak = 250.0f;
  float rate = 12.0f;
  std::vector<uint16_t> dbz;  // 16-bit codes of parameter DBZ; none: no RDAT
  std::optional<std::array<float, ASIB_VALUES>> asib;
};

// The defaults describe a complete sweep with one ray of three gates, so each test changes only
// what it checks. Several expected values rest on them: the name KLTX, minute 57 and the constant
// 70.5.
struct SweepLayout {
  std::string radar = "KLTX";
  int16_t scan_mode = 1;
  float fixed = 0.5f;
  std::optional<std::vector<float>> celv = std::vector<float>{150.0f, 300.0f, 450.0f};
  std::optional<std::array<float, 16>> cfac;
  float radar_const = 70.5f;
  int16_t minute = 57;
  std::vector<Ray> rays = {Ray{0, 0, 10.0f, 0.5f, 0, 250.0f, 12.0f, {1, 2, 3}, std::nullopt}};
  std::vector<std::string> seds;
  bool big_endian = true;
};

// Writes the blocks in the order volume, radar, parameter, cells, corrections, sweep, rays,
// editing history. The DBZ parameter has scale 100 and bias 0, so code 250 reads as 2.5.
std::vector<uint8_t> sweep_file(const SweepLayout& s) {
  SweepFile f{s.big_endian, {}};
  // The VOLD seconds stay 0 whatever the rays say, so a sweep's start is the full minute and ray
  // times count from there.
  f.add(f.vold(2014, 7, 3, 21, s.minute, 0));
  Block radd = f.radd(s.radar, 0, s.scan_mode);
  radd.f32(16, s.radar_const);
  f.add(radd).add(f.parm("DBZ", 2, 100.0f, 0.0f, -32768));
  if (s.celv) f.add(f.celv(*s.celv));
  if (s.cfac) {
    // 72 bytes are the 8-byte block head plus 16 floats of 4 bytes. Correction i therefore sits at
    // byte 8 + 4 * i, for instance the range delay, i = 2, at byte 16.
    Block c = f.block("CFAC", 72);
    for (size_t i = 0; i < 16; ++i) c.f32(8 + 4 * i, (*s.cfac)[i]);
    f.add(c);
  }
  f.add(f.swib(1, s.fixed));
  for (const Ray& r : s.rays) {
    // Day 184 is the day of the year and must agree with the VOLD date: 181 days up to the end of
    // June 2014, plus 3. The ASIB and RDAT blocks that follow an RYIB belong to its ray, so the
    // order inside this loop matters.
    f.add(f.ryib(184, 21, s.minute, r.second, r.ms, r.az, r.el, r.status, r.peak, r.rate));
    if (r.asib) {
      Block a = f.block("ASIB", 80);
      for (size_t i = 0; i < ASIB_VALUES; ++i) a.f32(8 + 4 * i, (*r.asib)[i]);
      f.add(a);
    }
    if (!r.dbz.empty()) f.add(f.rdat16("DBZ", r.dbz));
  }
  for (const std::string& t : s.seds) f.add(f.block("SEDS", 8).text(8, t));
  return f.data;
}

// Runs the whole path from bytes to volume and hands back the first error. The bytes of each sweep
// are a temporary that is gone before finish, so this relies on append keeping no view into them.
mirvok_radar_base::Result<model::Volume, DoradeError> build(const std::vector<SweepLayout>& layouts) {
  DoradeVolumeBuilder b;
  for (const SweepLayout& s : layouts) MIRVOK_TRY(b.append(view(sweep_file(s))));
  // finish is called on an rvalue and uses the builder up, so b must not be touched afterwards.
  return std::move(b).finish();
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a failure
// the caller goes on with an empty volume, which is why tests check the sweep count or use at(0)
// before reading a sweep. The error text is only evaluated when the check fails.
model::Volume build_ok(const std::vector<SweepLayout>& layouts) {
  auto v = build(layouts);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : model::Volume{};
}

TEST(DoradeAssembly, RangeCoordinates) {
  struct Case {
    std::string name;
    std::optional<std::vector<float>> celv;
    std::optional<float> range_delay;
    model::RangeCoord expected;
  };
  // The delay is added to each range, so -10 turns 150 into 140. Cells at 150, 300, 452 have a
  // mean spacing of (452 - 150) / 2 = 151, which puts the middle cell at 301, 1 m off, and still
  // count as uniform. With 460 the mean is 155 and the middle cell is 5 m off, so the ranges are
  // listed one by one. A single cell has no gap to measure and gets spacing 1.
  const std::vector<Case> cases = {
      {"uniform, delay taken off", std::vector<float>{150, 300, 450}, -10.0f, model::UniformRange{3, 140.0, 150.0}},
      {"one metre off stays uniform", std::vector<float>{150, 300, 452}, std::nullopt, model::UniformRange{3, 150.0, 151.0}},
      {"ten metres off is explicit", std::vector<float>{150, 300, 460}, -10.0f, model::ExplicitRange{{140, 290, 450}}},
      {"one cell", std::vector<float>{500}, std::nullopt, model::UniformRange{1, 500.0, 1.0}},
      {"decreasing is explicit", std::vector<float>{300, 150}, std::nullopt, model::ExplicitRange{{300, 150}}},
  };
  for (const Case& c : cases) {
    SweepLayout s;
    s.celv = c.celv;
    if (c.range_delay) {
      std::array<float, 16> cfac{};
      cfac[2] = *c.range_delay;
      s.cfac = cfac;
    }
    // A single code fits every case. The default three would be more than the one-cell and
    // two-cell layouts have room for.
    s.rays[0].dbz = {1};
    const model::Volume v = build_ok({s});
    ASSERT_EQ(v.sweeps.size(), 1u) << c.name;
    EXPECT_EQ(v.sweeps[0].range, c.expected) << c.name;
  }
}

TEST(DoradeAssembly, RangeFromTheParameterAndNoGeometry) {
  // With no CELV block the geometry comes from the PARM block: 500 cells, the first at 2000 m. A
  // spacing of 0 is replaced by 1, while 250 is taken as it is.
  for (const auto& [spacing, expected] : {std::pair<float, double>{0.0f, 1.0}, {250.0f, 250.0}}) {
    SweepFile f{true, {}};
    f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("DBZ", 2, 1, 0, 0, 500, 2000.0f, spacing));
    f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(f.rdat16("DBZ", {1}));
    DoradeVolumeBuilder b;
    ASSERT_TRUE(b.append(view(f.data)));
    EXPECT_EQ(b.volume.sweeps[0].range, model::RangeCoord(model::UniformRange{500, 2000.0, expected}));
  }
  SweepFile f{true, {}};
  // Cut to 104 bytes, the PARM block no longer carries cell geometry, and there is no CELV block
  // to fall back on, so append must fail rather than invent ranges.
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("DBZ", 2, 1, 0, 0).cut(104)).add(f.ryib(184, 0, 0, 0, 0, 0, 0));
  DoradeVolumeBuilder b;
  EXPECT_EQ(b.append(view(f.data)).error().message(),
            "invalid message at offset 0: DORADE sweep has no CELV/CSFD/PARM range metadata");
}

TEST(DoradeAssembly, SweepModes) {
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {0, "calibration"}, {1, "sector"}, {3, "rhi"}, {8, "azimuth_surveillance"}, {9, "elevation_surveillance"},
      {10, "horizontal"}, {12, "dorade_scan_mode_12"}, {65535, "dorade_scan_mode_-1"}};
  // Modes are written as unsigned but stored as signed 16-bit numbers, so 65535 comes back as -1
  // in the text. A mode with no name of its own keeps its number, as 12 does.
  for (const auto& [mode, text] : cases) {
    SweepLayout s;
    s.scan_mode = static_cast<int16_t>(mode);
    const model::Volume v = build_ok({s});
    EXPECT_EQ(v.sweeps.at(0).sweep_mode.as_str(), text) << mode;
    // Mode 9, elevation surveillance, is the one case here that sets a primary axis. The others
    // leave it empty.
    EXPECT_EQ(v.primary_axis.has_value(), mode == 9) << mode;
  }
}

TEST(DoradeAssembly, RaysAnglesAndFixedAngle) {
  SweepLayout s;
  // A fixed angle that is not a number makes the builder derive one from the ray elevations.
  s.fixed = std::nanf("");
  s.rays = {Ray{0, 250, -30.0f, 0.5f, 0, 250, 12, {1}, {}}, Ray{1, 0, 725.0f, 0.7f, 0, 250, 12, {1}, {}},
            Ray{2, 0, std::nanf(""), 3.0f, 1, 250, 12, {1}, {}}};
  const model::Volume v = build_ok({s});
  const model::Sweep& w = v.sweeps.at(0);
  // Azimuths are wrapped into one turn: -30 + 360 = 330 and 725 - 720 = 5. A NaN azimuth becomes
  // 0.
  EXPECT_EQ(w.azimuth, (std::vector<float>{330.0f, 5.0f, 0.0f}));
  // The mean of 0.5 and 0.7. The third ray, at 3.0, is in transition and is left out; with it the
  // mean would be 1.4.
  EXPECT_FLOAT_EQ(w.fixed_angle, 0.6f);
  EXPECT_EQ(w.time, (std::vector<double>{0.25, 1.0, 2.0}));
  EXPECT_EQ(v.time_reference, model::Instant::from_civil(2014, 7, 3, 21, 57, 0));
  EXPECT_EQ(w.ray_variables.antenna_transition, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(w.elevation_number, 1);
  EXPECT_TRUE(w.complete);
  ASSERT_TRUE(v.time_coverage);
  EXPECT_EQ(v.time_coverage->second, model::Instant::from_civil(2014, 7, 3, 21, 57, 2));
}

TEST(DoradeAssembly, EarlierSweepMovesTheTimeReference) {
  SweepLayout first;
  first.minute = 58;
  first.rays[0].second = 10;
  SweepLayout second;
  second.minute = 57;
  second.rays[0].second = 59;
  second.rays[0].ms = 600;  // 10.4 s before the first sweep's first ray
  const model::Volume v = build_ok({first, second});
  ASSERT_EQ(v.sweeps.size(), 2u);
  // The VOLD time (the minute's start) is each sweep's start: the reference moves back 60 s.
  EXPECT_EQ(v.time_reference, model::Instant::from_civil(2014, 7, 3, 21, 57, 0));
  // This ray was 10 s after its own start at 21:58. When the second sweep moves the reference back
  // to 21:57, times already stored must grow by the same 60 s, or the two sweeps would no longer
  // share one clock.
  EXPECT_EQ(v.sweeps[0].time[0], 70.0);
  EXPECT_EQ(v.sweeps[1].time[0], 59.6);
}

TEST(DoradeAssembly, NyquistVelocityFromTheInterpulsePeriods) {
  // Two interpulse periods give the Nyquist velocity from their difference, 1.25 ms - 1 ms = 0.25
  // ms, about 53.5 m/s at this wavelength; one period of 1 ms gives about 13.4 m/s. The expected
  // period is spelled as a difference of floats because the comparison below is exact and 0.00025f
  // could round differently.
  for (const auto& [ipps, period_s] : {std::pair<int16_t, float>{2, 1.25f / 1000.0f - 1.0f / 1000.0f}, {1, 0.001f}}) {
    SweepFile f{true, {}};
    Block radd = f.radd("R");
    // Bytes 124 and 128 hold the first two periods in milliseconds, and byte 102 says how many of
    // them count. With a count of 1 the 1.25 must be ignored.
    radd.f32(124, 1.0f).f32(128, 1.25f).i16(102, ipps);
    f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(radd).add(f.parm("DBZ", 2, 1, 0, 0)).add(f.celv({100.0f}));
    f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(f.rdat16("DBZ", {1}));
    DoradeVolumeBuilder b;
    ASSERT_TRUE(b.append(view(f.data)));
    const auto& rv = b.volume.sweeps[0].ray_variables;
    const float wavelength = 299792458.0f / (5.6f * 1e9f);
    ASSERT_TRUE(rv.nyquist_velocity);
    EXPECT_EQ(rv.nyquist_velocity->at(0), wavelength / (4.0f * period_s)) << ipps;
    // The repetition time is the first period in seconds, also when two periods are given.
    EXPECT_EQ(rv.prt->at(0), 0.001f);
    EXPECT_EQ(rv.n_samples->at(0), 64);
    // A pulse length of 150 m becomes a duration through the two-way path: 2 * 150 m over the
    // speed of light is about 1 microsecond.
    EXPECT_EQ(rv.pulse_width->at(0), static_cast<float>(2.0 * 150 / 299792458.0));
  }
}

// Every parameter becomes its own field: a name an earlier parameter carries takes the first
// free suffix, and each ray's RDAT blocks of a repeated name go to its parameters in PARM order
// (a surplus block replaces the last one's row).
TEST(DoradeAssembly, RepeatedParameterNames) {
  struct Case {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> rdat;  // one ray's RDAT blocks; block k holds the code k + 1
    std::vector<std::pair<std::string, int16_t>> fields;  // field name, its code
  };
  // In the fourth case the second DBZ cannot become DBZ_2, since a later parameter already carries
  // that name, so it becomes DBZ_3 and the last one DBZ_4. In the surplus case code 3 overwrites
  // code 2 in the second field. In the last case the second parameter gets no data and so no
  // field.
  const std::vector<Case> cases = {
      {"distinct names", {"DBZ", "VEL"}, {"DBZ", "VEL"}, {{"DBZ", 1}, {"VEL", 2}}},
      {"a pair", {"DBZ", "DBZ"}, {"DBZ", "DBZ"}, {{"DBZ", 1}, {"DBZ_2", 2}}},
      {"blocks out of PARM order", {"DBZ", "VEL", "DBZ"}, {"VEL", "DBZ", "DBZ"}, {{"DBZ", 2}, {"VEL", 1}, {"DBZ_2", 3}}},
      {"a suffix already taken", {"DBZ", "DBZ", "DBZ_2", "DBZ"}, {"DBZ", "DBZ", "DBZ_2", "DBZ"},
       {{"DBZ", 1}, {"DBZ_3", 2}, {"DBZ_2", 3}, {"DBZ_4", 4}}},
      {"a surplus block", {"DBZ", "DBZ"}, {"DBZ", "DBZ", "DBZ"}, {{"DBZ", 1}, {"DBZ_2", 3}}},
      {"one block for two", {"DBZ", "DBZ"}, {"DBZ"}, {{"DBZ", 1}}},
  };
  for (const Case& c : cases) {
    SweepFile f{true, {}};
    f.add(f.vold(2014, 7, 3, 0, 0, 0));
    for (const std::string& p : c.params) f.add(f.parm(p, 2, 1.0f, 0.0f, -32768));
    f.add(f.celv({100.0f})).add(f.ryib(184, 0, 0, 0, 0, 0, 0));
    // With scale 1 and bias 0 the decoded value equals the code, so the value in a field tells
    // which block it came from.
    for (size_t k = 0; k < c.rdat.size(); ++k) f.add(f.rdat16(c.rdat[k], {static_cast<uint16_t>(k + 1)}));
    DoradeVolumeBuilder b;
    ASSERT_TRUE(b.append(view(f.data))) << c.name;
    const model::Sweep& s = b.volume.sweeps.at(0);
    ASSERT_EQ(s.fields.size(), c.fields.size()) << c.name;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(s.fields[i].name.as_str(), c.fields[i].first) << c.name;
      EXPECT_EQ(s.fields[i].gate(0, 0)->value, c.fields[i].second) << c.name << " " << c.fields[i].first;
    }
    // A surplus block is not counted as skipped either.
    EXPECT_EQ(b.volume.provenance.skipped_message_count, 0u) << c.name;
  }
}

TEST(DoradeAssembly, IntegerFieldsPadWithNoData) {
  // bad_data -32768 does not fit 8 bits: a code that the rows leave free becomes the fill code,
  // so the gates a short row lacks read as no data rather than as the value of code 0.
  SweepFile f{true, {}};
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("DBZ", 1, 2.0f, 0.0f, -32768).cut(104)).add(f.celv({1, 2, 3}));
  f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(f.rdat8("DBZ", {-128, 0}));
  // This ray has no RDAT block at all, so its whole row must be padded.
  f.add(f.ryib(184, 0, 0, 1, 0, 0, 0));
  f.add(f.ryib(184, 0, 0, 2, 0, 0, 0)).add(f.rdat8("DBZ", {4, 0, 6}));
  DoradeVolumeBuilder b;
  ASSERT_TRUE(b.append(view(f.data)));
  auto v = std::move(b).finish();
  ASSERT_TRUE(v) << v.error().message();
  const model::Field& field = v->sweeps[0].fields.at(0);
  ASSERT_EQ(field.data.storage_name(), "int8");
  const auto& coding = std::get<model::IntData<int8_t>>(field.data.base()).coding;
  // The rows use -128, 0, 4 and 6. The lowest code is thus a real value, and -127, the next one
  // up, is free to mean no data.
  EXPECT_EQ(coding.fill, int8_t{-127});
  using model::GateReading;
  using model::GateStatus;
  // Code -128 over scale 2 gives -64, so the lowest code must not be mistaken for missing data.
  EXPECT_EQ(field.gate(0, 0), GateReading::of(-64.0f));
  EXPECT_EQ(field.gate(0, 1), GateReading::of(0.0f));
  EXPECT_EQ(field.gate(0, 2), GateReading::of_status(GateStatus::NoData));
  EXPECT_EQ(field.gate(1, 0), GateReading::of_status(GateStatus::NoData));
  EXPECT_EQ(field.gate(2, 2), GateReading::of(3.0f));
}

TEST(DoradeAssembly, IntegerFieldsWithEveryCodeUsedBecomeFloats) {
  SweepFile f{true, {}};
  std::vector<int8_t> all(256);
  // Fills the row with each of the 256 possible codes once, from -128 to 127. The bad-data value
  // 1000 does not fit 8 bits, so no code is left to mark a missing gate.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<int8_t>(i - 128);
  std::vector<float> ranges(256);
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = 100.0f * static_cast<float>(i + 1);
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("DBZ", 1, 2.0f, 1.0f, 1000).cut(104)).add(f.celv(ranges));
  f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(f.rdat8("DBZ", all));
  // This row lacks 255 of the 256 gates and so needs a fill value, which only a wider storage type
  // can supply.
  f.add(f.ryib(184, 0, 0, 1, 0, 0, 0)).add(f.rdat8("DBZ", {5}));
  DoradeVolumeBuilder b;
  ASSERT_TRUE(b.append(view(f.data)));
  auto v = std::move(b).finish();
  ASSERT_TRUE(v) << v.error().message();
  const model::Field& field = v->sweeps[0].fields.at(0);
  ASSERT_EQ(field.data.storage_name(), "float32");
  // Decoding subtracts the bias and then divides by the scale: (-128 - 1) / 2 = -64.5, and for the
  // second ray (5 - 1) / 2 = 2.
  EXPECT_EQ(field.gate(0, 0), model::GateReading::of(-64.5f));
  EXPECT_EQ(field.gate(1, 0), model::GateReading::of(2.0f));
  EXPECT_FALSE(field.gate(1, 1)->is_value());
}

TEST(DoradeAssembly, SixteenBitFieldsKeepTheirBadDataCode) {
  SweepLayout s;
  // 0x8000 is the bit pattern of -32768, the bad-data value of the parameter. It fits 16 bits, so
  // it serves as the fill code both for a gate stored as bad and for the third gate, which the
  // first row lacks.
  s.rays = {Ray{0, 0, 0, 0.5f, 0, 250, 12, {0x8000, 250}, {}}, Ray{1, 0, 1, 0.5f, 0, 250, 12, {7, 8, 9}, {}}};
  const model::Volume v = build_ok({s});
  const model::Field& field = v.sweeps[0].fields.at(0);
  EXPECT_EQ(field.data.storage_name(), "int16");
  EXPECT_EQ(std::get<model::IntData<int16_t>>(field.data.base()).coding.fill, int16_t{-32768});
  EXPECT_EQ(field.gate(0, 0), model::GateReading::of_status(model::GateStatus::NoData));
  EXPECT_EQ(field.gate(0, 1), model::GateReading::of(2.5f));
  EXPECT_EQ(field.gate(0, 2), model::GateReading::of_status(model::GateStatus::NoData));
  EXPECT_EQ(field.attrs.long_name, "DBZ description");
  EXPECT_EQ(field.attrs.units, "dBZ");
}

TEST(DoradeAssembly, SweepCutShortIsIncomplete) {
  SweepLayout s;
  s.rays = {Ray{0, 0, 0, 0.5f, 0, 250, 12, {1, 2, 3}, {}}, Ray{1, 0, 1, 0.5f, 0, 250, 12, {4, 5, 6}, {}}};
  std::vector<uint8_t> data = sweep_file(s);
  // Removes the last 16-bit code, so the closing RDAT block claims more bytes than the file holds.
  // The sweep is still accepted with both rays and is only marked as incomplete.
  data.resize(data.size() - 2);
  DoradeVolumeBuilder b;
  ASSERT_TRUE(b.append(view(data)));
  auto v = std::move(b).finish();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->sweeps[0].ray_count(), 2u);
  EXPECT_FALSE(v->sweeps[0].complete);
}

TEST(DoradeAssembly, CalibrationsAndTheirIndex) {
  SweepLayout a, b, c;
  // Only the third sweep differs. Equal calibrations are stored once, so three sweeps give two
  // entries, and the index of each ray points to its sweep's entry: 0, 0, 1.
  c.radar_const = 71.0f;
  const model::Volume v = build_ok({a, b, c});
  ASSERT_EQ(v.calibrations.size(), 2u);
  EXPECT_EQ(v.sweeps[0].ray_variables.calib_index, std::vector<int32_t>{0});
  EXPECT_EQ(v.sweeps[1].ray_variables.calib_index, std::vector<int32_t>{0});
  EXPECT_EQ(v.sweeps[2].ray_variables.calib_index, std::vector<int32_t>{1});
  const model::RadarCalibration& cal = v.calibrations[0];
  EXPECT_EQ(cal.radar_constant_h, 70.5f);
  // Converts kilowatts to dBm, where a factor of a million from kW to mW adds 60 dB: 500 kW is
  // about 87 dBm.
  EXPECT_EQ(cal.xmit_power_h, 10.0f * std::log10(500.0f) + 60.0f);
  EXPECT_EQ(cal.antenna_gain_v, 45.0f);
  EXPECT_EQ(cal.pulse_width, static_cast<float>(2.0 * 150 / 299792458.0));

  // No plausible calibration value: no calibration even with a common pulse width.
  SweepFile f{true, {}};
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.block("RADD", 144).text(8, "R")).add(f.parm("DBZ", 2, 1, 0, 0, 1));
  f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(f.rdat16("DBZ", {1}));
  DoradeVolumeBuilder builder;
  ASSERT_TRUE(builder.append(view(f.data)));
  EXPECT_TRUE(builder.volume.calibrations.empty());
  EXPECT_FALSE(builder.volume.sweeps[0].ray_variables.calib_index);
}

TEST(DoradeAssembly, InstrumentsAndEmptySweeps) {
  SweepLayout blank;
  // Sweeps without a radar name get the name DORADE and match each other, so they can share a
  // volume.
  blank.radar = "";
  const model::Volume v = build_ok({blank, blank});
  EXPECT_EQ(v.instrument_name(), "DORADE");
  EXPECT_EQ(v.sweeps.size(), 2u);

  SweepLayout other;
  other.radar = "SPOL";
  DoradeVolumeBuilder b;
  ASSERT_TRUE(b.append(view(sweep_file(SweepLayout{}))));
  EXPECT_EQ(b.append(view(sweep_file(other))).error().message(),
            "invalid message at offset 0: DORADE sweep instrument 'SPOL' does not match volume 'KLTX'");
  // A refused sweep leaves the volume as it was, with the first sweep still in it.
  EXPECT_EQ(b.volume.sweeps.size(), 1u);

  SweepLayout none;
  none.rays.clear();
  EXPECT_EQ(build({none}).error().message(), "invalid message at offset 0: DORADE sweep contains no rays");
}

TEST(DoradeAssembly, VolumeDescription) {
  SweepLayout le;
  // Only the byte order changes here, so wrong swapping would show up in the numbers below.
  le.big_endian = false;
  const model::Volume v = build_ok({le});
  EXPECT_EQ(v.source_format(), model::SourceFormat::Dorade);
  EXPECT_EQ(v.provenance.compression, "dorade-uncompressed");
  EXPECT_EQ(v.provenance.source_version, "DORADE");
  EXPECT_EQ(v.latitude, static_cast<double>(40.25f));
  EXPECT_EQ(v.longitude, static_cast<double>(-105.5f));
  EXPECT_EQ(v.altitude, 1500.0);
  // The stored float 5.6f is not exactly 5.6. The expected value must be widened to double before
  // scaling, as 5.6e9 would not compare equal.
  EXPECT_EQ(v.frequency_hz, std::vector<double>{static_cast<double>(5.6f) * 1e9});
  EXPECT_EQ(v.receiver_bandwidth_hz, 1e6f);
  EXPECT_EQ(v.beam_width_h_deg, 0.95f);
  EXPECT_FALSE(v.global_attrs.platform_is_mobile);
  const model::Attrs expected = {{"proj_name", "PROJECT"}, {"flight_num", "FL1"}, {"gen_facility", "NCAR"}};
  EXPECT_EQ(v.global_attrs.attrs, expected);
  EXPECT_EQ(v.provenance.message_count, 1u);
  EXPECT_EQ(v.provenance.decoded_ray_count, 1u);
}

TEST(DoradeAssembly, RayBlockVariables) {
  std::array<float, ASIB_VALUES> asib{};
  // Each slot holds its own index, so a value found later names its source: latitude 1.0 comes
  // from slot 1 and roll 8.0 from slot 8.
  for (size_t i = 0; i < ASIB_VALUES; ++i) asib[i] = static_cast<float>(i);
  asib[2] = 1.5f;     // altitude MSL, km
  asib[7] = -999.0f;  // heading sentinel
  asib[4] = -999.0f;  // east-west platform velocity sentinel
  SweepLayout s;
  s.rays = {Ray{0, 0, 0, 0.5f, 0, 250.0f, 12.0f, {1}, std::nullopt},
            Ray{1, 0, 1, 0.5f, 1, 0.0f, -999.0f, {1}, asib},
            Ray{2, 0, 2, 0.5f, 2, 250.0f, std::nanf(""), {1}, std::nullopt}};
  const model::Volume v = build_ok({s});
  const model::Sweep& w = v.sweeps[0];
  EXPECT_EQ(w.ray_variables.antenna_transition, (std::vector<uint8_t>{0, 1, 0}));
  // Returns null for an absent variable, so a test must assert on the pointer before passing it to
  // floats, which dereferences it.
  const auto extra = [&](std::string_view name) -> const model::ExtraVariable* {
    for (const auto& e : w.extra_variables) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  const auto floats = [](const model::ExtraVariable* e) { return std::get<std::vector<float>>(e->values.base()); };
  ASSERT_NE(extra("dorade_ryib_ray_status"), nullptr);
  EXPECT_EQ(std::get<std::vector<int32_t>>(extra("dorade_ryib_ray_status")->values.base()), (std::vector<int32_t>{0, 1, 2}));
  ASSERT_TRUE(w.ray_variables.scan_rate);
  EXPECT_EQ(w.ray_variables.scan_rate->at(0), 12.0f);
  // The -999 sentinel becomes NaN in the common variable, while the raw variable below keeps it,
  // so nothing stored in the file is lost.
  EXPECT_TRUE(std::isnan(w.ray_variables.scan_rate->at(1)));
  ASSERT_NE(extra("dorade_ryib_true_scan_rate"), nullptr);
  EXPECT_EQ(floats(extra("dorade_ryib_true_scan_rate"))[1], -999.0f);
  ASSERT_NE(extra("dorade_ryib_peak_power_kw"), nullptr);
  EXPECT_EQ(floats(extra("dorade_ryib_peak_power_kw")), (std::vector<float>{250.0f, 0.0f, 250.0f}));
  ASSERT_TRUE(w.monitoring);
  // A peak power of 0 kW has no logarithm, so the transmit power of that ray is NaN.
  EXPECT_TRUE(std::isnan(w.monitoring->radar_measured_transmit_power_h->at(1)));
  ASSERT_TRUE(w.platform_track);
  const model::PlatformTrack& t = *w.platform_track;
  // The track has one entry per ray. Rays without an ASIB block hold NaN, and only the middle ray
  // carries a position.
  EXPECT_TRUE(std::isnan(t.altitude[0]) && std::isnan(t.altitude[2]));
  EXPECT_EQ(t.altitude[1], 1500.0);
  EXPECT_EQ(t.latitude[1], 1.0);
  EXPECT_FALSE(t.heading);  // its only value was a sentinel
  ASSERT_TRUE(t.roll);
  EXPECT_EQ(t.roll->at(1), 8.0f);
  // The only east-west velocity was a sentinel, so the common variable is dropped and only the raw
  // one remains. The latitude had no sentinel and therefore gets no raw copy.
  EXPECT_EQ(extra("eastward_velocity"), nullptr);
  ASSERT_NE(extra("dorade_asib_ew_velocity_mps"), nullptr);
  ASSERT_NE(extra("dorade_asib_heading_deg"), nullptr);
  const auto heading = floats(extra("dorade_asib_heading_deg"));
  EXPECT_EQ(heading[1], -999.0f);
  EXPECT_TRUE(std::isnan(heading[0]));
  const model::Attrs comment = {{"long_name", "ASIB heading"}, {"units", "degrees"},
                                {"comment", "as stored, missing-value sentinels included (NaN: the ray has no such block)"}};
  EXPECT_EQ(extra("dorade_asib_heading_deg")->attrs, comment);
  ASSERT_NE(extra("northward_velocity"), nullptr);
  EXPECT_EQ(extra("dorade_asib_latitude_deg"), nullptr);

  // Without ASIB: no track, no motion and no ASIB variables.
  SweepLayout plain;
  const model::Volume p = build_ok({plain});
  EXPECT_FALSE(p.sweeps[0].platform_track);
  for (const auto& e : p.sweeps[0].extra_variables) EXPECT_FALSE(e.name.starts_with("dorade_asib_")) << e.name;
  // Calling back() on an empty vector is undefined, so the next check must not be reached without
  // an element.
  ASSERT_FALSE(p.sweeps[0].extra_variables.empty());
  EXPECT_EQ(p.sweeps[0].extra_variables.back().name, "dorade_celv_distance");
}

// ---- Volume builder ------------------------------------------------------------------------

TEST(DoradeBuilder, HistoryAndRayCount) {
  SweepLayout a, b, c;
  // Trailing white space is cut before entries are compared, so the first two sweeps give the same
  // text, which is kept once.
  a.seds = {"edit 1\n"};
  b.seds = {"edit 1"};
  c.seds = {"edit 2  "};
  a.rays = std::vector<Ray>(3, Ray{0, 0, 0, 0.5f, 0, 250, 12, {1}, {}});
  const model::Volume v = build_ok({a, b, c});
  EXPECT_EQ(v.global_attrs.history, "edit 1\nedit 2");
  // Three rays from the first sweep and one from each of the others. The message count goes up by
  // one per file.
  EXPECT_EQ(v.provenance.decoded_ray_count, 5u);
  EXPECT_EQ(v.provenance.message_count, 3u);
  EXPECT_EQ(build_ok({SweepLayout{}}).global_attrs.history, std::nullopt);
}

TEST(DoradeBuilder, SharedGeoreferenceCorrection) {
  std::array<float, 16> cfac{};
  // Slot i holds i / 2. Slot 5 is 2.5 km and is expected as 2500 m, slot 7 gives 3.5 and slot 15
  // gives 7.5. The sentinel in slot 10 must leave the heading correction unset.
  for (size_t i = 0; i < 16; ++i) cfac[i] = static_cast<float>(i) * 0.5f;
  cfac[10] = -999.0f;  // heading correction
  SweepLayout a, b;
  a.cfac = b.cfac = cfac;
  const model::Volume v = build_ok({a, b});
  ASSERT_TRUE(v.georeferencing_correction);
  const auto& g = *v.georeferencing_correction;
  EXPECT_EQ(g.pressure_altitude_correction, 2500.0f);
  EXPECT_EQ(g.eastward_ground_speed_correction, 3.5f);
  EXPECT_FALSE(g.heading_correction);
  EXPECT_EQ(g.tilt_correction, 7.5f);
  EXPECT_FALSE(g.azimuth_correction);
  // One differing value, 1.0 against 7.5, is enough to drop the correction for the whole volume,
  // since it could no longer hold for both sweeps. A sweep without a CFAC block has the same
  // effect.
  b.cfac->at(15) = 1.0f;
  EXPECT_FALSE(build_ok({a, b}).georeferencing_correction);
  SweepLayout no_cfac;
  EXPECT_FALSE(build_ok({a, no_cfac}).georeferencing_correction);
}

TEST(DoradeBuilder, SweepLimit) {
  const std::vector<uint8_t> one = sweep_file(SweepLayout{});
  DoradeVolumeBuilder b;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(b.append(view(one))) << i;
  // The 1025th file is refused before it is walked, even when it would not walk.
  std::vector<uint8_t> broken = one;
  // The added block states a size of 4, less than its own 8-byte head, so walking the file would
  // fail. Getting the limit message instead shows that the count is checked first.
  broken.insert(broken.end(), {'F', 'R', 'A', 'D', 0, 0, 0, 4});
  EXPECT_EQ(b.append(view(broken)).error().message(),
            "decode limit exceeded: DORADE volume declares 1025 sweeps (limit 1024)");
  auto v = std::move(b).finish();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->sweeps.size(), 1024u);
  // Sweeps are numbered from 0 in the order of their append calls. The input files are identical,
  // so the number cannot come from them.
  EXPECT_EQ(v->sweeps[1023].sweep_number, 1023u);
}

TEST(DoradeBuilder, ShortInput) {
  DoradeVolumeBuilder b;
  // Seven bytes are one short of a block head, a 4-character name and a 4-byte size, so even the
  // name must not be acted on.
  EXPECT_EQ(b.append(view({'S', 'S', 'W', 'B', 0, 0, 0})).error().message(),
            "truncated DORADE block header at offset 0: need 8 bytes, have 7");
}

}  // namespace
}  // namespace mirvok_radar_io_dorade
