// The per-tilt region merge of the volume dealiaser: the region core's solution re-decided by
// greedy contraction of region pairs, with samples taken across short runs of missing gates and
// regions dominated by a raw rotation couplet keeping the region core's relative folds. A fold
// difference between two regions is taken only where their boundary shows it (`fold_shown`) or,
// given a previous volume, where the boundary suggests it and the previous volume shows it; no
// two regions are joined against what the previous volume shows (`prior_says`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/flat_index.h"
#include "mirvok_radar_correct/region_core.h"

namespace mirvok_radar_correct::dealias_v4::merge {

using region_core::RegionSolve;

struct PairStats {
  double ratio_sum = 0.0;  // Σ (v_lo − v_hi) / 2N
  uint32_t samples = 0;
  uint32_t gap_samples = 0;
  double ratio_sq_sum = 0.0;  // Σ ((v_lo − v_hi) / 2N)²
};

// Statistics keyed by (lo, hi), lo < hi, in order of first sample; `sorted` gives key order.
struct PairMap {
  FlatIndex<SplitMix64Hash> index;
  std::vector<std::pair<uint64_t, PairStats>> entries;  // key lo × 2^32 + hi
  [[nodiscard]] const PairStats* find(uint32_t lo, uint32_t hi) const;
  [[nodiscard]] std::vector<std::pair<uint64_t, PairStats>> sorted() const;
};

// One sample between regions a and b; skipped for a = b, an unusable N or a jump of more than
// ten intervals. Counts saturate.
void accumulate_pair_stats(PairMap& map, uint32_t a, uint32_t b, bool gap, float va, float vb, float n);

struct PairEdge {
  double ratio_sum = 0.0;  // Σ (v_from − v_to) / 2N
  uint32_t from_node = 0;
  uint32_t to_node = 0;
  uint32_t samples = 0;
  uint32_t gap_samples = 0;
  bool alive = true;
  double ratio_sq_sum = 0.0;  // Σ ((v_from − v_to) / 2N)²
};

// (samples, smaller node, larger node, edge): most samples first, then the smaller ids.
using HeapEntry = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
struct HeapOrder {
  bool operator()(const HeapEntry& x, const HeapEntry& y) const {
    if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
    if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
    if (std::get<2>(x) != std::get<2>(y)) return std::get<2>(x) > std::get<2>(y);
    return std::get<3>(x) > std::get<3>(y);
  }
};

// Per node, the votes of its gates for the folds the previous volume asks of them (see
// `prior_fold_votes`), kept relative to the node's shifts as nodes merge: `fold[k + PRIOR_REACH]`
// votes for k more folds; `abstain` counts the gates with a previous value that vote for none.
inline constexpr int32_t PRIOR_REACH = 3;
struct PriorVotes {
  std::array<uint32_t, 2 * PRIOR_REACH + 1> fold{};
  uint32_t abstain = 0;
};

// The fold that 4 in 5 votes agree on, where at least as many gates vote as abstain; if any.
[[nodiscard]] std::optional<int32_t> agreed_fold(const PriorVotes& votes);
// What the previous volume says of node `to` lying `shift` folds above node `from`: nothing
// unless the votes of both agree on a fold (`agreed_fold`); else whether those folds differ by
// `shift`.
[[nodiscard]] std::optional<bool> prior_says(std::span<const PriorVotes> votes, uint32_t from, uint32_t to,
                                             int32_t shift);

struct Reducer {
  std::vector<PairEdge> pair_edges;
  std::vector<std::vector<uint32_t>> incident;
  std::vector<uint64_t> sizes;
  std::vector<std::vector<uint32_t>> members;
  std::vector<uint32_t> node_of;
  std::vector<int32_t> shifts;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapOrder> heap;
  // The neighbour map of the node that received the last merge: neighbour → edge index, valid
  // where the neighbour's stamp is the current one.
  static constexpr uint32_t NO_NODE = 0xFFFFFFFFu;
  uint32_t cache_node = NO_NODE;
  uint32_t stamp = 0;
  std::vector<uint32_t> neighbour_edge;
  std::vector<uint32_t> neighbour_stamp;
  // Empty without a previous volume; else one entry per node (see PriorVotes).
  std::vector<PriorVotes> prior_votes;

  // One node per region and one pair edge per map entry, in key order.
  [[nodiscard]] static Reducer make(std::span<const uint32_t> region_sizes, const PairMap& stats);
  // The node kept of x and y: more gates, else the smaller id.
  [[nodiscard]] std::pair<uint32_t, uint32_t> keep_rule(uint32_t x, uint32_t y) const;
  void push(uint32_t edge);
  // Moves `absorbed` into `keep` after adding `shift` folds to its regions (saturating).
  void merge_nodes(uint32_t keep, uint32_t absorbed, int32_t shift);
  [[nodiscard]] std::optional<bool> prior_says(uint32_t from, uint32_t to, int32_t shift) const {
    return merge::prior_says(prior_votes, from, to, shift);
  }
};

// Per region, the votes of its gates for the whole folds k (−PRIOR_REACH … PRIOR_REACH) that
// bring their raw value nearest the previous volume's unfolded value `prior` (rows × gates, NaN
// where none). A vote for k ≠ 0 counts only where the previous value itself lies beyond the
// Nyquist interval: the previous volume shows a fold only by a value that no raw velocity can
// take, and a noise gate next to a wind near Nyquist asks for a fold that is not there. Such
// gates, and those more than PRIOR_REACH folds off, abstain.
[[nodiscard]] std::vector<PriorVotes> prior_fold_votes(const RegionSolve& s, std::span<const float> velocity,
                                                      std::span<const float> nyquist, size_t gates,
                                                      std::span<const float> prior);

// Fewest boundary samples, and largest distance of their mean ratio (jump / 2N) from the fold
// difference k, for a fold difference k ≠ 0 to be taken.
inline constexpr uint64_t FOLD_SAMPLES = 8;
inline constexpr double FOLD_SPREAD = 0.3;
// A boundary sampled mostly across gaps (gates up to 100 apart) shows the fold k its mean rounds
// to only when the mean lies beyond the half-interval that separates k from k − 1 (towards 0) by
// at least this many standard errors: scattered pairs across gaps give a mean that may round to
// a fold without the samples agreeing on one.
inline constexpr double GAP_STANDARD_ERRORS = 3.0;

[[nodiscard]] bool fold_shown(double mean, int32_t k, uint64_t samples);
// `spread` is the standard deviation of the samples' ratios.
[[nodiscard]] bool gap_fold_shown(double mean, int32_t k, double spread, uint64_t samples);
// A region-core edge without a fold difference, or one whose samples show it: at least 4 in 5
// samples vote for it and their mean |ratio| is within FOLD_SPREAD of |delta| (fold_shown).
[[nodiscard]] bool core_edge_shows_its_fold(const region_core::RegionEdge& e);

// The region core's relative folds over the edges that show their fold (in the core's order, with
// its majority rule), leaving out those that the previous volume contradicts (`votes` per region,
// empty without one): per region its fold relative to its set's root and the set's largest region
// (the lowest label among equals).
struct CoreFolds {
  std::vector<int64_t> fold;
  std::vector<uint32_t> anchor;
};
[[nodiscard]] CoreFolds core_folds_shown(const RegionSolve& s, std::span<const PriorVotes> votes = {});

// One flag per gate: rotation-couplet cores on the folded input, widened by two rays and gates.
[[nodiscard]] std::vector<uint8_t> raw_couplet_mask(std::span<const float> velocity, std::span<const float> nyquist,
                                                    size_t rows, size_t gates, bool closed);

// The merged solution of one tilt: region-core labels, sizes and edges, final folds (±5),
// unclamped folds as offsets, and the merged groups as components. `prior` is the previous
// volume's unfolded velocity on the tilt's gates (NaN where none; empty without a previous
// volume): a fold difference that a region-core edge or a pair's boundary suggests without
// showing it is taken where the previous volume shows it too, and no edge or pair is taken, nor
// a couplet region's core fold followed, where the previous volume shows another fold difference.
[[nodiscard]] RegionSolve solve_region_folds_merge(std::span<const float> velocity, std::span<const float> nyquist,
                                                   size_t rows, size_t gates, std::span<const float> azimuths,
                                                   std::span<const float> prior = {});

}  // namespace mirvok_radar_correct::dealias_v4::merge
