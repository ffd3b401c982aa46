#include "mirvok_radar_retrieve/sweep/phase.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace mirvok_radar_retrieve::sweep {

namespace {

// One row of an optional field at a time, NaN where a gate holds no value; an empty span for a
// missing field or a row outside it.
class RowCache {
 public:
  explicit RowCache(const Field* f) : field_(f) {
    if (f != nullptr) buffer_.resize(f->gates);
  }
  std::span<const float> row(size_t r) {
    if (field_ == nullptr || r >= field_->rows) return {};
    std::fill(buffer_.begin(), buffer_.end(), NaN);
    (void)field_->read_row_values(static_cast<uint32_t>(r), buffer_);
    return buffer_;
  }

 private:
  const Field* field_;
  std::vector<float> buffer_;
};

// The acceptance field's value at range `r`: NaN unless a gate lies within 0.55 gate of it and
// holds a value; infinite values stay as they are.
float matched_value(std::span<const float> row, const std::optional<RangeGeometry>& g, double r) {
  if (row.empty() || !g || !g->usable_spacing()) return NaN;
  const double m = (r - g->first) / g->spacing;
  if (!std::isfinite(m)) return NaN;
  const double k = std::round(m);
  if (k < 0.0 || k >= static_cast<double>(row.size()) || std::fabs(m - k) > 0.55) return NaN;
  return row[static_cast<size_t>(k)];
}

// Whether the acceptance field's row rejects the phase gate at range `r`: only a matched gate
// with the value status rejects, when its number is not finite or lies below `min`.
bool rejects(std::span<const float> row, const std::optional<RangeGeometry>& g, double r, float min) {
  const float v = matched_value(row, g, r);
  if (std::isnan(v)) return false;  // no gate or not a value: the test passes
  return !std::isfinite(v) || v < min;
}

// Rejects the gates whose accepted phase scatters too much to carry a range derivative. The
// scatter of a gate is the gate-to-gate noise of the finite values within ± `half` gates: the
// population standard deviation of the steps between successive values (each step taken within
// half a period when `period` is usable) divided by √2, so that a steady rise of phase (KDP)
// adds nothing to it. Above `max_deg` the gate is rejected: the phase of weak echo and of
// non-meteorological targets passes the correlation test often enough to turn a fitted slope
// into spurious KDP, while rain scatters by a few degrees. Gates with fewer than three values
// in reach are left to despiking.
void reject_scattered(std::vector<float>& v, std::vector<bool>& valid, size_t half, float max_deg, float period,
                      std::vector<float>& copy) {
  const size_t n = v.size();
  const bool circular = std::isfinite(period) && period > 0.0f;
  const double p = static_cast<double>(period);
  copy.assign(v.begin(), v.end());
  for (size_t j = 0; j < n; ++j) {
    if (!std::isfinite(copy[j])) continue;
    const size_t lo = j >= half ? j - half : 0, hi = std::min(j + half, n - 1);
    double sum = 0.0, sum2 = 0.0, previous = 0.0;
    size_t steps = 0;
    bool have = false;
    for (size_t i = lo; i <= hi; ++i) {
      if (!std::isfinite(copy[i])) continue;
      const double x = static_cast<double>(copy[i]);
      if (have) {
        double d = x - previous;
        if (circular) d -= p * std::round(d / p);
        sum += d;
        sum2 += d * d;
        ++steps;
      }
      previous = x;
      have = true;
    }
    if (steps < 2) continue;
    const double mean = sum / static_cast<double>(steps);
    const double sd = std::sqrt(std::max(sum2 / static_cast<double>(steps) - mean * mean, 0.0));
    if (sd / std::sqrt(2.0) > static_cast<double>(max_deg)) {
      v[j] = NaN;
      valid[j] = false;
    }
  }
}

// Moves each value into the period nearest the median of the ray's last `reference` unfolded
// values (the first value of a ray is kept). The median, not the single previous value, is the
// anchor, and gaps do not reset it: a lone noise gate after a gap would otherwise become the
// reference of everything behind it and lift the rest of the ray by a whole period. Rain phase
// moves by a few degrees from gate to gate and nothing moves it inside a gap without echo, so
// the phase established before a gap is the right reference after it.
void unfold(std::vector<float>& v, float period, size_t reference, std::vector<float>& last,
            std::vector<float>& scratch) {
  const size_t k = std::max<size_t>(reference, 1);
  last.assign(k, 0.0f);
  size_t count = 0;
  for (float& x : v) {
    if (!std::isfinite(x)) continue;
    if (count > 0) {
      scratch.assign(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(std::min(count, k)));
      const float ref = median_mut(std::span<float>(scratch));
      x = x - period * std::round((x - ref) / period);
    }
    last[count % k] = x;
    ++count;
  }
}

void fill_gaps(std::vector<float>& v, size_t max_gap) {
  const size_t n = v.size();
  size_t j = 0;
  while (j < n) {
    if (std::isfinite(v[j])) {
      ++j;
      continue;
    }
    size_t k = j;
    while (k < n && !std::isfinite(v[k])) ++k;
    const size_t len = k - j;
    if (j > 0 && k < n && len <= max_gap) {
      const float u = v[j - 1], t = v[k];
      for (size_t l = 0; l < len; ++l) {
        v[j + l] = u + (t - u) * static_cast<float>(l + 1) / static_cast<float>(len + 1);
      }
    }
    j = k;
  }
}

void despike(std::vector<float>& v, size_t half, float factor, std::vector<float>& window, std::vector<float>& dev) {
  const size_t n = v.size();
  std::vector<float> out = v;
  for (size_t j = 0; j < n; ++j) {
    const float w = v[j];
    if (!std::isfinite(w)) continue;
    window.clear();
    const size_t lo = j >= half ? j - half : 0, hi = std::min(j + half, n - 1);
    for (size_t i = lo; i <= hi; ++i) {
      if (std::isfinite(v[i])) window.push_back(v[i]);
    }
    dev.assign(window.begin(), window.end());
    const float med = median_mut(std::span<float>(window));
    for (float& d : dev) d = std::fabs(d - med);
    const float s = 1.4826f * median_mut(std::span<float>(dev));
    const float off = std::fabs(w - med);
    const bool spike = s > 1e-4f ? off > s * std::max(factor, 0.0f) : off > std::max(factor, 1.0f);
    if (spike) out[j] = med;
  }
  v = std::move(out);
}

// Weighted least squares y = a + b x; false when the design is degenerate.
bool fit_line(std::span<const double> x, std::span<const double> y, std::span<const double> w, double& a, double& b) {
  double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    s += w[i];
    sx += w[i] * x[i];
    sy += w[i] * y[i];
    sxx += w[i] * x[i] * x[i];
    sxy += w[i] * x[i] * y[i];
  }
  const double d = s * sxx - sx * sx;
  if (s <= 0.0 || !std::isfinite(d) || std::fabs(d) <= 1e-12) return false;
  b = (s * sxy - sx * sy) / d;
  a = (sy - sx * b) / s;
  return std::isfinite(a) && std::isfinite(b);
}

// Root mean square of the measured phase of gates `from`..`to` about the line a + b x (x in km
// from gate j); NaN when none of them holds a measurement.
double measured_scatter(std::span<const float> measured, size_t from, size_t to, size_t j, double d_km, double a,
                        double b) {
  double sum = 0.0;
  size_t count = 0;
  for (size_t k = from; k <= to && k < measured.size(); ++k) {
    const float m = measured[k];
    if (!std::isfinite(m)) continue;
    const double x = (static_cast<double>(k) - static_cast<double>(j)) * d_km;
    const double r = static_cast<double>(m) - (a + b * x);
    sum += r * r;
    ++count;
  }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : std::numeric_limits<double>::quiet_NaN();
}

// The largest |KDP| (deg/km) that rain can give over gates `from`..`to`: `kdp_max_per_z` times
// the mean linear reflectivity of the gates that hold phase and a reflectivity. Infinite when
// none does (no reflectivity field, no matching gate): then nothing bounds the slope.
double propagation_bound(std::span<const float> reflectivity, size_t from, size_t to, std::span<const float> values,
                         const DerivationConfig& c) {
  if (reflectivity.empty() || !(c.kdp_max_per_z < std::numeric_limits<float>::infinity())) {
    return std::numeric_limits<double>::infinity();
  }
  double sum = 0.0;
  size_t count = 0;
  for (size_t k = from; k <= to && k < reflectivity.size() && k < values.size(); ++k) {
    if (!std::isfinite(values[k]) || !std::isfinite(reflectivity[k])) continue;
    sum += static_cast<double>(reflectivity[k]);
    ++count;
  }
  if (count == 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(c.kdp_max_per_z) * sum / static_cast<double>(count);
}

struct FitScratch {
  std::vector<double> x, y, weights, residuals, sorted, deviations;
  std::vector<size_t> run_start, run_end;  // the run of finite values that holds each gate
};

void regress_row(const PrefilteredRow& row, size_t gates, double d_km, size_t short_half, size_t light_half,
                 const DerivationConfig& c, std::span<float> phif, std::span<float> kdp, std::span<float> se,
                 std::span<uint8_t> no_propagation, std::span<uint8_t> scattered, FitScratch& f) {
  const size_t n = std::min(row.values.size(), gates);
  const double huber = std::max(c.kdp_huber_c, 0.1f);
  const auto finite = [&](size_t k) { return std::isfinite(row.values[k]); };
  f.run_start.resize(n);
  f.run_end.resize(n);
  for (size_t j = 0; j < n; ++j) f.run_start[j] = j > 0 && finite(j) && finite(j - 1) ? f.run_start[j - 1] : j;
  for (size_t j = n; j-- > 0;) f.run_end[j] = j + 1 < n && finite(j) && finite(j + 1) ? f.run_end[j + 1] : j;
  for (size_t j = 0; j < n; ++j) {
    if (!c.kdp_all_gates && !row.valid[j]) continue;
    const size_t half = j < row.short_window.size() && !row.short_window[j] ? light_half : short_half;
    f.x.clear();
    f.y.clear();
    const size_t lo = j >= half ? j - half : 0, hi = std::min(j + half, n - 1);
    // Only the run of finite phase that holds the gate: across a gap longer than the prefilter
    // bridges, phase is neither unfolded nor filled, and a line fitted across it is no slope.
    const size_t from = finite(j) ? std::max(lo, f.run_start[j]) : lo;
    const size_t to = finite(j) ? std::min(hi, f.run_end[j]) : hi;
    for (size_t k = from; k <= to; ++k) {
      const float v = row.values[k];
      if (!std::isfinite(v)) continue;
      f.x.push_back((static_cast<double>(k) - static_cast<double>(j)) * d_km);
      f.y.push_back(static_cast<double>(v));
    }
    const size_t count = f.x.size();
    if (count < c.kdp_min_fit_gates || count < 2) continue;
    // A slope needs a phase record over most of the window: a short run left between rejected
    // noise gives a slope of its own scatter.
    if (static_cast<double>(count) < static_cast<double>(c.kdp_min_fit_share) * static_cast<double>(hi - lo + 1)) {
      continue;
    }
    f.weights.assign(count, 1.0);
    f.residuals.resize(count);
    double a = 0, b = 0;
    bool ok = true;
    for (int updates = 0;;) {
      if (!fit_line(f.x, f.y, f.weights, a, b)) {
        ok = false;
        break;
      }
      for (size_t i = 0; i < count; ++i) f.residuals[i] = f.y[i] - (a + b * f.x[i]);
      f.sorted.assign(f.residuals.begin(), f.residuals.end());
      const double m = median_mut(std::span<double>(f.sorted));
      f.deviations.resize(count);
      for (size_t i = 0; i < count; ++i) f.deviations[i] = std::fabs(f.residuals[i] - m);
      const double s = 1.4826 * median_mut(std::span<double>(f.deviations));
      if (s <= 1e-8 || !std::isfinite(s)) break;
      const double cs = huber * s;
      for (size_t i = 0; i < count; ++i) {
        const double r = std::fabs(f.residuals[i]);
        f.weights[i] = r <= cs ? 1.0 : cs / r;
      }
      if (++updates == 3) break;
    }
    if (!ok) continue;
    phif[j] = static_cast<float>(a);
    // Phase that scatters about its line by more than rain's phase ever does is noise, however
    // many gates the window holds: the robust weights and the despiking hide that scatter from
    // the fit, which then turns it into a slope. The measured values show it. The fitted phase
    // at the gate stays the filtered phase (it follows the phase that was measured); only the
    // slope is lost.
    const double scatter = measured_scatter(row.measured, from, to, j, d_km, a, b);
    if (scatter > static_cast<double>(c.kdp_max_scatter_deg)) {
      scattered[j] = 1;
      continue;
    }
    double k = b / 2.0;
    if (!std::isfinite(k)) continue;
    // Rain of the window's reflectivity gives at most `allowed`. A slope beyond it is no
    // propagation (clear air, insects, noise, backscatter phase) and adds no attenuation. When
    // the phase rise beyond the allowed one, over the fit's span, exceeds the phase's own
    // scatter by the tolerance factor, the phase shows something other than rain: no KDP. Within
    // it, the slope is rain's within its noise, and KDP is the nearest value rain can have. The
    // scatter, not the formal error of the slope, measures how well the phase is known: its
    // errors (backscatter phase, beam filling) persist over many gates.
    const double allowed = propagation_bound(row.reflectivity, from, to, row.values, c);
    if (std::fabs(k) > allowed) {
      no_propagation[j] = 1;
      const double span = f.x.back() - f.x.front();
      const double beyond = 2.0 * (std::fabs(k) - allowed) * span;
      if (beyond > static_cast<double>(c.kdp_excess_scatter_factor) * (std::isfinite(scatter) ? scatter : 0.0)) continue;
      k = std::clamp(k, -allowed, allowed);
    }
    if (k < static_cast<double>(c.kdp_min) || k > static_cast<double>(c.kdp_max)) continue;
    kdp[j] = static_cast<float>(k);
    double sw = 0, swx = 0, ssr = 0;
    for (size_t i = 0; i < count; ++i) {
      sw += f.weights[i];
      swx += f.weights[i] * f.x[i];
      const double r = f.y[i] - a - b * f.x[i];
      ssr += f.weights[i] * r * r;
    }
    const double mean = swx / sw;
    double sxx = 0;
    for (size_t i = 0; i < count; ++i) sxx += f.weights[i] * (f.x[i] - mean) * (f.x[i] - mean);
    if (sxx > 1e-12) {
      const double dof = static_cast<double>(std::max<size_t>(count > 2 ? count - 2 : 0, 1));
      se[j] = static_cast<float>(0.5 * std::sqrt(std::max(ssr / dof / sxx, 0.0)));
    }
  }
}

}  // namespace

std::vector<PrefilteredRow> prefilter_rows(const Field& phidp, const RangeGeometry& geometry, AcceptanceInput rhohv,
                                           AcceptanceInput reflectivity, const DerivationConfig& c) {
  const size_t n = phidp.gates;
  std::vector<PrefilteredRow> out(phidp.rows);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size()), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<float> window, dev, copy, last;
    // Each task decodes its own rows of the three fields.
    RowCache rho(rhohv.field), dbz(reflectivity.field);
    for (size_t r = range.begin(); r != range.end(); ++r) {
      PrefilteredRow& row = out[r];
      row.values.assign(n, NaN);
      row.valid.assign(n, false);
      (void)phidp.read_row_values(static_cast<uint32_t>(r), row.values);
      const auto rho_row = rho.row(r);
      const auto dbz_row = dbz.row(r);
      // Without a reflectivity field every gate fits over the standard window.
      if (reflectivity.field != nullptr) {
        row.short_window.assign(n, false);
        row.reflectivity.assign(n, NaN);
      }
      for (size_t i = 0; i < n; ++i) {
        const double range_m = geometry.first + static_cast<double>(i) * geometry.spacing;
        if (!row.short_window.empty()) {
          const float z = matched_value(dbz_row, reflectivity.geometry, range_m);
          row.short_window[i] = std::isfinite(z) && z >= c.kdp_short_window_min_dbz;
          if (std::isfinite(z)) row.reflectivity[i] = std::pow(10.0f, 0.1f * z);
        }
        float& v = row.values[i];
        if (!std::isfinite(v)) {
          v = NaN;
          continue;
        }
        if (rejects(rho_row, rhohv.geometry, range_m, c.phase_min_rhohv) ||
            rejects(dbz_row, reflectivity.geometry, range_m, c.phase_min_reflectivity_dbz)) {
          v = NaN;
          continue;
        }
        row.valid[i] = true;
      }
      const float period = c.phase_unfold_period_deg;
      if (c.phase_texture_half_gates > 0 && std::isfinite(c.phase_max_texture_deg) && c.phase_max_texture_deg > 0.0f) {
        reject_scattered(row.values, row.valid, c.phase_texture_half_gates, c.phase_max_texture_deg, period, copy);
      }
      if (std::isfinite(period) && period > 0.0f) unfold(row.values, period, c.phase_unfold_reference_gates, last, copy);
      row.measured.assign(n, NaN);
      for (size_t i = 0; i < n; ++i) {
        if (row.valid[i]) row.measured[i] = row.values[i];
      }
      if (c.phase_max_gap_gates > 0 && n >= 3) fill_gaps(row.values, c.phase_max_gap_gates);
      if (c.phase_despike_half_window > 0) {
        despike(row.values, c.phase_despike_half_window, c.phase_despike_mad_factor, window, dev);
      }
    }
  });
  return out;
}

size_t regression_window_gates(double spacing_m, const DerivationConfig& c) {
  return regression_window_gates(spacing_m, c.kdp_window_km, c);
}

size_t regression_window_gates(double spacing_m, float window_km, const DerivationConfig& c) {
  const size_t lo = std::max<size_t>(c.kdp_min_window_gates, 3);
  const size_t hi = std::max(c.kdp_max_window_gates, lo);
  const auto d = static_cast<float>(spacing_m / 1000.0);
  if (!(std::isfinite(d) && d > 0.0f)) return lo % 2 == 1 ? lo : lo + 1;
  const float q = std::round(std::max(window_km, d) / d);
  size_t w = !std::isfinite(q) || q >= static_cast<float>(hi) ? hi : q <= static_cast<float>(lo) ? lo : static_cast<size_t>(q);
  if (w % 2 == 0) w = w < hi ? w + 1 : w - 1;
  return w;
}

RegressionResult regression_kdp(const std::vector<PrefilteredRow>& rows, size_t gates, double spacing_m,
                                const DerivationConfig& c) {
  RegressionResult out;
  const size_t total = rows.size() * gates;
  out.phif.assign(total, NaN);
  out.kdp.assign(total, NaN);
  out.se.assign(total, NaN);
  out.no_propagation.assign(total, 0);
  out.scattered.assign(total, 0);
  const size_t short_half = regression_window_gates(spacing_m, c) / 2;
  // The light-echo window is never the shorter one.
  const size_t light_half = std::max(regression_window_gates(spacing_m, c.kdp_light_window_km, c) / 2, short_half);
  const double d_km = spacing_m / 1000.0;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()), [&](const tbb::blocked_range<size_t>& range) {
    FitScratch scratch;
    for (size_t r = range.begin(); r != range.end(); ++r) {
      const size_t at = r * gates;
      regress_row(rows[r], gates, d_km, short_half, light_half, c, std::span(out.phif).subspan(at, gates),
                  std::span(out.kdp).subspan(at, gates), std::span(out.se).subspan(at, gates),
                  std::span(out.no_propagation).subspan(at, gates), std::span(out.scattered).subspan(at, gates),
                  scratch);
    }
  });
  return out;
}

std::optional<PhaseBundle> derive_phase_products(const mirvok_radar_core::model::Sweep& sweep, const Field& phidp,
                                                 AcceptanceInput rhohv, AcceptanceInput reflectivity,
                                                 const DerivationConfig& c) {
  const auto geometry = range_geometry(phidp, sweep.range);
  if (phidp.rows == 0 || phidp.gates == 0 || !geometry || !(geometry->spacing > 0.0) ||
      !std::isfinite(geometry->spacing)) {
    return std::nullopt;
  }
  const auto rows = prefilter_rows(phidp, *geometry, rhohv, reflectivity, c);
  auto result = regression_kdp(rows, phidp.gates, geometry->spacing, c);
  using P = DerivedSweepProduct;
  Field phif = physical_field(phidp, field_name_in(P::Phif, sweep.fields), Quantity::Other, units(P::Phif),
                              long_name(P::Phif), std::move(result.phif));
  Field kdp = physical_field(phidp, field_name(P::Kdp, nullptr), Quantity::SpecificDifferentialPhase, units(P::Kdp),
                             long_name(P::Kdp), std::move(result.kdp));
  Field sd = physical_field(phidp, field_name(P::KdpSd, nullptr), Quantity::Other, units(P::KdpSd),
                            long_name(P::KdpSd), std::move(result.se));
  return PhaseBundle{std::move(phif), std::move(kdp), std::move(sd), std::move(result.no_propagation),
                     std::move(result.scattered)};
}

}  // namespace mirvok_radar_retrieve::sweep
