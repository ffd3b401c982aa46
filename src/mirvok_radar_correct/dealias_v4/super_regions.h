// Tilt fields of the volume dealiaser: one velocity tilt with its raw velocities, per-row
// Nyquist velocities and azimuths, range geometry, elevation, merged regions, and the grouping
// of regions into nodes joined by strong region edges; weaker edges between nodes are links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_correct/region_core.h"

namespace mirvok_radar_correct::dealias_v4 {

inline constexpr size_t NO_GRAPH_NODE = std::numeric_limits<size_t>::max();

struct NodeLink {
  double support = 0.0;  // votes / samples of the region edge
  uint32_t lo_node = 0;
  uint32_t hi_node = 0;
  int32_t offset = 0;  // region_folds[hi] − region_folds[lo] − delta
};

struct TiltField {
  size_t sweep_index = 0;
  size_t rows = 0;
  size_t gates = 0;
  double range_start_m = 0.0;
  double gate_spacing_m = 0.0;
  uint32_t first_gate = 0;
  uint32_t gate_stride = 1;
  std::vector<uint32_t> absent_rows;
  float elevation_deg = 0.0f;
  bool closed = false;
  std::vector<float> azimuths;
  std::vector<float> nyquist;
  std::vector<float> velocity;  // noise (see noise.h) taken out
  NoiseGates noise;  // the gates taken out, given their raw values in the output
  region_core::RegionSolve regions;
  std::vector<uint32_t> node_of_region;
  std::vector<uint64_t> node_sizes;
  std::vector<NodeLink> node_links;
  std::vector<size_t> graph_node;  // filled by the driver; NO_GRAPH_NODE for small nodes
};

// One velocity tilt as the driver lists it.
struct TiltInput {
  size_t sweep_index = 0;
  const mirvok_radar_core::model::Field* field = nullptr;
  double range_start_m = 0.0;
  double gate_spacing_m = 0.0;
};

[[nodiscard]] TiltField build_tilt_field(const mirvok_radar_core::model::Volume& volume, const TiltInput& input);
// The two steps of the build: the tilt's geometry, velocities and Nyquist velocities, then its
// merged regions and nodes. `prior` is the previous volume's unfolded velocity on the tilt's
// gates (NaN where none; empty without one), see merge::solve_region_folds_merge.
[[nodiscard]] TiltField tilt_geometry(const mirvok_radar_core::model::Volume& volume, const TiltInput& input);
void solve_tilt_regions(TiltField& tilt, std::span<const float> prior = {});

// One task per tilt on the data-parallel pool, collected in input order.
[[nodiscard]] std::vector<TiltField> build_tilt_fields(const mirvok_radar_core::model::Volume& volume,
                                                       std::span<const TiltInput> inputs);

// Groups the regions of `tilt` into nodes and records the node links (the grouping step of the
// build, apart for tests).
void group_nodes(TiltField& tilt);

}  // namespace mirvok_radar_correct::dealias_v4
