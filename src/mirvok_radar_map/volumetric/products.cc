/*
 * Turns a radar volume into fields with one value per ray and gate of its base sweep, worked out
 * from the samples stacked above that cell. A ColumnGrid hands out the profiles, a rule reduces
 * each one, and f32_field_like wraps the values; without a grid the product is none. VIL density
 * and POH instead work cell by cell on finished fields. Cells for which a rule gives nothing keep
 * the NaN they were filled with. Rows run in parallel, so a callback may write only its own cell.
 */
#include "mirvok_radar_map/volumetric/products.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "mirvok_radar_map/volumetric/order.h"

namespace mirvok_radar_map::volumetric {

namespace {


// The cap limits very strong echoes: 30 dBZ gives 1000, while 60 dBZ counts as 56 and gives about
// 398,000.
double linear_z(float dbz) { return std::pow(10.0, double{std::min(dbz, 56.0f)} / 10.0); }

// One grid per product, filled cell by cell from the profile rule.
template <class Rule>
std::optional<std::vector<float>> fill_grid(const ColumnGrid& grid, Rule rule) {
  std::vector<float> values(size_t{grid.rows()} * grid.gates(), NaNf);
  grid.for_each_profile([&](uint32_t row, uint32_t gate, std::span<const ProfilePoint> prof) {
    // Cells are distinct vector elements, so parallel rows need no lock. Rows whose ray has no
    // azimuth aren't visited and stay NaN.
    if (const auto v = rule(prof)) values[size_t{row} * grid.gates() + gate] = *v;
  });
  return values;
}

template <class Rule>
std::optional<Field> product(const Volume& volume, std::string_view name, Quantity q, std::string_view units,
                             Rule rule) {
  const auto grid = ColumnGrid::make(volume);
  if (!grid) return std::nullopt;
  auto values = fill_grid(*grid, rule);
  return f32_field_like(grid->base_field(), name, q, units, std::move(*values));
}

std::optional<float> finite_gate(const Field& f, uint32_t row, uint32_t gate) {
  const auto r = f.gate(row, gate);
  if (!r || !r->is_value() || !std::isfinite(r->value)) return std::nullopt;
  return r->value;
}

}  // namespace

std::optional<float> composite_of(std::span<const ProfilePoint> prof) {
  if (prof.empty()) return std::nullopt;
  // Starting at −∞ rather than 0 keeps negative dBZ: −5 and −12 give −5.
  float m = -std::numeric_limits<float>::infinity();
  for (const ProfilePoint& p : prof) m = std::max(m, p.value);
  return std::isfinite(m) ? std::optional<float>(m) : std::nullopt;
}

// Scans from the top down, so weaker samples below the first match don't matter. The result is
// that sample's own height, without interpolation towards the next one.
std::optional<float> echo_top_of(std::span<const ProfilePoint> prof, float threshold) {
  for (size_t i = prof.size(); i-- > 0;) {
    if (prof[i].value >= threshold) return static_cast<float>(prof[i].height);
  }
  return std::nullopt;
}

// Adds a layer from the radar up to the lowest sample, holding that sample's value throughout,
// then one layer per pair of neighbours. The mean is taken of linear Z, not of dBZ. A single 30
// dBZ sample at 2000 m gives 3.44e-6 × 1000^(4/7) × 2000 ≈ 0.356.
std::optional<float> vil_of(std::span<const ProfilePoint> prof) {
  if (prof.empty()) return std::nullopt;
  constexpr double EXP = 0.5714285714285714;
  double total = 0.0;
  if (prof[0].height > 0.0) total = 3.44e-6 * std::pow(linear_z(prof[0].value), EXP) * prof[0].height;
  for (size_t k = 1; k < prof.size(); ++k) {
    const double mean = (linear_z(prof[k - 1].value) + linear_z(prof[k].value)) / 2.0;
    total += 3.44e-6 * std::pow(mean, EXP) * std::max(prof[k].height - prof[k - 1].height, 0.0);
  }
  if (!(total > 0.0)) return std::nullopt;
  return static_cast<float>(total);
}

// Interpolates on d, the height in km of the 45 dBZ top above the freezing level; successive table
// entries stand for 0, 10, … 100 percent. For d = 2.07, k is 2 and the result is 20 + 10 × 0.10 /
// 0.20 = 25. A NaN input fails the first comparison and gives none.
std::optional<float> poh_of(float et45, float freezing_level_m) {
  static constexpr std::array<double, 11> DELTA = {1.65, 1.8, 1.97, 2.17, 2.4, 2.7, 3.07, 3.55, 4.2, 5.0, 5.8};
  const double h0 = std::max(double{freezing_level_m}, 0.0) / 1000.0;
  const double d = double{et45} / 1000.0 - h0;
  if (!(d > 1.65)) return std::nullopt;
  if (d >= 5.8) return 100.0f;
  for (size_t k = 0; k + 1 < DELTA.size(); ++k) {
    if (DELTA[k] <= d && d <= DELTA[k + 1]) {
      const double v = 10.0 * static_cast<double>(k) + 10.0 * (d - DELTA[k]) / (DELTA[k + 1] - DELTA[k]);
      if (v > 0.0) return static_cast<float>(v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

HailSetup HailSetup::make(float freezing_level_m, float minus20c_level_m) {
  HailSetup s;
  s.h0 = std::max(double{freezing_level_m}, 0.0);
  const float a = minus20c_level_m;
  const float b = freezing_level_m + 1.0f;
  // Holding this level 1 m or more above a freezing level of 0 or higher keeps the divisor h20 −
  // h0 in hail_of above zero. If one input is NaN, the other sets the level.
  s.h20 = std::isnan(a) ? double{b} : std::isnan(b) ? double{a} : double{std::max(a, b)};
  s.wt = std::max(57.5 * s.h0 / 1000.0 - 121.0, 20.0);
  return s;
}

std::optional<HailCell> hail_of(std::span<const ProfilePoint> prof, const HailSetup& s) {
  if (prof.size() < 2) return std::nullopt;
  const auto energy = [](float z) {
    // Energy fades in between 40 and 50 dBZ, so 45 dBZ counts at half weight.
    const double w = std::clamp((double{z} - 40.0) / 10.0, 0.0, 1.0);
    return w > 0.0 ? 5e-6 * std::pow(10.0, 0.084 * double{z}) * w : 0.0;
  };
  double sum = 0.0;
  for (size_t k = 0; k + 1 < prof.size(); ++k) {
    const double lo = prof[k].height;
    const double hi = prof[k + 1].height;
    if (hi <= s.h0) continue;
    const double dh = std::max(hi - lo, 0.0);
    if (!(dh > 0.0)) continue;
    const double mid = (lo + hi) / 2.0;
    // The layer's midpoint sets its weight: with levels 4000 and 6000 m, a layer centred at 5000 m
    // counts half. A layer straddling the freezing level keeps its full thickness.
    const double wt = std::clamp((mid - s.h0) / (s.h20 - s.h0), 0.0, 1.0);
    sum += dh * ((energy(prof[k].value) + energy(prof[k + 1].value)) / 2.0 * wt);
  }
  const double shi = 0.1 * sum;
  if (!(shi > 1.0)) return std::nullopt;
  // An index equal to the threshold gives 50, since ln 1 = 0. A result clamped to 0 is stored as
  // NaN.
  const double posh = std::clamp(29.0 * std::log(shi / s.wt) + 50.0, 0.0, 100.0);
  return HailCell{static_cast<float>(shi), static_cast<float>(2.54 * std::pow(shi, 0.5)),
                  posh > 0.0 ? static_cast<float>(posh) : NaNf};
}

std::optional<Field> composite_reflectivity(const Volume& volume) {
  return product(volume, "CREF", Quantity::Reflectivity, "dBZ", composite_of);
}

std::optional<Field> echo_top(const Volume& volume, float threshold_dbz) {
  return product(volume, "ET", Quantity::Other, "m",
                 [threshold_dbz](std::span<const ProfilePoint> p) { return echo_top_of(p, threshold_dbz); });
}

std::optional<Field> vil(const Volume& volume) { return product(volume, "VIL", Quantity::Other, "kg m-2", vil_of); }

std::optional<Field> vil_density(const Volume& volume) {
  auto v = vil(volume);
  if (!v) return std::nullopt;
  const auto top = echo_top(volume, 18.3f);
  if (!top) return std::nullopt;
  std::vector<float> values(size_t{v->rows} * v->gates, NaNf);
  for (uint32_t r = 0; r < v->rows; ++r) {
    for (uint32_t g = 0; g < v->gates; ++g) {
      const auto a = finite_gate(*v, r, g);
      const auto t = finite_gate(*top, r, g);
      // Both fields share the base sweep's layout, so one index serves both. The factor turns
      // kilograms into grams: 20 kg/m² under a 10,000 m top gives 2 g/m³.
      if (a && t && *t > 1500.0f) values[size_t{r} * v->gates + g] = 1000.0f * *a / *t;
    }
  }
  return f32_field_like(*v, "VILD", Quantity::Other, "g m-3", std::move(values));
}

std::optional<Field> poh(const Volume& volume, float freezing_level_m) {
  const auto top = echo_top(volume, 45.0f);
  if (!top) return std::nullopt;
  std::vector<float> values(size_t{top->rows} * top->gates, NaNf);
  for (uint32_t r = 0; r < top->rows; ++r) {
    for (uint32_t g = 0; g < top->gates; ++g) {
      const auto t = finite_gate(*top, r, g);
      if (!t) continue;
      if (const auto p = poh_of(*t, freezing_level_m)) values[size_t{r} * top->gates + g] = *p;
    }
  }
  return f32_field_like(*top, "POH", Quantity::Other, "percent", std::move(values));
}

std::optional<HailFields> hail(const Volume& volume, float freezing_level_m, float minus20c_level_m) {
  const auto grid = ColumnGrid::make(volume);
  if (!grid) return std::nullopt;
  const HailSetup setup = HailSetup::make(freezing_level_m, minus20c_level_m);
  const size_t n = size_t{grid->rows()} * grid->gates();
  std::vector<float> shi(n, NaNf), mesh(n, NaNf), posh(n, NaNf);
  // One pass fills all three arrays, so each profile is gathered once; the shared setup is only
  // read.
  grid->for_each_profile([&](uint32_t row, uint32_t gate, std::span<const ProfilePoint> prof) {
    const auto c = hail_of(prof, setup);
    if (!c) return;
    const size_t i = size_t{row} * grid->gates() + gate;
    shi[i] = c->shi;
    mesh[i] = c->mesh;
    posh[i] = c->posh;
  });
  const Field& base = grid->base_field();
  return HailFields{f32_field_like(base, "SHI", Quantity::Other, "J m-1 s-1", std::move(shi)),
                    f32_field_like(base, "MESH", Quantity::Other, "mm", std::move(mesh)),
                    f32_field_like(base, "POSH", Quantity::Other, "percent", std::move(posh))};
}

}  // namespace mirvok_radar_map::volumetric
