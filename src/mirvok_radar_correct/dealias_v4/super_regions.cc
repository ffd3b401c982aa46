/*
 * Builds the per-tilt data the dealiaser works on. Geometry comes first: rows, azimuths, Nyquist
 * velocities and the velocity grid, from which noise is then set aside. The region solve reads
 * that grid and leaves regions, folds and edges; the grouping step joins regions across strong
 * edges into nodes and keeps weaker edges between different nodes as links. These steps fill one
 * TiltField in turn, so their order is fixed. Several tilts are built in parallel, each into its
 * own slot of the result.
 */
#include "mirvok_radar_correct/dealias_v4/super_regions.h"

#include <cmath>

#include <tbb/parallel_for.h>

#include "mirvok_radar_correct/dealias_v4/merge.h"
#include "mirvok_radar_correct/noise.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {

namespace {

// |m − round(m)| in single precision, halves away from zero.
float fraction_off(float m) { return std::fabs(m - std::round(m)); }

bool strong(const region_core::RegionEdge& e) {
  // Both a floor and a share are needed: 12 votes of 14 samples pass, 12 of 16 fail since 0.8 × 16
  // is 12.8. A ratio of 1.25 is 0.25 off and passes, 1.5 fails, and so does NaN.
  return e.votes >= 12 && static_cast<double>(e.votes) >= 0.8 * static_cast<double>(e.samples) &&
         fraction_off(e.mean_abs_ratio) <= 0.3f;
}

}  // namespace

void group_nodes(TiltField& t) {
  const auto& rs = t.regions;
  const size_t n = rs.region_sizes.size();
  auto uf = region_core::UnionFind::make(n);
  for (const auto& e : rs.edges) {
    if (strong(e)) uf.unite(e.lo, e.hi);
  }
  t.node_of_region.assign(n, 0);
  t.node_sizes.clear();
  std::vector<uint32_t> node_of_root(n, region_core::NO_REGION);
  for (size_t r = 0; r < n; ++r) {
    // Nodes are numbered densely in the order of their first region, whichever region is the root:
    // with only regions 0 and 2 of three joined, node_of_region becomes {0, 1, 0}.
    const uint32_t root = uf.find(static_cast<uint32_t>(r));
    if (node_of_root[root] == region_core::NO_REGION) {
      node_of_root[root] = static_cast<uint32_t>(t.node_sizes.size());
      t.node_sizes.push_back(0);
    }
    t.node_of_region[r] = node_of_root[root];
    t.node_sizes[node_of_root[root]] += rs.region_sizes[r];
  }
  t.node_links.clear();
  for (const auto& e : rs.edges) {
    // Negated so that an edge with a NaN ratio is dropped as well.
    if (strong(e) || !(fraction_off(e.mean_abs_ratio) <= 0.3f)) continue;
    const uint32_t a = t.node_of_region[e.lo];
    const uint32_t b = t.node_of_region[e.hi];
    if (a == b) continue;
    NodeLink l;
    l.support = e.samples == 0 ? 0.0 : static_cast<double>(e.votes) / static_cast<double>(e.samples);
    l.lo_node = a;
    l.hi_node = b;
    // Zero when the solved folds already match the edge's delta; folds of 0 (lo) and 2 (hi) with
    // delta 1 give 1. The 64-bit operand keeps the subtraction from overflowing.
    l.offset = static_cast<int32_t>(int64_t{rs.region_folds[e.hi]} - rs.region_folds[e.lo] - e.delta);
    t.node_links.push_back(l);
  }
}

TiltField tilt_geometry(const mirvok_radar_core::model::Volume& volume, const TiltInput& in) {
  using mirvok_radar_core::model::SourceFormat;
  const auto& sweep = volume.sweeps[in.sweep_index];
  const auto& field = *in.field;
  TiltField t;
  t.sweep_index = in.sweep_index;
  t.rows = field.rows;
  t.gates = field.gates;
  t.range_start_m = in.range_start_m;
  t.gate_spacing_m = in.gate_spacing_m;
  t.first_gate = field.first_gate;
  t.gate_stride = field.gate_stride;
  t.absent_rows = field.absent_rows;
  t.azimuths = normalized_azimuths(sweep, field);
  t.nyquist = ray_nyquist_mps(sweep, field, median_nyquist_mps(sweep, field));
  if (t.nyquist.empty()) t.nyquist.push_back(std::numeric_limits<float>::quiet_NaN());
  t.velocity = velocity_grid(field);
  t.elevation_deg = volume.source_format() == SourceFormat::NexradLevel2 && !sweep.elevation.empty()
                        ? sweep.elevation.front()
                        : sweep.fixed_angle;
  t.closed = closed_sweep(t.azimuths);
  // Noise beside the echo is left out of every stage and keeps its raw values.
  t.noise = set_noise_aside(t.velocity, t.nyquist, t.rows, t.gates, t.closed);
  return t;
}

void solve_tilt_regions(TiltField& t, std::span<const float> prior) {
  t.regions = merge::solve_region_folds_merge(t.velocity, t.nyquist, t.rows, t.gates, t.azimuths, prior);
  group_nodes(t);
}

TiltField build_tilt_field(const mirvok_radar_core::model::Volume& volume, const TiltInput& in) {
  TiltField t = tilt_geometry(volume, in);
  solve_tilt_regions(t);
  return t;
}

std::vector<TiltField> build_tilt_fields(const mirvok_radar_core::model::Volume& volume,
                                         std::span<const TiltInput> inputs) {
  std::vector<TiltField> out(inputs.size());
  tbb::parallel_for(size_t{0}, inputs.size(), [&](size_t i) { out[i] = build_tilt_field(volume, inputs[i]); });
  return out;
}

}  // namespace mirvok_radar_correct::dealias_v4
