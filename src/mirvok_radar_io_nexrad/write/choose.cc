// One coding per moment for the whole volume: a NOAA coding where it holds every value, else a
// coding fitted to the data's value grid, else one spread over the value range.
#include <algorithm>
#include <cmath>

#include "mirvok_radar_io_nexrad/write/plan.h"

namespace mirvok_radar_io_nexrad::write {

namespace {

using Values = std::vector<std::pair<float, uint64_t>>;

// Every value codes to a whole code within 0.05 of its scaled value.
bool holds_all(const Values& values, double scale, double offset, uint16_t max_code) {
  // The negated test also refuses a NaN, since every comparison with NaN is false. With scale 2
  // and offset 66 the value 10.25 scales to 86.5, which is 0.5 away from code 87, so the coding is
  // refused.
  for (const auto& [v, n] : values) {
    const double r = static_cast<double>(v) * scale + offset;
    const double q = std::round(r);
    if (!(q >= 2 && q <= max_code && std::fabs(r - q) <= 0.05)) return false;
  }
  return true;
}

// Tries a value grid of step g that starts at the smallest value, which gets code 2. `values` must
// be in ascending order, as the first and last are taken as the range. Values 0 to 10 in steps of
// 0.5 give n = 20, scale 2, offset 2 and codes 2 to 22.
std::optional<Coding> step_test(const Values& values, double g, std::optional<double> given_n, bool wide,
                                uint16_t fitted) {
  if (values.empty() || !(g > 0) || !std::isfinite(g)) return std::nullopt;
  const double v0 = static_cast<double>(values.front().first);
  const double range = static_cast<double>(values.back().first) - v0;
  const double n = given_n ? *given_n : std::round(range / g);
  // Codes 2 to 255 are 254 codes and so span 253 steps; a longer grid needs 16-bit words.
  const bool narrow = n <= 253;
  const uint16_t max_code = narrow ? 255 : fitted;
  if (!(narrow || wide) || n < 1 || n > static_cast<double>(max_code) - 2) return std::nullopt;
  for (const auto& [v, c] : values) {
    const double k = (static_cast<double>(v) - v0) / g;
    if (!(std::fabs(k - std::round(k)) <= 0.05)) return std::nullopt;
  }
  const auto scale = static_cast<float>(1.0 / g);
  const auto offset = static_cast<float>(2.0 - v0 * static_cast<double>(scale));
  // Rounding scale and offset to 32 bits can push the far end of a long grid off the whole codes,
  // so the rounded pair is tested again.
  if (!holds_all(values, scale, offset, max_code)) return std::nullopt;
  return Coding{scale, offset, max_code, static_cast<uint8_t>(narrow ? 8 : 16)};
}

// Stretches the range so that the minimum gets code 2 and the maximum the last code: 0 to 100 in 8
// bits gives scale 253 / 100 = 2.53 and offset 2.
Coding range_coding(const ValueSummary& m, bool wide, uint16_t fitted) {
  Coding c;
  c.max_code = wide ? fitted : 255;
  c.word_bits = wide ? 16 : 8;
  const double lo = static_cast<double>(m.min);
  const double hi = static_cast<double>(m.max);
  if (hi > lo) {
    const double a = (static_cast<double>(c.max_code) - 2) / (hi - lo);
    // This second limit keeps scaled values within 2^22, where neighbouring 32-bit floats are at
    // most 0.25 apart. For 1000000 to 1000001 in 8 bits it lowers the scale from 253 to about
    // 4.19.
    const double b = 4194304.0 / std::max(std::fabs(lo), std::fabs(hi));
    const double x = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
    const auto scale = static_cast<float>(x);
    const auto offset = static_cast<float>(2.0 - static_cast<double>(scale) * lo);
    // A scale of 2^-150 or less rounds to a 32-bit zero, and decoding divides by the scale.
    if (x > std::ldexp(1.0, -150) && std::isfinite(scale) && std::isfinite(offset)) {
      c.scale = scale;
      c.offset = offset;
      return c;
    }
  }
  c.scale = 1.0f;
  c.offset = static_cast<float>(2.0 - lo);
  return c;
}

Coding choose(Moment moment, const ValueSummary& m, Quantization mode) {
  if (mode == Quantization::Standard) {
    const Coding& s = default_coding(moment);
    // Checking the two ends is enough here, because the coding is linear and values in between may
    // be rounded.
    if (!m.any || (!s.code(m.min).outside && !s.code(m.max).outside)) return s;
  }
  const auto rows = candidate_rows(moment);
  if (!m.any) return STANDARD_CODINGS[rows.front()];
  const bool wide = wide_allowed(mode, moment);
  const uint16_t fitted = largest_fitted_code(mode, moment);
  // Without the list of distinct values no grid can be tested, so only the range is left to go by.
  if (!m.values) return range_coding(m, wide, fitted);
  const Values& values = *m.values;
  for (uint8_t row : rows) {
    const Coding& c = STANDARD_CODINGS[row];
    if (c.word_bits != 8 && !wide) continue;
    if (holds_all(values, c.scale, c.offset, c.max_code)) return c;
  }
  // A single value has no gaps to estimate from; it is placed at code 2 with the storage's step,
  // or step 1 if none is known.
  if (values.size() == 1) {
    const float scale = m.step && *m.step > 0 ? static_cast<float>(1.0 / *m.step) : 1.0f;
    const auto offset = static_cast<float>(2.0 - static_cast<double>(values.front().first) * static_cast<double>(scale));
    return Coding{scale, offset, 255, 8};
  }
  // A step known from the storage is the only grid tried; if it fails, no other step is guessed.
  if (m.step) {
    if (auto c = step_test(values, *m.step, std::nullopt, wide, fitted)) return *c;
    return range_coding(m, wide, fitted);
  }
  // Estimate the data's own step from its gaps, refined by least squares.
  double gmin = std::numeric_limits<double>::infinity();
  for (size_t i = 1; i < values.size(); ++i) {
    gmin = std::min(gmin, static_cast<double>(values[i].first) - static_cast<double>(values[i - 1].first));
  }
  // The smallest gap is zero when both -0 and +0 occur, as they are separate entries; the estimate
  // is then skipped for the fixed steps below.
  if (std::isfinite(gmin) && gmin != 0) {
    double sum = 0;
    size_t count = 0;
    for (size_t i = 1; i < values.size(); ++i) {
      const double gap = static_cast<double>(values[i].first) - static_cast<double>(values[i - 1].first);
      // Gaps below 1.5 times the smallest count as one step. With gaps 0.5, 0.5 and 1.0 the last
      // is left out.
      if (gap < 1.5 * gmin) {
        sum += gap;
        ++count;
      }
    }
    double s = sum / static_cast<double>(count);
    const double v0 = static_cast<double>(values.front().first);
    // Each round numbers the values by their nearest step and refits the step. Values 0, 0.49 and
    // 1.02 start at 0.51, get numbers 0, 1 and 2, and refit to 2.53 / 5 = 0.506.
    for (int round = 0; round < 3; ++round) {
      double num = 0;
      double den = 0;
      for (const auto& [v, n] : values) {
        const double d = static_cast<double>(v) - v0;
        const double k = std::round(d / s);
        num += d * k;
        den += k * k;
      }
      if (den > 0) s = num / den;
    }
    if (s > 0 && std::isfinite(s)) {
      const double range = static_cast<double>(values.back().first) - v0;
      const double n = std::round(range / s);
      if (n > 0) {
        // Passing range / n puts the last value on step n itself.
        if (auto c = step_test(values, range / n, n, wide, fitted)) return *c;
      }
    }
  }
  // Coarse steps come first, so the first that fits uses the fewest codes.
  for (double step : {1.0, 0.5, 0.25, 0.1, 0.05, 0.01, 0.005, 0.001, 0.0005, 0.0001}) {
    if (auto c = step_test(values, step, std::nullopt, wide, fitted)) return *c;
  }
  return range_coding(m, wide, fitted);
}

}  // namespace

// Fields that already have a Level II coding get no summary, so they have no say in the coding
// chosen for the others.
void assign_codings(std::vector<SweepPlan>& sweeps, Quantization mode) {
  for (size_t mi = 0; mi < MOMENT_COUNT; ++mi) {
    const auto moment = static_cast<Moment>(mi);
    std::vector<MomentPlan*> plans;
    for (SweepPlan& s : sweeps) {
      for (MomentPlan& p : s.moments) {
        if (p.moment == moment) plans.push_back(&p);
      }
    }
    if (plans.empty()) continue;
    std::vector<std::optional<ValueSummary>> summaries(plans.size());
    std::vector<const ValueSummary*> merged_from;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (nexrad_coding(*plans[i]->field)) continue;
      summaries[i] = summarize(*plans[i]->field);
    }
    for (const auto& s : summaries) {
      // `summaries` got its full size beforehand, so these pointers stay valid.
      if (s) merged_from.push_back(&*s);
    }
    Coding chosen = default_coding(moment);
    if (!merged_from.empty()) chosen = choose(moment, merge(merged_from), mode);
    for (size_t i = 0; i < plans.size(); ++i) {
      plans[i]->encoding = encode_field(*plans[i]->field, summaries[i] ? &*summaries[i] : nullptr, chosen);
    }
  }
}

}  // namespace mirvok_radar_io_nexrad::write
