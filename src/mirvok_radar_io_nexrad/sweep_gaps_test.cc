// Radials missing inside a sweep, from its azimuth numbers, angles and radial statuses.
#include "mirvok_radar_io_nexrad/sweep_gaps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace mirvok_radar_io_nexrad {
namespace {

struct Ray {
  uint16_t number;
  float azimuth;
  uint16_t status = 1;
};

// `n` rays numbered from `first`, `step` degrees apart from `start`, opened by a start radial.
std::vector<Ray> scan(uint16_t first, int n, float start, float step) {
  std::vector<Ray> out;
  for (int k = 0; k < n; ++k) {
    out.push_back(Ray{static_cast<uint16_t>(first + k), std::fmod(start + step * static_cast<float>(k) + 360.0f, 360.0f)});
  }
  out.front().status = 0;
  return out;
}

std::vector<Ray> without(std::vector<Ray> rays, size_t from, size_t to) {
  rays.erase(rays.begin() + static_cast<std::ptrdiff_t>(from), rays.begin() + static_cast<std::ptrdiff_t>(to));
  return rays;
}

struct Case {
  const char* name;
  std::vector<Ray> rays;
  bool ended;
  std::optional<std::string> text;
};

template <size_t N>
void check(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> numbers, statuses;
    std::vector<float> azimuths;
    for (const Ray& r : c.rays) {
      numbers.push_back(r.number);
      azimuths.push_back(r.azimuth);
      statuses.push_back(r.status);
    }
    const SweepGaps gaps = find_sweep_gaps(numbers, azimuths, statuses, c.ended);
    EXPECT_EQ(sweep_gap_text(0, gaps, true), c.text);
    EXPECT_EQ(gaps.empty(), !c.text.has_value());
}
}

TEST(SweepGaps, JumpsOfTheNumbersWhereTheScanJumpsToo) {
  std::vector<Ray> renumbered = scan(1, 10, 0.25f, 1.0f);  // numbers skip 6, the angles go on
  for (size_t k = 5; k < renumbered.size(); ++k) renumbered[k].number += 1;
  // Another run's radials follow from number 3, where the scan goes back too.
  std::vector<Ray> again = scan(1, 8, 10.0f, 1.0f);
  for (size_t k = 5; k < again.size(); ++k) {
    again[k].number = static_cast<uint16_t>(k - 2);
    again[k].azimuth -= 3.0f;
  }
  std::vector<Ray> headless = without(scan(1, 10, 0.0f, 0.5f), 0, 3);
  // Real sweeps' steps vary by up to a third of their usual one: a number skipped there is no gap.
  std::vector<Ray> uneven = scan(1, 6, 0.0f, 1.0f);
  for (size_t k = 3; k < uneven.size(); ++k) {
    uneven[k].number += 1;
    uneven[k].azimuth += 0.3f;
  }
  std::vector<Ray> no_angles = scan(1, 3, 0.0f, 1.0f);
  no_angles[2].number = 5;
  for (Ray& r : no_angles) r.azimuth = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"whole", scan(1, 720, 0.25f, 0.5f), true, std::nullopt},
      {"a record of 120 radials out of the middle", without(scan(1, 720, 0.25f, 0.5f), 120, 240), true,
       "sweep 0: 120 radials missing after azimuth number 120"},
      {"one radial out", without(scan(1, 360, 0.5f, 1.0f), 200, 201), true,
       "sweep 0: 1 radial missing after azimuth number 200"},
      {"across north", without(scan(1, 20, 350.0f, 1.0f), 8, 12), true,
       "sweep 0: 4 radials missing after azimuth number 8"},
      {"counter-clockwise", without(scan(1, 20, 10.0f, -1.0f), 5, 7), true,
       "sweep 0: 2 radials missing after azimuth number 5"},
      {"two gaps", without(without(scan(1, 100, 0.0f, 1.0f), 60, 70), 10, 15), true,
       "sweep 0: 5 radials missing after azimuth number 10, and 1 more gap of 10 radials"},
      {"a skipped number between neighbours is no radial lost", renumbered, true, std::nullopt},
      {"a skipped number at a step a third longer than usual", uneven, true, std::nullopt},
      {"more than half a turn lost: the angles cannot tell", without(scan(1, 360, 0.5f, 1.0f), 10, 358), true,
       "sweep 0: 348 radials missing after azimuth number 10"},
      {"no angles: the numbers tell", no_angles, true, "sweep 0: 2 radials missing after azimuth number 2"},
      {"no start radial", headless, true, "sweep 0: 3 radials missing before azimuth number 4"},
      {"no start radial, one lost", without(scan(1, 10, 0.0f, 0.5f), 0, 1), true,
       "sweep 0: 1 radial missing before azimuth number 2"},
      {"no end radial", scan(1, 30, 0.0f, 1.0f), false,
       "sweep 0: radials missing after azimuth number 30, where it ends with no end-of-elevation radial"},
      {"numbers start again", again, true,
       "sweep 0: radials missing after azimuth number 5, where the numbers start again at 3"},
  };
  check(cases);
}

// Azimuth numbers that do not count the radials (all 0, all 1, kept modulo 256, as some writers
// leave them): the angles alone tell, and a step of more than one and a half usual ones is a gap.
TEST(SweepGaps, NumbersThatDoNotRunLeaveTheAnglesToTell) {
  auto numbered = [](std::vector<Ray> rays, auto number) {
    for (size_t k = 0; k < rays.size(); ++k) rays[k].number = static_cast<uint16_t>(number(k));
    return rays;
  };
  auto zero = [](size_t) { return 0; };
  auto one = [](size_t) { return 1; };
  auto low_byte = [](size_t k) { return (k + 1) % 256; };
  const std::vector<Ray> super_res = scan(1, 720, 0.25f, 0.5f);
  // A number repeated where the scan goes on is no radial lost.
  std::vector<Ray> repeated = scan(1, 10, 0.5f, 1.0f);
  for (size_t k = 5; k < repeated.size(); ++k) repeated[k].number -= 1;
  std::vector<Ray> headless = numbered(without(scan(1, 360, 0.5f, 1.0f), 0, 120), zero);
  headless.front().status = 1;
  const Case cases[] = {
      {"all 0", numbered(super_res, zero), true, std::nullopt},
      {"all 1", numbered(super_res, one), true, std::nullopt},
      {"modulo 256", numbered(super_res, low_byte), true, std::nullopt},
      {"a number repeated at the usual step", repeated, true, std::nullopt},
      {"all 0, a record out", numbered(without(super_res, 120, 240), zero), true,
       "sweep 0: 120 radials missing after azimuth 59.75 deg"},
      {"all 1, one radial out", without(numbered(super_res, one), 300, 301), true,
       "sweep 0: 1 radial missing after azimuth 149.75 deg"},
      // The radials 241 to 360 out: numbers 240 then 105 (361 modulo 256).
      {"modulo 256, a record out across the wrap", without(numbered(super_res, low_byte), 240, 360), true,
       "sweep 0: 120 radials missing after azimuth 119.75 deg"},
      {"modulo 256, a record out before the wrap", without(numbered(super_res, low_byte), 100, 220), true,
       "sweep 0: 120 radials missing after azimuth 49.75 deg"},
      {"all 0, no start radial", headless, true,
       "sweep 0: radials missing before azimuth 120.5 deg, where it starts with no start-of-elevation radial"},
      {"all 0, no end radial", numbered(super_res, zero), false,
       "sweep 0: radials missing after azimuth 359.75 deg, where it ends with no end-of-elevation radial"},
  };
  check(cases);
}

// The sweep a read ends in names its own end; a Message 1 status halfword holds the status in its
// low byte.
TEST(SweepGaps, TheOpenEndCanBeLeftToTheReadAndStatusesAreTheirLowByte) {
  const std::vector<uint16_t> numbers = {4, 5, 6};
  const std::vector<float> azimuths = {3, 4, 5};
  const SweepGaps open = find_sweep_gaps(numbers, azimuths, std::vector<uint16_t>{0x0001, 1, 1}, false);
  EXPECT_EQ(sweep_gap_text(2, open, false), "sweep 2: 3 radials missing before azimuth number 4");
  const SweepGaps started = find_sweep_gaps(numbers, azimuths, std::vector<uint16_t>{0x5600, 1, 2}, true);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(sweep_gap_text(2, started, true), std::nullopt);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad
