/*
 * Gives each labelled region of a sweep a whole fold count by merging regions across their
 * boundaries. The region core first supplies labels, region sizes and edges; the velocity jumps
 * between regions, touching or across empty gates, are then summed per region pair. Reducer starts
 * with one node per region, joins nodes along the core's edges, and then works through the summed
 * pairs from a heap, where a merge changes endpoints and sums and so leaves stale entries behind.
 * Votes from a previous volume, if given, can allow or block a join. Finally each connected group
 * is shifted so that its size-weighted mean fold is near zero, and regions mostly under the
 * couplet mask take the core's fold relative to an anchor region instead.
 */
#include "mirvok_radar_correct/dealias_v4/merge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_invoke.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/dealias_v4/numeric.h"
#include "mirvok_radar_correct/dealias_v4/row_blocks.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4::merge {

using region_core::NO_REGION;

// The pair must come as smaller label, then larger, the way keys are packed on insertion; swapped
// labels are not found. The pointer refers into `entries`, so adding a pair can invalidate it.
const PairStats* PairMap::find(uint32_t lo, uint32_t hi) const {
  const size_t at = index.find((uint64_t{lo} << 32) | hi);
  return at == FlatIndex<SplitMix64Hash>::NONE ? nullptr : &entries[at].second;
}

std::vector<std::pair<uint64_t, PairStats>> PairMap::sorted() const {
  auto out = entries;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Adds one pair of gates to the sums of their two regions, with the jump measured in Nyquist
// intervals of 2n. For n = 10, va = 9 and vb = -9 the ratio is 18 / 20 = 0.9, close to one fold.
// Gates of one region, an invalid Nyquist and jumps that round to more than 10 folds add nothing.
void accumulate_pair_stats(PairMap& map, uint32_t a, uint32_t b, bool gap, float va, float vb, float n) {
  if (a == b || !valid_nyquist(n)) return;
  const double d = static_cast<double>(va - vb) / static_cast<double>(n + n);
  const int32_t k = mirvok_radar_base::saturating_round<int32_t>(d);
  if (k > 10 || k < -10) return;
  const uint32_t lo = std::min(a, b);
  const uint32_t hi = std::max(a, b);
  const uint64_t key = (uint64_t{lo} << 32) | hi;
  // The index stores a position in `entries`, so a fresh key has to be followed at once by its
  // push, or later positions would point at the wrong pair.
  const auto [at, fresh] = map.index.try_emplace(key, map.entries.size());
  if (fresh) map.entries.push_back({key, PairStats{}});
  PairStats& s = map.entries[at].second;
  // The sum is kept as lower label minus higher label whichever gate came first, so samples taken
  // in opposite directions add up instead of cancelling. A positive sum means that the higher
  // label needs folds added.
  s.ratio_sum += a < b ? d : -d;
  s.ratio_sq_sum += d * d;
  s.samples = sat_add_u32(s.samples, 1);
  if (gap) s.gap_samples = sat_add_u32(s.gap_samples, 1);
}

// Starts with every region as its own node at shift 0. Pairs are added in key order, so edge
// indices depend on the labels and not on the order in which samples arrived. Each edge is listed
// at both of its ends and has one heap entry.
Reducer Reducer::make(std::span<const uint32_t> region_sizes, const PairMap& stats) {
  Reducer r;
  const size_t n = region_sizes.size();
  r.incident.resize(n);
  r.sizes.assign(region_sizes.begin(), region_sizes.end());
  r.members.resize(n);
  r.node_of.resize(n);
  r.shifts.assign(n, 0);
  r.neighbour_edge.assign(n, 0);
  r.neighbour_stamp.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    r.members[i] = {static_cast<uint32_t>(i)};
    r.node_of[i] = static_cast<uint32_t>(i);
  }
  for (const auto& [key, s] : stats.sorted()) {
    const auto lo = static_cast<uint32_t>(key >> 32);
    const auto hi = static_cast<uint32_t>(key & 0xFFFFFFFFu);
    const auto idx = static_cast<uint32_t>(r.pair_edges.size());
    r.pair_edges.push_back(PairEdge{s.ratio_sum, lo, hi, s.samples, s.gap_samples, true, s.ratio_sq_sum});
    r.incident[lo].push_back(idx);
    r.incident[hi].push_back(idx);
    r.heap.emplace(s.samples, lo, hi, idx);
  }
  return r;
}

// Returns (keep, absorbed): the node with more gates stays put and the other one is shifted; equal
// sizes keep the lower index, so the result does not depend on argument order.
std::pair<uint32_t, uint32_t> Reducer::keep_rule(uint32_t x, uint32_t y) const {
  if (sizes[x] != sizes[y]) return sizes[x] > sizes[y] ? std::pair{x, y} : std::pair{y, x};
  return x < y ? std::pair{x, y} : std::pair{y, x};
}

// The heap entry holds the endpoints in sorted order, while the edge's own from/to order carries
// the sign of `ratio_sum` and may no longer be ascending after merges.
void Reducer::push(uint32_t e) {
  const PairEdge& p = pair_edges[e];
  heap.emplace(p.samples, std::min(p.from_node, p.to_node), std::max(p.from_node, p.to_node), e);
}

// Moves all regions of `absorbed` by `shift` folds and hands its edges, votes and members to
// `keep`. The two nodes must differ. The shift is applied to the edge sums first, so that they
// already describe the moved values when they are combined with the edges of `keep`.
void Reducer::merge_nodes(uint32_t keep, uint32_t absorbed, int32_t shift) {
  if (shift != 0) {
    for (const uint32_t m : members[absorbed]) shifts[m] = sat_add_i32(shifts[m], shift);
    for (const uint32_t e : incident[absorbed]) {
      PairEdge& p = pair_edges[e];
      if (!p.alive) continue;
      // Every sample's ratio moves by ±shift: Σ(d + s)² = Σd² + 2sΣd + n s².
      const double sh = p.from_node == absorbed ? static_cast<double>(shift) : -static_cast<double>(shift);
      const double n = static_cast<double>(p.samples);
      // The squares must be updated before `ratio_sum`, because the formula needs the old sum.
      p.ratio_sq_sum += 2.0 * sh * p.ratio_sum + n * sh * sh;
      p.ratio_sum += n * sh;
    }
  }
  // The map from neighbour to edge belongs to one kept node. A run of merges into the same node
  // reuses it rather than scanning that node's edge list again.
  if (cache_node != keep) {
    // A fresh stamp empties the map (wrapping after 2^32 − 1 maps clears the stamps).
    if (++stamp == 0) {
      std::fill(neighbour_stamp.begin(), neighbour_stamp.end(), 0);
      stamp = 1;
    }
    for (const uint32_t e : incident[keep]) {
      const PairEdge& p = pair_edges[e];
      if (!p.alive) continue;
      const uint32_t o = p.from_node == keep ? p.to_node : p.from_node;
      neighbour_edge[o] = e;
      neighbour_stamp[o] = stamp;
    }
    cache_node = keep;
  }
  std::vector<uint32_t> taken = std::move(incident[absorbed]);
  incident[absorbed].clear();
  for (const uint32_t e : taken) {
    PairEdge& pe = pair_edges[e];
    if (!pe.alive) continue;
    const uint32_t o = pe.from_node == absorbed ? pe.to_node : pe.from_node;
    // The edge between the two merged nodes would become a loop on `keep`, so it ends here.
    if (o == keep) {
      pe.alive = false;
      continue;
    }
    if (neighbour_stamp[o] == stamp) {
      const uint32_t fi = neighbour_edge[o];
      PairEdge& f = pair_edges[fi];
      // Both nodes border `o`, so the two edges become one. `r` is first turned to absorbed minus
      // o, then to the direction of `f`: if both edges run from `o`, a sum of -6 becomes 6 and
      // then -6 again. Squares have no sign and are simply added.
      double r = pe.from_node == absorbed ? pe.ratio_sum : -pe.ratio_sum;
      if (f.from_node != keep) r = -r;
      f.ratio_sum += r;
      f.ratio_sq_sum += pe.ratio_sq_sum;
      f.samples = sat_add_u32(f.samples, pe.samples);
      f.gap_samples = sat_add_u32(f.gap_samples, pe.gap_samples);
      pe.alive = false;
      // The sample count has grown, so the edge needs a new heap entry; the older one no longer
      // matches and is dropped when popped.
      push(fi);
    } else {
      // Only the endpoint is renamed and its side is kept, so the sign of `ratio_sum` stays right.
      // The new endpoint also makes the edge's earlier heap entry stale.
      if (pe.from_node == absorbed) {
        pe.from_node = keep;
      } else {
        pe.to_node = keep;
      }
      neighbour_edge[o] = e;
      neighbour_stamp[o] = stamp;
      incident[keep].push_back(e);
      push(e);
    }
  }
  if (!prior_votes.empty()) {
    // The absorbed regions now hold `shift` more folds: they need that many fewer.
    PriorVotes& into = prior_votes[keep];
    const PriorVotes& from = prior_votes[absorbed];
    into.abstain = sat_add_u32(into.abstain, from.abstain);
    for (int32_t k = -PRIOR_REACH; k <= PRIOR_REACH; ++k) {
      // With a shift of 1, votes for fold 2 become votes for fold 1. Votes pushed outside the
      // table's reach become abstentions, so they still count against agreement.
      const int64_t need = int64_t{k} - shift;
      uint32_t& slot = need < -PRIOR_REACH || need > PRIOR_REACH ? into.abstain
                                                                 : into.fold[static_cast<size_t>(need + PRIOR_REACH)];
      slot = sat_add_u32(slot, from.fold[static_cast<size_t>(k + PRIOR_REACH)]);
    }
    prior_votes[absorbed] = {};
  }
  for (const uint32_t m : members[absorbed]) node_of[m] = keep;
  members[keep].insert(members[keep].end(), members[absorbed].begin(), members[absorbed].end());
  members[absorbed].clear();
  sizes[keep] += sizes[absorbed];
  sizes[absorbed] = 0;
}

// The fold that the votes agree on, or nothing. Votes for a fold must be at least as many as the
// abstentions, and one fold must hold at least 80 % of them: 8 of 10 with 9 abstaining is enough,
// with 11 abstaining it is not.
std::optional<int32_t> agreed_fold(const PriorVotes& votes) {
  uint64_t total = 0;
  size_t best = 0;
  for (size_t i = 0; i < votes.fold.size(); ++i) {
    total += votes.fold[i];
    if (votes.fold[i] > votes.fold[best]) best = i;
  }
  if (total == 0 || total < votes.abstain || uint64_t{votes.fold[best]} * 5 < total * 4) return std::nullopt;
  return static_cast<int32_t>(best) - PRIOR_REACH;
}

// Tells whether the votes want `to` to gain exactly `shift` folds more than `from`. The answer is
// empty if either node has no agreed fold or lies outside the votes, as it does when there is no
// prior. Callers compare with `== false` or `== true`, so an empty answer neither blocks nor
// supports a join.
std::optional<bool> prior_says(std::span<const PriorVotes> votes, uint32_t from, uint32_t to, int32_t shift) {
  if (from >= votes.size() || to >= votes.size()) return std::nullopt;
  const auto a = agreed_fold(votes[from]);
  const auto b = agreed_fold(votes[to]);
  if (!a || !b) return std::nullopt;
  return int64_t{*b} - int64_t{*a} == int64_t{shift};
}

// Counts, per region, how many folds each gate would need to come nearest to the prior velocity.
// Inputs whose sizes do not fit give all-zero votes, from which no fold is agreed.
std::vector<PriorVotes> prior_fold_votes(const RegionSolve& s, std::span<const float> velocity,
                                         std::span<const float> nyquist, size_t gates, std::span<const float> prior) {
  std::vector<PriorVotes> out(s.region_sizes.size(), PriorVotes{});
  const size_t n = s.labels.size();
  if (gates == 0 || prior.size() != n || velocity.size() != n || nyquist.size() < n / gates) return out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t label = s.labels[i];
    const float p = prior[i];
    const float nr = nyquist[i / gates];
    if (label == NO_REGION || !std::isfinite(p) || !std::isfinite(velocity[i]) || !valid_nyquist(nr)) continue;
    const float k = std::round((p - velocity[i]) / (nr + nr));
    PriorVotes& votes = out[label];
    // A non-zero fold counts only if the prior itself lies beyond the Nyquist velocity. For
    // Nyquist 10 and a measured -8, a prior of 12 gives k = 1 and votes for it; a prior of 9 also
    // rounds to 1, but the gate abstains.
    const bool shown = std::fabs(k) <= static_cast<float>(PRIOR_REACH) && (k == 0.0f || std::fabs(p) > nr);
    uint32_t& slot = shown ? votes.fold[static_cast<size_t>(static_cast<int32_t>(k) + PRIOR_REACH)] : votes.abstain;
    slot = sat_add_u32(slot, 1);
  }
  return out;
}

std::vector<uint8_t> raw_couplet_mask(std::span<const float> v, std::span<const float> nyq, size_t rows,
                                      size_t gates, bool closed) {
  // Inputs too short for the grid give an all-zero mask of full size, so callers can still index
  // it by gate.
  if (rows * gates == 0 || v.size() < rows * gates || nyq.size() < rows) return std::vector<uint8_t>(rows * gates, 0);
  return widened_couplet_mask(v, nyq, rows, gates, closed, [&](size_t i, size_t) { return v[i]; });
}

// A fold difference k ≠ 0 between two regions is taken only where their boundary shows it: a
// consistent jump of about k whole intervals (mean ratio within 0.3 of k, that is jumps of at
// least 1.4 Nyquist on average for one fold) over at least 8 samples. Noise and clutter give
// scattered jumps, and a lone speck a handful of samples, whose mean may round to a fold without
// being one.
bool fold_shown(double mean, int32_t k, uint64_t samples) {
  return samples >= FOLD_SAMPLES && std::fabs(mean - static_cast<double>(k)) <= FOLD_SPREAD;
}

bool gap_fold_shown(double mean, int32_t k, double spread, uint64_t samples) {
  if (samples == 0) return false;
  // How far the mean lies past the point where it would round to one fold fewer. A mean of 0.9
  // with k = 1 is 0.4 beyond; with spread 0.5 and 25 samples the standard error is 0.1, so the
  // margin is four standard errors.
  const double beyond = std::fabs(mean) - (std::abs(static_cast<double>(k)) - 0.5);
  return beyond >= GAP_STANDARD_ERRORS * spread / std::sqrt(static_cast<double>(samples));
}

// An edge without a fold difference passes at once. Otherwise at least 80 % of its samples must
// have voted for the difference, and the mean jump must fit it as well.
bool core_edge_shows_its_fold(const region_core::RegionEdge& e) {
  if (e.delta == 0) return true;
  return uint64_t{e.votes} * 5 >= uint64_t{e.samples} * 4 &&
         fold_shown(static_cast<double>(e.mean_abs_ratio), std::abs(e.delta), e.samples);
}

// Joins regions over the accepted core edges in a union-find that also stores fold differences.
// The returned folds are relative to a set's root, so only differences within one set have
// meaning; `anchor` names the set's largest region as the reference.
CoreFolds core_folds_shown(const RegionSolve& s, std::span<const PriorVotes> votes) {
  const size_t n = s.region_sizes.size();
  std::vector<uint32_t> parent(n);
  std::vector<int64_t> offset(n, 0);  // fold(x) − fold(parent(x))
  for (size_t r = 0; r < n; ++r) parent[r] = static_cast<uint32_t>(r);
  // Root of x and fold(x) − fold(root); the path is pointed at the root.
  auto find = [&](uint32_t x) {
    uint32_t root = x;
    int64_t total = 0;
    while (parent[root] != root) {
      total += offset[root];
      root = parent[root];
    }
    // Each node on the path gets its full distance to the root. For offsets 1 and then 2 the total
    // is 3: the first node gets 3, and the next gets 3 - 1 = 2.
    int64_t rest = total;
    while (parent[x] != x) {
      const uint32_t next = parent[x];
      const int64_t own = offset[x];
      parent[x] = root;
      offset[x] = rest;
      rest -= own;
      x = next;
    }
    return std::pair{root, total};
  };
  for (const region_core::RegionEdge& e : s.edges) {
    // The strict majority matters for edges with delta 0, which the next test lets through
    // whatever their votes.
    if (uint64_t{e.votes} * 2 <= e.samples || !core_edge_shows_its_fold(e) ||
        prior_says(votes, e.lo, e.hi, e.delta) == false)
      continue;
    const auto [root_lo, p_lo] = find(e.lo);
    const auto [root_hi, p_hi] = find(e.hi);
    // Regions already in one set keep the relation set by earlier edges, even if this edge
    // disagrees.
    if (root_lo == root_hi) continue;
    parent[root_hi] = root_lo;
    // Chosen so that fold(hi) - fold(lo) equals delta: with p_lo = 1, delta = 1 and p_hi = 0 the
    // root of hi gets offset 2, which puts hi one fold above lo.
    offset[root_hi] = std::clamp<int64_t>(p_lo + e.delta - p_hi, INT32_MIN, INT32_MAX);
  }
  CoreFolds out;
  out.fold.resize(n);
  out.anchor.resize(n);
  std::vector<uint32_t> largest(n, NO_REGION);
  std::vector<uint32_t> root_of(n);
  for (size_t r = 0; r < n; ++r) {
    const auto [root, f] = find(static_cast<uint32_t>(r));
    root_of[r] = root;
    out.fold[r] = f;
    uint32_t& a = largest[root];
    // The strict comparison leaves the lowest label as anchor among regions of equal size.
    if (a == NO_REGION || s.region_sizes[r] > s.region_sizes[a]) a = static_cast<uint32_t>(r);
  }
  for (size_t r = 0; r < n; ++r) out.anchor[r] = largest[root_of[r]];
  return out;
}

RegionSolve solve_region_folds_merge(std::span<const float> velocity, std::span<const float> nyquist, size_t rows,
                                     size_t gates, std::span<const float> azimuths, std::span<const float> prior) {
  // The couplet mask needs only the input: it is built beside the region core.
  const bool closed = closed_sweep(azimuths);
  RegionSolve s;
  std::vector<uint8_t> mask;
  // The two tasks write to separate results and only read the shared input; both have finished
  // when the call returns.
  tbb::parallel_invoke(
      [&] { s = region_core::solve_region_folds_impl(velocity, nyquist, rows, gates, azimuths, /*band_limited=*/true); },
      [&] { mask = raw_couplet_mask(velocity, nyquist, rows, gates, closed); });
  if (s.region_sizes.empty()) return s;
  const std::vector<uint32_t>& lab = s.labels;
  const float* v = velocity.data();

  PairMap stats;
  auto sample = [&](size_t i, size_t j, float n, bool gap) {
    if (lab[i] == NO_REGION || lab[j] == NO_REGION) return;
    accumulate_pair_stats(stats, lab[i], lab[j], gap, v[i], v[j], n);
  };
  for (size_t r = 0; r < rows; ++r) {
    const float m = r + 1 < rows ? min_nan(nyquist[r], nyquist[r + 1]) : 0.0f;
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      if (g + 1 < gates) sample(i, i + 1, nyquist[r], false);
      if (r + 1 < rows) sample(i, i + gates, m, false);
    }
  }
  const size_t last = rows - 1;
  // A closed sweep also has a boundary between its last and first rows, which the loop above does
  // not reach.
  if (closed && rows > 1) {
    const float m = min_nan(nyquist[last], nyquist[0]);
    for (size_t g = 0; g < gates; ++g) sample(last * gates + g, g, m, false);
  }
  for (size_t r = 0; r < rows; ++r) {
    size_t prev = SIZE_MAX;
    for (size_t g = 0; g < gates; ++g) {
      const size_t i = r * gates + g;
      if (lab[i] == NO_REGION) continue;
      if (prev != SIZE_MAX) {
        // Only the nearest labelled gates on both sides of a hole are compared, with 1 to 100
        // unlabelled gates between them; direct neighbours were sampled above and must not be
        // counted again as gap samples.
        const size_t between = g - prev - 1;
        if (between >= 1 && between <= 100) sample(i, r * gates + prev, nyquist[r], true);
      }
      prev = g;
    }
  }
  for (size_t g = 0; g < gates; ++g) {
    size_t prev = SIZE_MAX;
    size_t first = SIZE_MAX;
    for (size_t r = 0; r < rows; ++r) {
      const size_t i = r * gates + g;
      if (lab[i] == NO_REGION) continue;
      if (first == SIZE_MAX) first = r;
      if (prev != SIZE_MAX) {
        const size_t between = r - prev - 1;
        if (between >= 1 && between <= 100) sample(i, prev * gates + g, min_nan(nyquist[r], nyquist[prev]), true);
      }
      prev = r;
    }
    if (closed && rows > 1 && first != SIZE_MAX && prev != first) {
      const size_t l = prev;
      const size_t f = first;
      // Counts the empty rows across the seam. With 360 rows, last labelled row 357 and first row
      // 2, that is 2 + 360 - 357 - 1 = 4: rows 358, 359, 0 and 1.
      const size_t between = f + rows - l - 1;
      if (between >= 1 && between <= 100) sample(l * gates + g, f * gates + g, min_nan(nyquist[l], nyquist[f]), true);
    }
  }

  std::vector<float> valid;
  for (size_t r = 0; r < rows; ++r) {
    if (valid_nyquist(nyquist[r])) valid.push_back(nyquist[r]);
  }
  double tol = std::numeric_limits<double>::infinity();
  if (!valid.empty()) {
    std::sort(valid.begin(), valid.end());
    // Turns a limit of 18 in velocity units into intervals by means of the median Nyquist: for 30
    // it is 18 / 60 = 0.3. A mean is at most 0.5 from a whole number, so the limit has an effect
    // only for medians above 18.
    const double w = 2.0 * static_cast<double>(valid[valid.size() / 2]);
    if (w > 0.0) tol = 18.0 / w;
  }

  const size_t region_count = s.region_sizes.size();
  Reducer red = Reducer::make(s.region_sizes, stats);
  stats.entries = {};
  std::vector<PriorVotes> region_votes;
  if (!prior.empty()) {
    region_votes = prior_fold_votes(s, velocity, nyquist, gates, prior);
    // The reducer gets its own copy, because merging moves and pools its votes, while
    // `core_folds_shown` later needs the votes per region as they are here.
    red.prior_votes = region_votes;
  }
  // Where the previous volume shows both nodes' folds, it decides as a second witness: it lets a
  // fold that the boundary suggests be taken, and keeps apart nodes it puts at another fold
  // difference than the one the merge would give them (a boundary without a fold, between a
  // region that has taken one and a region that has not, would drag the latter along).
  for (const region_core::RegionEdge& e : s.edges) {
    const uint32_t x = red.node_of[e.lo];
    const uint32_t y = red.node_of[e.hi];
    if (x == y) continue;
    // The extra shift for the node of `hi` that makes the regions differ by delta, given what both
    // have already taken. With shifts 1 for lo and 0 for hi and delta 1 it is 2, and hi ends one
    // fold above lo.
    const int32_t sh = sat_i32(int64_t{red.shifts[e.lo]} - int64_t{red.shifts[e.hi]} + int64_t{e.delta});
    const std::optional<bool> said = red.prior_says(x, y, sh);
    if (said == false || (!core_edge_shows_its_fold(e) && said != true)) continue;
    const auto [keep, absorbed] = red.keep_rule(x, y);
    if (absorbed == y) {
      red.merge_nodes(x, y, sh);
    } else {
      // If the node of `lo` is the one absorbed, it moves the opposite way, which gives the same
      // difference.
      red.merge_nodes(y, x, sat_i32(-int64_t{sh}));
    }
  }
  while (!red.heap.empty()) {
    const auto [n, p, q, i] = red.heap.top();
    red.heap.pop();
    PairEdge& pe = red.pair_edges[i];
    // Drops entries that an edge has outgrown: it has ended, gained samples or changed an endpoint
    // since it was pushed.
    if (!pe.alive || pe.samples != n || std::min(pe.from_node, pe.to_node) != p ||
        std::max(pe.from_node, pe.to_node) != q)
      continue;
    const double mean = pe.ratio_sum / static_cast<double>(pe.samples);
    // Standard deviation of the samples' ratios.
    const double spread = std::sqrt(std::max(0.0, pe.ratio_sq_sum / static_cast<double>(pe.samples) - mean * mean));
    const int32_t k = mirvok_radar_base::saturating_cast<int32_t>(std::nearbyint(mean));
    const int32_t kc = std::clamp(k, -10, 10);
    int32_t sh = 0;
    if (k != 0) {
      const bool prior_shows = red.prior_says(pe.from_node, pe.to_node, kc) == true;
      // More than half of the samples come from touching gates: 4 gap samples of 10 qualify, 5 of
      // 10 do not. A fold that touching gates fail to show keeps the nodes apart, whereas an
      // unproven one across a gap leaves `sh` at 0 and the nodes may still join without a fold.
      if (uint64_t{pe.samples} > 2 * uint64_t{pe.gap_samples}) {
        sh = kc;
        if (!fold_shown(mean, k, pe.samples) && !prior_shows) {
          // Scattered jumps: the two nodes stay apart (each may still join others).
          pe.alive = false;
          continue;
        }
      } else if ((gap_fold_shown(mean, k, spread, pe.samples) && std::fabs(mean - std::round(mean)) <= tol &&
                  pe.samples >= 12) ||
                 prior_shows) {
        sh = kc;
      }
    }
    pe.alive = false;
    // Not against the previous volume, also where the boundary shows no fold.
    if (red.prior_says(pe.from_node, pe.to_node, sh) == false) continue;
    const auto [keep, absorbed] = red.keep_rule(pe.from_node, pe.to_node);
    // `sh` is what the to node must gain relative to the from node, so its sign turns when the
    // from node is absorbed.
    red.merge_nodes(keep, absorbed, absorbed == pe.to_node ? sh : -sh);
  }

  constexpr uint32_t NONE = NO_REGION;
  std::vector<uint32_t> group_of_node(region_count, NONE);
  std::vector<uint32_t> group(region_count);
  uint32_t groups = 0;
  for (size_t r = 0; r < region_count; ++r) {
    const uint32_t node = red.node_of[r];
    if (group_of_node[node] == NONE) group_of_node[node] = groups++;
    group[r] = group_of_node[node];
  }

  std::vector<uint64_t> masked(region_count, 0);
  for (size_t i = 0; i < lab.size(); ++i) {
    if (lab[i] != NO_REGION && mask[i]) ++masked[lab[i]];
  }

  std::vector<double> weighted(groups, 0.0);
  std::vector<uint64_t> gate_count(groups, 0);
  for (size_t r = 0; r < region_count; ++r) {
    weighted[group[r]] += static_cast<double>(s.region_sizes[r]) * static_cast<double>(red.shifts[r]);
    gate_count[group[r]] += s.region_sizes[r];
  }
  std::vector<int32_t> group_shift(groups, 0);
  for (uint32_t gi = 0; gi < groups; ++gi) {
    if (gate_count[gi] == 0) continue;
    // The size-weighted mean shift becomes the group's zero. With 900 gates at shift 1 and 100 at
    // 0 the mean 0.9 rounds to 1, so the large part ends at fold 0 and the small one at -1.
    group_shift[gi] = mirvok_radar_base::saturating_cast<int32_t>(
        std::nearbyint(weighted[gi] / static_cast<double>(gate_count[gi])));
  }

  // The region core's folds along the boundaries that show their fold difference (and that the
  // previous volume does not contradict): the union-find of the core over those edges only, each
  // region's fold relative to its set's largest region.
  const CoreFolds core = core_folds_shown(s, region_votes);
  for (size_t r = 0; r < region_count; ++r) {
    int32_t x;
    // Regions with at least half of their gates masked take the core's fold difference to their
    // anchor, added to the anchor's merged shift. A region that is its own anchor has difference 0
    // and gets the same result as in the other branch.
    if (uint64_t{s.region_sizes[r]} <= 2 * masked[r]) {
      const uint32_t a = core.anchor[r];
      x = sat_i32(core.fold[r] - core.fold[a] + int64_t{red.shifts[a]} - int64_t{group_shift[group[a]]});
    } else {
      x = sat_i32(int64_t{red.shifts[r]} - int64_t{group_shift[group[r]]});
    }
    // `region_folds` is limited to ±5, while `region_offsets` keeps the value before that limit.
    s.region_folds[r] = std::clamp(x, -5, 5);
    s.region_offsets[r] = x;
  }
  s.region_components = std::move(group);
  s.component_count = groups;
  return s;
}

}  // namespace mirvok_radar_correct::dealias_v4::merge
