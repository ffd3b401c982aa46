/*
 * Turns single gate fields into attenuation, path totals and rain rates. The gate-by-gate builders
 * pass one formula to a shared helper, while the two ray functions read the values into a grid and
 * rewrite it in place from the first gate outwards, starting afresh on each ray. Results are then
 * wrapped as a field of the requested product on the input's layout.
 */
#include "mirvok_radar_retrieve/sweep/attenuation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "mirvok_radar_retrieve/sweep/gates.h"

namespace mirvok_radar_retrieve::sweep {

namespace {

template <class F>
Field map_gates(const Field& field, DerivedSweepProduct product, F&& f) {
  return f32_field_like(field, product, map_finite(field, std::forward<F>(f)));
}

}  // namespace

float rain_rate_from_kdp(float kdp, const RainSettings& rain) {
  // Clamping first matters because a negative base with a fractional exponent gives NaN.
  return min_cap(rain.rkdp_a * std::pow(std::max(kdp, 0.0f), rain.rkdp_b), rain.max_rain_rate);
}

float rain_rate_from_z(float dbz, const RainSettings& rain) {
  // (10^(Z/10) / a)^(1/b) as one exponential: exp((Z ln10 / 10 − ln a) / b), the exponent in
  // double precision.
  const double a = std::max(rain.zr_a, 1e-6f), b = std::max(rain.zr_b, 1e-6f);
  // At 40 dBZ with a = 300 and b = 1.4 this is (9.21 - 5.70) / 1.4, about 2.505, and its
  // exponential is about 12.2 mm/h.
  const double e = (static_cast<double>(dbz) * (std::numbers::ln10 / 10.0) - std::log(a)) / b;
  return min_cap(std::exp(static_cast<float>(e)), rain.max_rain_rate);
}

Field scale_positive_field(const Field& field, DerivedSweepProduct product, float factor, float cap) {
  return map_gates(field, product, [&](float v) { return min_cap(std::max(v, 0.0f) * factor, cap); });
}

Field integrate_kdp(const mirvok_radar_core::model::Sweep& sweep, const Field& kdp, DerivedSweepProduct product,
                    float factor, float cap) {
  const auto g = range_geometry(kdp, sweep.range);
  const double spacing = g ? g->spacing : 0.0;
  // A spacing that is not a number integrates to nothing rather than to the cap.
  const double d = std::isnan(spacing) ? std::numeric_limits<double>::quiet_NaN() : std::max(spacing, 0.0) / 1000.0;
  GateGrid grid(kdp);
  for (uint32_t r = 0; r < grid.rows; ++r) {
    double sum = 0.0;
    bool prev_valid = false;
    float prev = 0.0f;
    for (uint32_t i = 0; i < grid.gates; ++i) {
      float& v = grid.values[static_cast<size_t>(r) * grid.gates + i];
      if (!std::isfinite(v)) {
        v = NaN;
        prev_valid = false;
        continue;
      }
      const float k = std::max(v, 0.0f);
      // After a gap, or at the start of a ray, there is no neighbour to average with, so the gate
      // counts as a full step of its own value.
      const double inc = prev_valid ? (static_cast<double>(prev) + static_cast<double>(k)) / 2.0 : static_cast<double>(k);
      sum += 2.0 * static_cast<double>(factor) * inc * d;
      // The cap applies to the stored value, not to the running sum. NaN is tested first because
      // min_cap would turn it into the cap.
      v = std::isnan(sum) ? NaN : min_cap(static_cast<float>(sum), cap);
      // v now holds the integral, so the clamped KDP has to be carried separately.
      prev = k;
      prev_valid = true;
    }
  }
  return f32_field_like(kdp, product, std::move(grid.values));
}

Field hold_along_rays(const mirvok_radar_core::model::Sweep& sweep, const Field& path, DerivedSweepProduct product) {
  GateGrid grid(path);
  const auto g = range_geometry(path, sweep.range);
  if (g && g->usable_spacing()) {
    for (uint32_t r = 0; r < grid.rows; ++r) {
      float held = 0.0f;
      for (uint32_t i = 0; i < grid.gates; ++i) {
        float& v = grid.values[static_cast<size_t>(r) * grid.gates + i];
        if (std::isfinite(v)) held = v;
        // A ray of NaN, 2, NaN, 5, 3, NaN becomes 0, 2, 2, 5, 3, 3.
        v = held;
      }
    }
  }
  return f32_field_like(path, product, std::move(grid.values));
}

Field rain_rate_kdp_field(const Field& kdp, DerivedSweepProduct product, const RainSettings& rain) {
  return map_gates(kdp, product, [&](float v) { return rain_rate_from_kdp(v, rain); });
}

Field rain_rate_z_field(const Field& reflectivity, DerivedSweepProduct product, const RainSettings& rain) {
  return map_gates(reflectivity, product, [&](float v) { return rain_rate_from_z(v, rain); });
}

}  // namespace mirvok_radar_retrieve::sweep
