#include "mirvok_radar_retrieve/sweep/texture.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "mirvok_radar_retrieve/sweep/gates.h"

namespace mirvok_radar_retrieve::sweep {

namespace {

float reduce_azimuth(float a) {
  float r = std::fmod(a, 360.0f);
  if (r < 0.0f) r += 360.0f;
  if (r >= 360.0f) r = 0.0f;
  return r;
}

}  // namespace

AzimuthNeighborhood::AzimuthNeighborhood(const mirvok_radar_core::model::Sweep& sweep, uint32_t rows) {
  // Only rows that have an azimuth take part; a row past the azimuth list has no position.
  const size_t n = std::min<size_t>(rows, sweep.azimuth.size());
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    order.emplace_back(reduce_azimuth(sweep.azimuth[i]), static_cast<uint32_t>(i));
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  position.assign(rows, std::nullopt);
  for (size_t p = 0; p < order.size(); ++p) position[order[p].second] = p;
  if (order.size() >= 180) {
    float gap = 360.0f - order.back().first + order.front().first;
    for (size_t p = 1; p < order.size(); ++p) gap = std::max(gap, order[p].first - order[p - 1].first);
    closed = gap <= 10.0f;
  }
}

void AzimuthNeighborhood::neighbours(uint32_t row, size_t half, std::vector<uint32_t>& out) const {
  out.clear();
  if (row >= position.size() || !position[row]) return;
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  const auto p = static_cast<std::ptrdiff_t>(*position[row]);
  const auto h = static_cast<std::ptrdiff_t>(std::min<size_t>(half, order.size()));
  for (std::ptrdiff_t q = p - h; q <= p + h; ++q) {
    std::ptrdiff_t at = q;
    if (closed) {
      at = ((q % n) + n) % n;
    } else if (q < 0 || q >= n) {
      continue;
    }
    out.push_back(order[static_cast<size_t>(at)].second);
  }
}

namespace {

// fmod(y, period) for a positive finite period, without the library call for the usual
// |y| < 2 × period (each shortcut gives exactly what fmod gives).
float wrap_mod(float y, float period) {
  if (y >= 0.0f) {
    if (y < period) return y;
    if (y < 2.0f * period) return y - period;  // exact: period <= y < 2 × period
  } else if (y > -period) {
    return y;
  }
  return std::fmod(y, period);
}

// The texture of one row: for every gate, the population standard deviation of the finite
// values over the neighbour rays × neighbour gates, summed ray by ray and gate by gate.
// `vals` has room for rays × (2 × half_gates + 1) values.
void texture_row(const GateGrid& grid, std::span<const float* const> rays, uint32_t row, const TextureWindow& window,
                 bool circular, float period, std::span<float> vals, float* out) {
  const size_t gates = grid.gates;
  const float* own = grid.values.data() + static_cast<size_t>(row) * gates;
  const float halfp = period / 2.0f;
  for (size_t g = 0; g < gates; ++g) {
    const size_t lo = g >= window.half_gates ? g - window.half_gates : 0;
    const size_t hi = std::min(g + window.half_gates, gates - 1);
    size_t n = 0;
    for (const float* ray : rays) {
      for (size_t k = lo; k <= hi; ++k) {
        const float v = ray[k];
        vals[n] = v;
        n += std::isfinite(v) ? 1 : 0;
      }
    }
    if (n < window.min_count || n == 0) continue;
    if (circular) {
      const float c = std::isfinite(own[g]) ? own[g] : vals[0];
      for (size_t i = 0; i < n; ++i) {
        float m = wrap_mod(vals[i] - c + halfp, period);
        if (m < 0.0f) m += period;
        vals[i] = m - halfp + c;
      }
    }
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(vals[i]);
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(vals[i]) - mean;
      ss += d * d;
    }
    out[g] = static_cast<float>(std::sqrt(std::max(ss / count, 0.0)));
  }
}

}  // namespace

Field texture_field(const mirvok_radar_core::model::Sweep& sweep, const Field& field, DerivedSweepProduct product,
                    const TextureWindow& window, TextureMode mode, float fixed_period) {
  const GateGrid grid(field);
  const AzimuthNeighborhood hood(sweep, field.rows);
  const auto& nyquist = sweep.ray_variables.nyquist_velocity;
  std::vector<float> out(grid.size(), NaN);
  const size_t gates = grid.gates;
  if (gates == 0) return f32_field_like(field, product, std::move(out));
  // Every neighbour ray has a position, so it lies below min(rows, azimuths): its row is in the grid.
  const size_t max_rays = 2 * std::min<size_t>(window.half_rays, hood.order.size()) + 1;
  const size_t room = max_rays * (std::min<size_t>(window.half_gates, gates - 1) * 2 + 1);
  // Rows are independent: each writes only its own output row.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, grid.rows, 8), [&](const tbb::blocked_range<uint32_t>& range) {
    std::vector<uint32_t> rays;
    std::vector<const float*> ray_rows;
    std::vector<float> vals(room);
    for (uint32_t r = range.begin(); r != range.end(); ++r) {
      hood.neighbours(r, window.half_rays, rays);
      if (rays.empty()) continue;
      ray_rows.clear();
      for (const uint32_t ray : rays) ray_rows.push_back(grid.values.data() + static_cast<size_t>(ray) * gates);
      float period = NaN;
      if (mode == TextureMode::FixedPeriod) {
        period = fixed_period;
      } else if (mode == TextureMode::NyquistPeriod && nyquist && r < nyquist->size()) {
        period = 2.0f * std::fabs((*nyquist)[r]);
      }
      const bool circular = mode != TextureMode::Linear && std::isfinite(period) && period > 0.0f;
      texture_row(grid, ray_rows, r, window, circular, period, vals, out.data() + static_cast<size_t>(r) * gates);
    }
  });
  return f32_field_like(field, product, std::move(out));
}

std::optional<Field> meteorological_quality_field(const mirvok_radar_core::model::Sweep& sweep,
                                                  const Field* reflectivity, const Field* rhohv) {
  const Field* tmpl = rhohv != nullptr ? rhohv : reflectivity;
  if (tmpl == nullptr) return std::nullopt;
  const auto tg = range_geometry(*tmpl, sweep.range);
  std::optional<GateGrid> rho_grid, z_grid;
  MatchedGrid rho, z;
  if (tg) {
    if (rhohv != nullptr) {
      rho_grid.emplace(*rhohv);
      rho = MatchedGrid{&*rho_grid, RangeMatch(*tg, range_geometry(*rhohv, sweep.range), rhohv->gates)};
    }
    if (reflectivity != nullptr) {
      z_grid.emplace(*reflectivity);
      z = MatchedGrid{&*z_grid, RangeMatch(*tg, range_geometry(*reflectivity, sweep.range), reflectivity->gates)};
    }
  }
  std::vector<float> out(static_cast<size_t>(tmpl->rows) * tmpl->gates, NaN);
  if (tg) {
    for (uint32_t r = 0; r < tmpl->rows; ++r) {
      for (uint32_t g = 0; g < tmpl->gates; ++g) {
        const float p = rho.at(r, g), d = z.at(r, g);
        const bool has_p = std::isfinite(p), has_z = std::isfinite(d);
        const float qp = has_p ? clamp01((p - 0.7f) / 0.3f) : NaN;
        const float qz = has_z ? clamp01((d + 10.0f) / 20.0f) : NaN;
        float q = NaN;
        if (has_p && has_z) {
          q = 0.75f * qp + 0.25f * qz;
        } else if (has_p) {
          q = qp;
        } else if (has_z) {
          q = qz;
        }
        out[static_cast<size_t>(r) * tmpl->gates + g] = q;
      }
    }
  }
  return physical_field(*tmpl, FieldName::parse("MET_QI"), Quantity::Other, "1", "Meteorological Gate Quality",
                        std::move(out));
}

}  // namespace mirvok_radar_retrieve::sweep
