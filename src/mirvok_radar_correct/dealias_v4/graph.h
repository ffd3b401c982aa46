// The evidence graph of the volume dealiaser: per graph node the cost of each fold state from
// the wind profile, the temporal prior and a small bias towards no change; pair costs between
// nodes of vertically adjacent tilts (gates seen at nearly the same azimuth and range) and
// between nodes of one tilt (its node links); and the row matching of two tilts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/env_profile.h"
#include "mirvok_radar_correct/dealias_v4/super_regions.h"

namespace mirvok_radar_correct::dealias_v4::graph {

struct PairwiseEdge {
  size_t a = 0;  // the smaller node
  size_t b = 0;
  std::array<double, 25> cost{};  // index s_a × 5 + s_b
  double weight = 0.0;
};

struct EvidenceTables {
  std::vector<std::array<double, 5>> unary;
  std::vector<bool> anchored;
  std::vector<bool> has_unary;
  std::vector<uint64_t> node_gates;
  std::vector<double> mean_nyquist;
  std::vector<double> near_nyquist_fraction;
  // Per node, the sums of a wind fit with an offset over its gates (see `OffsetSums`); empty
  // where the tables were made by hand.
  std::vector<std::array<double, 12>> offset_sums;
  std::vector<PairwiseEdge> edges;  // cross-tilt edges, then same-tilt edges
};

// The sums per node of v_r = a x + b y + c over its gates, x = sin(az) cos(el), y = cos(az)
// cos(el), each gate's value w at node state 2 and t = 2N its interval: the wind's radial
// component averages out around the circle, so c shows a whole component sitting folds off.
struct OffsetSums {
  enum : size_t { N, X, Y, XX, XY, YY, W, WX, WY, T, TX, TY };
  static void add(std::array<double, 12>& s, double x, double y, double w, double t) {
    s[N] += 1.0;
    s[X] += x;
    s[Y] += y;
    s[XX] += x * x;
    s[XY] += x * y;
    s[YY] += y * y;
    s[W] += w;
    s[WX] += w * x;
    s[WY] += w * y;
    s[T] += t;
    s[TX] += t * x;
    s[TY] += t * y;
  }
};

struct TiltPair {
  size_t lower = 0;
  size_t upper = 0;
  double weight = 0.0;
};

struct NodeUnary {
  std::array<double, 5> env_cost_sum{};
  uint64_t env_count = 0;
  std::array<double, 5> prior_cost_sum{};
  uint64_t prior_count = 0;
  double prior_weight_sum = 0.0;
  uint64_t gate_count = 0;
  uint64_t near_nyquist_count = 0;
  double nyquist_sum = 0.0;
  std::array<double, 12> offset_sums{};
};

// The previous volume's dealiased velocity and its weight (confidence / 255) on a tilt's gates.
struct MappedPrior {
  std::vector<float> velocity;
  std::vector<float> weight;
};

inline constexpr size_t NO_ROW = std::numeric_limits<size_t>::max();

[[nodiscard]] double typical_azimuth_spacing(std::span<const float> sorted_azimuths);
// For every row of `from`, the row of `to` at the nearest azimuth within the tolerance, or NO_ROW.
[[nodiscard]] std::vector<size_t> nearest_row_map(std::span<const float> from, std::span<const float> to);

// For each gate of a tilt with (start, spacing), the gate of another tilt at the nearest centre
// within 0.6 × the larger spacing + 1 m, or NO_ROW. Spacings below 1 m count as 1 m.
[[nodiscard]] std::vector<size_t> gate_map(size_t gates, double start, double spacing, size_t to_gates,
                                           double to_start, double to_spacing);

[[nodiscard]] std::vector<TiltPair> tilt_pairs(std::span<const TiltField> tilts);
[[nodiscard]] std::vector<PairwiseEdge> pair_evidence(std::span<const TiltField> tilts, const TiltPair& pair);

[[nodiscard]] EvidenceTables build_evidence(std::span<const TiltField> tilts, size_t node_count,
                                            const env_profile::EnvProfile* profile,
                                            std::span<const std::optional<MappedPrior>> priors);

}  // namespace mirvok_radar_correct::dealias_v4::graph
