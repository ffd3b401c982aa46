/*
 * Recognises sweeps that scan up and down at a nearly fixed azimuth, and draws them as height
 * against ground distance. The panel is filled backwards: each pixel is turned into a slant range
 * and an elevation seen from the radar, and the nearest gate and ray supply its value. The
 * geometry is the inverse of beam_point in the volumetric code and uses the same earth radius, so
 * both place a gate at the same height and distance.
 */
#include "mirvok_radar_map/rhi/rhi.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_map/volumetric/column.h"
#include "mirvok_radar_map/volumetric/order.h"

namespace mirvok_radar_map::rhi {

using namespace mirvok_radar_map::volumetric;

bool sweep_looks_like_rhi(const Sweep& sweep) {
  const size_t n = sweep.azimuth.size();
  if (n < 8) return false;
  const size_t paired = std::min(n, sweep.elevation.size());
  if (paired == 0) return false;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum_sin = 0.0;
  double sum_cos = 0.0;
  for (size_t i = 0; i < paired; ++i) {
    const float e = sweep.elevation[i];
    if (!std::isnan(e)) {
      lo = std::min(lo, e);
      hi = std::max(hi, e);
    }
    const double a = double{sweep.azimuth[i]} * DEG;
    sum_sin += std::sin(a);
    sum_cos += std::cos(a);
  }
  // Written as a negation so that a sweep with only NaN elevations fails too: hi - lo is then
  // minus infinity.
  if (!(hi - lo > 10.0f)) return false;
  // Azimuths are averaged as unit vectors, so a sweep straddling north is no special case: rays
  // split evenly between 359° and 1° give length cos 1° = 0.99985 and a spread of about 1°. The
  // clamp keeps rounding from putting a negative number under the square root below.
  const double length = std::clamp(std::hypot(sum_sin, sum_cos) / static_cast<double>(n), 0.0, 1.0);
  const double spread = std::sqrt(2.0 * (1.0 - length)) * 57.29577951308232;
  return spread < 3.0;
}

std::optional<SectionPanel> rhi_panel(const Sweep& sweep, const Field& field, uint32_t width, uint32_t height,
                                      float top_m, float max_range_m) {
  if (!(top_m > 0.0f) || !(max_range_m > 0.0f)) return std::nullopt;
  const auto geometry = field.native_geometry(sweep.range);
  if (!geometry || field.gates == 0 || !(geometry->second > 0.0)) return std::nullopt;
  const auto [first, spacing] = *geometry;
  struct Ray {
    float elevation;
    uint32_t ray;
  };
  std::vector<Ray> rays;
  const size_t n = std::min<size_t>(field.rows, sweep.elevation.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(sweep.elevation[i])) rays.push_back({sweep.elevation[i], static_cast<uint32_t>(i)});
  }
  if (rays.empty()) return std::nullopt;
  std::stable_sort(rays.begin(), rays.end(),
                   [](const Ray& a, const Ray& b) { return total_less(a.elevation, b.elevation); });

  SectionPanel panel;
  panel.width = width;
  panel.height = height;
  panel.top_m = top_m;
  panel.extent_m = max_range_m;
  panel.values.assign(size_t{width} * height, std::numeric_limits<float>::quiet_NaN());
  const double gates = field.gates;
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height), [&](const tbb::blocked_range<uint32_t>& range) {
    for (uint32_t i = range.begin(); i < range.end(); ++i) {
      // Row 0 is the top and the last row is height 0: with 5 rows and top_m 20000 the rows lie at
      // 20000, 15000, 10000, 5000 and 0 m. A height of 1 would divide by zero.
      const double z = (1.0 - static_cast<double>(i) / static_cast<double>(height - 1)) * double{top_m};
      const double p = z + EARTH_R;
      for (uint32_t j = 0; j < width; ++j) {
        const double d = static_cast<double>(j) * double{max_range_m} / static_cast<double>(width - 1);
        const double theta = d / EARTH_R;
        // Law of cosines in the triangle of earth centre, radar and pixel.
        const double rho = std::sqrt(p * p + EARTH_R2 - EARTH_2R * p * std::cos(theta));
        const double eps = std::atan2(p * std::cos(theta) - EARTH_R, p * std::sin(theta)) * 57.29577951308232;
        const double q = (rho - first) / spacing;
        // Accepts half a gate beyond the first and last centres. With 100 gates q stays below
        // 99.5, so the rounded index cannot exceed 99.
        if (q < -0.5 || q >= gates - 0.5) continue;
        const uint32_t gate = std::max<uint32_t>(mirvok_radar_base::saturating_round<uint32_t>(q), 0);
        const float eps32 = static_cast<float>(eps);
        const size_t k = static_cast<size_t>(
            std::lower_bound(rays.begin(), rays.end(), eps32,
                             [](const Ray& r, float e) { return r.elevation < e; }) -
            rays.begin());
        const Ray* pick = nullptr;
        if (k > 0 && k < rays.size()) {
          const double below = std::fabs(double{rays[k - 1].elevation} - eps);
          const double above = std::fabs(double{rays[k].elevation} - eps);
          // A tie goes to the lower ray.
          pick = above < below ? &rays[k] : &rays[k - 1];
        } else if (k > 0) {
          pick = &rays[k - 1];
        } else {
          pick = &rays[0];
        }
        // Pixels over 1° from the nearest ray stay NaN, so gaps in the scan are not smeared over.
        if (std::fabs(double{pick->elevation} - eps) > 1.0) continue;
        const auto reading = field.gate(pick->ray, gate);
        if (reading && reading->is_value()) panel.values[size_t{i} * width + j] = reading->value;
      }
    }
  });
  return panel;
}

}  // namespace mirvok_radar_map::rhi
