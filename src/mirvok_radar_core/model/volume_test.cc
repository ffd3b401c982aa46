/*
 * Checks the volume model's time arithmetic, sealing, calibration entries and cloning against
 * fixed expected values. Two helpers build the inputs: one makes an Instant from civil fields, the
 * other a Sweep with one ray per given time. Ray times are seconds relative to a volume's
 * time_reference, so the volume tests compare them through Volume::instant, which yields no value
 * when the result cannot be represented. Each test builds its own objects, so the tests can run in
 * any order.
 */
#include "mirvok_radar_core/model/volume.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace volume_test {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Dereferences the optional unchecked, so the fields must form a valid civil time; rejected dates
// are tested through from_civil directly.
Instant at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t ns = 0) {
  return *Instant::from_civil(y, mo, d, h, mi, s, ns);
}

// Adds each ray through push_ray, which keeps the per-ray arrays equally long until a test
// shortens one on purpose.
Sweep sweep(uint32_t number, std::vector<double> times) {
  Sweep s;
  s.sweep_number = number;
  for (const double t : times) s.push_ray(t, 0.0f, 0.5f);
  return s;
}

TEST(Instant, CivilAndOrder) {
  const Instant t = at(2026, 12, 15, 12, 0, 5, 300);
  EXPECT_EQ(t.date(), date::year_month_day(date::year(2026), date::month(12), date::day(15)));
  EXPECT_EQ(t.hour(), 12u);
  EXPECT_EQ(t.second(), 5u);
  EXPECT_LT(at(2026, 12, 15, 12, 0, 5, 299), t);
  EXPECT_LT(t, at(2026, 12, 16, 0, 0, 0));
  EXPECT_EQ(Instant::from_civil(2026, 2, 30, 0, 0, 0), std::nullopt);
  EXPECT_EQ(Instant::from_civil(2026, 1, 1, 12, 0, 60), std::nullopt) << "leap second only at 23:59";
  EXPECT_EQ(Instant::unix_epoch().unix_seconds(), 0);
  EXPECT_EQ(Instant::from_unix_seconds(86400 + 3)->second_of_day, 3u);
  // Days round down, not toward zero: one second before the epoch belongs to day -1, at second
  // 86399.
  EXPECT_EQ(Instant::from_unix_seconds(-1)->days, -1);
}

TEST(Instant, FloorToSecond) {
  EXPECT_EQ(floor_to_second(at(2026, 1, 1, 12, 0, 0, 999'999'999)), at(2026, 1, 1, 12, 0, 0));
  EXPECT_EQ(floor_to_second(at(2026, 1, 1, 12, 0, 0)), at(2026, 1, 1, 12, 0, 0));
  const Instant leap = at(2016, 12, 31, 23, 59, 60, 500'000'000);
  EXPECT_EQ(leap.second(), 60u);
  // A leap second floors to second 59, not to 60, so flooring here moves back by more than the
  // fraction.
  EXPECT_EQ(floor_to_second(leap), at(2016, 12, 31, 23, 59, 59));
}

TEST(Volume, Instant) {
  Volume v;
  v.time_reference = at(2026, 12, 15, 12, 0, 0);
  EXPECT_EQ(v.instant(NaN), std::nullopt);
  EXPECT_EQ(v.instant(INF), std::nullopt);
  EXPECT_EQ(v.instant(-INF), std::nullopt);
  EXPECT_EQ(v.instant(1e300), std::nullopt);
  // 0.4 ns rounds to zero, leaving the reference unchanged, while -0.5 ns below rounds to a full
  // -1 ns.
  EXPECT_EQ(v.instant(4e-10), v.time_reference);
  EXPECT_EQ(v.instant(-5e-10), at(2026, 12, 15, 11, 59, 59, 999'999'999)) << "halves away from zero";
  EXPECT_EQ(v.instant(5.3), at(2026, 12, 15, 12, 0, 5, 300'000'000));
  EXPECT_EQ(v.instant(86400.0 * 20), at(2027, 1, 4, 12, 0, 0));
  EXPECT_TRUE(v.instant(9.2e9)) << "within the signed 64-bit nanosecond range";
  // 9.3e9 s is 9.3e18 ns, above the signed 64-bit limit of about 9.22e18; 9.2e9 s still fits.
  EXPECT_EQ(v.instant(9.3e9), std::nullopt);
  v.time_reference = at(32767, 12, 31, 23, 0, 0);
  // Two hours past 23:00 on the last day falls in year 32768, one beyond the largest date::year.
  EXPECT_EQ(v.instant(7200), std::nullopt) << "past the calendar";
}

TEST(Instant, CalendarArithmetic) {
  const Instant t = at(2026, 12, 31, 23, 59, 59, 500'000'000);
  EXPECT_EQ(t.plus_nanos(500'000'000), at(2027, 1, 1, 0, 0, 0));
  EXPECT_EQ(t.plus_nanos(-86'400'000'000'000), at(2026, 12, 30, 23, 59, 59, 500'000'000));
  EXPECT_EQ(at(2026, 1, 1, 0, 0, 0).plus_nanos(-1), at(2025, 12, 31, 23, 59, 59, 999'999'999));
  EXPECT_EQ(t.whole_seconds_since(at(2026, 12, 31, 23, 59, 58, 600'000'000)), 0);
  // The difference is -10.000000005 s and is cut toward zero; rounding down would give -11.
  EXPECT_EQ(at(2026, 1, 1, 0, 0, 0).whole_seconds_since(at(2026, 1, 1, 0, 0, 10, 5)), -10);
  EXPECT_EQ(at(2026, 1, 1, 0, 0, 1, 2'500'000).whole_millis_since(at(2026, 1, 1, 0, 0, 0)), 1002);
  const Instant leap = at(2016, 12, 31, 23, 59, 60, 250'000'000);
  // Adding zero must keep second 60 rather than normalise it into a neighbouring second.
  EXPECT_EQ(leap.plus_nanos(0), leap);
  EXPECT_GT(leap, at(2016, 12, 31, 23, 59, 59, 999'999'999));
  EXPECT_LT(leap, at(2017, 1, 1, 0, 0, 0));
  EXPECT_EQ(Instant::from_sys(date::sys_days(date::year(2000) / 1 / 2) + std::chrono::nanoseconds(7)),
            at(2000, 1, 2, 0, 0, 0, 7));
}

TEST(Volume, RayTimeExtent) {
  Volume v;
  EXPECT_EQ(v.ray_time_extent(), std::nullopt);
  v.sweeps.push_back(sweep(0, {NaN, NaN}));
  EXPECT_EQ(v.ray_time_extent(), std::nullopt);
  v.sweeps.push_back(sweep(1, {3.0}));
  EXPECT_EQ(v.ray_time_extent(), (std::pair{*v.instant(3.0), *v.instant(3.0)}));
  // The infinite time is skipped, and the minimum comes from this last sweep, so the extent cannot
  // be read from the first and last rays.
  v.sweeps.push_back(sweep(2, {INF, -1.5, 10.0}));
  EXPECT_EQ(v.ray_time_extent(), (std::pair{*v.instant(-1.5), *v.instant(10.0)}));
}

TEST(Volume, Seal) {
  Volume empty;
  EXPECT_TRUE(empty.seal());

  Volume v;
  v.sweeps.push_back(sweep(0, {0.0}));
  Sweep second = sweep(2, {1.0});
  second.time.clear();  // would fail its own seal
  v.sweeps.push_back(std::move(second));
  // The sweep number must equal the index, and this mismatch is reported ahead of the sweep's own
  // length error.
  EXPECT_EQ(v.seal().error().message(), "sweep at index 1 has sweep_number 2");

  Volume w;
  Sweep bad = sweep(0, {0.0, 1.0});
  bad.elevation.pop_back();
  w.sweeps.push_back(std::move(bad));
  EXPECT_EQ(w.seal().error().message(), "sweep elevation has 1 entries for 2 rays");
}

TEST(RadarCalibration, SetFloatEntry) {
  RadarCalibration c;
  EXPECT_TRUE(c.set_float_entry("noise_hc", -110.5f));
  EXPECT_EQ(c.noise_hc, -110.5f);
  EXPECT_FALSE(c.set_float_entry("NOISE_HC", 1.0f));
  EXPECT_FALSE(c.set_float_entry("r_calib_time", 1.0f));
  EXPECT_FALSE(c.set_float_entry("time", 1.0f));
  EXPECT_TRUE(c.set_float_entry("receiver_slope_vx", 2.0f));
  const auto e = c.entries();
  EXPECT_EQ(e.front().first, "pulse_width");
  EXPECT_EQ(e.back(), (std::pair<std::string_view, std::optional<float>>{"receiver_slope_vx", 2.0f}));
  // Callers that index entries() depend on its order, so moving a field breaks this position.
  EXPECT_EQ(e[16], (std::pair<std::string_view, std::optional<float>>{"noise_hc", -110.5f}));
  RadarCalibration d = c;
  EXPECT_EQ(c, d);
  d.noise_hc = std::numeric_limits<float>::quiet_NaN();
  c.noise_hc = d.noise_hc;
  // Both sides hold NaN, which never equals itself, so even identical calibrations compare
  // unequal.
  EXPECT_NE(c, d) << "floats compare as numbers";
  GeoreferencingCorrection g;
  g.tilt_correction = 1.0f;
  EXPECT_EQ(g.entries()[15], (std::pair<std::string_view, std::optional<float>>{"tilt_correction", 1.0f}));
  EXPECT_EQ(g.entries()[0].first, "azimuth_correction");
}

TEST(Volume, CloneIsDeep) {
  Volume v;
  v.sweeps.push_back(sweep(0, {1.0}));
  v.scan_strategy.definition = ScanDefinition{};
  v.scan_strategy.definition->legs.push_back(ScanLeg{});
  Volume c = v.clone();
  // Changing the clone's ray times and nested legs must leave the source untouched, which shared
  // storage would not.
  c.sweeps[0].time[0] = 2.0;
  c.scan_strategy.definition->legs.clear();
  EXPECT_EQ(v.sweeps[0].time[0], 1.0);
  EXPECT_EQ(v.scan_strategy.definition->legs.size(), 1u);
  EXPECT_TRUE(v.clone_without_sweeps().sweeps.empty());
  EXPECT_EQ(v.clone_without_sweeps().scan_strategy.definition->legs.size(), 1u);
  static_assert(!std::is_convertible_v<const Volume&, Volume>, "copies are explicit");
}

}  // namespace volume_test
}  // namespace mirvok_radar_core::model
