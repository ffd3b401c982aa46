#include "mirvok_radar_io_nexrad/sweep_gaps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_nexrad/radials.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::shortest_float_text;

namespace {

// The signed turn from a to b, in (-180, 180] degrees.
double turn(float a, float b) {
  double d = std::fmod(static_cast<double>(b) - static_cast<double>(a), 360.0);
  if (d > 180.0) d -= 360.0;
  if (d <= -180.0) d += 360.0;
  return d;
}

bool starts(uint16_t status) { return starts_cut(status_code(static_cast<uint8_t>(status & 0xFF))); }

}  // namespace

double median(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

SweepGaps find_sweep_gaps(std::span<const uint16_t> numbers, std::span<const float> azimuths,
                          std::span<const uint16_t> statuses, bool ended) {
  SweepGaps out;
  const size_t n = numbers.size();
  if (n == 0) return out;
  const bool angles = azimuths.size() == n;
  // Whether the numbers count the radials: most neighbours follow each other, and none steps
  // from 255 to 0 as numbers kept modulo 256 do.
  size_t following = 0;
  bool wraps = false;
  for (size_t j = 1; j < n; ++j) {
    following += numbers[j] == numbers[j - 1] + 1;
    wraps = wraps || (numbers[j - 1] % 256 == 255 && numbers[j] % 256 == 0 && numbers[j] < numbers[j - 1]);
  }
  const bool counted = !wraps && 2 * following >= n - 1;
  // The usual step between neighbours in scan order, its sign the direction of the scan: the
  // median turn between rays whose numbers follow each other, or between all neighbours where
  // the numbers do not count.
  std::vector<double> steps;
  if (angles) {
    for (size_t j = 1; j < n; ++j) {
      if (!counted || numbers[j] == numbers[j - 1] + 1) {
        const double d = turn(azimuths[j - 1], azimuths[j]);
        if (std::isfinite(d)) steps.push_back(d);
      }
    }
  }
  double step = 0, direction = 1;
  if (!steps.empty()) {
    const double m = median(steps);
    direction = m < 0 ? -1 : 1;
    step = std::fabs(m);
  }
  // The turn in scan direction from ray j - 1 to ray j, in [0, 360); NaN when the angles cannot
  // tell.
  auto advance = [&](size_t j) {
    if (step <= 0) return std::numeric_limits<double>::quiet_NaN();
    return std::fmod(direction * turn(azimuths[j - 1], azimuths[j]) + 360.0, 360.0);
  };
  if (!statuses.empty() && !starts(statuses[0])) {
    if (counted && numbers[0] > 1) {
      out.gaps.push_back(RadialGap{std::nullopt, numbers[0], uint64_t{numbers[0]} - 1, std::nullopt});
    } else if (!counted) {
      out.gaps.push_back(RadialGap{std::nullopt, numbers[0], 0, angles ? std::optional(azimuths[0]) : std::nullopt});
    }
  }
  for (size_t j = 1; j < n; ++j) {
    const uint16_t a = numbers[j - 1], b = numbers[j];
    if (counted && b == a + 1) continue;
    const double turned = advance(j);
    if (counted && b > a + 1) {
      const uint64_t skipped = uint64_t{b} - a - 1;
      if (std::isfinite(turned) && static_cast<double>(skipped + 1) * step < 180.0 && turned <= 1.5 * step) {
        continue;  // the numbers skip, the scan does not
      }
      out.gaps.push_back(RadialGap{a, b, skipped, std::nullopt});
      continue;
    }
    // The numbers repeat, go back or do not count here: the angles alone tell.
    if (std::isfinite(turned)) {
      if (turned <= 1.5 * step) continue;
      if (!counted || turned < 180.0) {
        const auto lost = static_cast<uint64_t>(std::max(std::llround(turned / step) - 1, 1LL));
        out.gaps.push_back(RadialGap{a, b, lost, azimuths[j - 1]});
        continue;
      }
    }
    // Numbers that go back where the scan does too, or with no angles to tell: radials of
    // another run follow, what lies between is lost.
    if (b < a || std::isfinite(turned)) out.gaps.push_back(RadialGap{a, b, 0, std::nullopt});
  }
  if (!ended) {
    out.open_end = numbers[n - 1];
    if (!counted && angles) out.open_end_azimuth = azimuths[n - 1];
  }
  return out;
}

std::string angle_text(float deg) {
  return shortest_float_text(std::round(static_cast<double>(deg) * 100.0) / 100.0);
}

std::optional<std::string> sweep_gap_text(size_t sweep, const SweepGaps& g, bool with_open_end) {
  std::vector<std::string> parts;
  auto describe = [](const RadialGap& r) {
    if (r.azimuth) {
      const std::string deg = angle_text(*r.azimuth);
      if (!r.after) {
        return fmt::format("radials missing before azimuth {} deg, where it starts with no start-of-elevation radial",
                           deg);
      }
      return fmt::format("{} radial{} missing after azimuth {} deg", r.missing, r.missing == 1 ? "" : "s", deg);
    }
    if (!r.after && r.missing == 0) {
      return fmt::format("radials missing before azimuth number {}, where it starts with no start-of-elevation radial",
                         r.before);
    }
    if (!r.after) {
      return fmt::format("{} radial{} missing before azimuth number {}", r.missing, r.missing == 1 ? "" : "s", r.before);
    }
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
    const std::string after = g.open_end_azimuth ? fmt::format("azimuth {} deg", angle_text(*g.open_end_azimuth))
                                                 : fmt::format("azimuth number {}", *g.open_end);
    parts.push_back(fmt::format("radials missing after {}, where it ends with no end-of-elevation radial", after));
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("sweep {}: {}", sweep, fmt::join(parts, "; "));
}

}  // namespace mirvok_radar_io_nexrad
