#include "mirvok_radar_retrieve/sweep/texture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// x brought within half a period of c.
float unwrap(float x, float c, float halfp, float period) {
  float m = wrap_mod(x - c + halfp, period);
  if (m < 0.0f) m += period;
  return m - halfp + c;
}

// Gates computed side by side in the middle of a row, where every gate has the full window: two
// groups of four lanes (compiler vector types; comparisons give all-ones or zero lanes).
constexpr size_t kQuads = 2;
constexpr size_t kLanes = 4 * kQuads;
using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));
using F2 = float __attribute__((vector_size(8)));
using I2 = int32_t __attribute__((vector_size(8)));
using D2 = double __attribute__((vector_size(16)));
using L2 = int64_t __attribute__((vector_size(16)));

F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
F4 splat4(float x) { return F4{x, x, x, x}; }
I4 finite4(F4 v) { return (v - v) == splat4(0.0f); }  // x − x is 0 exactly for finite x
// Lanes 2h and 2h + 1.
F2 low2(F4 v, size_t h) { return h == 0 ? __builtin_shufflevector(v, v, 0, 1) : __builtin_shufflevector(v, v, 2, 3); }
I2 low2(I4 v, size_t h) { return h == 0 ? __builtin_shufflevector(v, v, 0, 1) : __builtin_shufflevector(v, v, 2, 3); }
// Mask lanes 2h and 2h + 1 (all-ones or zero) widened to 64 bits.
L2 widen2(I4 m, size_t h) {
  return reinterpret_cast<L2>(h == 0 ? __builtin_shufflevector(m, m, 0, 0, 1, 1) : __builtin_shufflevector(m, m, 2, 2, 3, 3));
}
F4 and4(I4 m, F4 a) { return reinterpret_cast<F4>(reinterpret_cast<I4>(a) & m); }
bool any4(I4 m) {
  uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  return (w[0] | w[1]) != 0;
}
bool all4(I4 m) {
  uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  return (w[0] & w[1]) == ~uint64_t{0};
}
F4 select4(I4 m, F4 a, F4 b) { return reinterpret_cast<F4>((reinterpret_cast<I4>(a) & m) | (reinterpret_cast<I4>(b) & ~m)); }

// The texture of one row: for every gate, the population standard deviation of the finite
// values over the neighbour rays × neighbour gates, summed ray by ray and gate by gate.
// `vals` and `keep` have room for kLanes × rays × (2 × half_gates + 1) values.
//
// Gates whose window lies inside the row go kLanes at a time: each lane adds its own values in
// the same order as a gate on its own (a value without a number adds +0.0, which leaves a sum
// that is never −0.0 unchanged), so the side-by-side sums are bit for bit the single ones; the
// chains of additions of neighbouring gates overlap instead of waiting on each other.
void texture_row(const GateGrid& grid, std::span<const float* const> rays, uint32_t row, const TextureWindow& window,
                 bool circular, float period, std::span<float> vals, std::span<int32_t> keep,
                 float* out) {
  const size_t gates = grid.gates;
  const float* own = grid.values.data() + static_cast<size_t>(row) * gates;
  const float halfp = period / 2.0f;
  const size_t half = window.half_gates;
  const auto one_gate = [&](size_t g) {
    const size_t lo = g >= half ? g - half : 0;
    const size_t hi = std::min(g + half, gates - 1);
    size_t n = 0;
    for (const float* ray : rays) {
      for (size_t k = lo; k <= hi; ++k) {
        const float v = ray[k];
        vals[n] = v;
        n += std::isfinite(v) ? 1 : 0;
      }
    }
    if (n < window.min_count || n == 0) return;
    if (circular) {
      const float c = std::isfinite(own[g]) ? own[g] : vals[0];
      for (size_t i = 0; i < n; ++i) vals[i] = unwrap(vals[i], c, halfp, period);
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
  };
  // kLanes gates from g0 on, all with lo = g − half and hi = g + half.
  const size_t width = 2 * half + 1;
  const size_t cells = rays.size() * width;
  // The same steps as one_gate, written lane-wise. wrap_mod's shortcuts become masked
  // subtractions and additions of the period (subtracting +0.0 changes nothing; adding it turns
  // −0.0 into +0.0, which the following subtraction of half a period does not tell apart); a
  // value outside the shortcuts takes unwrap itself. A value without a number becomes +0.0, so
  // it adds nothing to the sum, and its square is masked.
  const F4 p4 = splat4(period), halfp4 = splat4(halfp), twop4 = splat4(2.0f * period), negp4 = splat4(-period);
  const F4 zero4 = splat4(0.0f);
  const auto lanes = [&](size_t g0) {
    F4* x = reinterpret_cast<F4*>(vals.data());  // cells × kQuads, cell-major
    I4* kept = reinterpret_cast<I4*>(keep.data());
    // First the counts alone: many windows past the echo hold too few values for any lane.
    std::array<I4, kQuads> n{};
    for (const float* ray : rays) {
      const float* from = ray + (g0 - half);
      for (size_t k = 0; k < width; ++k) {
        #pragma GCC unroll 2
        for (size_t q = 0; q < kQuads; ++q) n[q] -= finite4(load4(from + k + 4 * q));
      }
    }
    bool any = false;
    #pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
      const auto cnt = static_cast<size_t>(n[j / 4][j % 4]);
      any = any || (cnt >= window.min_count && cnt != 0);
    }
    if (!any) return;
    std::array<F4, kQuads> c{};
    if (circular) {
      // The centre: the gate's own value, else the first value with a number in window order.
      #pragma GCC unroll 2
      for (size_t q = 0; q < kQuads; ++q) {
        const F4 o = load4(own + g0 + 4 * q);
        const I4 has = finite4(o);
        c[q] = o;
        if (all4(has)) continue;
        F4 first = splat4(NaN);
        for (size_t r = rays.size(); r-- > 0;) {
          const float* from = rays[r] + (g0 - half) + 4 * q;
          for (size_t k = width; k-- > 0;) {
            const F4 v = load4(from + k);
            first = select4(finite4(v), v, first);
          }
        }
        c[q] = select4(has, o, first);
      }
    }
    std::array<D2, 2 * kQuads> sum{}, ss{};
    size_t at = 0;
    for (const float* ray : rays) {
      const float* from = ray + (g0 - half);
      for (size_t k = 0; k < width; ++k, ++at) {
        #pragma GCC unroll 2
        for (size_t q = 0; q < kQuads; ++q) {
          F4 v = load4(from + k + 4 * q);
          const I4 f = finite4(v);
          if (circular) {
            const F4 y = (v - c[q]) + halfp4;
            F4 m = y - and4(y >= p4, p4);
            m = m + and4(m < zero4, p4);
            const F4 w = (m - halfp4) + c[q];
            const I4 other = f & ~((y < twop4) & (y > negp4));
            if (any4(other)) {
              F4 u = w;
              for (int j = 0; j < 4; ++j) {
                if (other[j] != 0) u[j] = unwrap(v[j], c[q][j], halfp, period);
              }
              v = u;
            } else {
              v = w;
            }
          }
          v = and4(f, v);
          x[at * kQuads + q] = v;
          kept[at * kQuads + q] = f;
          sum[2 * q] += __builtin_convertvector(low2(v, 0), D2);
          sum[2 * q + 1] += __builtin_convertvector(low2(v, 1), D2);
        }
      }
    }
    std::array<D2, 2 * kQuads> count, mean;
    #pragma GCC unroll 4
    for (size_t h = 0; h < 2 * kQuads; ++h) {
      count[h] = __builtin_convertvector(low2(n[h / 2], h % 2), D2);
      mean[h] = sum[h] / count[h];
    }
    for (size_t i = 0; i < cells; ++i) {
      #pragma GCC unroll 2
      for (size_t q = 0; q < kQuads; ++q) {
        const F4 v = x[i * kQuads + q];
        const I4 k = kept[i * kQuads + q];
        #pragma GCC unroll 2
        for (size_t h = 0; h < 2; ++h) {
          const D2 d = __builtin_convertvector(low2(v, h), D2) - mean[2 * q + h];
          ss[2 * q + h] += reinterpret_cast<D2>(reinterpret_cast<L2>(d * d) & widen2(k, h));
        }
      }
    }
    #pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
      const auto cnt = static_cast<size_t>(n[j / 4][j % 4]);
      if (cnt < window.min_count || cnt == 0) continue;
      out[g0 + j] = static_cast<float>(std::sqrt(std::max(ss[j / 2][j % 2] / count[j / 2][j % 2], 0.0)));
    }
  };
  const size_t inner_end = gates > half ? gates - half : 0;  // gates below it reach g + half
  size_t g = 0;
  for (; g < std::min(half, gates); ++g) one_gate(g);
  for (; g + kLanes <= inner_end; g += kLanes) lanes(g);
  for (; g < gates; ++g) one_gate(g);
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
    std::vector<float> vals(room * kLanes);
    std::vector<int32_t> keep(room * kLanes);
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
      texture_row(grid, ray_rows, r, window, circular, period, vals, keep, out.data() + static_cast<size_t>(r) * gates);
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
