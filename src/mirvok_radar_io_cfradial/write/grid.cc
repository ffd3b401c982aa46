/*
 * Works out how the gates of all sweeps share one range axis. Explicit centres are taken when
 * every sweep has the same list; uniform sweeps are first fitted onto one grid of the finest
 * spacing, each with its own start offset and step. When that fit fails, the sweeps keep their own
 * geometry and per_sweep is set if one differs from the first sweep with gates. Each successful
 * path ends in finish_layout, which fixes the row width and the ragged flag that the cell count
 * relies on.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_cfradial/write/cfradial1.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::saturating_mul;
using mirvok_radar_base::saturating_add;
using mirvok_radar_core::model::ExplicitRange;
using mirvok_radar_core::model::UniformRange;

namespace {

constexpr uint64_t MAX_CELLS = 16384;
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// The negated test sends NaN as well as zero and negatives to 0. The upper bound is 2^64, since
// casting a double at or above it to uint64_t is undefined.
uint64_t sat_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return U64_MAX;
  return static_cast<uint64_t>(x);
}
bool has_gates(const UniformRange& u) { return u.gates >= 1 && std::isfinite(u.spacing_m) && u.spacing_m > 0.0; }

// Rows are at least 2 wide and a sweep without cells counts as 1. Sweeps of 100 and 60 cells give
// n_range 100 and ragged; a lone single-gate sweep gives n_range 2 against 1 cell, so it is ragged
// too.
void finish_layout(Grid& g) {
  g.n_range = 2;
  for (auto& s : g.sweeps) {
    if (s.cells == 0) s.cells = 1;
    g.n_range = std::max(g.n_range, s.cells);
  }
  g.ragged = false;
  for (const auto& s : g.sweeps) g.ragged = g.ragged || s.cells != g.n_range;
}

// The common grid on the finest spacing; none when some sweep does not sit on it.
std::optional<Grid> common_grid(std::span<const Sweep> sweeps) {
  // f is the finest spacing and e the nearest inner edge. Gates of 250 m centred from 125 m and of
  // 1000 m from 500 m both start at edge 0, so the grid has f 250 and first centre 125; the coarse
  // sweep gets step 4, start 0, and its 10 gates cover 40 cells.
  double f = std::numeric_limits<double>::infinity();
  double e = std::numeric_limits<double>::infinity();
  bool any = false;
  for (const auto& s : sweeps) {
    const auto& u = *s.range.uniform();
    if (!has_gates(u)) continue;
    any = true;
    f = std::min(f, u.spacing_m);
    const double edge = u.first_center_m - u.spacing_m / 2.0;
    if (!std::isnan(edge)) e = std::min(e, edge);
  }
  if (!any) return std::nullopt;
  const double o = e + f / 2.0;
  // Spacings may miss a whole multiple by a millionth of f, but at least 1e-6 m; edges get at
  // least a millimetre.
  const double t1 = std::max(f * 1e-6, 1e-6);
  const double t2 = std::max(f * 1e-6, 0.001);
  Grid g;
  for (const auto& s : sweeps) {
    const auto& u = *s.range.uniform();
    SweepGrid sg;
    sg.kind = 1;
    sg.first_m = o;
    sg.spacing_m = f;
    if (!has_gates(u)) {
      sg.cells = 0;
      g.sweeps.push_back(sg);
      continue;
    }
    const double k = std::round(u.spacing_m / f);
    if (k < 1.0 || std::abs(f * k - u.spacing_m) > t1) return std::nullopt;
    const double d = (u.first_center_m - u.spacing_m / 2.0) - e;
    const double m = std::round(d / f);
    if (std::abs(f * m - d) > t2) return std::nullopt;
    sg.start = sat_u64(m);
    sg.step = sat_u64(k);
    sg.cells = saturating_add<uint64_t>(saturating_mul<uint64_t>(u.gates, sg.step), sg.start);
    // Too wide a common grid counts as no fit, so make can still try the sweeps on their own
    // spacing.
    if (sg.cells > MAX_CELLS) return std::nullopt;
    g.sweeps.push_back(sg);
  }
  finish_layout(g);
  return g;
}

}  // namespace

WResult<Grid> Grid::make(std::span<const Sweep> sweeps) {
  size_t explicit_count = 0;
  for (const auto& s : sweeps) explicit_count += s.range.explicit_centers() != nullptr ? 1 : 0;
  if (!sweeps.empty() && explicit_count == sweeps.size()) {
    const auto& first = sweeps[0].range.explicit_centers()->centers_m;
    for (const auto& s : sweeps) {
      const auto& c = s.range.explicit_centers()->centers_m;
      bool same = c.size() == first.size();
      for (size_t i = 0; same && i < c.size(); ++i) same = c[i] == first[i];
      if (!same) return fail(CfWriteError::unrepresentable("explicit gate centres that differ between sweeps"));
    }
    std::vector<double> centres(first.begin(), first.end());
    const uint64_t n = centres.size();
    // A row is never narrower than two cells, so a lone centre gets a second one 1 m further out.
    // n was taken before, which keeps the sweep at one real cell.
    if (centres.size() == 1) centres.push_back(centres[0] + 1.0);
    Grid g;
    for (size_t i = 0; i < sweeps.size(); ++i) {
      SweepGrid sg;
      sg.kind = 0;
      sg.centres = centres;
      sg.cells = std::max<uint64_t>(n, 1);
      g.sweeps.push_back(std::move(sg));
    }
    finish_layout(g);
    return g;
  }
  if (explicit_count != 0) return fail(CfWriteError::unrepresentable("explicit gate centres beside uniform sweeps"));
  // A gate centre that is no number would place the sweep at an invented range.
  for (size_t i = 0; i < sweeps.size(); ++i) {
    const auto& u = *sweeps[i].range.uniform();
    if (has_gates(u) && !std::isfinite(u.first_center_m)) {
      return fail(CfWriteError::unrepresentable(fmt::format("sweep {}: a first gate centre that is not a finite number", i)));
    }
  }

  if (auto g = common_grid(sweeps)) {
    if (g->n_range > MAX_CELLS) return fail(CfWriteError::too_large(fmt::format("rows of {} gates (at most {})", g->n_range, MAX_CELLS)));
    return std::move(*g);
  }
  const UniformRange* ref = nullptr;
  for (const auto& s : sweeps) {
    if (has_gates(*s.range.uniform())) {
      ref = s.range.uniform();
      break;
    }
  }
  if (ref == nullptr) return fail(CfWriteError::unrepresentable("a volume without gates"));
  Grid g;
  const double tol = std::max(ref->spacing_m, 1.0) * 1e-6;
  for (const auto& s : sweeps) {
    const auto& u = *s.range.uniform();
    SweepGrid sg;
    if (has_gates(u)) {
      sg.first_m = u.first_center_m;
      sg.spacing_m = u.spacing_m;
      sg.cells = u.gates;
      const double d1 = std::abs(u.first_center_m - ref->first_center_m);
      const double d2 = std::abs(u.spacing_m - ref->spacing_m);
      if (!(d1 <= tol) || !(d2 <= tol)) g.per_sweep = true;
    } else {
      // A sweep without gates borrows the reference geometry, so it cannot set per_sweep by
      // itself.
      sg.first_m = ref->first_center_m;
      sg.spacing_m = ref->spacing_m;
      sg.cells = 0;
    }
    g.sweeps.push_back(sg);
  }
  finish_layout(g);
  if (g.n_range > MAX_CELLS) return fail(CfWriteError::too_large(fmt::format("rows of {} gates (at most {})", g.n_range, MAX_CELLS)));
  return g;
}

// Pairs sweeps by position and stops at the shorter list. Ragged grids count each sweep's own
// cells, others the full row; overflow sticks at the largest value.
uint64_t Grid::cells(std::span<const Sweep> s) const {
  uint64_t total = 0;
  for (size_t i = 0; i < s.size() && i < sweeps.size(); ++i) {
    total = saturating_add<uint64_t>(total, saturating_mul<uint64_t>(s[i].ray_count(), ragged ? sweeps[i].cells : n_range));
  }
  return total;
}

}  // namespace mirvok_radar_io_cfradial::write
