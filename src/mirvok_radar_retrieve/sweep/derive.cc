#include "mirvok_radar_retrieve/sweep/derive.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "mirvok_radar_retrieve/sweep/attenuation.h"
#include "mirvok_radar_retrieve/sweep/gates.h"
#include "mirvok_radar_retrieve/sweep/per_gate.h"
#include "mirvok_radar_retrieve/sweep/phase.h"
#include "mirvok_radar_retrieve/sweep/texture.h"

namespace mirvok_radar_retrieve::sweep {

namespace {

using P = DerivedSweepProduct;
using mirvok_radar_core::model::Sweep;

bool any_of(const std::vector<P>& set, std::initializer_list<P> wanted) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](P p) { return std::binary_search(set.begin(), set.end(), p); });
}

// Replaces `values` by the non-decreasing sequence nearest to it in least squares (pool adjacent
// violators: neighbouring blocks whose means fall are merged into their common mean).
void make_non_decreasing(std::span<float> values, std::vector<double>& sums, std::vector<size_t>& counts) {
  sums.clear();
  counts.clear();
  for (const float v : values) {
    sums.push_back(static_cast<double>(v));
    counts.push_back(1);
    while (sums.size() > 1 && sums[sums.size() - 2] / static_cast<double>(counts[counts.size() - 2]) >
                                  sums.back() / static_cast<double>(counts.back())) {
      sums[sums.size() - 2] += sums.back();
      counts[counts.size() - 2] += counts.back();
      sums.pop_back();
      counts.pop_back();
    }
  }
  size_t at = 0;
  for (size_t b = 0; b < sums.size(); ++b) {
    const auto mean = static_cast<float>(sums[b] / static_cast<double>(counts[b]));
    for (size_t i = 0; i < counts[b]; ++i) values[at++] = mean;
  }
}

// PHIF minus each ray's system phase, made non-decreasing along the ray and never negative. The
// filtered phase of gates whose phase scatters too much for a KDP (`scattered`, rows x gates) is
// left out: a line fitted through phase that scatters like noise shows where the phase lies,
// not what the path has gathered. The phase rise across gates whose rise is no propagation
// (`no_propagation`, rows x gates) is taken out next: the phase behind them continues from the
// phase before them, so clear air or insects on the path add no attenuation. The system phase
// is the median of the ray's first `system_gates` valid gates wherever along the ray they lie:
// a ray whose phase starts late (clutter or no echo near the radar) still gets its reference.
// Attenuation only accumulates along a path, so the excess phase that PIA and PIDA scale may not
// fall; the least-squares monotone fit keeps it so without the upward bias a running maximum
// gives (every upward excursion of the phase noise would be kept).
Field excess_phase(const Field& phif, std::span<const uint8_t> scattered, std::span<const uint8_t> no_propagation,
                   size_t system_gates) {
  GateGrid grid(phif);
  if (scattered.size() == grid.size()) {
    for (size_t i = 0; i < grid.size(); ++i) {
      if (scattered[i] != 0) grid.values[i] = NaN;
    }
  }
  if (no_propagation.size() == static_cast<size_t>(grid.rows) * grid.gates) {
    for (uint32_t r = 0; r < grid.rows; ++r) {
      float* row = grid.values.data() + static_cast<size_t>(r) * grid.gates;
      const uint8_t* flags = no_propagation.data() + static_cast<size_t>(r) * grid.gates;
      // `crossed`: a flagged gate lies on the step from the previous finite gate to this one,
      // either end included.
      double removed = 0.0, previous = 0.0;
      bool have = false, crossed = false;
      for (size_t i = 0; i < grid.gates; ++i) {
        crossed = crossed || flags[i] != 0;
        if (!std::isfinite(row[i])) continue;
        const double measured = static_cast<double>(row[i]);
        if (have && crossed) removed += measured - previous;
        previous = measured;
        have = true;
        crossed = flags[i] != 0;
        row[i] = static_cast<float>(measured - removed);
      }
    }
  }
  const size_t n = std::max<size_t>(system_gates, 1);
  std::vector<float> lead, path;
  std::vector<double> sums;
  std::vector<size_t> counts;
  for (uint32_t r = 0; r < grid.rows; ++r) {
    float* row = grid.values.data() + static_cast<size_t>(r) * grid.gates;
    lead.clear();
    for (size_t i = 0; i < grid.gates && lead.size() < n; ++i) {
      if (std::isfinite(row[i])) lead.push_back(row[i]);
    }
    if (lead.empty()) {
      std::fill(row, row + grid.gates, NaN);
      continue;
    }
    const float system = median_mut(std::span<float>(lead));
    path.clear();
    for (size_t i = 0; i < grid.gates; ++i) {
      if (std::isfinite(row[i])) path.push_back(row[i] - system);
    }
    make_non_decreasing(path, sums, counts);
    size_t at = 0;
    for (size_t i = 0; i < grid.gates; ++i) row[i] = std::isfinite(row[i]) ? std::max(path[at++], 0.0f) : NaN;
  }
  return physical_field(phif, FieldName::parse("PHI_EXCESS"), Quantity::Other, "deg", std::nullopt,
                        std::move(grid.values));
}

bool has_geometry(const Sweep& s, const Field* f) { return f != nullptr && range_geometry(*f, s.range).has_value(); }

}  // namespace

DerivationOutcome derive_sweep_in_place(Sweep& sweep, const DerivationConfig& c) {
  DerivationOutcome out;
  std::vector<P> set = c.products;
  if (c.band == RadarBand::Unknown) {
    for (const P p : set) {
      if (needs_band(p)) out.unavailable.push_back(identifier(p));
    }
    std::erase_if(set, needs_band);
  }
  if (set.empty()) return out;

  const bool need_phase = any_of(set, {P::Kdp, P::Phif, P::KdpSd, P::RateKdp, P::Rate, P::KdpTex});
  const bool need_att = any_of(set, {P::Ah, P::Pia, P::Refc, P::Adp, P::Pida, P::Zdrc});

  using Q = Quantity;
  const Field* dbz = sweep.find(Q::Reflectivity);
  const Field* vrad = sweep.find(Q::RadialVelocity);
  const Field* wrad = sweep.find(Q::SpectrumWidth);
  const Field* zdr = sweep.find(Q::DifferentialReflectivity);
  const Field* rhohv = sweep.find(Q::CorrelationCoefficient);
  const Field* phidp = sweep.find(Q::DifferentialPhase);
  const Field* own_kdp = sweep.find(Q::SpecificDifferentialPhase);

  std::optional<PhaseBundle> bundle;
  if ((need_phase || need_att) && phidp != nullptr) {
    const auto acceptance = [&](const Field* f) {
      AcceptanceInput in;
      if (f != nullptr) {
        in.geometry = range_geometry(*f, sweep.range);
        if (in.geometry) in.field = f;
      }
      return in;
    };
    bundle = derive_phase_products(sweep, *phidp, acceptance(rhohv), acceptance(dbz), c);
  }
  std::optional<Field> excess;
  if (bundle) excess = excess_phase(bundle->phif, bundle->scattered, bundle->no_propagation, c.system_phase_gates);
  // The KDP that AH, ADP, the rain rates and KDP_TEX read: the sweep's own, else the phase
  // step's. When this call replaces the sweep's own KDP field with the one it makes, its
  // dependents read the new one, so that the sweep never holds AH or RR_KDP of a KDP it no
  // longer has.
  const bool replaces_own_kdp = bundle && own_kdp != nullptr && c.overwrite &&
                                std::binary_search(set.begin(), set.end(), P::Kdp) &&
                                own_kdp->name.as_str() == field_name_in(P::Kdp, sweep.fields).as_str();
  const Field* kdp = replaces_own_kdp || own_kdp == nullptr ? (bundle ? &bundle->kdp : nullptr) : own_kdp;

  // Held along each ray, so that every gate with a reflectivity gets its correction.
  const auto path_integral = [&](P product, float factor, float cap) -> std::optional<Field> {
    if (excess) return hold_along_rays(sweep, scale_positive_field(*excess, product, factor, cap), product);
    if (kdp != nullptr) return hold_along_rays(sweep, integrate_kdp(sweep, *kdp, product, factor, cap), product);
    return std::nullopt;
  };
  std::optional<Field> pia, pida;
  if (any_of(set, {P::Pia, P::Refc})) pia = path_integral(P::Pia, c.attenuation_alpha, c.max_pia_db);
  if (any_of(set, {P::Pida, P::Zdrc})) pida = path_integral(P::Pida, c.attenuation_beta, c.max_pida_db);

  std::optional<std::optional<Field>> quality;
  const auto quality_field = [&]() -> const std::optional<Field>& {
    if (!quality) quality = meteorological_quality_field(sweep, dbz, rhohv);
    return *quality;
  };

  const TextureWindow window = c.texture();
  const RainSettings rain = c.rain();
  const auto texture = [&](const Field* f, P p, TextureMode mode, float period) -> std::optional<Field> {
    if (f == nullptr) return std::nullopt;
    return texture_field(sweep, *f, p, window, mode, period);
  };
  const auto build = [&](P p) -> std::optional<Field> {
    switch (p) {
      case P::Kdp: return bundle ? std::optional<Field>(bundle->kdp.clone()) : std::nullopt;
      case P::Phif: return bundle ? std::optional<Field>(bundle->phif.clone()) : std::nullopt;
      case P::KdpSd:
        return bundle && bundle->kdp_sd ? std::optional<Field>(bundle->kdp_sd->clone()) : std::nullopt;
      case P::Ah:
        if (kdp == nullptr) return std::nullopt;
        return scale_positive_field(*kdp, P::Ah, c.attenuation_alpha, std::numeric_limits<float>::infinity());
      case P::Adp:
        if (kdp == nullptr) return std::nullopt;
        return scale_positive_field(*kdp, P::Adp, c.attenuation_beta, std::numeric_limits<float>::infinity());
      case P::Pia: return pia ? std::optional<Field>(pia->clone()) : std::nullopt;
      case P::Pida: return pida ? std::optional<Field>(pida->clone()) : std::nullopt;
      case P::Refc:
        if (dbz == nullptr || !pia) return std::nullopt;
        return corrected_field(sweep, *dbz, *pia, P::Refc);
      case P::Zdrc:
        if (zdr == nullptr || !pida) return std::nullopt;
        return corrected_field(sweep, *zdr, *pida, P::Zdrc);
      case P::RateZ:
        if (dbz == nullptr) return std::nullopt;
        return rain_rate_z_field(*dbz, P::RateZ, rain);
      case P::RateKdp:
        if (kdp == nullptr) return std::nullopt;
        return rain_rate_kdp_field(*kdp, P::RateKdp, rain);
      case P::Rate:
        if (dbz != nullptr && kdp != nullptr) return hybrid_rain_rate_field(sweep, *dbz, *kdp, rhohv, rain);
        if (kdp != nullptr) return rain_rate_kdp_field(*kdp, P::Rate, rain);
        if (dbz != nullptr) return rain_rate_z_field(*dbz, P::Rate, rain);
        return std::nullopt;
      case P::Lwc: return dbz ? std::optional<Field>(liquid_water_field(*dbz)) : std::nullopt;
      case P::Hke: return dbz ? std::optional<Field>(hail_energy_field(*dbz)) : std::nullopt;
      case P::Cdr:
        if (!has_geometry(sweep, zdr) || !has_geometry(sweep, rhohv)) return std::nullopt;
        return cdr_field(sweep, *zdr, *rhohv);
      case P::LRho: return rhohv ? std::optional<Field>(log_rho_field(*rhohv)) : std::nullopt;
      case P::RefTex: return texture(dbz, p, TextureMode::Linear, NaN);
      case P::VelTex: return texture(vrad, p, TextureMode::NyquistPeriod, NaN);
      case P::SwTex: return texture(wrad, p, TextureMode::Linear, NaN);
      case P::ZdrTex: return texture(zdr, p, TextureMode::Linear, NaN);
      case P::RhoTex: return texture(rhohv, p, TextureMode::Linear, NaN);
      case P::PhiTex: return texture(phidp, p, TextureMode::FixedPeriod, c.phase_unfold_period_deg);
      case P::KdpTex: return texture(kdp, p, TextureMode::Linear, NaN);
      case P::RefGradR: return dbz ? std::optional<Field>(range_gradient_field(sweep, *dbz, p)) : std::nullopt;
      case P::VelGradR: return vrad ? std::optional<Field>(range_gradient_field(sweep, *vrad, p)) : std::nullopt;
      case P::MetQi: {
        const auto& q = quality_field();
        return q ? std::optional<Field>(q->clone()) : std::nullopt;
      }
      case P::MetMask: {
        const auto& q = quality_field();
        if (!q) return std::nullopt;
        return met_mask_field(sweep, *q, dbz, c);
      }
      case P::TdsScore:
        if (!has_geometry(sweep, dbz) || !has_geometry(sweep, rhohv)) return std::nullopt;
        return tds_score_field(sweep, *dbz, *rhohv, zdr, c);
      case P::HailScore:
        if (!has_geometry(sweep, dbz)) return std::nullopt;
        return hail_score_field(sweep, *dbz, zdr, rhohv, c);
      case P::Turb:
        if (wrad != nullptr) return turbulence_field(sweep, *wrad, vrad, c);
        return texture(vrad, P::Turb, TextureMode::NyquistPeriod, NaN);
    }
    return std::nullopt;
  };

  std::vector<Field> made;
  for (const P p : set) {
    FieldName name = field_name_in(p, sweep.fields);
    if (sweep.field(name) != nullptr && !c.overwrite) {
      out.skipped_existing.push_back(identifier(p));
      continue;
    }
    std::optional<Field> f = build(p);
    if (!f) {
      out.unavailable.push_back(identifier(p));
      continue;
    }
    f->name = std::move(name);
    made.push_back(std::move(*f));
    out.inserted.push_back(identifier(p));
  }
  for (Field& f : made) {
    const auto same = std::find_if(sweep.fields.begin(), sweep.fields.end(),
                                   [&](const Field& e) { return e.name.as_str() == f.name.as_str(); });
    if (same != sweep.fields.end()) {
      *same = std::move(f);
    } else {
      sweep.fields.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace mirvok_radar_retrieve::sweep
