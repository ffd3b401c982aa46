/*
 * Picks one of five states for each graph node, state s meaning s − 2 folds, so that the summed
 * node and edge costs come out low. The graph is split into connected components; each of several
 * nodes starts from an exact solution on a spanning forest, is improved by single-node sweeps over
 * its full edge set and, if small, is checked against an enumeration. Components without unary
 * evidence are then moved as a whole, first to a reference node, then by their fitted offset.
 * Gaps, energy and folds come last because they must describe the moved states. An edge's cost
 * table is indexed by a's state times 5 plus b's state throughout.
 */
#include "mirvok_radar_correct/dealias_v4/solve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include "mirvok_radar_correct/dealias_v4/numeric.h"

namespace mirvok_radar_correct::dealias_v4::solve {

// Each edge index goes into the lists of both its ends, so a walk that must meet an edge once
// takes it from its `a` end only. Edge ends must lie below `node_count`.
Adjacency build_adjacency(const EvidenceTables& tables, size_t node_count) {
  Adjacency adj(node_count);
  for (size_t e = 0; e < tables.edges.size(); ++e) {
    adj[tables.edges[e].a].push_back(e);
    adj[tables.edges[e].b].push_back(e);
  }
  return adj;
}

// Prices the five states of one node while its neighbours keep theirs. With a neighbour in state
// 3, a node that is the edge's `a` end reads entries 3, 8, 13, 18 and 23, and one that is the `b`
// end reads 15 to 19.
std::array<double, 5> local_costs(const EvidenceTables& tables, size_t node, const Adjacency& adjacency,
                                  std::span<const uint8_t> states) {
  std::array<double, 5> c = tables.unary[node];
  for (const size_t ei : adjacency[node]) {
    const auto& e = tables.edges[ei];
    if (e.a == node) {
      const size_t j = states[e.b];
      for (size_t i = 0; i < 5; ++i) c[i] += e.cost[i * 5 + j];
    } else {
      const size_t j = states[e.a];
      for (size_t i = 0; i < 5; ++i) c[i] += e.cost[j * 5 + i];
    }
  }
  return c;
}

// Roots are their own parents. Each step also points x at its grandparent, which shortens later
// lookups without changing any root.
uint32_t find(std::vector<uint32_t>& parent, uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Minimises exactly over a spanning forest of the component and ignores the edges left out, so the
// result is a starting point for the sweeps. States return in the order of `component`, not by
// node index. The component must hold both ends of each of its edges, or `local.at` throws.
std::vector<uint8_t> forest_dp(const EvidenceTables& tables, std::span<const size_t> component,
                               const Adjacency& adjacency) {
  const size_t k = component.size();
  std::vector<uint8_t> states(k, 2);
  if (k == 0) return states;
  // Looked up only, never iterated.
  std::unordered_map<size_t, uint32_t> local;
  local.reserve(k * 2);
  for (size_t i = 0; i < k; ++i) local.emplace(component[i], static_cast<uint32_t>(i));
  std::vector<size_t> kept;
  for (const size_t u : component) {
    for (const size_t ei : adjacency[u]) {
      if (tables.edges[ei].a == u) kept.push_back(ei);
    }
  }
  // Heaviest first, so where a cycle forces an edge out, a lightest one of that cycle goes. Ties
  // fall to the lower end indices, then to the order in `kept`, which keeps the result
  // reproducible.
  std::stable_sort(kept.begin(), kept.end(), [&](size_t x, size_t y) {
    const auto& ex = tables.edges[x];
    const auto& ey = tables.edges[y];
    if (total_key(ex.weight) != total_key(ey.weight)) return total_less(ey.weight, ex.weight);
    if (ex.a != ey.a) return ex.a < ey.a;
    return ex.b < ey.b;
  });
  std::vector<uint32_t> parent(k);
  for (uint32_t i = 0; i < k; ++i) parent[i] = i;
  std::vector<std::vector<size_t>> forest(k);
  for (const size_t ei : kept) {
    const auto& e = tables.edges[ei];
    const uint32_t la = local.at(e.a);
    const uint32_t lb = local.at(e.b);
    const uint32_t ra = find(parent, la);
    const uint32_t rb = find(parent, lb);
    // Ends already joined would close a cycle, and the message passing below needs trees.
    if (ra == rb) continue;
    // The root of the larger node index hangs below the smaller one.
    if (component[ra] > component[rb]) {
      parent[ra] = rb;
    } else {
      parent[rb] = ra;
    }
    forest[la].push_back(ei);
    forest[lb].push_back(ei);
  }

  std::vector<bool> visited(k, false);
  std::vector<size_t> parent_edge(k, 0);
  std::vector<uint32_t> parent_node(k, 0);
  std::vector<std::array<double, 5>> cost(k);
  std::vector<std::array<uint8_t, 5>> back(k);
  std::vector<uint32_t> order;
  std::vector<uint32_t> stack;
  // The walk puts a parent in `order` before its children. Read backwards, the order has each
  // subtree finished before its parent; read forwards, each parent's state is settled first.
  for (uint32_t root = 0; root < k; ++root) {
    if (visited[root]) continue;
    visited[root] = true;
    order.clear();
    stack.assign(1, root);
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      order.push_back(u);
      for (const size_t ei : forest[u]) {
        const auto& e = tables.edges[ei];
        const size_t other = e.a == component[u] ? e.b : e.a;
        const uint32_t v = local.at(other);
        if (visited[v]) continue;
        visited[v] = true;
        parent_edge[v] = ei;
        parent_node[v] = u;
        stack.push_back(v);
      }
    }
    for (const uint32_t u : order) cost[u] = tables.unary[component[u]];
    // Runs from the last node down to index 1, leaving out the root, which has no parent edge. For
    // each parent state s, `m[s]` is the least cost of u's subtree plus the joining edge, and
    // `back` keeps the state of u that gave it.
    for (size_t oi = order.size(); oi-- > 1;) {
      const uint32_t u = order[oi];
      const auto& e = tables.edges[parent_edge[u]];
      const bool u_is_a = e.a == component[u];
      const uint32_t p = parent_node[u];
      std::array<double, 5> m;
      for (size_t s = 0; s < 5; ++s) {
        std::array<double, 5> val;
        for (size_t kk = 0; kk < 5; ++kk) val[kk] = cost[u][kk] + (u_is_a ? e.cost[kk * 5 + s] : e.cost[s * 5 + kk]);
        const uint8_t best = preferred_argmin(val);
        back[u][s] = best;
        m[s] = val[best];
      }
      for (size_t s = 0; s < 5; ++s) cost[p][s] += m[s];
    }
    states[root] = preferred_argmin(cost[root]);
    for (size_t oi = 1; oi < order.size(); ++oi) {
      const uint32_t u = order[oi];
      states[u] = back[u][states[parent_node[u]]];
    }
  }
  return states;
}

// Counts each edge once; adding up `local_costs` over the nodes would count it at both ends.
double energy(const EvidenceTables& tables, std::span<const uint8_t> states) {
  double e = 0.0;
  for (size_t n = 0; n < states.size(); ++n) e += tables.unary[n][states[n]];
  for (const auto& edge : tables.edges) e += edge.cost[size_t{states[edge.a]} * 5 + states[edge.b]];
  return e;
}

namespace {

// A component's offset is judged on this many gates at least, and only where the gates' spread
// around the circle lets the fit tell it from the wind: its variance at most this many times
// that of a plain mean (1 on a full circle, 5.3 on a half one).
constexpr double OFFSET_MIN_GATES = 1000.0;
constexpr double OFFSET_MAX_VARIANCE_RATIO = 4.0;

// The whole folds by which a component's fitted offset lies off zero, when more than N.
int offset_folds(const EvidenceTables& tables, std::span<const size_t> comp, std::span<const uint8_t> states) {
  using S = graph::OffsetSums;
  // The solved folds enter through k: the W sums gain k times the T sums, so state 2 leaves them
  // as they are and no gate needs visiting again.
  std::array<double, 12> t{};
  for (const size_t n : comp) {
    // One node without sums leaves the whole component unmoved.
    if (n >= tables.offset_sums.size()) return 0;
    const auto& a = tables.offset_sums[n];
    const double k = static_cast<double>(int{states[n]} - 2);
    for (size_t i = 0; i < 12; ++i) t[i] += a[i];
    t[S::W] += k * a[S::T];
    t[S::WX] += k * a[S::TX];
    t[S::WY] += k * a[S::TY];
  }
  // The tests are written as negations so that a NaN fails them too and gives no shift.
  if (!(t[S::N] >= OFFSET_MIN_GATES) || !(t[S::T] > 0.0)) return 0;
  // Normal equations of (a, b, c): [xx xy x; xy yy y; x y n] (a b c)' = (wx wy w)'.
  const double m00 = t[S::XX], m01 = t[S::XY], m02 = t[S::X];
  const double m11 = t[S::YY], m12 = t[S::Y], m22 = t[S::N];
  const double c00 = m11 * m22 - m12 * m12;
  const double c01 = m02 * m12 - m01 * m22;
  const double c02 = m01 * m12 - m02 * m11;
  const double det = m00 * c00 + m01 * c01 + m02 * c02;
  const double cc = m00 * m11 - m01 * m01;  // cofactor of n
  if (!(det > 0.0) || !std::isfinite(det)) return 0;
  // The offset's variance over that of a plain mean: 1 for a full circle, large for a sector.
  if (!(cc / det * m22 <= OFFSET_MAX_VARIANCE_RATIO)) return 0;
  // Only the third row of the inverse is needed, since a and b are not used.
  const double c = (c02 * t[S::WX] + (m01 * m02 - m00 * m12) * t[S::WY] + cc * t[S::W]) / det;
  const double two_n = t[S::T] / t[S::N];
  // With a mean interval of 78, an offset of 30 gives no shift, 100 gives one fold and 130 gives
  // two.
  if (!std::isfinite(c) || !(std::fabs(c) > 0.5 * two_n)) return 0;
  const double k = std::round(c / two_n);
  // States span four steps, so a larger shift could fit no node; the bound also keeps the cast to
  // int in range.
  if (!(std::fabs(k) <= 4.0)) return 0;
  const int shift = static_cast<int>(k);
  // All or nothing: if one node would leave the five states, none moves, so the folds between
  // nodes stay as solved. States 2 and 4 with a shift of −1 would need 3 and 5, hence 0.
  for (const size_t n : comp) {
    const int s = int{states[n]} - shift;
    if (s < 0 || s > 4) return 0;
  }
  return shift;
}

}  // namespace

NodeSolve solve_node_folds(const EvidenceTables& tables, size_t node_count) {
  NodeSolve out;
  if (node_count == 0) return out;
  const Adjacency adj = build_adjacency(tables, node_count);
  std::vector<uint8_t> states(node_count, 2);

  std::vector<std::vector<size_t>> comps;
  std::vector<bool> visited(node_count, false);
  std::vector<size_t> stack;
  for (size_t n = 0; n < node_count; ++n) {
    if (visited[n]) continue;
    visited[n] = true;
    std::vector<size_t> comp;
    stack.assign(1, n);
    while (!stack.empty()) {
      const size_t x = stack.back();
      stack.pop_back();
      comp.push_back(x);
      for (const size_t ei : adj[x]) {
        const auto& e = tables.edges[ei];
        const size_t o = e.a == x ? e.b : e.a;
        if (!visited[o]) {
          visited[o] = true;
          stack.push_back(o);
        }
      }
    }
    // Ascending order fixes the sweep order and lets the smaller index win a full tie for the
    // reference node.
    std::sort(comp.begin(), comp.end());
    comps.push_back(std::move(comp));
  }
  out.components = comps.size();

  for (const auto& comp : comps) {
    if (comp.size() == 1) {
      states[comp[0]] = preferred_argmin(tables.unary[comp[0]]);
      continue;
    }
    const std::vector<uint8_t> dp = forest_dp(tables, comp, adj);
    // Sized for the whole graph because `local_costs` looks neighbours up by node index; entries
    // outside the component are never read.
    std::vector<uint8_t> work(node_count, 2);
    for (size_t i = 0; i < comp.size(); ++i) work[comp[i]] = dp[i];
    for (int sweep = 0; sweep < 10; ++sweep) {
      bool changed = false;
      for (const size_t n : comp) {
        const auto c = local_costs(tables, n, adj, work);
        const uint8_t b = preferred_argmin(c);
        // Moves only on a strict gain, so equal costs cannot make a node flip back and forth.
        // Changes take effect at once for the nodes after it.
        if (b != work[n] && c[work[n]] > c[b]) {
          work[n] = b;
          changed = true;
        }
      }
      if (!changed) break;
    }
    // Edges inside the component, in edge order.
    std::vector<size_t> inner;
    for (const size_t n : comp) {
      for (const size_t ei : adj[n]) {
        if (tables.edges[ei].a == n) inner.push_back(ei);
      }
    }
    std::sort(inner.begin(), inner.end());
    double h = 0.0;
    for (const size_t n : comp) h += tables.unary[n][work[n]];
    for (const size_t ei : inner) {
      const auto& edge = tables.edges[ei];
      h += edge.cost[size_t{work[edge.a]} * 5 + work[edge.b]];
    }
    // Eight nodes mean 5^8 = 390,625 assignments; each further node multiplies that by five.
    if (comp.size() <= 8) {
      const size_t k = comp.size();
      std::vector<uint8_t> digits(k, 0);
      std::vector<uint8_t> best_states;
      double best = std::numeric_limits<double>::infinity();
      // Local numbering of the inner edges' ends.
      std::unordered_map<size_t, size_t> pos;
      for (size_t i = 0; i < k; ++i) pos.emplace(comp[i], i);
      std::vector<std::pair<size_t, size_t>> ends;
      for (const size_t ei : inner) ends.emplace_back(pos.at(tables.edges[ei].a), pos.at(tables.edges[ei].b));
      std::vector<uint8_t> cur(k);
      while (true) {
        for (size_t i = 0; i < k; ++i) cur[i] = STATE_ORDER[digits[i]];
        double e = 0.0;
        for (size_t i = 0; i < k; ++i) e += tables.unary[comp[i]][cur[i]];
        for (size_t x = 0; x < inner.size(); ++x)
          e += tables.edges[inner[x]].cost[size_t{cur[ends[x].first]} * 5 + cur[ends[x].second]];
        // Strictly lower, so among equal costs the first assignment met stays, with the digits
        // counted in the order of `STATE_ORDER`.
        if (e < best) {
          best = e;
          best_states = cur;
        }
        // Counts up in base five, lowest digit first: 4, 4, 0 becomes 0, 0, 1. When every digit
        // wraps, d reaches k and the count is done.
        size_t d = 0;
        while (d < k && ++digits[d] == 5) digits[d++] = 0;
        if (d == k) break;
      }
      ++out.enumerated_components;
      // The margin keeps rounding differences from replacing an equally good result. If no
      // assignment had a finite cost, `best` is still infinite and the empty `best_states` is not
      // read.
      if (best + 1e-9 < h) {
        for (size_t i = 0; i < k; ++i) work[comp[i]] = best_states[i];
        ++out.enumeration_beat_heuristic;
      }
    }
    for (const size_t n : comp) states[n] = work[n];
  }

  out.free_gauge.assign(node_count, false);
  for (const auto& comp : comps) {
    // A single node with unary evidence anchors its component, which then keeps its solved level.
    if (std::any_of(comp.begin(), comp.end(), [&](size_t n) { return tables.has_unary[n]; })) continue;
    uint64_t m = 0;
    for (const size_t n : comp) {
      out.free_gauge[n] = true;
      m = std::max(m, tables.node_gates[n]);
    }
    size_t ref = SIZE_MAX;
    for (const size_t n : comp) {
      const uint64_t g = tables.node_gates[n];
      // Nodes under an eighth of the largest one's gates cannot be the reference: with 800 at
      // most, 100 qualifies and 99 does not. A count too big to multiply by 8 qualifies outright.
      // The largest node always passes, so `ref` is set after the loop.
      if (g > std::numeric_limits<uint64_t>::max() / 8 ? false : g * 8 < m) continue;
      if (ref == SIZE_MAX) {
        ref = n;
        continue;
      }
      const double mn = tables.mean_nyquist[n];
      const double mr = tables.mean_nyquist[ref];
      // A higher mean Nyquist velocity wins, as such a node folds less readily; then the smaller
      // share near the Nyquist velocity, then more gates.
      if (total_key(mn) != total_key(mr)) {
        if (total_less(mr, mn)) ref = n;
        continue;
      }
      const double fn = tables.near_nyquist_fraction[n];
      const double fr = tables.near_nyquist_fraction[ref];
      if (total_key(fn) != total_key(fr)) {
        if (total_less(fn, fr)) ref = n;
        continue;
      }
      if (g != tables.node_gates[ref]) {
        if (g > tables.node_gates[ref]) ref = n;
        continue;
      }
      // Equal on every count: the smaller index, met first, stays.
    }
    const int r = states[ref];
    if (r != 2) {
      // Brings the reference to zero folds and holds the others within two: with r = 4, states 4,
      // 2 and 1 become 2, 0 and 0.
      for (const size_t n : comp) states[n] = static_cast<uint8_t>(std::clamp(int{states[n]} - r, -2, 2) + 2);
    }
    // The reference node may itself sit folds off (a broad patch of wind near ±2N reads as a
    // calm one), taking the whole component with it. A wind's radial component averages out
    // around the circle: where the component's gates cover it well enough to tell a wind from
    // an offset, and its fitted offset lies more than N from zero, it moves by the whole folds
    // that bring the offset nearest zero.
    const int shift = offset_folds(tables, comp, states);
    if (shift != 0) {
      // Needs no clamp, as `offset_folds` returns a shift only if every node stays in range.
      for (const size_t n : comp) states[n] = static_cast<uint8_t>(int{states[n]} - shift);
    }
  }

  out.gaps.assign(node_count, 0.0);
  for (size_t n = 0; n < node_count; ++n) {
    // The gap is what the cheapest other state would cost beyond the chosen one, neighbours fixed:
    // costs 9, 4, 1, 3, 8 in state 2 give 2.
    const auto c = local_costs(tables, n, adj, states);
    const uint8_t s = states[n];
    double runner = std::numeric_limits<double>::infinity();
    for (uint8_t x = 0; x < 5; ++x) {
      if (x == s || std::isnan(c[x])) continue;
      runner = std::min(runner, c[x]);
    }
    const double d = runner - c[s];
    // A state that is not the cheapest, which the moves above can leave, gets 0, as does one
    // without a finite rival.
    out.gaps[n] = std::isfinite(runner) && d > 0.0 ? d : 0.0;
  }
  out.energy = energy(tables, states);
  out.folds.resize(node_count);
  for (size_t n = 0; n < node_count; ++n) out.folds[n] = int{states[n]} - 2;
  return out;
}

}  // namespace mirvok_radar_correct::dealias_v4::solve
