/*
 * Builds a vertical panel by sampling the tilts above points on a straight ground line and filling
 * the heights between them. A volume is first reduced to prepared columns sorted by elevation,
 * which the parallel loop over panel columns shares read-only. At each ground point the columns
 * give a profile sorted by height, and each cell of that panel column is then read from the
 * profile. Smoothing, when asked for, runs last on the finished grid, because it needs the
 * neighbouring panel columns.
 */
#include "mirvok_radar_map/volumetric/section.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mirvok_radar_map/volumetric/order.h"

namespace mirvok_radar_map::volumetric {

namespace {

// The value of one panel cell at height H from a profile sorted by height (not empty).
float level_value(std::span<const ProfileSample> prof, ValueClass cls, float h_target, double ground) {
  const double H = h_target;
  const ProfileSample& low = prof.front();
  const ProfileSample& high = prof.back();
  // Below the lowest sample its value reaches down half a beam width, but at least 300 m. At 10 km
  // half a beam is about 83 m, so the 300 m applies; the beam takes over beyond about 36 km.
  if (H <= low.height) {
    return std::max(low.slant_range * HALF_BEAM_RAD, 300.0) >= low.height - H ? low.value : NaNf;
  }
  // Upward there is no 300 m minimum: at 10 km the top sample reaches only about 83 m higher.
  if (H >= high.height) return high.slant_range * HALF_BEAM_RAD >= H - high.height ? high.value : NaNf;
  const double p = H + EARTH_R;
  // Law of cosines in the triangle of earth centre, radar and cell gives the straight distance to
  // the cell. Rounding can push the sum just below zero near the radar, hence the max.
  const double rho = std::sqrt(std::max(p * p + EARTH_R2 - EARTH_2R * p * std::cos(ground / EARTH_R), 0.0));
  // The elevation angle at which the radar sees the cell, in degrees. Under 1 m it is taken as
  // straight up, which also avoids dividing by zero.
  const double eps =
      rho < 1.0 ? 90.0
                : std::asin(std::clamp((p * p - EARTH_R2 - rho * rho) / (EARTH_2R * rho), -1.0, 1.0)) *
                      57.29577951308232;
  for (size_t k = 0; k + 1 < prof.size(); ++k) {
    const ProfileSample& lo = prof[k];
    const ProfileSample& up = prof[k + 1];
    // A height equal to a middle sample fits two pairs; the lower pair wins.
    if (!(lo.height <= H && H <= up.height)) continue;
    const float w = lo.value;
    const float x = up.value;
    // Halfway between the two heights the lower sample wins.
    const float nearer = (up.height - H) >= (H - lo.height) ? w : x;
    // The smaller value decides, not the gap: 0.97 and 1.00 are blended, 0.90 and 0.91 are not.
    if (cls == ValueClass::Correlation && std::min(w, x) < 0.97f) return nearer;
    // -20 and 15 differ by 35 and are not blended; -20 and -5 differ by 15 and are.
    if (cls == ValueClass::Velocity && std::fabs(x - w) > 30.0f) return nearer;
    const double u = lo.elevation;
    const double v = up.elevation;
    // Equal elevations would make the division below 0 / 0 or worse.
    if (std::fabs(v - u) < 1e-6) return w;
    // The weight follows angle, not height: at 0.75° between tilts of 0.5° and 1.5° it is 0.25, so
    // 10 and 30 give 15. The clamp keeps the result between the two samples.
    const float f = static_cast<float>(std::clamp((eps - u) / (v - u), 0.0, 1.0));
    return w + (x - w) * f;
  }
  return NaNf;
}
}  // namespace

ValueClass value_class_of(Quantity quantity) {
  switch (quantity) {
    case Quantity::RadialVelocity:
    case Quantity::DealiasedRadialVelocity:
      return ValueClass::Velocity;
    case Quantity::CorrelationCoefficient:
      return ValueClass::Correlation;
    default:
      return ValueClass::Continuous;
  }
}

std::vector<CutColumn> field_columns(const Volume& volume, const FieldName& name) {
  // Decided once for the volume, so its tilts are all prepared with the same choice.
  const bool fixed = uses_fixed_angle(volume);
  std::vector<CutColumn> columns;
  for (const Sweep& s : volume.sweeps) {
    const Field* f = s.field(name);
    if (f == nullptr) continue;
    if (auto c = CutColumn::make(fixed, s, *f)) columns.push_back(std::move(*c));
  }
  // Stable, so tilts of equal elevation stay in scan order.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const CutColumn& a, const CutColumn& b) { return total_less(a.elevation, b.elevation); });
  return columns;
}

std::vector<ProfileSample> column_profile_xs(std::span<const CutColumn> columns, float azimuth, double ground) {
  std::vector<ProfileSample> out;
  for (const CutColumn& c : columns) {
    const auto s = c.sample(azimuth, ground);
    if (!s) continue;
    const double hr = s->beam_height + EARTH_R;
    double slant = std::sqrt(std::max(hr * hr + EARTH_R2 - EARTH_2R * hr * std::cos(ground / EARTH_R), 0.0));
    // Directly over the radar the slant range becomes 0, which leaves no upward reach but keeps
    // the 300 m downward one.
    if (slant < 1.0) slant = 0.0;
    out.push_back({s->beam_height, double{c.elevation}, slant, s->value});
  }
  // Columns arrive by elevation, but `level_value` takes the first and last entries as the lowest
  // and highest.
  sort_by_height(std::span(out));
  return out;
}

std::vector<float> cross_section_from_columns(std::span<const CutColumn> columns, ValueClass cls, uint32_t width,
                                              uint32_t height, std::pair<float, float> start_km,
                                              std::pair<float, float> end_km, float top_m) {
  // Panel columns with no samples are skipped below and keep this NaN.
  std::vector<float> values(size_t{width} * height, NaNf);
  const float dx = end_km.first - start_km.first;
  const float dy = end_km.second - start_km.second;
  // Each task writes only the cells of its own panel columns, so the shared vector needs no lock.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, width), [&](const tbb::blocked_range<uint32_t>& range) {
    for (uint32_t j = range.begin(); j < range.end(); ++j) {
      const float t = static_cast<float>(j) / static_cast<float>(width - 1);
      const float x = start_km.first + dx * t;
      const float y = start_km.second + dy * t;
      const double ground = double{static_cast<float>(std::hypot(double{x}, double{y}))} * 1000.0;
      // With x first, atan2 measures clockwise from north: x = -10, y = 0 gives -90, which becomes
      // 270 below.
      float az = static_cast<float>(std::atan2(double{x}, double{y})) * 57.29578f;
      az = std::fmod(az, 360.0f);
      if (az < 0.0f) az += 360.0f;
      const auto prof = column_profile_xs(columns, az, ground);
      if (prof.empty()) continue;
      for (uint32_t i = 0; i < height; ++i) {
        // With 81 rows and a top of 15000 m, row 0 is 15000 m, row 1 is 14812.5 m and row 80 is 0
        // m.
        const float h = (1.0f - static_cast<float>(i) / static_cast<float>(height - 1)) * top_m;
        values[size_t{i} * width + j] = level_value(prof, cls, h, ground);
      }
    }
  });
  return values;
}

void smooth_rows(std::vector<float>& values, uint32_t width, uint32_t height) {
  const auto pass = [&](auto&& cell) {
    // Cells read from this copy, so a result never feeds into its neighbour within the same pass.
    const std::vector<float> copy = values;
    for (uint32_t i = 0; i < height; ++i) {
      const float* row = copy.data() + size_t{i} * width;
      for (uint32_t j = 0; j < width; ++j) cell(row, j, values[size_t{i} * width + j]);
    }
  };
  const auto mean_of = [width](const float* row, int64_t j, std::initializer_list<int64_t> offsets, size_t& count) {
    double sum = 0.0;
    count = 0;
    for (int64_t o : offsets) {
      const int64_t k = j + o;
      // Signed indices let j - 2 fall below zero and be skipped; near an edge the mean uses fewer
      // cells.
      if (k < 0 || k >= int64_t{width} || !std::isfinite(row[k])) continue;
      sum += double{row[k]};
      ++count;
    }
    return count == 0 ? NaNf : static_cast<float>(sum / static_cast<double>(count));
  };
  pass([&](const float* row, uint32_t j, float& out) {
    if (std::isfinite(row[j])) return;
    size_t count = 0;
    const float m = mean_of(row, j, {-2, -1, 1, 2}, count);
    // One neighbour is not enough to fill a gap. In {1, NaN, 3, 5, 7} the gap has 1, 3 and 5
    // around it and becomes 3.
    if (count >= 2) out = m;
  });
  // Runs on the filled row, so that filled 3 counts here and the first cell becomes (1 + 3) / 2 =
  // 2. Gaps still open stay NaN.
  pass([&](const float* row, uint32_t j, float& out) {
    if (!std::isfinite(row[j])) return;
    size_t count = 0;
    out = mean_of(row, j, {-1, 0, 1}, count);
  });
}

std::optional<SectionPanel> field_section_with_smoothing(const Volume& volume, const FieldName& name,
                                                         ValueClass value_class, uint32_t width, uint32_t height,
                                                         std::pair<float, float> start_km,
                                                         std::pair<float, float> end_km, float top_m, bool smooth) {
  const auto columns = field_columns(volume, name);
  // Written as a negated comparison so that a NaN top is refused as well.
  if (columns.empty() || !(top_m > 0.0f)) return std::nullopt;
  const float dx = end_km.first - start_km.first;
  const float dy = end_km.second - start_km.second;
  // Equal end points are allowed: the extent is 0 and every panel column samples the same place.
  const float extent = std::max(static_cast<float>(std::hypot(double{dx}, double{dy})) * 1000.0f, 0.0f);
  SectionPanel panel;
  panel.width = width;
  panel.height = height;
  panel.top_m = top_m;
  panel.extent_m = extent;
  panel.values = cross_section_from_columns(columns, value_class, width, height, start_km, end_km, top_m);
  if (smooth) smooth_rows(panel.values, width, height);
  return panel;
}

}  // namespace mirvok_radar_map::volumetric
