// A volume built by hand end to end: fields of every storage kind and coding are filled row by
// row, sealed, read back, split into scan cycles and merged again.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "mirvok_radar_core/model/cycles.h"
#include "mirvok_radar_core/model/merge.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_core::model {
namespace model_test {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
const GateReading NO_DATA = GateReading::of_status(GateStatus::NoData);
const GateReading UNDETECT = GateReading::of_status(GateStatus::Undetect);
const GateReading FOLDED = GateReading::of_status(GateStatus::RangeFolded);
GateReading value(float v) { return GateReading::of(v); }

// The field starts without stored gates; fill_rows pushes them afterwards, so the coding alone
// decides how the codes read back.
template <class T>
Field int_field(const char* name, IntCoding<T> coding) {
  return Field::make(FieldName::parse(name), 0, 1, 0, FieldData(IntData<T>{{}, std::move(coding)}));
}

template <class T>
Field float_field(const char* name, FloatCoding<T> coding) {
  return Field::make(FieldName::parse(name), 0, 1, 0, FieldData(FloatData<T>{{}, std::move(coding)}));
}

// Pushes the three-gate `row` for rays 0 and 1 and its first two gates for ray 3; ray 2 is
// missing and becomes an absent row.
template <class T>
void fill_rows(Field& f, std::vector<T> row) {
  // This one code pads the short row 3 and is passed with each push. ASSERT_TRUE needs a function
  // that returns void, and on failure it leaves only this helper, so the caller goes on with a
  // field that has fewer rows.
  const T fill = f.storage_fill<T>();
  ASSERT_TRUE(f.push_row<T>(0, row, fill, "row"));
  ASSERT_TRUE(f.push_row<T>(1, row, fill, "row"));
  ASSERT_TRUE(f.push_row<T>(3, std::span<const T>(row).first(2), fill, "row"));
}

// What one field must read back as, compared by position: entry i of EXPECTED belongs to field i
// of the sweep, so a field added in build_sweep needs its entry at the same place.
struct Expected {
  const char* name;
  Quantity quantity;
  GateReading gates[3];  // rows 0, 1 and gates 0, 1 of row 3
  GateReading padded;    // gate 2 of the short row 3
};

const Expected EXPECTED[] = {
    {"DBZH", Quantity::Reflectivity, {NO_DATA, UNDETECT, value(17.0f)}, NO_DATA},
    {"VRADH", Quantity::RadialVelocity, {FOLDED, NO_DATA, value(10.0f)}, NO_DATA},
    {"REC", Quantity::EchoClassification, {value(15.0f), NO_DATA, NO_DATA}, NO_DATA},
    {"ZDR", Quantity::DifferentialReflectivity, {value(1.5f), value(-0.5f), NO_DATA}, NO_DATA},
    // Without a fill code the padding is code 0, which this coding reads as a value.
    {"KDP", Quantity::SpecificDifferentialPhase, {value(24.5f), value(0.0f), value(1.0f)}, value(-1.0f)},
    {"RHOHV", Quantity::CorrelationCoefficient, {value(0.98f), UNDETECT, NO_DATA}, NO_DATA},
    {"PHIDP", Quantity::DifferentialPhase, {value(11.0f), NO_DATA, value(21.0f)}, NO_DATA},
};

Sweep build_sweep(uint32_t number, float angle, double t0) {
  Sweep s;
  s.sweep_number = number;
  s.fixed_angle = angle;
  // Four rays, one second and 90 degrees apart, starting t0 seconds after the volume's time
  // reference.
  for (int i = 0; i < 4; ++i) s.push_ray(t0 + i, static_cast<float>(i) * 90.0f, angle);
  // The returned {0, 1} are the same two numbers that int_field and float_field hand to
  // Field::make. EXPECT is used here because ASSERT does not compile in a function that returns a
  // value.
  EXPECT_EQ(s.attach_geometry(3, 125, 250), (std::pair<uint32_t, uint32_t>{0, 1}));

  Sixteen sixteen;
  // Level i holds 5 * i, so the table runs from 0 to 75 and its last valid index is 15.
  for (size_t i = 0; i < 16; ++i) sixteen.levels[i] = static_cast<float>(i) * 5.0f;
  std::vector<Field> f;
  f.push_back(int_field<uint8_t>("DBZH", {IcdScaleOffset{2.0f, 66.0f}, {}, uint8_t{0}, uint8_t{1}, {}}));
  // Code 0 is the fill and 1 the undetect code; 100 decodes as (100 - 66) / 2 = 17.
  fill_rows<uint8_t>(f.back(), {0, 1, 100});
  f.push_back(int_field<uint16_t>(
      "VRADH", {IcdScaleOffset{2.0f, 129.0f}, std::pair<uint16_t, uint16_t>{2, 1000}, uint16_t{0}, {}, uint16_t{1}}));
  // Code 1 lies outside the valid range 2 to 1000 but still reads as range folded, so the status
  // codes count before the range. Code 1001 is past the range and reads as no data; 149 gives (149
  // - 129) / 2 = 10.
  fill_rows<uint16_t>(f.back(), {1, 1001, 149});
  f.push_back(int_field<int8_t>("REC", {LevelTable(sixteen), {}, int8_t{-1}, {}, {}}));
  // Index 3 gives 15, index 16 is one past the table and reads as no data, and -1 is the fill
  // code.
  fill_rows<int8_t>(f.back(), {3, 16, -1});
  f.push_back(int_field<int16_t>("ZDR", {CfScaleOffset{0.01, 0.0, AttrWidth::F32}, {}, int16_t{-32768}, {}, {}}));
  // Here the scale multiplies: 150 * 0.01 = 1.5 and -50 * 0.01 = -0.5.
  fill_rows<int16_t>(f.back(), {150, -50, -32768});
  f.push_back(int_field<int32_t>("KDP", {LevelTable(Masked{0xFF, 10.0f, 1.0f}), {}, {}, {}, {}}));
  // The mask keeps the low byte: 0x1FF becomes 255, and 255 / 10 - 1 = 24.5. Likewise 10 gives 0
  // and 20 gives 1.
  fill_rows<int32_t>(f.back(), {0x1FF, 10, 20});
  f.push_back(float_field<float>("RHOHV", {-9999.0f, 0.0f, std::nullopt}));
  // Floats are stored as they are, with -9999 as no data and 0 as undetect.
  fill_rows<float>(f.back(), {0.98f, 0.0f, -9999.0f});
  f.push_back(float_field<double>("PHIDP", {std::nullopt, std::nullopt, LinearTransform(IcdScaleOffset{1.0f, -1.0f})}));
  // The transform applies to stored doubles too: (10 + 1) / 1 = 11. A NaN reads as no data
  // although no fill value is set.
  fill_rows<double>(f.back(), {10.0, std::nan(""), 20.0});
  for (auto& field : f) EXPECT_TRUE(s.add_field(std::move(field)));
  return s;
}

Volume build_volume() {
  Volume v;
  v.global_attrs.instrument_name = "XSITE";
  v.provenance.source_format = SourceFormat::CfRadial2;
  v.time_reference = *Instant::from_civil(2026, 12, 15, 12, 0, 0);
  v.sweeps.push_back(build_sweep(0, 0.5f, 0));
  v.sweeps.push_back(build_sweep(1, 1.5f, 10));
  v.sweeps.push_back(build_sweep(2, 0.5f, 20));  // the lowest cut again: a second cycle
  return v;
}

void expect_gates(const Sweep& s) {
  // This has to be an ASSERT: the loop indexes EXPECTED by field number and would run past its end
  // if the sweep held more fields.
  ASSERT_EQ(s.fields.size(), std::size(EXPECTED));
  for (size_t i = 0; i < s.fields.size(); ++i) {
    const Field& f = s.fields[i];
    const Expected& e = EXPECTED[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.name.as_str(), e.name);
    EXPECT_EQ(f.quantity, e.quantity);
    EXPECT_EQ(f.rows, 4u);
    EXPECT_EQ(f.absent_rows, (std::vector<uint32_t>{2}));
    for (uint32_t g = 0; g < 3; ++g) {
      EXPECT_EQ(f.gate(0, g), e.gates[g]) << "gate " << g;
      EXPECT_EQ(f.gate(1, g), e.gates[g]) << "gate " << g;
      // For KDP the padding code reads as -1, yet the absent row must read as no data, so the
      // stored code alone cannot decide this.
      EXPECT_EQ(f.gate(2, g), NO_DATA) << "absent row";
    }
    EXPECT_EQ(f.gate(3, 0), e.gates[0]);
    EXPECT_EQ(f.gate(3, 1), e.gates[1]);
    EXPECT_EQ(f.gate(3, 2), e.padded);
    // Row 4 is past the end and gives no reading at all, unlike absent row 2, which gives a
    // no-data reading.
    EXPECT_EQ(f.gate(4, 0), std::nullopt);
  }
}

TEST(HandBuiltVolume, SealsAndReadsBack) {
  Volume v = build_volume();
  ASSERT_TRUE(v.seal());
  for (const auto& s : v.sweeps) expect_gates(s);
  EXPECT_EQ(*v.sweeps[0].range.uniform(), (UniformRange{3, 125, 250}));
  // The last ray is ray 3 of the sweep that starts at 20 s, hence 20 + 3 = 23.
  EXPECT_EQ(v.ray_time_extent(), (std::pair{*v.instant(0), *v.instant(23)}));
}

TEST(HandBuiltVolume, SplitsAndMergesBack) {
  Volume v = build_volume();
  ASSERT_TRUE(v.seal());
  const auto cycles = scan_cycles(v);
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[1].opened_by->message(),
            "sweep 2 collects the cut of sweep 0 again (same mode, fixed angle, gates and fields) 20 s later");

  std::vector<Volume> parts = split_scan_cycles(std::move(v));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].sweeps.size(), 2u);
  ASSERT_EQ(parts[1].sweeps.size(), 1u);
  // The second part gets its own time reference, 20 s later, and its ray times are shifted to
  // start at 0 again.
  EXPECT_EQ(parts[1].time_reference, *Instant::from_civil(2026, 12, 15, 12, 0, 20));
  EXPECT_EQ(parts[1].sweeps[0].time[0], 0.0);
  for (auto& p : parts) ASSERT_TRUE(p.seal());
  expect_gates(parts[1].sweeps[0]);

  // Merged again, the repeated cut joins the first sweep at 0.5 degrees 20 s later and gives
  // nothing new: all seven fields are already there.
  auto merged = merge_volumes(std::move(parts));
  ASSERT_TRUE(merged);
  auto& [volume, report] = *merged;
  EXPECT_EQ(report, (MergeReport{0, 0, 0, 7}));
  ASSERT_EQ(volume.sweeps.size(), 2u);
  EXPECT_EQ(volume.sweeps[0].fixed_angle, 0.5f);
  EXPECT_EQ(volume.sweeps[1].elevation_number, 2);
  ASSERT_TRUE(volume.seal());
  for (const auto& s : volume.sweeps) expect_gates(s);

  // A part holding a new moment on coarser gates of the same cut: it moves in with stride 2.
  Sweep extra;
  extra.fixed_angle = 0.5f;
  for (int i = 0; i < 4; ++i) extra.push_ray(1.0 + i, static_cast<float>(i) * 90.0f, 0.5f);
  // The spacing of 500 is twice the 250 of the sweep it joins, hence stride 2. Two coarse gates
  // then span 2 * 2 = 4 fine ones, one more than the 3 present.
  extra.range = UniformRange{2, 250, 500};
  extra.fields.push_back(Field::make(FieldName::parse("SNR"), 0, 1, 2,
                                     FieldData(FloatData<float>{std::vector<float>(8, 12.5f), {}})));
  // The copy must be taken before the volume is moved into the vector below.
  Volume part = volume.clone_without_sweeps();
  part.sweeps.push_back(std::move(extra));
  std::vector<Volume> two;
  two.push_back(std::move(volume));
  two.push_back(std::move(part));
  auto again = merge_volumes(std::move(two));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, (MergeReport{1, 0, 0, 0}));
  // The reference stays valid across seal(), which works in place, so the checks after it see the
  // sealed sweep.
  const Sweep& low = again->first.sweeps[0];
  ASSERT_EQ(low.fields.size(), 8u);
  EXPECT_EQ(low.fields[7].gate_stride, 2u);
  ASSERT_TRUE(again->first.seal());
  EXPECT_EQ(low.range.uniform()->gates, 4u) << "the range grows to cover the coarser field";
  EXPECT_EQ(low.fields[7].gate(3, 1), value(12.5f));
}

}  // namespace model_test
}  // namespace mirvok_radar_core::model
