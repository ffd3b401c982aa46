/*
 * Reconstructs what a set of tilts measured vertically above a ground point. Each tilt becomes a
 * CutColumn, which pairs an azimuth index with the height and ground distance of its gates, and a
 * profile takes at most one sample per tilt, ordered by height. ColumnGrid does the same for the
 * rays and gates of the lowest reflectivity tilt, but resolves the nearest-ray and nearest-gate
 * searches once in make, so that profile only follows tables. Columns and grids hold pointers to
 * the volume's fields, so the volume must outlive them and stay unmoved.
 */
#include "mirvok_radar_map/volumetric/column.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mirvok_radar_map/rhi/rhi.h"
#include "mirvok_radar_map/volumetric/order.h"

namespace mirvok_radar_map::volumetric {

using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::Polarization;
using mirvok_radar_core::model::SourceFormat;
using Mode = mirvok_radar_core::model::SweepMode::Kind;

namespace {
}

// Height above the radar and arc length along the ground for slant range r, with earth curvature
// included. Straight up, at 90°, the root becomes EARTH_R + r, giving height r and ground 0; at 0°
// the height still grows with range because the ground curves away.
BeamPoint beam_point(double r, double el_deg) {
  const double el = el_deg * DEG;
  const double h = std::sqrt(r * r + EARTH_R2 + EARTH_2R * r * std::sin(el)) - EARTH_R;
  const double d = EARTH_R * std::asin(r * std::cos(el) / (EARTH_R + h));
  return {h, d};
}

// fmod keeps the sign of its input, hence the correction: -10 becomes 350, and 725 becomes 5.
float reduce_azimuth(float a) {
  float r = std::fmod(a, 360.0f);
  if (r < 0.0f) r += 360.0f;
  return r;
}

// Sorts the rays by azimuth for binary search while each entry remembers its original row. Rays
// without a finite azimuth are left out, and a sweep with none left gives nullopt, so a built
// index has at least one ray.
std::optional<AzimuthIndex> AzimuthIndex::build(const Sweep& sweep, uint32_t rows) {
  AzimuthIndex index;
  const size_t n = std::min<size_t>(rows, sweep.azimuth.size());
  index.rays.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const float a = sweep.azimuth[i];
    if (!std::isfinite(a)) continue;
    index.rays.push_back({reduce_azimuth(a), static_cast<uint32_t>(i)});
  }
  if (index.rays.empty()) return std::nullopt;
  std::stable_sort(index.rays.begin(), index.rays.end(),
                   [](const RayEntry& a, const RayEntry& b) { return total_less(a.azimuth, b.azimuth); });
  // Spacing of neighbouring distinct azimuths, the gap through north included.
  std::vector<double> gaps;
  gaps.reserve(index.rays.size());
  for (size_t i = 1; i < index.rays.size(); ++i) {
    const double d = double{index.rays[i].azimuth} - double{index.rays[i - 1].azimuth};
    if (d > 0.0) gaps.push_back(d);
  }
  // Pushed unconditionally, so the median always has an input. The median ignores a missing
  // sector: rays 1° apart with a 30° hole still give a reach of 1.5°. A single ray has a gap of
  // 360° and so answers for every azimuth.
  gaps.push_back(double{index.rays.front().azimuth} + 360.0 - double{index.rays.back().azimuth});
  index.reach_deg = static_cast<float>(1.5 * median_of(std::move(gaps)));
  return index;
}

// Expects `a` already reduced to 0 to 360, as the search compares it directly with reduced
// azimuths. An exact match returns the first such ray in sweep order; otherwise the closer
// neighbour wins if it lies within reach_deg.
std::optional<uint32_t> AzimuthIndex::nearest(float a) const {
  const size_t n = rays.size();
  const auto it = std::lower_bound(rays.begin(), rays.end(), a,
                                   [](const RayEntry& e, float v) { return total_less(e.azimuth, v); });
  const size_t i = static_cast<size_t>(it - rays.begin());
  if (i < n && total_key(rays[i].azimuth) == total_key(a)) return rays[i].ray;
  // The neighbours wrap through north. With rays at 0.4 and 359.5 and a = 359.9, the search runs
  // off the end, so lower is 359.5 (0.4 away) and upper is 0.4 (0.5 away), and lower is taken.
  const RayEntry& lower = rays[i == 0 ? n - 1 : i - 1];
  const RayEntry& upper = rays[i == n ? 0 : i];
  const auto distance = [a](float az) {
    float r = std::fmod(az - a, 360.0f);
    if (r < 0.0f) r += 360.0f;
    const float m = std::min(r, 360.0f - r);
    return std::isnan(m) ? r : m;
  };
  const float dl = distance(lower.azimuth);
  const float du = distance(upper.azimuth);
  const bool take_upper = du < dl;
  const float d = take_upper ? du : dl;
  // The negated test also turns away a NaN distance.
  if (!(d <= reach_deg)) return std::nullopt;
  return take_upper ? upper.ray : lower.ray;
}

// `ground` must be ascending. Half a gate before the first centre is accepted, but the same margin
// after the last only with past_end: centres 500, 1500, 2500 cover 0 to 2500, or 0 to 3000. A lone
// gate has no spacing and matches only its exact distance.
std::optional<uint32_t> nearest_gate(std::span<const double> ground, double x, bool past_end) {
  const size_t n = ground.size();
  if (n == 0 || std::isnan(x)) return std::nullopt;
  double half = n == 1 ? 0.0 : (ground[1] - ground[0]) / 2.0;
  if (past_end) half = std::fabs(half);
  const double last = past_end ? ground[n - 1] + half : ground[n - 1];
  if (x > last || x < ground[0] - half) return std::nullopt;
  const auto it = std::lower_bound(ground.begin(), ground.end(), x,
                                   [](double g, double v) { return total_less(g, v); });
  const size_t i = static_cast<size_t>(it - ground.begin());
  if (i < n && total_key(ground[i]) == total_key(x)) return static_cast<uint32_t>(i);
  if (i == 0) return 0u;
  if (i == n) return static_cast<uint32_t>(n - 1);
  // A tie goes to the nearer gate: 1000 between 500 and 1500 gives the gate at 500.
  return static_cast<uint32_t>(x - ground[i - 1] <= ground[i] - x ? i - 1 : i);
}

bool uses_fixed_angle(const Volume& volume) { return volume.source_format() != SourceFormat::NexradLevel2; }

// One angle stands for the whole tilt: the first ray's elevation for NEXRAD Level 2, the sweep's
// fixed angle otherwise or when no elevations are present.
float tilt_angle(const Sweep& sweep, bool use_fixed_angle) {
  if (!use_fixed_angle && !sweep.elevation.empty()) return sweep.elevation.front();
  return sweep.fixed_angle;
}

// Declared RHI modes are refused on the mode alone; only the mode Other is settled by looking at
// the rays' geometry.
bool is_column_tilt(const Sweep& sweep) {
  switch (sweep.sweep_mode.kind) {
    case Mode::Rhi:
    case Mode::ElevationSurveillance:
    case Mode::ManualRhi:
      return false;
    case Mode::Other:
      return !rhi::sweep_looks_like_rhi(sweep);
    default:
      return true;
  }
}

std::optional<size_t> column_base_sweep(const Volume& volume) {
  const bool fixed = uses_fixed_angle(volume);
  std::optional<size_t> best;
  float best_angle = 0.0f;
  for (size_t i = 0; i < volume.sweeps.size(); ++i) {
    const Sweep& s = volume.sweeps[i];
    if (!is_column_tilt(s) || s.find(Quantity::Reflectivity) == nullptr) continue;
    const float angle = tilt_angle(s, fixed);
    // The strict comparison keeps the earliest sweep among equal angles: 0.5, 0.5, 1.5 gives index
    // 0.
    if (!best || total_less(angle, best_angle)) {
      best = i;
      best_angle = angle;
    }
  }
  return best;
}

std::optional<CutColumn> CutColumn::make(bool use_fixed_angle, const Sweep& sweep, const Field& field) {
  if (field.gates == 0 || !is_column_tilt(sweep)) return std::nullopt;
  const auto geometry = field.native_geometry(sweep.range);
  if (!geometry) return std::nullopt;
  auto azimuths = AzimuthIndex::build(sweep, field.rows);
  if (!azimuths) return std::nullopt;
  CutColumn c;
  c.azimuths = std::move(*azimuths);
  // Borrowed, not copied: sample reads the gates through this pointer.
  c.field = &field;
  c.elevation = tilt_angle(sweep, use_fixed_angle);
  c.ground_distance.resize(field.gates);
  c.beam_height.resize(field.gates);
  const auto [first, spacing] = *geometry;
  for (uint32_t j = 0; j < field.gates; ++j) {
    const BeamPoint p = beam_point(first + j * spacing, double{c.elevation});
    c.beam_height[j] = p.height;
    c.ground_distance[j] = p.ground;
  }
  return c;
}

// The height returned is that of the chosen gate's centre, with no interpolation. Beyond the last
// gate centre, out of azimuth reach, or at a gate without a finite value, the tilt contributes
// nothing.
std::optional<ColumnSample> CutColumn::sample(float azimuth, double ground) const {
  const auto gate = nearest_gate(ground_distance, ground, false);
  if (!gate) return std::nullopt;
  const auto ray = azimuths.nearest(azimuth);
  if (!ray) return std::nullopt;
  const auto reading = field->gate(*ray, *gate);
  if (!reading || !reading->is_value() || !std::isfinite(reading->value)) return std::nullopt;
  return ColumnSample{reading->value, beam_height[*gate]};
}

// Sweeps unfit for columns need no test here, as CutColumn::make refuses them.
std::vector<CutColumn> reflectivity_columns(const Volume& volume) {
  const bool fixed = uses_fixed_angle(volume);
  std::vector<CutColumn> columns;
  for (const Sweep& s : volume.sweeps) {
    const Field* f = s.find(Quantity::Reflectivity);
    if (f == nullptr) continue;
    if (auto c = CutColumn::make(fixed, s, *f)) columns.push_back(std::move(*c));
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const CutColumn& a, const CutColumn& b) { return total_less(a.elevation, b.elevation); });
  return columns;
}

std::vector<ProfilePoint> column_profile(std::span<const CutColumn> columns, float azimuth, double ground) {
  std::vector<ProfilePoint> out;
  for (const CutColumn& c : columns) {
    if (const auto s = c.sample(azimuth, ground)) out.push_back({s->beam_height, s->value});
  }
  // Elevation order alone does not settle height order, since each tilt reports the height of its
  // own nearest gate.
  sort_by_height(std::span(out));
  return out;
}

// `values` should hold one number per gate for each row of the layout; the size is not checked
// here.
Field f32_field_like(const Field& layout, std::string_view name, Quantity quantity, std::string_view units,
                     std::vector<float> values) {
  Field f = Field::make(FieldName::parse(name), layout.first_gate, layout.gate_stride, layout.gates,
                        FieldData(FloatData<float>{std::move(values), {}}));
  f.rows = layout.rows;
  f.absent_rows = layout.absent_rows;
  f.quantity = quantity;
  f.polarization = Polarization::Unspecified;
  f.attrs.units = std::string(units);
  return f;
}

// ---- Column product frame -------------------------------------------------------------------

std::optional<ColumnGrid> ColumnGrid::make(const Volume& volume) {
  const auto base = column_base_sweep(volume);
  if (!base) return std::nullopt;
  const Sweep& sweep = volume.sweeps[*base];
  const Field* field = sweep.find(Quantity::Reflectivity);
  if (field == nullptr) return std::nullopt;
  const auto base_column = CutColumn::make(uses_fixed_angle(volume), sweep, *field);
  if (!base_column) return std::nullopt;
  const auto columns = reflectivity_columns(volume);

  ColumnGrid grid;
  grid.base_field_ = field;
  // Rows without a finite azimuth keep NaN, which row_has_azimuth later reads as "skip".
  grid.azimuth_.assign(field->rows, NaNf);
  for (const RayEntry& e : base_column->rays_by_azimuth()) {
    if (e.ray < field->rows) grid.azimuth_[e.ray] = e.azimuth;
  }
  const std::vector<double>& ground = base_column->ground_distance;
  grid.columns_.reserve(columns.size());
  for (const CutColumn& c : columns) {
    Prepared p;
    p.field = c.field;
    p.height = c.beam_height;
    p.gate_of_base.resize(ground.size());
    for (size_t g = 0; g < ground.size(); ++g) {
      const auto gate = nearest_gate(c.ground_distance, ground[g], false);
      // Tilts are matched by ground distance, not gate number, because a steeper beam covers less
      // ground per gate. -1 marks a base gate this tilt does not reach.
      p.gate_of_base[g] = gate ? int64_t{*gate} : -1;
    }
    p.ray_of_base.resize(grid.azimuth_.size());
    for (size_t r = 0; r < grid.azimuth_.size(); ++r) {
      const float a = grid.azimuth_[r];
      const auto ray = std::isfinite(a) ? c.azimuths.nearest(a) : std::nullopt;
      p.ray_of_base[r] = ray ? int64_t{*ray} : -1;
    }
    grid.columns_.push_back(std::move(p));
  }
  return grid;
}

bool ColumnGrid::row_has_azimuth(uint32_t row) const { return row < azimuth_.size() && std::isfinite(azimuth_[row]); }

// `row` and `gate` index the base tilt and are not range-checked. `out` is cleared first, so one
// buffer can serve many calls.
void ColumnGrid::profile(uint32_t row, uint32_t gate, std::vector<ProfilePoint>& out) const {
  out.clear();
  for (const Prepared& c : columns_) {
    const int64_t r = c.ray_of_base[row];
    const int64_t g = c.gate_of_base[gate];
    if (r < 0 || g < 0) continue;
    const auto reading = c.field->gate(static_cast<uint32_t>(r), static_cast<uint32_t>(g));
    if (!reading || !reading->is_value() || !std::isfinite(reading->value)) continue;
    out.push_back({c.height[static_cast<size_t>(g)], reading->value});
  }
  sort_by_height(std::span(out));
}

// Rows run on several threads in no fixed order, so row_fn must write only to its own row's output
// and treat ctx as shared. It is not called for rows without an azimuth, whose output the caller
// must have set beforehand.
void ColumnGrid::run_rows(void (*row_fn)(const void*, const ColumnGrid&, uint32_t, std::vector<ProfilePoint>&),
                          const void* ctx) const {
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, rows(), 4), [&](const tbb::blocked_range<uint32_t>& range) {
    std::vector<ProfilePoint> scratch;
    // A profile has at most one point per tilt, so this buffer does not grow again.
    scratch.reserve(columns_.size());
    for (uint32_t row = range.begin(); row < range.end(); ++row) {
      if (row_has_azimuth(row)) row_fn(ctx, *this, row, scratch);
    }
  });
}

}  // namespace mirvok_radar_map::volumetric
