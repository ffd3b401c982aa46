/*
 * Turns radar gates into a regular box of weighted cell values. Input checks come first and fix an
 * origin and a frame, which later stages only read. For each field, rays become tasks, tasks
 * become gates with a window of cells, the windows are priced against a work limit, and the gates
 * are listed per chunk of cells so that chunks can be summed in parallel without locks. Gate order
 * (volume, sweep, ray, gate) is carried through these stages because float sums and nearest-gate
 * ties depend on it, which keeps the result independent of the thread count.
 */
#include "mirvok_radar_map/grid/grid.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_map::grid {

using mirvok_radar_base::fail;
using mirvok_radar_base::saturating_cast;
using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Sweep;

namespace {

constexpr double KE = 8494666.666666666;  // 4/3 of 6371 km
// Serves the map projection only; beam height and ground distance use KE, so the two radii are not
// interchangeable.
constexpr double SPHERE = 6370997.0;
constexpr double DEG = std::numbers::pi / 180.0;
constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();

GridError error(GridError::Kind kind) {
  GridError e;
  e.kind = kind;
  return e;
}

struct RayTask {
  bool project = false;
  double site_latitude = 0.0;
  double site_longitude = 0.0;
  double site_altitude = 0.0;
  const Field* field = nullptr;
  uint32_t ray = 0;
  double first_range = 0.0;
  double gate_spacing = 0.0;
  double radar_altitude = 0.0;
  float azimuth = 0.0f;
  float elevation = 0.0f;
};

struct GatePoint {
  float z, y, x, roi;
  float value;
};

// One axis of the grid frame in single precision.
struct Axis {
  float lower = 0.0f;
  // Zero for a one-cell axis and for an axis whose two limits coincide.
  float d = 0.0f;
  int64_t n = 0;

  // The cell window [lo, hi] a gate at coordinate c with radius r reaches; false when none.
  [[nodiscard]] bool window(float c, float r, int64_t& lo, int64_t& hi) const {
    // With no spacing to divide by, the gate is offered to cell 0 alone and the distance test in
    // accumulate decides. On a flat axis of several cells the others therefore stay NaN.
    if (d == 0.0f) {
      lo = hi = 0;
      return true;
    }
    const float g = c - lower;
    // With lower 0, d 2000 and n 3, a gate at 2500 with radius 1000 gives ceil(0.75) = 1 and
    // floor(1.75) = 1, so only cell 1. With radius 300 it gives lo 2 and hi 1: the result is still
    // true, but the window is empty and later costs no visits. A plain cast of a float outside the
    // int64 range would be undefined, hence saturating_cast.
    lo = std::max<int64_t>(saturating_cast<int64_t>(std::ceil((g - r) / d)), 0);
    if (lo > n - 1) return false;
    hi = saturating_cast<int64_t>(std::floor((g + r) / d));
    if (hi < 0) return false;
    hi = std::min(hi, n - 1);
    return true;
  }
};

float minimum_ignoring_nan(float running, float candidate) { return std::isnan(candidate) ? running : std::min(running, candidate); }
// NaN comes out only when both arguments are NaN, so a finite minimum radius survives a NaN
// distance.
float maximum_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

std::string GridError::message() const {
  switch (kind) {
    case Kind::NoVolumes:
      return "no radar volume to grid";
    case Kind::EmptyDimension:
      return fmt::format("grid shape ({}, {}, {}) has an empty dimension", shape[0], shape[1], shape[2]);
    case Kind::TooManyCells:
      // The count includes the factor for the fields, so it is larger than nz × ny × nx; it is the
      // largest uint64 when the product overflowed.
      return fmt::format("grid of {} cells exceeds the {}-cell limit", count, MAX_GRID_CELLS);
    case Kind::NonFinite:
      return "grid limits and origin must be finite";
    case Kind::MissingPosition:
      return fmt::format("volume {} has no radar latitude, longitude and altitude", volume);
    case Kind::TooMuchWork:
      return fmt::format("grid needs {} gate-cell visits per field, over the {}-visit limit", count,
                         MAX_GATE_CELL_VISITS);
  }
  return {};
}

// The tangent is taken once here because radius() runs for each gate and each cell. One beam width
// of 1 degree gives tan(π / 180) ≈ 0.017455; for the other specs beam_factor stays 0 and is not
// read.
RoiFunction RoiFunction::make(RoiSpec spec, std::vector<std::array<float, 3>> offsets) {
  RoiFunction f;
  f.offsets = std::move(offsets);
  f.spec = spec;
  if (const auto* b = std::get_if<RoiBeam>(&spec)) {
    const float angle = b->beam_count * b->beam_spacing * std::numbers::pi_v<float>;
    f.beam_factor = static_cast<float>(std::tan(double{angle} / 180.0));
  }
  return f;
}

// A constant radius ignores the radars. Otherwise each radar proposes a radius, raised to at least
// min_radius, and the smallest proposal wins. The starting 1e9 is returned when no proposal
// replaces it, for example when offsets is empty.
float RoiFunction::radius(float z, float y, float x) const {
  if (const auto* c = std::get_if<RoiConstant>(&spec)) return c->radius;
  float best = 1e9f;
  for (const auto& o : offsets) {
    float candidate = NaNf;
    if (const auto* d = std::get_if<RoiDistance>(&spec)) {
      const float dx = x - o[2];
      const float dy = y - o[1];
      const float sum = dx * dx + dy * dy;
      // The height term is signed, so a point below the radar lowers the sum until min_radius
      // takes over. With factors 0.5 and 0.01, a point 2000 m straight above gets 0.5 × 2000 =
      // 1000 m.
      const double v = double{d->height_factor} * double{z - o[0]} + double{d->range_factor} * std::sqrt(double{sum});
      candidate = maximum_ignoring_nan(static_cast<float>(v), d->min_radius);
    } else if (const auto* b = std::get_if<RoiBeam>(&spec)) {
      const float dz = b->z_scale * (z - o[0]);
      const float dy = b->y_scale * (y - o[1]);
      const float dx = b->x_scale * (x - o[2]);
      const float sum = dz * dz + dy * dy + dx * dx;
      candidate = maximum_ignoring_nan(static_cast<float>(double{beam_factor} * std::sqrt(double{sum})), b->min_radius);
    }
    best = minimum_ignoring_nan(best, candidate);
  }
  return best;
}

// Returns east first, then north, while the inverse returns latitude first. The angular distance c
// from the centre sets the scale c / sin c that keeps distances from the centre true.
std::pair<double, double> aeqd_forward(double lat0, double lon0, double lat, double lon) {
  const double p0 = lat0 * DEG;
  const double p = lat * DEG;
  const double dl = (lon - lon0) * DEG;
  // Rounding can push the cosine of a tiny angle just above 1, where acos would return NaN.
  const double cos_c = std::clamp(std::sin(p0) * std::sin(p) + std::cos(p0) * std::cos(p) * std::cos(dl), -1.0, 1.0);
  const double c = std::acos(cos_c);
  // At the centre c / sin c would be 0 / 0; its limit is 1, which leaves the bare sphere radius.
  const double k = c == 0.0 ? SPHERE : SPHERE * c / std::sin(c);
  const double x = k * std::cos(p) * std::sin(dl);
  const double y = k * (std::cos(p0) * std::sin(p) - std::sin(p0) * std::cos(p) * std::cos(dl));
  return {x, y};
}

std::pair<double, double> aeqd_inverse(double lat0, double lon0, double x, double y) {
  const double rho = std::sqrt(x * x + y * y);
  // The centre itself has no direction and the formulas below divide by rho.
  if (rho == 0.0) return {lat0, lon0};
  const double c = rho / SPHERE;
  const double ps = lat0 * DEG;
  const double lat = std::asin(std::cos(c) * std::sin(ps) + y * std::sin(c) * std::cos(ps) / rho);
  double lon = lon0 * DEG + std::atan2(x * std::sin(c), rho * std::cos(ps) * std::cos(c) - y * std::sin(ps) * std::sin(c));
  lon /= DEG;
  // One turn is enough for a centre longitude within ±180, since atan2 adds at most 180 degrees:
  // 179.9 plus 0.2 becomes 180.1 and then −179.9.
  if (lon > 180.0) lon -= 360.0;
  if (lon < -180.0) lon += 360.0;
  return {lat / DEG, lon};
}

namespace {

struct Frame {
  std::array<Axis, 3> axes;  // z, y, x
  std::array<double, 3> origin{};
  // False for a lone volume gridded about its own radar; latitude and longitude in origin may then
  // be NaN and are not used.
  bool project = false;
  RoiFunction roi;
};

// Cell indexes fit 32 bits: a grid holds at most 2^28 cells.
struct Window {
  int32_t lo[3];  // z, y, x
  int32_t hi[3];
};

struct KeptGate {
  GatePoint p;
  Window w;
};

// Every kept gate of one ray with its cell windows, in gate order.
void gate_points(const RayTask& t, const Frame& frame, std::vector<float>& row, std::vector<KeptGate>& out) {
  const Field& f = *t.field;
  row.resize(f.gates);
  // Not-a-value gates read as NaN, which the finiteness test below drops.
  if (!f.read_row_values(t.ray, row)) return;
  const double el = double{t.elevation} * DEG;
  const double az = double{t.azimuth} * DEG;
  const double sin_el = std::sin(el);
  const double cos_el = std::cos(el);
  const double sin_az = std::sin(az);
  const double cos_az = std::cos(az);
  // Height of the radar above the origin. Without projection the origin has taken the radar's own
  // altitude, or 0 when unset, so this is 0 and heights are relative to the radar.
  const double altitude = (t.project ? t.site_altitude : t.radar_altitude) - frame.origin[2];
  for (uint32_t k = 0; k < f.gates; ++k) {
    const float value = row[k];
    if (!std::isfinite(value)) continue;
    const double rho = t.first_range + static_cast<double>(k) * t.gate_spacing;
    // Law of cosines in the triangle of earth centre, radar and gate, then the arc length along
    // the ground. At 100 km range and 0 degrees elevation, h is about 588.6 m and s about 99995 m.
    const double h = std::sqrt(rho * rho + KE * KE + 2.0 * rho * KE * sin_el) - KE;
    const double s = KE * std::asin(rho * cos_el / (KE + h));
    // Azimuth runs clockwise from north, so the sine gives east and the cosine north.
    double x = s * sin_az;
    double y = s * cos_az;
    if (t.project) {
      // x and y are about this gate's own radar. Going through latitude and longitude moves them
      // into the frame shared by the volumes.
      const auto [lat, lon] = aeqd_inverse(t.site_latitude, t.site_longitude, x, y);
      std::tie(x, y) = aeqd_forward(frame.origin[0], frame.origin[1], lat, lon);
    }
    GatePoint p;
    p.z = static_cast<float>(h + altitude);
    p.y = static_cast<float>(y);
    p.x = static_cast<float>(x);
    p.roi = frame.roi.radius(p.z, p.y, p.x);
    p.value = value;
    // A NaN pointing angle or site position gives NaN positions, which no box test can place.
    if (!std::isfinite(p.z) || !std::isfinite(p.y) || !std::isfinite(p.x) || !std::isfinite(p.roi)) continue;
    int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    // The gate must reach the grid on all three axes. The windows form a box around its sphere of
    // influence, so corner cells can still lie outside; accumulate tests the true distance.
    if (!frame.axes[2].window(p.x, p.roi, lo[2], hi[2]) || !frame.axes[1].window(p.y, p.roi, lo[1], hi[1]) ||
        !frame.axes[0].window(p.z, p.roi, lo[0], hi[0])) {
      continue;
    }
    KeptGate g{p, {}};
    for (size_t a = 0; a < 3; ++a) {
      g.w.lo[a] = static_cast<int32_t>(lo[a]);
      g.w.hi[a] = static_cast<int32_t>(hi[a]);
    }
    out.push_back(g);
  }
}

// Accumulates the gates of `list` (in gate order) onto levels [z0, z1) and
// rows [y0, y1), then turns sums into values in `out`.
void accumulate(const Frame& frame, const GridParams& params, std::span<const KeptGate* const> list, int64_t z0, int64_t z1, int64_t y0,
                int64_t y1, std::vector<float>& out) {
  const Axis& az = frame.axes[0];
  const Axis& ay = frame.axes[1];
  const Axis& ax = frame.axes[2];
  const int64_t ny = ay.n;
  const int64_t nx = ax.n;
  const int64_t rows = y1 - y0;
  const size_t cells = static_cast<size_t>((z1 - z0) * rows * nx);
  // Scratch arrays cover this chunk alone, which lets chunks run side by side without sharing
  // sums.
  std::vector<float> sum(cells, 0.0f);
  std::vector<float> weight(cells, 0.0f);
  const bool nearest = params.weighting == GridWeighting::Nearest;
  const bool cressman = params.weighting == GridWeighting::Cressman;
  // Starting at infinity lets the first gate within the radius win; the other weightings need no
  // such array.
  std::vector<float> best(nearest ? cells : 0, std::numeric_limits<float>::infinity());
  // Factors scale squared distances: 4 on one axis halves the reach along it. A factor below 1
  // does not reach past the window, which comes from the unscaled radius.
  const auto [fz, fy, fx] = params.distance_factors;
  for (const KeptGate* g : list) {
    const GatePoint& p = g->p;
    const Window& w = g->w;
    const float gz = p.z - az.lower;
    const float gy = p.y - ay.lower;
    const float gx = p.x - ax.lower;
    const float r2 = p.roi * p.roi;
    // exp(−d² / (R²/4)) for Barnes2, exp(−d² / (2R²)) for Barnes.
    const float spread = params.weighting == GridWeighting::Barnes2 ? r2 / 4.0f : 2.0f * r2;
    // A gate can be listed in several chunks; clipping its window to this chunk means a cell sees
    // it once.
    const int64_t zl = std::max<int64_t>(w.lo[0], z0), zh = std::min<int64_t>(w.hi[0], z1 - 1);
    const int64_t yl = std::max<int64_t>(w.lo[1], y0), yh = std::min<int64_t>(w.hi[1], y1 - 1);
    for (int64_t iz = zl; iz <= zh; ++iz) {
      const float ddz = static_cast<float>(iz) * az.d - gz;
      const float tz = fz * (ddz * ddz);
      // Each cell depends only on its own gates, so rows may come before columns here.
      for (int64_t iy = yl; iy <= yh; ++iy) {
        const float ddy = static_cast<float>(iy) * ay.d - gy;
        const float tzy = tz + fy * (ddy * ddy);
        for (int64_t ix = w.lo[2]; ix <= w.hi[2]; ++ix) {
          const float ddx = static_cast<float>(ix) * ax.d - gx;
          const float d2 = tzy + fx * (ddx * ddx);
          const size_t c = static_cast<size_t>(((iz - z0) * rows + (iy - y0)) * nx + ix);
          if (nearest) {
            // The radius edge is excluded here, and the strict comparison keeps the earlier gate
            // on a tie, so the list order matters.
            if (d2 >= r2 || !(d2 < best[c])) continue;
            best[c] = d2;
            weight[c] = 1.0f;
            sum[c] = p.value;
            continue;
          }
          if (d2 > r2) continue;
          // The edge is included for these weightings, but Cressman gives 0 there, which adds
          // nothing. At distance 300 and radius 400 its weight is (160000 − 90000) / 250000 =
          // 0.28. The added 0.00001 keeps far Barnes weights above zero.
          const float wt = cressman ? (r2 - d2) / (r2 + d2) : static_cast<float>(std::exp(-double{d2 / spread}) + 0.00001);
          sum[c] += p.value * wt;
          weight[c] += wt;
        }
      }
    }
  }
  for (int64_t iz = z0; iz < z1; ++iz) {
    for (int64_t iy = y0; iy < y1; ++iy) {
      const size_t src = static_cast<size_t>(((iz - z0) * rows + (iy - y0)) * nx);
      const size_t dst = static_cast<size_t>((iz * ny + iy) * nx);
      for (int64_t ix = 0; ix < nx; ++ix) {
        const float wt = weight[src + static_cast<size_t>(ix)];
        // A weight of exactly 0 means that no gate contributed. dst indexes the whole grid and src
        // the chunk; chunks own disjoint cells, so these parallel writes do not collide.
        out[dst + static_cast<size_t>(ix)] = wt == 0.0f ? NaNf : sum[src + static_cast<size_t>(ix)] / wt;
      }
    }
  }
}

}  // namespace

mirvok_radar_base::Result<CartesianGrid, GridError> grid_from_volumes(std::span<const Volume* const> volumes,
                                                                      std::span<const FieldName> fields,
                                                                      const GridGeometry& geometry,
                                                                      const GridParams& params) {
  // The order of the checks decides which error is reported when several apply. Zero dimensions
  // must be ruled out before the size product, and the size limit must hold before anything is
  // allocated per cell.
  if (volumes.empty()) return fail(error(GridError::Kind::NoVolumes));
  const auto [nz, ny, nx] = geometry.shape;
  if (nz == 0 || ny == 0 || nx == 0) {
    GridError e = error(GridError::Kind::EmptyDimension);
    e.shape = geometry.shape;
    return fail(e);
  }
  {
    uint64_t n = 1;
    bool overflow = false;
    // The extra one beside the fields stands for the radius array, which is as large as a field.
    // So 256 × 1024 × 513 cells with one field count as 268959744, just over the limit of 2^28.
    for (const uint64_t f : {uint64_t{nz}, uint64_t{ny}, uint64_t{nx}, uint64_t{fields.size()} + 1}) {
      overflow = overflow || __builtin_mul_overflow(n, f, &n);
    }
    if (overflow || n > MAX_GRID_CELLS) {
      GridError e = error(GridError::Kind::TooManyCells);
      e.count = overflow ? std::numeric_limits<uint64_t>::max() : n;
      return fail(e);
    }
  }
  for (const auto& [lo, hi] : geometry.limits) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return fail(error(GridError::Kind::NonFinite));
  }

  const auto position = [](const Volume& v) -> std::optional<std::array<double, 3>> {
    if (!v.latitude || !v.longitude || !v.altitude) return std::nullopt;
    return std::array<double, 3>{*v.latitude, *v.longitude, *v.altitude};
  };
  const auto missing = [](size_t i) {
    GridError e = error(GridError::Kind::MissingPosition);
    e.volume = i;
    return fail(e);
  };
  const auto all_finite = [](const std::array<double, 3>& a) {
    return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
  };

  Frame frame;
  // A lone volume without a given origin is gridded in its radar's own plane, so it needs no
  // position.
  frame.project = volumes.size() > 1 || geometry.origin.has_value();
  if (geometry.origin) {
    frame.origin = *geometry.origin;
    if (!all_finite(frame.origin)) return fail(error(GridError::Kind::NonFinite));
  } else if (volumes.size() > 1) {
    const auto p = position(*volumes[0]);
    if (!p) return missing(0);
    frame.origin = *p;
    if (!all_finite(frame.origin)) return fail(error(GridError::Kind::NonFinite));
  } else if (const auto p = position(*volumes[0])) {
    frame.origin = *p;
    // Latitude and longitude are only reported in this case, so the altitude alone has to be
    // finite.
    if (!std::isfinite(frame.origin[2])) return fail(error(GridError::Kind::NonFinite));
  } else {
    frame.origin = {NaNf, NaNf, volumes[0]->altitude.value_or(0.0)};
    if (!std::isfinite(frame.origin[2])) return fail(error(GridError::Kind::NonFinite));
  }

  std::vector<std::array<float, 3>> offsets;
  if (frame.project) {
    // Projection needs the site of each volume, so even a single volume must have a position once
    // an origin is given.
    for (size_t i = 0; i < volumes.size(); ++i) {
      const auto p = position(*volumes[i]);
      if (!p) return missing(i);
      const auto [x, y] = aeqd_forward(frame.origin[0], frame.origin[1], (*p)[0], (*p)[1]);
      offsets.push_back({static_cast<float>((*p)[2] - frame.origin[2]), static_cast<float>(y), static_cast<float>(x)});
    }
  } else {
    offsets.push_back({0.0f, 0.0f, 0.0f});
  }
  frame.roi = RoiFunction::make(params.roi, std::move(offsets));
  for (size_t a = 0; a < 3; ++a) {
    const auto [lo, hi] = geometry.limits[a];
    const size_t n = geometry.shape[a];
    frame.axes[a].lower = static_cast<float>(lo);
    // A single cell sits on the lower limit, and n − 1 would be a zero divisor. Otherwise both
    // limits are cell positions: 0 to 4000 in 3 cells gives 2000.
    frame.axes[a].d = n == 1 ? 0.0f : static_cast<float>((hi - lo) / static_cast<double>(n - 1));
    frame.axes[a].n = static_cast<int64_t>(n);
  }

  CartesianGrid grid;
  grid.shape = geometry.shape;
  grid.origin = frame.origin;
  const size_t cells = nz * ny * nx;
  // Sizes the chunks and blocks below; it changes how the work is split, not the values.
  const int64_t threads = std::max(1, tbb::this_task_arena::max_concurrency());

  // A field that no sweep carries still yields an entry, filled with NaN.
  for (const FieldName& name : fields) {
    std::vector<RayTask> tasks;
    for (const Volume* v : volumes) {
      for (const Sweep& s : v->sweeps) {
        const Field* f = s.field(name.as_str());
        if (f == nullptr) continue;
        const auto geo = f->native_geometry(s.range);
        if (!geo) continue;
        for (uint32_t r = 0; r < f->rows; ++r) {
          if (r >= s.azimuth.size() || r >= s.elevation.size() || f->is_absent_row(r)) continue;
          RayTask t;
          t.project = frame.project;
          if (frame.project) {
            // With projection on, the loop over positions above has already shown that these
            // optionals hold values.
            t.site_latitude = *v->latitude;
            t.site_longitude = *v->longitude;
            t.site_altitude = *v->altitude;
          }
          t.field = f;
          t.ray = r;
          t.first_range = geo->first;
          t.gate_spacing = geo->second;
          t.radar_altitude = v->altitude.value_or(frame.origin[2]);
          t.azimuth = s.azimuth[r];
          t.elevation = s.elevation[r];
          tasks.push_back(t);
        }
      }
    }
    // One slot per ray keeps gate order whatever the scheduling. The lists below point into these
    // vectors, so they must not change until the field is summed.
    std::vector<std::vector<KeptGate>> per_ray(tasks.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, tasks.size()), [&](const tbb::blocked_range<size_t>& range) {
      std::vector<float> row;
      for (size_t i = range.begin(); i < range.end(); ++i) gate_points(tasks[i], frame, row, per_ray[i]);
    });
    // The gate-cell visits the kept gates cost, before any cell is touched.
    const uint64_t visits = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, per_ray.size()), uint64_t{0},
        [&](const tbb::blocked_range<size_t>& range, uint64_t sum) {
          for (size_t i = range.begin(); i < range.end(); ++i) {
            for (const KeptGate& g : per_ray[i]) {
              uint64_t cost = 1;
              for (size_t a = 0; a < 3; ++a) {
                cost = mirvok_radar_base::saturating_mul(cost, static_cast<uint64_t>(int64_t{g.w.hi[a]} - g.w.lo[a] + 1));
              }
              sum = mirvok_radar_base::saturating_add(sum, cost);
            }
          }
          return sum;
        },
        [](uint64_t x, uint64_t y) { return mirvok_radar_base::saturating_add(x, y); });
    if (visits > MAX_GATE_CELL_VISITS) {
      GridError e = error(GridError::Kind::TooMuchWork);
      e.count = visits;
      return fail(e);
    }
    // Chunks of row bands, then level groups (a gate's window spans few rows but often many
    // levels, so a gate reaches about one chunk); about eight chunks per thread.
    const int64_t target = 8 * threads;
    const int64_t gy = std::min<int64_t>(static_cast<int64_t>(ny), target);
    // Levels are split only when rows alone give too few chunks. With 4 threads, 10 rows and 20
    // levels, target is 32, gy is 10 and gz is 41 / 10 = 4, so 40 chunks.
    const int64_t gz = std::min<int64_t>(static_cast<int64_t>(nz), std::max<int64_t>(1, (target + gy - 1) / gy));
    // Chunk k of n indexes in g groups holds the i with ⌊i·g / n⌋ = k: [⌈k·n / g⌉, ⌈(k+1)·n / g⌉).
    const auto group_start = [](int64_t k, int64_t n, int64_t g) { return (k * n + g - 1) / g; };
    const auto group_of = [](int64_t index, int64_t n, int64_t g) { return index * g / n; };
    const int64_t snz = static_cast<int64_t>(nz), sny = static_cast<int64_t>(ny);
    const size_t chunks = static_cast<size_t>(gz * gy);
    const auto for_chunks = [&](const Window& w, auto&& fn) {
      const int64_t kz0 = group_of(w.lo[0], snz, gz), kz1 = group_of(w.hi[0], snz, gz);
      const int64_t ky0 = group_of(w.lo[1], sny, gy), ky1 = group_of(w.hi[1], sny, gy);
      for (int64_t kz = kz0; kz <= kz1; ++kz) {
        for (int64_t ky = ky0; ky <= ky1; ++ky) fn(static_cast<size_t>(kz * gy + ky));
      }
    };
    // Each chunk's list of the gates whose window meets it, in gate order: counted per block of
    // rays in parallel, laid out chunk by chunk and block by block, then filled in parallel.
    const size_t blocks = std::min<size_t>(per_ray.size(), static_cast<size_t>(4 * threads));
    const auto block_start = [&](size_t b) { return per_ray.size() * b / std::max<size_t>(blocks, 1); };
    std::vector<uint64_t> at(chunks * blocks + 1, 0);  // [chunk][block] starts
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
      for (size_t i = block_start(b); i < block_start(b + 1); ++i) {
        // Slot (c, b) is touched by block b alone, so counting needs no atomics. The count goes
        // one place later so that the running sum turns it into a start.
        for (const KeptGate& g : per_ray[i]) for_chunks(g.w, [&](size_t c) { ++at[c * blocks + b + 1]; });
      }
    });
    // With 2 chunks and 2 blocks counting 3, 1 and 0, 2, at becomes 0, 3, 4, 4, 6: chunk 1 owns
    // entries 4 to 5.
    for (size_t k = 0; k < chunks * blocks; ++k) at[k + 1] += at[k];
    std::vector<const KeptGate*> lists(at.back());
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
      std::vector<uint64_t> fill(chunks);
      // Private write cursors, one per chunk. This pass must walk the gates exactly as the
      // counting pass did, or blocks would overwrite each other's entries.
      for (size_t c = 0; c < chunks; ++c) fill[c] = at[c * blocks + b];
      for (size_t i = block_start(b); i < block_start(b + 1); ++i) {
        for (const KeptGate& g : per_ray[i]) for_chunks(g.w, [&](size_t c) { lists[fill[c]++] = &g; });
      }
    });
    GridField out{name, std::vector<float>(cells, NaNf)};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t c = range.begin(); c < range.end(); ++c) {
        const int64_t kz = static_cast<int64_t>(c) / gy;
        const int64_t ky = static_cast<int64_t>(c) % gy;
        const uint64_t first = at[c * blocks], last = at[(c + 1) * blocks];
        const std::span<const KeptGate* const> list(lists.data() + first, last - first);
        accumulate(frame, params, list, group_start(kz, snz, gz), group_start(kz + 1, snz, gz),
                   group_start(ky, sny, gy), group_start(ky + 1, sny, gy), out.values);
      }
    });
    grid.fields.push_back(std::move(out));
  }

  // Depends on the radars and the axes but not on the fields, so it is filled once, even when no
  // field was asked for.
  grid.roi.resize(cells);
  const auto& [axz, axy, axx] = frame.axes;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nz * ny), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t row = range.begin(); row < range.end(); ++row) {
      const float z = axz.lower + static_cast<float>(row / ny) * axz.d;
      const float y = axy.lower + static_cast<float>(row % ny) * axy.d;
      for (size_t ix = 0; ix < nx; ++ix) {
        grid.roi[row * nx + ix] = frame.roi.radius(z, y, axx.lower + static_cast<float>(ix) * axx.d);
      }
    }
  });
  const auto coords = [](const Axis& a) {
    std::vector<double> v(static_cast<size_t>(a.n));
    // Computed in float like the cell positions of the radius loop and only then widened, so the
    // coordinates carry float rounding.
    for (size_t i = 0; i < v.size(); ++i) v[i] = double{a.lower + static_cast<float>(i) * a.d};
    return v;
  };
  grid.z = coords(axz);
  grid.y = coords(axy);
  grid.x = coords(axx);
  return grid;
}

}  // namespace mirvok_radar_map::grid
