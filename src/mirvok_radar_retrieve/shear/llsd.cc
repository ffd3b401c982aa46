/*
 * Fits a straight line to the finite velocities around each gate and writes its slope as a new
 * field. Gate ranges and azimuths are prepared first, then each gate gathers sums from up to nine
 * neighbours. The flag picks the axis: distance along the ray for divergence, arc length across
 * rays for shear. Rejected gates keep the NaN that the output starts with.
 */
#include "mirvok_radar_retrieve/shear/llsd.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "mirvok_radar_retrieve/sweep/catalogue.h"
#include "mirvok_radar_retrieve/sweep/gates.h"

namespace mirvok_radar_retrieve::shear {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::Sweep;
using sweep::NaN;

Field llsd_velocity_derivative(const Sweep& s, const Field& velocity, bool divergence) {
  const sweep::GateGrid grid(velocity);
  const size_t rows = grid.rows, gates = grid.gates;
  std::vector<float> out(grid.size(), NaN);

  // Gate ranges in single precision; NaN geometry when the first gate lies past an explicit list.
  float r0 = NaN, dr = NaN;
  if (const auto g = sweep::range_geometry(velocity, s.range)) {
    r0 = static_cast<float>(g->first);
    dr = static_cast<float>(g->spacing);
  }
  std::vector<float> az(rows, NaN);
  for (size_t i = 0; i < rows && i < s.azimuth.size(); ++i) {
    float a = std::fmod(s.azimuth[i], 360.0f);
    if (a < 0.0f) a += 360.0f;
    az[i] = a;
  }
  constexpr double PI = std::numbers::pi;
  for (size_t i = 0; i < rows; ++i) {
    if (!std::isfinite(az[i])) continue;
    for (size_t j = 0; j < gates; ++j) {
      const float rj = r0 + static_cast<float>(j) * dr;
      // Written as a negation so that a NaN range is rejected along with zero and negative ones.
      if (!(rj > 0.0f)) continue;
      size_t n = 0;
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      // Rows do not wrap from last to first, so an edge row has one neighbouring ray and a corner
      // gate has four points at most.
      for (size_t ii = i == 0 ? 0 : i - 1; ii <= i + 1 && ii < rows; ++ii) {
        if (!std::isfinite(az[ii])) continue;
        double ax = 0.0;
        if (!divergence) {
          double d = (static_cast<double>(az[ii]) - static_cast<double>(az[i])) * PI / 180.0;
          // Takes the short way round north: from 359 to 1 degree the raw difference is -358,
          // which becomes 2.
          if (d > PI) d -= 2.0 * PI;
          if (d < -PI) d += 2.0 * PI;
          ax = d * static_cast<double>(rj);
        }
        for (size_t jj = j == 0 ? 0 : j - 1; jj <= j + 1 && jj < gates; ++jj) {
          const float v = grid.at(ii, jj);
          if (!std::isfinite(v)) continue;
          const double x = divergence ? (static_cast<double>(jj) - static_cast<double>(j)) * static_cast<double>(dr) : ax;
          const auto y = static_cast<double>(v);
          ++n;
          sx += x;
          sy += y;
          sxx += x * x;
          sxy += x * y;
        }
      }
      const double nd = static_cast<double>(n);
      const double d = nd * sxx - sx * sx;
      // A near-zero determinant means that the x values hardly differ and the slope is undefined;
      // the negated test also rejects NaN.
      if (n < 4 || !(std::fabs(d) >= 1e-6)) continue;
      out[i * gates + j] = static_cast<float>((nd * sxy - sx * sy) / d) * 1000.0f;
    }
  }
  const char* name = divergence ? "DIVSHEAR" : "AZSHEAR";
  const char* long_name = divergence ? "Radial divergence" : "Azimuthal shear";
  return sweep::physical_field(velocity, FieldName::parse(name), Quantity::Other, "10^-3 s^-1", long_name,
                               std::move(out));
}

}  // namespace mirvok_radar_retrieve::shear
