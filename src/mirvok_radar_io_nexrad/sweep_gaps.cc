#include "mirvok_radar_io_nexrad/sweep_gaps.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/radials.h"

namespace mirvok_radar_io_nexrad {

namespace {

// The signed turn from a to b, in (-180, 180] degrees.
double turn(float a, float b) {
  double d = std::fmod(static_cast<double>(b) - static_cast<double>(a), 360.0);
  if (d > 180.0) d -= 360.0;
  if (d <= -180.0) d += 360.0;
  return d;
}

bool starts(uint16_t status) {
  const uint8_t code = status_code(static_cast<uint8_t>(status & 0xFF));
  return code == 0 || code == 3 || code == 5;
}

}  // namespace

SweepGaps find_sweep_gaps(std::span<const uint16_t> numbers, std::span<const float> azimuths,
                          std::span<const uint16_t> statuses, bool ended) {
  SweepGaps out;
  const size_t n = numbers.size();
  if (n == 0) return out;
  const bool angles = azimuths.size() == n;
  // The usual step between neighbours in scan order: the median turn between rays whose numbers
  // follow each other, its sign the direction of the scan.
  std::vector<double> steps;
  if (angles) {
    for (size_t j = 1; j < n; ++j) {
      if (numbers[j] == numbers[j - 1] + 1) {
        const double d = turn(azimuths[j - 1], azimuths[j]);
        if (std::isfinite(d)) steps.push_back(d);
      }
    }
  }
  double step = 0, direction = 1;
  if (!steps.empty()) {
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    const double median = steps[steps.size() / 2];
    direction = median < 0 ? -1 : 1;
    step = std::fabs(median);
  }
  if (!statuses.empty() && !starts(statuses[0]) && numbers[0] > 1) {
    out.gaps.push_back(RadialGap{std::nullopt, numbers[0], uint64_t{numbers[0]} - 1});
  }
  for (size_t j = 1; j < n; ++j) {
    const uint16_t a = numbers[j - 1], b = numbers[j];
    if (b == a + 1) continue;
    if (b > a + 1) {
      const uint64_t skipped = uint64_t{b} - a - 1;
      if (step > 0 && static_cast<double>(skipped + 1) * step < 180.0) {
        // The turn in scan direction from ray j - 1 to ray j, in [0, 360).
        double advance = std::fmod(direction * turn(azimuths[j - 1], azimuths[j]) + 360.0, 360.0);
        if (std::isfinite(advance) && advance <= 1.5 * step) continue;  // the numbers skip, the scan does not
      }
      out.gaps.push_back(RadialGap{a, b, skipped});
    } else {
      // Numbers that go back (or repeat): radials of another run follow, what lies between is lost.
      out.gaps.push_back(RadialGap{a, b, 0});
    }
  }
  if (!ended) out.open_end = numbers[n - 1];
  return out;
}

std::optional<std::string> sweep_gap_text(size_t sweep, const SweepGaps& g, bool with_open_end) {
  std::vector<std::string> parts;
  auto describe = [](const RadialGap& r) {
    if (!r.after) return fmt::format("{} radials missing before azimuth number {}", r.missing, r.before);
    if (r.missing == 0) {
      return fmt::format("radials missing after azimuth number {}, where the numbers start again at {}", *r.after,
                         r.before);
    }
    return fmt::format("{} radial{} missing after azimuth number {}", r.missing, r.missing == 1 ? "" : "s", *r.after);
  };
  if (!g.gaps.empty()) {
    std::string text = describe(g.gaps.front());
    if (g.gaps.size() > 1) {
      uint64_t more = 0;
      bool counted = true;
      for (size_t k = 1; k < g.gaps.size(); ++k) {
        more += g.gaps[k].missing;
        counted = counted && g.gaps[k].missing > 0;
      }
      text += fmt::format(", and {} more gap{}", g.gaps.size() - 1, g.gaps.size() == 2 ? "" : "s");
      if (counted) text += fmt::format(" of {} radials", more);
    }
    parts.push_back(std::move(text));
  }
  if (g.open_end && with_open_end) {
    parts.push_back(fmt::format("radials missing after azimuth number {}, where it ends with no end-of-elevation radial",
                                *g.open_end));
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("sweep {}: {}", sweep, fmt::join(parts, "; "));
}

}  // namespace mirvok_radar_io_nexrad
