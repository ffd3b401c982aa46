/*
 * Checks how volumes are divided into scan cycles, using small synthetic sweeps whose ray times,
 * cuts and radial statuses are chosen to sit on either side of a rule. The helpers build one
 * sweep, wrap sweeps into a volume with a fixed noon reference, and reduce the resulting cycles to
 * lists of sweep indices. The first tests look at the grouping and the break texts, the next at
 * the ordering by time. The last ones run the full split and look at buffers, sweep numbers and
 * re-based times.
 */
#include "mirvok_radar_core/model/cycles.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace cycles_test {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Instant noon() { return *Instant::from_civil(2026, 12, 15, 12, 0, 0); }

// A PPI sweep of `rays` rays starting at `t0` seconds, one second apart, with one field per name.
Sweep ppi(float angle, double t0, std::vector<const char*> names = {"DBZH"}, size_t rays = 4) {
  // Ray times run from t0 to t0 + rays - 1, so with the default four rays a sweep starting at 10
  // ends at 13. The pause and coverage expectations below depend on this. A NaN t0 makes all ray
  // times NaN.
  Sweep s;
  s.fixed_angle = angle;
  for (size_t i = 0; i < rays; ++i) s.push_ray(t0 + static_cast<double>(i), static_cast<float>(i) * 90.0f, angle);
  s.range = UniformRange{3, 125, 250};
  for (const char* n : names) {
    // The buffer holds rays * 3 values because the range has 3 gates; Field::make derives the row
    // count from that length, here 12 / 3 = 4.
    s.fields.push_back(Field::make(FieldName::parse(n), 0, 1, 3,
                                   FieldData(FloatData<float>{std::vector<float>(rays * 3, 1.0f), {}})));
  }
  return s;
}

Volume volume_of(SourceFormat format, std::vector<Sweep> sweeps) {
  Volume v;
  v.provenance.source_format = format;
  v.time_reference = noon();
  for (auto& s : sweeps) v.sweeps.push_back(std::move(s));
  return v;
}

std::vector<std::vector<size_t>> cycle_sweeps(const Volume& v) {
  std::vector<std::vector<size_t>> out;
  for (const auto& c : scan_cycles(v)) out.push_back(c.sweeps);
  return out;
}

using Cycles = std::vector<std::vector<size_t>>;

TEST(ScanCycles, RepeatedCut) {
  Volume v = volume_of(SourceFormat::CfRadial1, {});
  v.sweeps.push_back(ppi(0.5f, 0));
  v.sweeps.push_back(ppi(1.5f, 10));
  // 0.54 is 0.04 degrees from sweep 0, which still counts as the same cut, while 0.56 further down
  // does not.
  v.sweeps.push_back(ppi(0.54f, 20));
  EXPECT_EQ(cycle_sweeps(v), (Cycles{{0, 1}, {2}}));
  const auto cycles = scan_cycles(v);
  ASSERT_TRUE(cycles[1].opened_by);
  EXPECT_EQ(cycles[1].opened_by->message(),
            "sweep 2 collects the cut of sweep 0 again (same mode, fixed angle, gates and fields) 20 s later");
  EXPECT_EQ(cycles[1].opened_by->debug_text(), "RepeatedCut { sweep: 2, earlier: 0, seconds_apart: Some(20.0) }");

  v.sweeps[2].fixed_angle = 0.56f;
  EXPECT_EQ(cycle_sweeps(v), (Cycles{{0, 1, 2}})) << "0.06 degrees apart is another cut";
  v.sweeps[2] = ppi(0.5f, 20, {"DBZH", "VRADH"});
  EXPECT_EQ(cycle_sweeps(v), (Cycles{{0, 1, 2}})) << "other fields";
  // Sweep 2 is rebuilt before the gate checks so that the extra field of the previous case cannot
  // be what keeps the cycle whole.
  v.sweeps[2] = ppi(0.5f, 20);
  v.sweeps[2].range = UniformRange{4, 125, 250};
  EXPECT_EQ(cycle_sweeps(v), (Cycles{{0, 1, 2}})) << "other gates";
  v.sweeps[2].range = UniformRange{3, 125.005, 250};
  EXPECT_EQ(cycle_sweeps(v), (Cycles{{0, 1}, {2}})) << "within 0.01 m";
  v.sweeps[2].sweep_mode = SweepMode::parse("sector");
  EXPECT_EQ(cycle_sweeps(v), (Cycles{{0, 1, 2}})) << "other mode";

  // The two sweeps are identical apart from their times, so in another format the second would
  // open a cycle.
  Volume level2 = volume_of(SourceFormat::NexradLevel2, {});
  level2.sweeps.push_back(ppi(0.5f, 0));
  level2.sweeps.push_back(ppi(0.5f, 10));
  EXPECT_EQ(cycle_sweeps(level2), (Cycles{{0, 1}})) << "no repeated-cut rule for Level II";
}

TEST(ScanCycles, Level2RadialStatus) {
  struct Row {
    const char* name;
    ArrayBuf status;
    bool breaks;
  };
  // 0x83 differs from 3 only in its top bit and still has to break, whereas 0x81 and 4 must not.
  // The int32 row is all 3s to show that the element type alone rules it out.
  const Row rows[] = {
      {"U8 0x83", ArrayBuf(std::vector<uint8_t>{0, 0x83, 1, 1}), true},
      {"U16 3", ArrayBuf(std::vector<uint16_t>{0, 3, 1, 1}), true},
      {"U8 without 3", ArrayBuf(std::vector<uint8_t>{0, 0x81, 1, 4}), false},
      {"other kind", ArrayBuf(std::vector<int32_t>{3, 3, 3, 3}), false},
  };
  for (const Row& r : rows) {
    Volume v = volume_of(SourceFormat::NexradLevel2, {});
    v.sweeps.push_back(ppi(0.5f, 0));
    v.sweeps.push_back(ppi(0.9f, 10));
    v.sweeps[1].extra_variables.push_back(ExtraVariable{"nexrad_radial_status", {"time"}, {4}, r.status, {}});
    // A later variable of the same name is not looked at.
    v.sweeps[1].extra_variables.push_back(
        ExtraVariable{"nexrad_radial_status", {"time"}, {4}, ArrayBuf(std::vector<uint8_t>{3, 3, 3, 3}), {}});
    // The second variable is all 3s, so the rows that expect one cycle would fail if it were
    // consulted.
    EXPECT_EQ(cycle_sweeps(v).size(), r.breaks ? 2u : 1u) << r.name;
    if (r.breaks) {
      EXPECT_EQ(scan_cycles(v)[1].opened_by->message(),
                "sweep 1 has a radial that begins a volume scan (Level II radial status 3)");
    }
  }
}

TEST(ScanCycles, Pause) {
  // The gap counts from the last ray of sweep 0, at 3 s, to the first ray of sweep 1. Exactly 240
  // s stays in the cycle; one millisecond more splits it.
  for (const auto& [gap, cycles] : std::vector<std::pair<double, size_t>>{{240.0, 1}, {240.001, 2}}) {
    Volume v = volume_of(SourceFormat::OdimH5, {});
    v.sweeps.push_back(ppi(0.5f, 0));  // ends at +3 s
    v.sweeps.push_back(ppi(1.5f, 3 + gap));
    EXPECT_EQ(cycle_sweeps(v).size(), cycles) << gap;
    if (cycles == 2) {
      const auto b = *scan_cycles(v)[1].opened_by;
      EXPECT_EQ(b.message(), "sweep 1 starts 240 s after sweep 0 ended (a scan cycle pauses at most 240 s)");
      // Absolute times near 1.8e9 s keep about 0.2 µs of the gap.
      EXPECT_TRUE(b.debug_text().starts_with("Pause { sweep: 1, previous: 0, seconds: 240.000")) << b.debug_text();
    }
  }
}

TEST(CollectionOrder, ByFirstFiniteTime) {
  std::vector<Sweep> sweeps;
  sweeps.push_back(ppi(0.5f, 100));
  sweeps.push_back(ppi(1.5f, 10));
  Sweep timeless = ppi(2.5f, 0);
  for (double& t : timeless.time) t = NaN;
  sweeps.push_back(std::move(timeless));
  sweeps.push_back(ppi(3.5f, 50));
  // The sort keys are 100, 10, 10 (taken over from sweep 1) and 50, and the stable sort keeps
  // sweep 2 right behind sweep 1.
  EXPECT_EQ(collection_order(sweeps), (std::vector<size_t>{1, 2, 3, 0}))
      << "a sweep without times follows the sweep stored before it";
  std::vector<Sweep> first_timeless;
  // With no sweep before it to take a key from, a leading sweep without times must still sort
  // ahead of one that starts at -5.
  first_timeless.push_back(Sweep{});
  first_timeless.push_back(ppi(0.5f, -5));
  EXPECT_EQ(collection_order(first_timeless), (std::vector<size_t>{0, 1}));
}

TEST(SplitScanCycles, RenumbersMovesAndRebases) {
  Volume v = volume_of(SourceFormat::CfRadial2, {});
  // Starts are 15.3, 5.3 and 305.8 s, so the collection order is 1, 0, 2. Sweep 2 opens the second
  // cycle: it repeats the 0.5 degree cut, and it also starts 287.5 s after the end at 18.3 s.
  v.sweeps.push_back(ppi(1.5f, 5.3 + 10));
  v.sweeps.push_back(ppi(0.5f, 5.3));
  v.sweeps.push_back(ppi(0.5f, 5.3 + 300.5));
  v.sweeps[0].sweep_number = 0;
  v.sweeps[1].sweep_number = 1;
  v.sweeps[2].sweep_number = 2;
  v.calibrations.push_back(RadarCalibration{});
  v.calibrations[0].time = 1.0;
  v.global_attrs.instrument_name = "XYZ";
  // The address is taken before the volume is moved away; stored sweep 1 becomes the first sweep
  // of the first part, where the same address is expected.
  const float* moved_buffer = std::get<FloatData<float>>(v.sweeps[1].fields[0].data.base()).values.data();

  const auto parts = split_scan_cycles(std::move(v));
  ASSERT_EQ(parts.size(), 2u);
  const Volume& a = parts[0];
  ASSERT_EQ(a.sweeps.size(), 2u);
  EXPECT_EQ(a.sweeps[0].fixed_angle, 0.5f) << "collection order";
  EXPECT_EQ(a.sweeps[0].sweep_number, 0u);
  EXPECT_EQ(a.sweeps[1].sweep_number, 1u);
  EXPECT_EQ(std::get<FloatData<float>>(a.sweeps[0].fields[0].data.base()).values.data(), moved_buffer)
      << "field buffers move";
  // The new reference is the first ray time cut down to a whole second: 5.3 s gives 12:00:05 and
  // leaves 0.3 s in the ray. The calibration time shifts by the same 5 s, from 1 to -4.
  EXPECT_EQ(a.time_reference, *Instant::from_civil(2026, 12, 15, 12, 0, 5));
  EXPECT_DOUBLE_EQ(a.sweeps[0].time[0], 0.3);
  ASSERT_TRUE(a.calibrations[0].time);
  EXPECT_DOUBLE_EQ(*a.calibrations[0].time, -4.0) << "calibration times move with the reference";
  ASSERT_TRUE(a.time_coverage);
  EXPECT_EQ(a.time_coverage->first, *Instant::from_civil(2026, 12, 15, 12, 0, 5, 300'000'000));
  EXPECT_EQ(a.time_coverage->second, *Instant::from_civil(2026, 12, 15, 12, 0, 18, 300'000'000));
  EXPECT_EQ(a.global_attrs.instrument_name, "XYZ");

  const Volume& b = parts[1];
  // 305.8 s after noon becomes 12:05:05 plus 0.8 s.
  EXPECT_EQ(b.time_reference, *Instant::from_civil(2026, 12, 15, 12, 5, 5));
  EXPECT_NEAR(b.sweeps[0].time[0], 0.8, 1e-9);
  EXPECT_EQ(b.sweeps[0].sweep_number, 0u);

  EXPECT_TRUE(split_scan_cycles(Volume{}).empty());
}

TEST(SplitScanCycles, OneCycleWithoutTimesKeepsTheReference) {
  Volume v = volume_of(SourceFormat::CfRadial1, {});
  // Without a finite ray time there is nothing to re-base on, so the reference must stay and no
  // coverage may be made up.
  v.sweeps.push_back(ppi(0.5f, NaN));
  const auto parts = split_scan_cycles(std::move(v));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].time_reference, noon());
  EXPECT_FALSE(parts[0].time_coverage);
}

}  // namespace cycles_test
}  // namespace mirvok_radar_core::model
