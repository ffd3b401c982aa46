#include "mirvok_radar_retrieve/sweep/texture.h"

#include <algorithm>
#include <cmath>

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

Field texture_field(const mirvok_radar_core::model::Sweep& sweep, const Field& field, DerivedSweepProduct product,
                    const TextureWindow& window, TextureMode mode, float fixed_period) {
  const GateGrid grid(field);
  const AzimuthNeighborhood hood(sweep, field.rows);
  const auto& nyquist = sweep.ray_variables.nyquist_velocity;
  std::vector<float> out(grid.size(), NaN);
  std::vector<uint32_t> rays;
  std::vector<float> vals;
  const size_t gates = grid.gates;
  for (uint32_t r = 0; r < grid.rows; ++r) {
    hood.neighbours(r, window.half_rays, rays);
    if (rays.empty()) continue;
    float period = NaN;
    if (mode == TextureMode::FixedPeriod) {
      period = fixed_period;
    } else if (mode == TextureMode::NyquistPeriod && nyquist && r < nyquist->size()) {
      period = 2.0f * std::fabs((*nyquist)[r]);
    }
    const bool circular = mode != TextureMode::Linear && std::isfinite(period) && period > 0.0f;
    for (size_t g = 0; g < gates; ++g) {
      const size_t lo = g >= window.half_gates ? g - window.half_gates : 0;
      const size_t hi = std::min(g + window.half_gates, gates - 1);
      vals.clear();
      for (const uint32_t ray : rays) {
        for (size_t k = lo; k <= hi; ++k) {
          const float v = grid.at(ray, k);
          if (std::isfinite(v)) vals.push_back(v);
        }
      }
      if (vals.size() < window.min_count || vals.empty()) continue;
      if (circular) {
        const float own = grid.at(r, g);
        const float c = std::isfinite(own) ? own : vals.front();
        const float halfp = period / 2.0f;
        for (float& x : vals) {
          float m = std::fmod(x - c + halfp, period);
          if (m < 0.0f) m += period;
          x = m - halfp + c;
        }
      }
      double sum = 0.0;
      for (const float x : vals) sum += static_cast<double>(x);
      const double mean = sum / static_cast<double>(vals.size());
      double ss = 0.0;
      for (const float x : vals) ss += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
      out[static_cast<size_t>(r) * gates + g] =
          static_cast<float>(std::sqrt(std::max(ss / static_cast<double>(vals.size()), 0.0)));
    }
  }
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
