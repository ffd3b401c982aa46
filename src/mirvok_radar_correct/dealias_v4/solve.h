// The node fold solve of the volume dealiaser: exact min-sum dynamic programming on a
// maximum-weight spanning forest of each component, local improvement sweeps, exhaustive search
// of components of at most 8 nodes, gauge fixing of components without absolute evidence and
// per-node confidence gaps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/graph.h"

namespace mirvok_radar_correct::dealias_v4::solve {

using graph::EvidenceTables;
using Adjacency = std::vector<std::vector<size_t>>;

// Per node the edge indices that touch it: each edge under its `a`, then under its `b`.
[[nodiscard]] Adjacency build_adjacency(const EvidenceTables& tables, size_t node_count);

// The five costs of `node`'s states with every other node at its state in `states`.
[[nodiscard]] std::array<double, 5> local_costs(const EvidenceTables& tables, size_t node, const Adjacency& adjacency,
                                                std::span<const uint8_t> states);

// Root of x with path halving.
uint32_t find(std::vector<uint32_t>& parent, uint32_t x);

// One state per entry of `component`, in its order: the exact minimum over the component's
// maximum-weight spanning forest.
[[nodiscard]] std::vector<uint8_t> forest_dp(const EvidenceTables& tables, std::span<const size_t> component,
                                             const Adjacency& adjacency);

struct NodeSolve {
  std::vector<int32_t> folds;
  std::vector<double> gaps;
  std::vector<bool> free_gauge;
  double energy = 0.0;
  uint64_t components = 0;
  uint64_t enumerated_components = 0;
  uint64_t enumeration_beat_heuristic = 0;
};

// Σ unary in node order, then Σ pair costs in edge order.
[[nodiscard]] double energy(const EvidenceTables& tables, std::span<const uint8_t> states);

[[nodiscard]] NodeSolve solve_node_folds(const EvidenceTables& tables, size_t node_count);

}  // namespace mirvok_radar_correct::dealias_v4::solve
