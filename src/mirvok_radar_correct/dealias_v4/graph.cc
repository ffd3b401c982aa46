/*
 * Gathers what the tilts say about the folds of their nodes into cost tables for the node solve. A
 * node has five states, state s meaning the merge's fold plus s − 2, so state 2 leaves the merge
 * as it was. Gates compared with the profile and the previous volume give costs per node; matched
 * gates of neighbouring tilts and the node links within a tilt give 5 × 5 costs per pair of nodes.
 * Graph indices must be numbered before build_evidence runs. Parallel loops write one slot per
 * tilt or pair, and serial loops then merge the slots in a fixed order, so the tables do not
 * depend on thread timing.
 */
#include "mirvok_radar_correct/dealias_v4/graph.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <map>
#include <utility>

#include <tbb/parallel_for.h>

#include "mirvok_radar_correct/dealias_v4/numeric.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4::graph {

using region_core::NO_REGION;

namespace {

float wrap360(float x) {
  float a = std::fmod(x, 360.0f);
  if (a < 0.0f) a += 360.0f;
  return a;
}

// Candidate velocity of fold state s.
float candidate(float v, float n, int32_t fold, int s) { return v + (n + n) * static_cast<float>(fold + s - 2); }

// A region reaches the graph through its merged node. The label test comes first because NO_REGION
// is no index into node_of_region; a node without a graph index yields NO_GRAPH_NODE as well.
size_t graph_index(const TiltField& t, uint32_t label) {
  if (label == NO_REGION) return NO_GRAPH_NODE;
  const uint32_t node = t.node_of_region[label];
  return node < t.graph_node.size() ? t.graph_node[node] : NO_GRAPH_NODE;
}

}  // namespace

// Median step between successive azimuths, the upper one for an even count. The step across north
// (359.5 to 0.5 is −359) and gaps of 10° or more are left out, so neither distorts the spacing.
// With no usable step it falls back on an even share of the circle.
double typical_azimuth_spacing(std::span<const float> az) {
  if (az.size() < 2) return 1.0;
  std::vector<float> d;
  for (size_t i = 1; i < az.size(); ++i) {
    const float x = az[i] - az[i - 1];
    if (std::isfinite(x) && x > 0.001f && x < 10.0f) d.push_back(x);
  }
  if (d.empty()) return std::clamp(360.0 / static_cast<double>(az.size()), 0.25, 2.0);
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end(),
                   [](float a, float b) { return total_less(a, b); });
  return std::clamp(static_cast<double>(d[d.size() / 2]), 0.2, 2.0);
}

// For each row of `from`, the index of the row of `to` nearest in azimuth around the circle, or
// NO_ROW when the azimuth is not finite or nothing lies within the tolerance.
std::vector<size_t> nearest_row_map(std::span<const float> from, std::span<const float> to) {
  std::vector<size_t> out(from.size(), NO_ROW);
  std::vector<std::pair<float, size_t>> col;
  for (size_t r = 0; r < to.size(); ++r) {
    if (std::isfinite(to[r])) col.emplace_back(wrap360(to[r]), r);
  }
  if (col.empty()) return out;
  std::stable_sort(col.begin(), col.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
  std::vector<float> sorted(col.size());
  for (size_t i = 0; i < col.size(); ++i) sorted[i] = col[i].first;
  // Rows 1° apart allow 2.5°, rows 0.2° apart the floor of 0.75°, rows 2° apart the cap of 3°.
  const double tol = std::min(3.0, std::max(0.75, 2.5 * typical_azimuth_spacing(sorted)));
  const size_t count = sorted.size();
  for (size_t r = 0; r < from.size(); ++r) {
    if (!std::isfinite(from[r])) continue;
    const float a = wrap360(from[r]);
    const size_t p = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), a) - sorted.begin());
    size_t cands[4];
    size_t nc = 0;
    if (p > 0) cands[nc++] = p - 1;
    if (p < count) cands[nc++] = p;
    // The first and last azimuths are tried as well, since the nearest row may lie across north.
    cands[nc++] = 0;
    cands[nc++] = count - 1;
    size_t best = cands[0];
    // Distance around the circle: azimuths 1 and 359 give −178, wrapped to 182, hence 2°.
    float best_d = std::fabs(wrap360(a - sorted[best] + 180.0f) - 180.0f);
    for (size_t c = 1; c < nc; ++c) {
      const float dist = std::fabs(wrap360(a - sorted[cands[c]] + 180.0f) - 180.0f);
      if (dist < best_d) {
        best = cands[c];
        best_d = dist;
      }
    }
    if (static_cast<double>(best_d) <= tol) out[r] = col[best].second;
  }
  return out;
}

// Maps gates to the nearest gate of another range geometry, NO_ROW outside it. From 250 m to 1000
// m spacing with equal starts, gate 1 falls on 0 and gate 2 (0.5, rounded away from zero) on 1, so
// several gates may share a target.
std::vector<size_t> gate_map(size_t gates, double start, double spacing, size_t to_gates, double to_start,
                             double to_spacing) {
  const double d = std::max(spacing, 1.0);
  const double du = std::max(to_spacing, 1.0);
  const double t = 0.6 * std::max(d, du) + 1.0;
  std::vector<size_t> out(gates, NO_ROW);
  for (size_t g = 0; g < gates; ++g) {
    const double r = start + static_cast<double>(g) * d;
    const double j = std::round((r - to_start) / du);
    if (!(j >= 0.0 && j < static_cast<double>(to_gates))) continue;
    if (std::fabs(to_start + j * du - r) <= t) out[g] = static_cast<size_t>(j);
  }
  return out;
}

// Pairs each tilt with the next one up after sorting by elevation, then sweep order. Tilts at
// 0.5°, 0.5°, 1.5° and 6° give the two low ones at weight 0.8 and 0.5° with 1.5° at 1.0; the 4.5°
// step is too wide and gives no pair.
std::vector<TiltPair> tilt_pairs(std::span<const TiltField> tilts) {
  std::vector<size_t> order(tilts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const float ex = tilts[x].elevation_deg;
    const float ey = tilts[y].elevation_deg;
    if (total_key(ex) != total_key(ey)) return total_less(ex, ey);
    return tilts[x].sweep_index < tilts[y].sweep_index;
  });
  std::vector<TiltPair> out;
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    const float d = tilts[order[i + 1]].elevation_deg - tilts[order[i]].elevation_deg;
    if (d < 0.12f) {
      out.push_back({order[i], order[i + 1], 0.8});
    } else if (d >= 0.12f && d <= 3.0f) {
      out.push_back({order[i], order[i + 1], 1.0});
    }
  }
  return out;
}

// Compares matched gates of two tilts, sampling every second row and gate of the lower one, and
// returns one edge per pair of graph nodes that meet.
std::vector<PairwiseEdge> pair_evidence(std::span<const TiltField> tilts, const TiltPair& pair) {
  const TiltField& L = tilts[pair.lower];
  const TiltField& U = tilts[pair.upper];
  const std::vector<size_t> rows = nearest_row_map(L.azimuths, U.azimuths);
  const std::vector<size_t> gmap =
      gate_map(L.gates, L.range_start_m, L.gate_spacing_m, U.gates, U.range_start_m, U.gate_spacing_m);
  struct Acc {
    uint64_t count = 0;
    std::array<double, 25> cells{};
  };
  std::map<std::pair<size_t, size_t>, Acc> acc;
  for (size_t r = 0; r < L.rows; r += 2) {
    const float nl = L.nyquist[r];
    const size_t q = rows[r];
    if (!valid_nyquist(nl) || q == NO_ROW) continue;
    const float nu = U.nyquist[q];
    if (!valid_nyquist(nu)) continue;
    auto it = acc.end();
    for (size_t g = 0; g < L.gates; g += 2) {
      const size_t j = gmap[g];
      if (j == NO_ROW) continue;
      const size_t il = r * L.gates + g;
      const size_t iu = q * U.gates + j;
      const float vl = L.velocity[il];
      const float vu = U.velocity[iu];
      if (!std::isfinite(vl) || !std::isfinite(vu)) continue;
      const uint32_t ll = L.regions.labels[il];
      const uint32_t lu = U.regions.labels[iu];
      const size_t gl = graph_index(L, ll);
      const size_t gu = graph_index(U, lu);
      if (gl == NO_GRAPH_NODE || gu == NO_GRAPH_NODE) continue;
      const std::pair key{gl, gu};
      // Neighbouring gates mostly share their node pair, so the last map entry is kept; inserting
      // into a std::map leaves its iterators valid.
      if (it == acc.end() || it->first != key) it = acc.try_emplace(key).first;
      Acc& a = it->second;
      ++a.count;
      const int32_t fl = L.regions.region_folds[ll];
      const int32_t fu = U.regions.region_folds[lu];
      std::array<float, 5> ul;
      std::array<float, 5> uu;
      for (int s = 0; s < 5; ++s) {
        ul[s] = candidate(vl, nl, fl, s);
        uu[s] = candidate(vu, nu, fu, s);
      }
      for (int s = 0; s < 5; ++s) {
        // With both Nyquists 10 and both folds 0, velocities 8 and −11 differ by 19 in states (2,
        // 2) but by 1 in (2, 3), which favours raising the upper node one fold. The cap of 40
        // limits what a single gate can add.
        for (int t = 0; t < 5; ++t) a.cells[s * 5 + t] += static_cast<double>(std::min(std::fabs(ul[s] - uu[t]), 40.0f));
      }
    }
  }
  std::vector<PairwiseEdge> out;
  out.reserve(acc.size());
  for (const auto& [key, a] : acc) {
    const auto n = static_cast<double>(a.count);
    // The weight grows with the overlap: 64 gates give half of the pair's weight, 640 about 0.91.
    const double w = pair.weight * n / (n + 64.0);
    PairwiseEdge e;
    e.weight = w;
    // Edges keep a < b with a's state as the row of the cost table, so a swapped pair needs its
    // table transposed.
    const bool swap = key.second < key.first;
    e.a = swap ? key.second : key.first;
    e.b = swap ? key.first : key.second;
    for (int s = 0; s < 5; ++s) {
      for (int t = 0; t < 5; ++t) {
        const double c = a.cells[s * 5 + t] * w / n;
        if (swap) {
          e.cost[t * 5 + s] = c;
        } else {
          e.cost[s * 5 + t] = c;
        }
      }
    }
    out.push_back(e);
  }
  return out;
}

EvidenceTables build_evidence(std::span<const TiltField> tilts, size_t node_count,
                              const env_profile::EnvProfile* profile,
                              std::span<const std::optional<MappedPrior>> priors) {
  EvidenceTables t;
  t.unary.assign(node_count, {});
  t.anchored.assign(node_count, false);
  t.has_unary.assign(node_count, false);
  t.node_gates.assign(node_count, 0);
  t.mean_nyquist.assign(node_count, 0.0);
  t.near_nyquist_fraction.assign(node_count, 0.0);
  t.offset_sums.assign(node_count, std::array<double, 12>{});
  for (const TiltField& tf : tilts) {
    for (size_t i = 0; i < tf.graph_node.size(); ++i) {
      if (tf.graph_node[i] != NO_GRAPH_NODE) t.node_gates[tf.graph_node[i]] = tf.node_sizes[i];
    }
  }

  std::vector<std::vector<NodeUnary>> sums(tilts.size());
  // Each task writes only its own slot of sums, so no lock is needed.
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t ti) {
    const TiltField& tf = tilts[ti];
    std::vector<NodeUnary>& rec = sums[ti];
    rec.assign(tf.node_sizes.size(), NodeUnary{});
    std::vector<float> env;
    if (profile != nullptr) {
      env = env_profile::project_profile_to_tilt(profile->levels, tf.azimuths, tf.gates, tf.elevation_deg,
                                                 tf.range_start_m, tf.gate_spacing_m);
    }
    const MappedPrior* prior = ti < priors.size() && priors[ti] ? &*priors[ti] : nullptr;
    const double cos_el = std::cos(static_cast<double>(tf.elevation_deg) * std::numbers::pi / 180.0);
    for (size_t r = 0; r < tf.rows; ++r) {
      const float n = tf.nyquist[r];
      if (!valid_nyquist(n)) continue;
      const double az = r < tf.azimuths.size() ? static_cast<double>(tf.azimuths[r]) * std::numbers::pi / 180.0 : 0.0;
      const bool placed = r < tf.azimuths.size() && std::isfinite(az) && std::isfinite(cos_el);
      const double x = std::sin(az) * cos_el;
      const double y = std::cos(az) * cos_el;
      for (size_t g = 0; g < tf.gates; ++g) {
        const size_t i = r * tf.gates + g;
        const float v = tf.velocity[i];
        const uint32_t label = tf.regions.labels[i];
        if (!std::isfinite(v) || label == NO_REGION) continue;
        const uint32_t node = tf.node_of_region[label];
        if (tf.graph_node[node] == NO_GRAPH_NODE) continue;
        NodeUnary& u = rec[node];
        const int32_t f = tf.regions.region_folds[label];
        ++u.gate_count;
        // The raw velocity is tested here, not the unfolded one.
        if (std::fabs(v) > 0.8f * n) ++u.near_nyquist_count;
        u.nyquist_sum += static_cast<double>(n);
        // The sums take the beam's east and north components, the velocity under the merge's fold
        // and the fold interval; rows without a usable azimuth stay out.
        if (placed) OffsetSums::add(u.offset_sums, x, y, static_cast<double>(candidate(v, n, f, 2)), 2.0 * static_cast<double>(n));
        const bool has_env = !env.empty() && std::isfinite(env[i]);
        const bool has_prior =
            prior != nullptr && i < prior->velocity.size() && std::isfinite(prior->velocity[i]);
        if (!has_env && !has_prior) continue;
        std::array<float, 5> cand;
        for (int s = 0; s < 5; ++s) cand[s] = candidate(v, n, f, s);
        if (has_env) {
          ++u.env_count;
          for (int s = 0; s < 5; ++s)
            u.env_cost_sum[s] += static_cast<double>(std::min(std::fabs(cand[s] - env[i]), 40.0f));
        }
        if (has_prior) {
          const float p = prior->velocity[i];
          ++u.prior_count;
          // A gate without a weight adds 0 here but still counts, which lowers the mean weight.
          u.prior_weight_sum += i < prior->weight.size() ? static_cast<double>(prior->weight[i]) : 0.0;
          for (int s = 0; s < 5; ++s)
            u.prior_cost_sum[s] += static_cast<double>(std::min(std::fabs(cand[s] - p), 40.0f));
        }
      }
    }
  });

  for (size_t ti = 0; ti < tilts.size(); ++ti) {
    const TiltField& tf = tilts[ti];
    for (size_t i = 0; i < tf.graph_node.size(); ++i) {
      const size_t gi = tf.graph_node[i];
      if (gi == NO_GRAPH_NODE) continue;
      const NodeUnary& R = sums[ti][i];
      if (R.gate_count > 0) {
        const auto gc = static_cast<double>(R.gate_count);
        t.near_nyquist_fraction[gi] = static_cast<double>(R.near_nyquist_count) / gc;
        t.mean_nyquist[gi] = R.nyquist_sum / gc;
      }
      t.offset_sums[gi] = R.offset_sums;
      if (R.env_count > 0) {
        const auto n = static_cast<double>(R.env_count);
        std::array<double, 5> c;
        for (int s = 0; s < 5; ++s) c[s] = 0.6 * n / (n + 64.0) * R.env_cost_sum[s] / n;
        const double lo = *std::min_element(c.begin(), c.end());
        const double hi = *std::max_element(c.begin(), c.end());
        // Shifted to start at 0 and squeezed to a spread of at most 4, so the profile's pull on a
        // node is bounded: costs from 0.6 to 12 become 0 to 4.
        const double scale = hi - lo > 4.0 ? 4.0 / (hi - lo) : 1.0;
        for (int s = 0; s < 5; ++s) t.unary[gi][s] += (c[s] - lo) * scale;
        t.anchored[gi] = true;
        t.has_unary[gi] = true;
      }
      if (R.prior_count > 0) {
        const auto m = static_cast<double>(R.prior_count);
        std::array<double, 5> e;
        for (int s = 0; s < 5; ++s) e[s] = R.prior_cost_sum[s] / m;
        const double mn = *std::min_element(e.begin(), e.end());
        // The previous volume speaks only when it clearly contradicts the merge: its best state
        // must cost at least a quarter less than state 2 and at least 5 less. Means of 3 against
        // 20 count; 24 against 30 do not.
        if (mn <= 0.75 * e[2] && mn < e[2] && e[2] - mn >= 5.0) {
          for (int s = 0; s < 5; ++s) t.unary[gi][s] += e[s] * (R.prior_weight_sum / m) * 0.8 * m / (m + 64.0);
          t.anchored[gi] = true;
          t.has_unary[gi] = true;
        }
      }
    }
  }
  if (profile == nullptr) {
    // With equal Nyquists, moving both nodes of an edge by one fold leaves its cost unchanged.
    // Without a profile this small bias settles such ties towards the merge's folds, and it does
    // not mark a node as anchored.
    constexpr std::array<double, 5> BIAS = {0.02, 0.01, 0.0, 0.01, 0.02};
    for (auto& u : t.unary) {
      for (int s = 0; s < 5; ++s) u[s] += BIAS[s];
    }
  }

  const std::vector<TiltPair> pairs = tilt_pairs(tilts);
  std::vector<std::vector<PairwiseEdge>> cross(pairs.size());
  tbb::parallel_for(size_t{0}, pairs.size(), [&](size_t p) { cross[p] = pair_evidence(tilts, pairs[p]); });
  for (auto& list : cross) {
    for (PairwiseEdge& e : list) {
      // A tie to another tilt anchors a node but sets no has_unary; links within a tilt do
      // neither.
      t.anchored[e.a] = true;
      t.anchored[e.b] = true;
      t.edges.push_back(e);
    }
  }

  for (const TiltField& tf : tilts) {
    std::map<std::pair<size_t, size_t>, PairwiseEdge> same;
    for (const NodeLink& l : tf.node_links) {
      const size_t ga = tf.graph_node[l.lo_node];
      const size_t gb = tf.graph_node[l.hi_node];
      if (ga == NO_GRAPH_NODE || gb == NO_GRAPH_NODE || ga == gb) continue;
      const std::pair key{std::min(ga, gb), std::max(ga, gb)};
      auto [it, fresh] = same.try_emplace(key);
      PairwiseEdge& e = it->second;
      if (fresh) {
        e.a = key.first;
        e.b = key.second;
      }
      for (int slo = 0; slo < 5; ++slo) {
        for (int shi = 0; shi < 5; ++shi) {
          // Zero cost where the two states make up the link's offset. With offset 1 and support
          // 10, states lo 2 and hi 1 cost 0, 2 and 2 cost 4, and 2 and 4 cost 8, the cap of two
          // folds.
          const int64_t off = int64_t{shi} - slo + l.offset;
          const double c = static_cast<double>(std::min<int64_t>(off < 0 ? -off : off, 2)) * l.support * 0.4;
          const size_t cell = ga < gb ? static_cast<size_t>(slo * 5 + shi) : static_cast<size_t>(shi * 5 + slo);
          // Several links may join the same two nodes; their costs and weights add up in one edge.
          e.cost[cell] += c;
        }
      }
      e.weight += l.support * 0.4;
    }
    for (auto& [key, e] : same) t.edges.push_back(e);
  }
  return t;
}

}  // namespace mirvok_radar_correct::dealias_v4::graph
