/*
 * Computes derived radar fields from the gates of a primary field, which fixes the size of the
 * result. Most functions that take several fields decode the primary into a GateGrid, wrap the
 * others in Second, which pairs gates by range, and let each_finite apply a formula to the finite
 * gates. The correction does its own matching because it also extends past the ends of the path,
 * and the range gradient walks each ray to look at neighbours. Output that starts from nan_like
 * stays NaN wherever no formula writes, including when geometry is missing. A secondary value that
 * cannot be read arrives as NaN, and the formula decides whether that rejects the gate, passes a
 * test or takes a middle weight.
 */
#include "mirvok_radar_retrieve/sweep/per_gate.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "mirvok_radar_retrieve/sweep/attenuation.h"
#include "mirvok_radar_retrieve/sweep/gates.h"
#include "mirvok_radar_retrieve/sweep/texture.h"

namespace mirvok_radar_retrieve::sweep {

namespace {

using P = DerivedSweepProduct;

// A second field decoded and matched to the gates of a first one.
struct Second {
  std::optional<GateGrid> grid;
  MatchedGrid m;

  Second() = default;
  Second(const Sweep& sweep, const std::optional<RangeGeometry>& from, const Field* f) {
    // Leaves the object unusable, so at() answers NaN and callers need no separate branch for an
    // absent field.
    if (f == nullptr || !from) return;
    const auto to = range_geometry(*f, sweep.range);
    grid.emplace(*f);
    // The match keeps the address of the grid held here, so the grid has to be emplaced first.
    m = MatchedGrid{&*grid, RangeMatch(*from, to, f->gates)};
  }
  // Moving would leave m pointing into the old object's grid. Declaring this also removes the
  // implicit copy operations, so a Second stays where it was built.
  Second(Second&&) = delete;
  [[nodiscard]] bool usable() const { return grid && m.match.usable(); }
  [[nodiscard]] float at(size_t r, size_t g) const { return usable() ? m.at(r, g) : NaN; }
};

// Widening rows before the multiplication keeps the product in size_t.
std::vector<float> nan_like(const Field& f) { return std::vector<float>(static_cast<size_t>(f.rows) * f.gates, NaN); }

// Calls f(row, gate, value) for every gate of the grid holding a finite value; f returns the result.
template <class F>
void each_finite(const GateGrid& grid, std::vector<float>& out, F&& f) {
  for (uint32_t r = 0; r < grid.rows; ++r) {
    for (uint32_t g = 0; g < grid.gates; ++g) {
      const float v = grid.values[static_cast<size_t>(r) * grid.gates + g];
      // Gates that are NaN or infinite are skipped and keep what out already held, so callers fill
      // it with NaN first and size it to rows times gates.
      if (std::isfinite(v)) out[static_cast<size_t>(r) * grid.gates + g] = f(r, g, v);
    }
  }
}

}  // namespace

Field corrected_field(const Sweep& sweep, const Field& field, const Field& correction, DerivedSweepProduct product) {
  std::vector<float> out = nan_like(field);
  const auto g = range_geometry(field, sweep.range);
  const auto cg = range_geometry(correction, sweep.range);
  if (g && cg && cg->usable_spacing() && field.rows > 0 && field.gates > 0) {
    const GateGrid grid(field);
    const GateGrid path(correction);
    // Before the path's first gate nothing is attenuated yet; past its last gate the path keeps
    // its last value, so every gate of the field has its correction.
    std::vector<std::optional<uint32_t>> at(grid.gates);
    std::vector<bool> before(grid.gates, false);
    const RangeMatch match(*g, cg, correction.gates);
    for (uint32_t i = 0; i < grid.gates; ++i) {
      // Position of gate i measured in correction gates from the centre of the first one. With
      // equal spacing and a path starting three gates later, gate 0 gives x = -3 and gate 7 gives
      // x = 4.
      const double x = (static_cast<double>(i) * g->spacing + g->first - cg->first) / cg->spacing;
      at[i] = match.gate(i);
      if (!at[i] && std::isfinite(x) && correction.gates > 0) {
        // Only unmatched gates reach this point. One that lies inside the path but has no match
        // gets neither flag nor index, and so ends as NaN.
        if (x < 0.0) before[i] = true;
        else if (x >= static_cast<double>(correction.gates) - 0.5) at[i] = correction.gates - 1;
      }
    }
    each_finite(grid, out, [&](uint32_t r, uint32_t i, float v) {
      // The zero correction before the path applies only to rays that the path field has; a ray
      // beyond its rows gives NaN.
      const float k = before[i] ? (r < path.rows ? 0.0f : NaN) : at[i] ? path.at(r, *at[i]) : NaN;
      // A correction without a finite value blanks the gate, so an uncorrected number cannot pass
      // for a corrected one.
      return std::isfinite(k) ? v + k : NaN;
    });
  }
  return f32_field_like(field, product, std::move(out));
}

Field hybrid_rain_rate_field(const Sweep& sweep, const Field& dbz, const Field& kdp, const Field* rhohv,
                             const RainSettings& rain) {
  std::vector<float> out = nan_like(dbz);
  const auto g = range_geometry(dbz, sweep.range);
  if (g && range_geometry(kdp, sweep.range) && dbz.rows > 0) {
    const GateGrid grid(dbz);
    Second k(sweep, g, &kdp), rho(sweep, g, rhohv);
    each_finite(grid, out, [&](uint32_t r, uint32_t i, float z) {
      const float kv = k.at(r, i), p = rho.at(r, i);
      // A missing correlation passes the test, while an infinite one or one below the minimum
      // fails it.
      const bool rho_ok = std::isnan(p) || (std::isfinite(p) && p >= rain.hybrid_min_rhohv);
      const bool by_kdp = std::isfinite(kv) && kv >= rain.hybrid_min_kdp && z >= rain.hybrid_min_dbz && rho_ok;
      // The reflectivity relation is the fallback whenever one of the KDP conditions fails, so a
      // finite reflectivity gate gets a rate even where KDP is missing.
      return by_kdp ? rain_rate_from_kdp(kv, rain) : rain_rate_from_z(z, rain);
    });
  }
  return physical_field(dbz, FieldName::parse("RR"), Quantity::PrecipitationRate, "mm/h",
                        "Hybrid Polarimetric Rain Rate", std::move(out));
}

Field liquid_water_field(const Field& dbz) {
  // Reflectivity is capped at 56 dBZ before it is made linear, which keeps very strong echo from
  // raising the water content further. At 40 dBZ the result is 0.00344 × 10000^(4/7), about 0.66.
  std::vector<float> out = map_finite(dbz, [](float z) {
    return static_cast<float>(0.00344 * std::pow(std::pow(10.0, static_cast<double>(std::min(z, 56.0f)) / 10.0),
                                                 4.0 / 7.0));
  });
  return physical_field(dbz, FieldName::parse("LWC"), Quantity::Other, "g/m^3", "Radar Liquid-Water-Content Proxy",
                        std::move(out));
}

Field hail_energy_field(const Field& dbz) {
  std::vector<float> out = map_finite(dbz, [](float z) {
    // The weight rises linearly from 0 at 40 dBZ to 1 at 50 dBZ. At 45 dBZ it is 0.5, and the flux
    // is half of 5e-6 × 10^3.78, about 0.015.
    const float w = clamp01((z - 40.0f) / 10.0f);
    return w > 0.0f ? static_cast<float>(5e-6 * std::pow(10.0, 0.084 * static_cast<double>(z)) * static_cast<double>(w)) : 0.0f;
  });
  return physical_field(dbz, FieldName::parse("HKE"), Quantity::Other, "J/(m^2 s)", "Hail Kinetic-Energy Flux",
                        std::move(out));
}

std::optional<Field> cdr_field(const Sweep& sweep, const Field& zdr, const Field& rhohv) {
  const auto g = range_geometry(zdr, sweep.range);
  if (!g) return std::nullopt;
  std::vector<float> out = nan_like(zdr);
  const GateGrid grid(zdr);
  Second rho(sweep, g, &rhohv);
  each_finite(grid, out, [&](uint32_t r, uint32_t i, float d) {
    const float p = rho.at(r, i);
    if (!std::isfinite(p)) return NaN;
    const double zeta = std::pow(10.0, 0.1 * static_cast<double>(d));
    // The floor on the linear ratio limits its inverse to 1e6, so a strongly negative ZDR cannot
    // cause a division by zero.
    const double q = 1.0 / std::max(zeta, 1e-6);
    const double a = 1.0 + q, b = 2.0 * static_cast<double>(p) * std::sqrt(q);
    // Both terms must be positive for the logarithm. ZDR 0 with correlation 1 gives a = b = 2, so
    // the numerator is zero and the gate becomes NaN. The negated form also catches NaN.
    if (!(a - b > 0.0 && a + b > 0.0)) return NaN;
    // For ZDR 1 dB and correlation 0.95, a is about 1.794 and b about 1.693, which gives roughly
    // -15.4 dB.
    return static_cast<float>(10.0 * std::log10((a - b) / (a + b)));
  });
  return physical_field(zdr, FieldName::parse("CDR"), Quantity::Other, "dB", "Circular Depolarization Ratio",
                        std::move(out));
}

Field log_rho_field(const Field& rhohv) {
  std::vector<float> out = map_finite(rhohv, [](float p) {
    // Clamping keeps q between about 0.0001 and 1, so the result runs from 0 to about 4 even when
    // the correlation is negative or above 1.
    const float q = 1.0f - std::min(std::max(p, 0.0f), 0.9999f);
    return -std::log(q) * (1.0f / std::numbers::ln10_v<float>);
  });
  return physical_field(rhohv, field_name(P::LRho, nullptr), Quantity::Other, "1", "Logarithmic Correlation Ratio",
                        std::move(out));
}

Field range_gradient_field(const Sweep& sweep, const Field& field, DerivedSweepProduct product) {
  std::vector<float> out = nan_like(field);
  const auto geo = range_geometry(field, sweep.range);
  // Spacing in km makes the gradient per km; without geometry the NaN fails the check below and
  // the output stays NaN.
  const float ds = geo ? static_cast<float>(geo->spacing / 1000.0) : NaN;
  if (std::isfinite(ds) && ds > 0.0f && field.rows > 0 && field.gates >= 2) {
    const GateGrid grid(field);
    const size_t n = grid.gates;
    for (uint32_t r = 0; r < grid.rows; ++r) {
      const auto row = grid.row(r);
      const auto counts = [&](size_t i) { return std::isfinite(row[i]); };
      for (size_t g = 0; g < n; ++g) {
        std::optional<size_t> left, right;
        // The nearest finite neighbour within two gates is used on each side, so a single missing
        // gate is bridged but two in a row are not.
        if (g >= 1 && counts(g - 1)) {
          left = g - 1;
        } else if (g >= 2 && counts(g - 2)) {
          left = g - 2;
        }
        if (g + 1 < n && counts(g + 1)) {
          right = g + 1;
        } else if (g + 2 < n && counts(g + 2)) {
          right = g + 2;
        }
        float v = NaN;
        // The two-sided difference does not need a value at the gate itself, so an isolated hole
        // still gets a gradient. The one-sided forms use the gate's own value and therefore
        // require it.
        if (left && right) {
          v = (row[*right] - row[*left]) / (static_cast<float>(*right - *left) * ds);
        } else if (right && counts(g)) {
          v = (row[*right] - row[g]) / (static_cast<float>(*right - g) * ds);
        } else if (left && counts(g)) {
          v = (row[g] - row[*left]) / (static_cast<float>(g - *left) * ds);
        }
        if (std::isfinite(v)) out[static_cast<size_t>(r) * n + g] = v;
      }
    }
  }
  return f32_field_like(field, product, std::move(out));
}

std::optional<Field> met_mask_field(const Sweep& sweep, const Field& quality, const Field* dbz,
                                    const DerivationConfig& c) {
  const auto qg = range_geometry(quality, sweep.range);
  if (!qg) return std::nullopt;
  std::vector<float> out = nan_like(quality);
  // Reflectivity without range geometry is treated like no reflectivity at all, and quality alone
  // then decides.
  const std::optional<RangeGeometry> zg = dbz != nullptr ? range_geometry(*dbz, sweep.range) : std::nullopt;
  Second z(sweep, qg, zg ? dbz : nullptr);
  each_finite(GateGrid(quality), out, [&](uint32_t r, uint32_t i, float q) {
    if (!zg) return q >= c.mask_min_quality ? 1.0f : 0.0f;
    // Here geometry exists but its spacing cannot be used for matching, so no gate can prove its
    // reflectivity and the mask is 0.
    if (!zg->usable_spacing()) return 0.0f;
    const float v = z.at(r, i);
    return q >= c.mask_min_quality && std::isfinite(v) && v >= c.mask_min_dbz ? 1.0f : 0.0f;
  });
  return f32_field_like(quality, P::MetMask, std::move(out));
}

Field tds_score_field(const Sweep& sweep, const Field& dbz, const Field& rhohv, const Field* zdr,
                      const DerivationConfig& c) {
  std::vector<float> out = nan_like(dbz);
  const auto g = range_geometry(dbz, sweep.range);
  Second rho(sweep, g, &rhohv), d(sweep, g, zdr);
  if (g && rho.usable()) {
    each_finite(GateGrid(dbz), out, [&](uint32_t r, uint32_t i, float z) {
      const float p = rho.at(r, i);
      if (!std::isfinite(p)) return NaN;
      // Failing either threshold is a definite zero, unlike a missing correlation, which leaves
      // the score unknown.
      if (!(z >= c.tds_min_dbz && p <= c.tds_max_rhohv)) return 0.0f;
      const float dv = d.at(r, i);
      // The ZDR factor goes from 0.5 at 3 dB to 1 at -2 dB; a missing ZDR takes the midpoint,
      // 0.75.
      const float f = std::isfinite(dv) ? clamp01((3.0f - dv) / 5.0f) * 0.5f + 0.5f : 0.75f;
      // Reflectivity reaches full weight 30 dB above its minimum and correlation 0.25 below its
      // maximum, so the score stays within 0 to 100.
      return clamp01((z - c.tds_min_dbz) / 30.0f) * 100.0f * clamp01((c.tds_max_rhohv - p) * 4.0f) * f;
    });
  }
  return f32_field_like(dbz, P::TdsScore, std::move(out));
}

Field hail_score_field(const Sweep& sweep, const Field& dbz, const Field* zdr, const Field* rhohv,
                       const DerivationConfig& c) {
  std::vector<float> out = nan_like(dbz);
  const auto g = range_geometry(dbz, sweep.range);
  if (g) {
    Second d(sweep, g, zdr), rho(sweep, g, rhohv);
    each_finite(GateGrid(dbz), out, [&](uint32_t r, uint32_t i, float z) {
      if (z < c.hail_min_dbz) return 0.0f;
      const float dv = d.at(r, i), p = rho.at(r, i);
      // The ZDR share runs from 0.55 at 2.5 dB to 0.8 at -1 dB, with the midpoint for a missing
      // value.
      const float a = std::isfinite(dv) ? clamp01((2.5f - dv) / 3.5f) * 0.25f + 0.55f : 0.675f;
      // The correlation share runs from 0 at 0.99 to 0.2 at 0.87, so both shares together reach at
      // most 1.
      const float b = std::isfinite(p) ? clamp01((0.99f - p) / 0.12f) * 0.2f : 0.1f;
      return clamp01((z - c.hail_min_dbz) / 20.0f) * 100.0f * (a + b);
    });
  }
  return f32_field_like(dbz, P::HailScore, std::move(out));
}

Field turbulence_field(const Sweep& sweep, const Field& wrad, const Field* vrad, const DerivationConfig& c) {
  std::vector<float> out = nan_like(wrad);
  const GateGrid grid(wrad);
  // Fallback that uses the spectrum width alone, with negative widths raised to zero.
  const auto plain = [&] {
    each_finite(grid, out, [](uint32_t, uint32_t, float w) { return std::max(w, 0.0f); });
  };
  if (vrad == nullptr) {
    plain();
  } else {
    const Field tex = texture_field(sweep, *vrad, P::VelTex, c.texture(), TextureMode::NyquistPeriod, NaN);
    const auto wg = range_geometry(wrad, sweep.range);
    const auto tg = range_geometry(tex, sweep.range);
    if (wg && tg) {
      if (!tg->usable_spacing()) {
        plain();
      } else {
        Second t(sweep, wg, &tex);
        each_finite(grid, out, [&](uint32_t r, uint32_t i, float w) {
          const float tv = t.at(r, i);
          // Width and velocity texture add as squares: 3 and 4 give 5. A missing texture counts as
          // zero, leaving the width unchanged.
          return std::hypot(std::max(w, 0.0f), std::isfinite(tv) && tv > 0.0f ? tv : 0.0f);
        });
      }
    }
  }
  return f32_field_like(wrad, P::Turb, std::move(out));
}

}  // namespace mirvok_radar_retrieve::sweep
