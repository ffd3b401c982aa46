#include "mirvok_radar_correct/dealias_v4/second_opinion.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "mirvok_radar_correct/dealias_pyart.h"
#include "mirvok_radar_correct/region_core.h"
#include "mirvok_radar_correct/sweep_grid.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {

namespace {

// A grid of the tilt (the whole tilt or a window of it): its raw values, each row's Nyquist
// velocity and a 1 for each gate the graph left out, with the grid's 4-neighbour lookups. A
// window's cut borders are the first or last row or gate whose neighbours lie beyond it.
struct Opinion : SweepGrid {
  std::span<const float> values;
  std::span<const float> nyquist;
  std::span<const uint8_t> undecided;
  bool cut_first_row = false;
  bool cut_last_row = false;
  bool cut_first_gate = false;
  bool cut_last_gate = false;

  [[nodiscard]] float value(size_t i, int32_t fold) const { return unfolded_value(values[i], fold, nyquist[i / gates]); }
  [[nodiscard]] bool usable(size_t i) const { return std::isfinite(values[i]) && valid_nyquist(nyquist[i / gates]); }
  [[nodiscard]] float pair(size_t i, size_t j) const { return pair_nyquist(nyquist[i / gates], nyquist[j / gates]); }
  [[nodiscard]] bool at_cut(size_t i) const {
    const size_t r = i / gates;
    const size_t g = i % gates;
    return (cut_first_row && r == 0) || (cut_last_row && r + 1 == rows) || (cut_first_gate && g == 0) ||
           (cut_last_gate && g + 1 == gates);
  }
};

// Per gate, whether it lies in a patch of at least FIRM_PATCH gates joined within N/2.
std::vector<uint8_t> firm_gates(const Opinion& o, std::span<const int32_t> folds) {
  const size_t n = o.rows * o.gates;
  region_core::UnionFind uf = region_core::UnionFind::make(n);
  auto joined = [&](size_t i, size_t j) {
    return std::fabs(o.value(i, folds[i]) - o.value(j, folds[j])) <= 0.5f * o.pair(i, j);
  };
  for (size_t i = 0; i < n; ++i) {
    if (!o.usable(i)) continue;
    const size_t g = i % o.gates;
    if (g + 1 < o.gates && o.usable(i + 1) && joined(i, i + 1)) uf.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
    const size_t s = o.row_beside(i / o.gates, 1);
    if (s != o.rows && s != i / o.gates) {
      const size_t j = s * o.gates + g;
      if (o.usable(j) && joined(i, j)) uf.unite(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
    }
  }
  std::vector<uint32_t> size(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (o.usable(i)) ++size[uf.find(static_cast<uint32_t>(i))];
  }
  std::vector<uint8_t> firm(n, 0);
  for (size_t i = 0; i < n; ++i) firm[i] = o.usable(i) && size[uf.find(static_cast<uint32_t>(i))] >= FIRM_PATCH;
  return firm;
}

// Whether a gate agrees with none of its valued neighbours, whatever the folds: round the
// interval its raw value lies more than N/2 from each of theirs. A fold does not show so; noise
// does.
bool misfit(const Opinion& o, size_t i) {
  bool any = false;
  bool fits = false;
  o.each_beside(i, [&](size_t j) {
    if (!o.usable(j)) return;
    any = true;
    const float m = o.pair(i, j);
    fits = fits || round_distance(o.values[i], o.values[j], m) <= 0.5f * m;
  });
  return any && !fits;
}

// Whether gate j agrees with neither ray beside it: it has a valued gate across the rays, and
// round the interval its raw value lies more than N/2 from each. A gate of a streak along a ray
// does so as often as not; a gate of a wind, folded or not, does not.
bool off_the_rays_beside(const Opinion& o, size_t j) {
  const size_t r = j / o.gates;
  const size_t g = j % o.gates;
  bool any = false;
  bool fits = false;
  for (const int by : {-1, 1}) {
    const size_t s = o.row_beside(r, by);
    if (s == o.rows || s == r) continue;
    const size_t k = s * o.gates + g;
    if (!o.usable(k)) continue;
    any = true;
    const float m = o.pair(j, k);
    fits = fits || round_distance(o.values[j], o.values[k], m) <= 0.5f * m;
  }
  return any && !fits;
}

// Whether patch gate a sits along a streak: within STREAK_REACH gates of it along its ray, a
// valued gate outside the patch agrees with neither ray beside it, or two neighbouring ones lie
// more than N/2 apart round the interval.
bool streak_along(const Opinion& o, uint32_t a, std::span<const uint8_t> in_patch) {
  const size_t r = a / o.gates;
  const size_t g = a % o.gates;
  const size_t g0 = g >= STREAK_REACH ? g - STREAK_REACH : 0;
  const size_t g1 = std::min(o.gates - 1, g + STREAK_REACH);
  const float m = o.nyquist[r];
  for (size_t c = g0; c <= g1; ++c) {
    const size_t j = r * o.gates + c;
    if (!o.usable(j) || in_patch[j] != 0) continue;
    if (off_the_rays_beside(o, j)) return true;
    if (c == g1 || !o.usable(j + 1) || in_patch[j + 1] != 0) continue;
    if (round_distance(o.values[j], o.values[j + 1], m) > 0.5f * m) return true;
  }
  return false;
}

// Whether the area about `patch` is clean (see the header). `in_patch` marks its gates; `stamp`
// is scratch, every gate below `mark`, which is left past the marks used.
bool clean_about(const Opinion& o, std::span<const uint32_t> patch, std::span<const uint8_t> in_patch,
                 std::vector<uint32_t>& stamp, uint32_t& mark) {
  const uint32_t area = ++mark;
  uint32_t valued = 0;
  uint32_t misfits = 0;
  const auto reach = static_cast<int64_t>(AREA_REACH);
  const auto rows = static_cast<int64_t>(o.rows);
  const auto gates = static_cast<int64_t>(o.gates);
  for (const uint32_t a : patch) {
    if (streak_along(o, a, in_patch)) return false;
    const auto r = static_cast<int64_t>(a / o.gates);
    const auto g = static_cast<int64_t>(a % o.gates);
    const int64_t g0 = std::max<int64_t>(0, g - reach);
    const int64_t g1 = std::min<int64_t>(gates - 1, g + reach);
    for (int64_t dr = -reach; dr <= reach; ++dr) {
      int64_t row = r + dr;
      if (o.wrap) row = (row % rows + rows) % rows;
      if (row < 0 || row >= rows) continue;
      for (int64_t c = g0; c <= g1; ++c) {
        const size_t j = static_cast<size_t>(row * gates + c);
        if (stamp[j] == area || !o.usable(j)) continue;
        stamp[j] = area;
        ++valued;
        misfits += misfit(o, j) ? 1u : 0u;
      }
    }
  }
  return static_cast<float>(misfits) <= AREA_MISFIT_SHARE * static_cast<float>(valued);
}

// Whether the move of `patch` from `folds` to `other` joins it to its firm surroundings.
bool move_joins(const Opinion& o, std::span<const uint32_t> patch, std::span<const uint8_t> in_patch,
                std::span<const uint8_t> firm, std::span<const int32_t> folds, std::span<const int32_t> other) {
  bool near = false;
  bool far = false;
  bool jumped = false;
  for (const uint32_t a : patch) {
    const float after = o.value(a, other[a]);
    const float before = o.value(a, folds[a]);
    o.each_beside(a, [&](size_t j) {
      if (in_patch[j] != 0 || firm[j] == 0) return;
      const float m = o.pair(a, j);
      const float there = o.value(j, folds[j]);
      near = near || std::fabs(after - there) <= 0.5f * m;
      far = far || std::fabs(after - there) > m;
      jumped = jumped || std::fabs(before - there) > m;
    });
  }
  return near && jumped && !far;
}

// The rule of `take_joining_folds` on a grid: each patch of undecided gates that `other` folds
// otherwise, of at most OPINION_MAX_PATCH gates and clear of the grid's cut borders, takes the
// folds of `other` where the move joins it to its firm surroundings in a clean area.
FoldGuardResult take_on_grid(const Opinion& o, std::span<int32_t> folds, std::span<uint8_t> confidence,
                             std::span<const int32_t> other) {
  FoldGuardResult result;
  const size_t n = o.rows * o.gates;
  const std::vector<uint8_t> firm = firm_gates(o, folds);
  // Each patch of differing gates, walked from its first gate; its gates carry a 1 while judged.
  std::vector<uint8_t> seen(n, 0);
  std::vector<uint8_t> in_patch(n, 0);
  std::vector<uint32_t> patch;
  std::vector<uint32_t> taken;
  std::vector<uint32_t> stamp(n, 0);
  uint32_t mark = 0;
  // Only gates of nodes the graph left out: what it decided stays.
  auto differs = [&](size_t i) { return o.usable(i) && other[i] != folds[i] && o.undecided[i] != 0; };
  for (size_t seed = 0; seed < n; ++seed) {
    if (seen[seed] != 0 || !differs(seed)) continue;
    patch.assign(1, static_cast<uint32_t>(seed));
    seen[seed] = 1;
    for (size_t k = 0; k < patch.size(); ++k) {
      o.each_beside(patch[k], [&](size_t j) {
        if (seen[j] != 0 || !differs(j)) return;
        seen[j] = 1;
        patch.push_back(static_cast<uint32_t>(j));
      });
    }
    if (patch.size() > OPINION_MAX_PATCH) continue;
    if (std::any_of(patch.begin(), patch.end(), [&](uint32_t a) { return o.at_cut(a); })) continue;
    for (const uint32_t a : patch) in_patch[a] = 1;
    if (move_joins(o, patch, in_patch, firm, folds, other) && clean_about(o, patch, in_patch, stamp, mark)) {
      ++result.patches_moved;
      taken.insert(taken.end(), patch.begin(), patch.end());
    }
    for (const uint32_t a : patch) in_patch[a] = 0;
  }
  for (const uint32_t a : taken) {
    folds[a] = other[a];
    confidence[a] = std::min<uint8_t>(confidence[a], 48);
  }
  result.gates_moved = taken.size();
  return result;
}

// Whether the graph left gate i out: its node has no graph node.
bool undecided(const TiltField& t, size_t i) {
  const uint32_t label = t.regions.labels.empty() ? region_core::NO_REGION : t.regions.labels[i];
  return label == region_core::NO_REGION || t.graph_node[t.node_of_region[label]] == NO_GRAPH_NODE;
}

bool usable_tilt(const TiltField& t) {
  const size_t n = t.rows * t.gates;
  return n > 0 && n < (uint64_t{1} << 32) && t.velocity.size() == n && t.nyquist.size() >= t.rows;
}

// The whole tilt as a grid, `undecided` its gates the graph left out.
Opinion whole_tilt(const TiltField& t, std::span<const uint8_t> undecided) {
  Opinion o;
  o.rows = t.rows;
  o.gates = t.gates;
  o.wrap = t.closed && t.rows > 2;
  o.values = t.velocity;
  o.nyquist = std::span<const float>(t.nyquist).first(t.rows);
  o.undecided = undecided;
  return o;
}

std::vector<uint8_t> undecided_gates(const TiltField& t) {
  std::vector<uint8_t> out(t.rows * t.gates, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = undecided(t, i) ? 1 : 0;
  return out;
}

// Windows are made of tiles of WINDOW_TILE rays and gates: a gate within WINDOW_REACH of a seed
// lies in a tile at most TILE_REACH tiles from the seed's.
constexpr size_t WINDOW_TILE = WINDOW_REACH / 4;
constexpr size_t TILE_REACH = (WINDOW_REACH + WINDOW_TILE - 1) / WINDOW_TILE;

// The tiles of a window: a set of tile rows (a circle on a closed tilt) and a range of tile
// columns.
struct TileBox {
  std::vector<uint8_t> rows;
  size_t first_column = 0;
  size_t end_column = 0;
};

// The least run of tile rows, from `first` on for `count` (wrapping when `wrap`), that holds every
// row of `rows`: on a circle, all but the longest run of rows left out.
std::pair<size_t, size_t> covering_run(std::span<const uint8_t> rows, bool wrap) {
  const size_t n = rows.size();
  const auto used = static_cast<size_t>(std::count(rows.begin(), rows.end(), uint8_t{1}));
  if (used == 0) return {0, 0};
  if (!wrap) {
    const auto first = static_cast<size_t>(std::find(rows.begin(), rows.end(), uint8_t{1}) - rows.begin());
    const auto last = n - 1 - static_cast<size_t>(std::find(rows.rbegin(), rows.rend(), uint8_t{1}) - rows.rbegin());
    return {first, last - first + 1};
  }
  if (used == n) return {0, n};
  // The longest run of rows left out, walked twice round so one across the seam counts whole.
  size_t best = 0;
  size_t best_end = 0;
  size_t run = 0;
  for (size_t k = 0; k < 2 * n; ++k) {
    run = rows[k % n] == 0 ? std::min(run + 1, n) : 0;
    if (run > best) {
      best = run;
      best_end = k % n;
    }
  }
  return {(best_end + 1) % n, n - best};
}

bool runs_meet(std::pair<size_t, size_t> a, std::pair<size_t, size_t> b, size_t n) {
  for (size_t k = 0; k < a.second; ++k) {
    const size_t r = (a.first + k) % n;
    if ((r + n - b.first) % n < b.second) return true;
  }
  return false;
}

// The tile boxes about `seeds` (tile row, tile column): the tiles within TILE_REACH of a seed's,
// joined where they touch, each taken whole as its covering rows and columns, and boxes that
// then overlap merged until none does.
std::vector<TileBox> tile_boxes(std::span<const std::pair<size_t, size_t>> seeds, size_t tile_rows,
                                size_t tile_columns, bool wrap) {
  std::vector<uint8_t> marked(tile_rows * tile_columns, 0);
  const auto reach = static_cast<int64_t>(TILE_REACH);
  for (const auto& [tr, tc] : seeds) {
    for (int64_t dr = -reach; dr <= reach; ++dr) {
      int64_t r = static_cast<int64_t>(tr) + dr;
      if (wrap) r = (r % static_cast<int64_t>(tile_rows) + static_cast<int64_t>(tile_rows)) % static_cast<int64_t>(tile_rows);
      if (r < 0 || r >= static_cast<int64_t>(tile_rows)) continue;
      const size_t c0 = tc >= TILE_REACH ? tc - TILE_REACH : 0;
      const size_t c1 = std::min(tile_columns, tc + TILE_REACH + 1);
      std::fill_n(marked.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * tile_columns + c0), c1 - c0,
                  uint8_t{1});
    }
  }
  const SweepGrid tiles{tile_rows, tile_columns, wrap && tile_rows > 2};
  std::vector<TileBox> boxes;
  std::vector<uint8_t> seen(marked.size(), 0);
  std::vector<size_t> stack;
  for (size_t start = 0; start < marked.size(); ++start) {
    if (marked[start] == 0 || seen[start] != 0) continue;
    TileBox box{std::vector<uint8_t>(tile_rows, 0), tile_columns, 0};
    stack.assign(1, start);
    seen[start] = 1;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      box.rows[i / tile_columns] = 1;
      box.first_column = std::min(box.first_column, i % tile_columns);
      box.end_column = std::max(box.end_column, i % tile_columns + 1);
      tiles.each_beside(i, [&](size_t j) {
        if (marked[j] == 0 || seen[j] != 0) return;
        seen[j] = 1;
        stack.push_back(j);
      });
    }
    boxes.push_back(std::move(box));
  }
  // Boxes whose covering rows and columns overlap become one.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t a = 0; a < boxes.size() && !merged; ++a) {
      for (size_t b = a + 1; b < boxes.size() && !merged; ++b) {
        if (boxes[a].first_column >= boxes[b].end_column || boxes[b].first_column >= boxes[a].end_column) continue;
        if (!runs_meet(covering_run(boxes[a].rows, wrap), covering_run(boxes[b].rows, wrap), tile_rows)) continue;
        for (size_t r = 0; r < tile_rows; ++r) boxes[a].rows[r] |= boxes[b].rows[r];
        boxes[a].first_column = std::min(boxes[a].first_column, boxes[b].first_column);
        boxes[a].end_column = std::max(boxes[a].end_column, boxes[b].end_column);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
      }
    }
  }
  return boxes;
}

// A window's part of the tilt, copied out: its values, Nyquist velocities, folds, confidences and
// the gates the graph left out.
struct WindowGrid {
  std::vector<size_t> tilt_rows;  // the tilt row of each window row
  size_t gates = 0;
  std::vector<float> values;
  std::vector<float> nyquist;
  std::vector<int32_t> folds;
  std::vector<uint8_t> confidence;
  std::vector<uint8_t> undecided;
};

WindowGrid copy_window(const TiltField& t, const OpinionWindow& w, std::span<const int32_t> folds,
                       std::span<const uint8_t> confidence, std::span<const uint8_t> undecided) {
  WindowGrid out;
  out.gates = w.end_gate - w.first_gate;
  const size_t n = w.row_count * out.gates;
  out.values.resize(n);
  out.folds.resize(n);
  out.confidence.resize(n);
  out.undecided.resize(n);
  for (size_t k = 0; k < w.row_count; ++k) {
    const size_t r = (w.first_row + k) % t.rows;
    out.tilt_rows.push_back(r);
    out.nyquist.push_back(t.nyquist[r]);
    const size_t from = r * t.gates + w.first_gate;
    const auto at = static_cast<std::ptrdiff_t>(k * out.gates);
    const auto len = static_cast<std::ptrdiff_t>(out.gates);
    std::copy_n(t.velocity.begin() + static_cast<std::ptrdiff_t>(from), len, out.values.begin() + at);
    std::copy_n(folds.begin() + static_cast<std::ptrdiff_t>(from), len, out.folds.begin() + at);
    std::copy_n(confidence.begin() + static_cast<std::ptrdiff_t>(from), len, out.confidence.begin() + at);
    std::copy_n(undecided.begin() + static_cast<std::ptrdiff_t>(from), len, out.undecided.begin() + at);
  }
  return out;
}

// The Py-ART-style folds of a window in the volume's gauge (see the header); empty where the
// method's guard put the window back to its raw values.
std::vector<int32_t> window_opinion(const WindowGrid& wg, bool closed, const Opinion& o) {
  VelocityInput in;
  in.rows = wg.tilt_rows.size();
  in.gates = wg.gates;
  in.nyquist = wg.nyquist;
  in.values = wg.values;
  in.spans = valued_spans(in.values, in.rows, in.gates);
  FoldGuardResult guard;
  std::vector<int32_t> other = dealias_pyart::dealias_folds_pyart_region(in, closed, &guard);
  if (guard.reverted) return {};
  if (other.empty()) other.assign(wg.values.size(), 0);
  // The whole intervals most valued gates differ by, within the folds' range.
  constexpr int32_t SPAN = 2 * MAX_FOLD;
  std::array<size_t, 2 * SPAN + 1> count{};
  for (size_t i = 0; i < other.size(); ++i) {
    if (!o.usable(i)) continue;
    const int32_t d = other[i] - wg.folds[i];
    if (d >= -SPAN && d <= SPAN) ++count[static_cast<size_t>(d + SPAN)];
  }
  const auto shift = static_cast<int32_t>(std::max_element(count.begin(), count.end()) - count.begin()) - SPAN;
  if (shift != 0) {
    for (int32_t& f : other) f -= shift;
  }
  return other;
}

// The second opinion in one window, written back to the tilt's folds and confidences.
FoldGuardResult follow_in_window(const TiltField& t, const OpinionWindow& w, std::span<int32_t> folds,
                                 std::span<uint8_t> confidence, std::span<const uint8_t> undecided) {
  FoldGuardResult total;
  WindowGrid wg = copy_window(t, w, folds, confidence, undecided);
  const bool whole_rows = w.row_count == t.rows;
  Opinion o;
  o.rows = w.row_count;
  o.gates = wg.gates;
  o.wrap = whole_rows && t.closed && t.rows > 2;
  o.values = wg.values;
  o.nyquist = wg.nyquist;
  o.undecided = wg.undecided;
  // A border is cut where the tilt goes on beyond it.
  o.cut_first_row = !whole_rows && (w.first_row > 0 || t.closed);
  o.cut_last_row = !whole_rows && (w.first_row + w.row_count < t.rows || t.closed);
  o.cut_first_gate = w.first_gate > 0;
  o.cut_last_gate = w.end_gate < t.gates;
  const std::vector<int32_t> other = window_opinion(wg, o.wrap, o);
  if (other.empty()) return total;
  constexpr int ROUNDS = 2;
  for (int round = 0; round < ROUNDS; ++round) {
    const FoldGuardResult r = take_on_grid(o, wg.folds, wg.confidence, other);
    total.patches_moved += r.patches_moved;
    total.gates_moved += r.gates_moved;
    if (r.gates_moved == 0) break;
  }
  if (total.gates_moved == 0) return total;
  for (size_t k = 0; k < wg.tilt_rows.size(); ++k) {
    const size_t to = wg.tilt_rows[k] * t.gates + w.first_gate;
    const auto at = static_cast<std::ptrdiff_t>(k * wg.gates);
    const auto len = static_cast<std::ptrdiff_t>(wg.gates);
    std::copy_n(wg.folds.begin() + at, len, folds.begin() + static_cast<std::ptrdiff_t>(to));
    std::copy_n(wg.confidence.begin() + at, len, confidence.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return total;
}

// Whether undecided gate i of grid `o` (a whole tilt) seeds a window: it jumps by more than N to
// a neighbour whose value lies within N/2 of its own round the interval, as `folds` give them. A
// patch that moves holds such a gate: the firm neighbour its move brings within N/2 of it lay at
// least 1.5 N off before.
bool seeds_window(const Opinion& o, std::span<const int32_t> folds, size_t i) {
  if (o.undecided[i] == 0 || !o.usable(i)) return false;
  bool seeds = false;
  o.each_beside(i, [&](size_t j) {
    if (seeds || !o.usable(j)) return;
    const float m = o.pair(i, j);
    seeds = std::fabs(o.value(i, folds[i]) - o.value(j, folds[j])) > m &&
            round_distance(o.values[i], o.values[j], m) <= 0.5f * m;
  });
  return seeds;
}

// The windows about the gates of grid `o` (a whole tilt) that seed one (see `opinion_windows`).
std::vector<OpinionWindow> windows_of(const Opinion& o, std::span<const int32_t> folds) {
  const size_t tile_rows = (o.rows + WINDOW_TILE - 1) / WINDOW_TILE;
  const size_t tile_columns = (o.gates + WINDOW_TILE - 1) / WINDOW_TILE;
  std::vector<uint8_t> seeded(tile_rows * tile_columns, 0);
  for (size_t i = 0; i < o.rows * o.gates; ++i) {
    if (seeds_window(o, folds, i)) seeded[(i / o.gates / WINDOW_TILE) * tile_columns + i % o.gates / WINDOW_TILE] = 1;
  }
  std::vector<std::pair<size_t, size_t>> seeds;
  for (size_t k = 0; k < seeded.size(); ++k) {
    if (seeded[k] != 0) seeds.emplace_back(k / tile_columns, k % tile_columns);
  }
  std::vector<OpinionWindow> out;
  for (const TileBox& box : tile_boxes(seeds, tile_rows, tile_columns, o.wrap)) {
    const auto [first, count] = covering_run(box.rows, o.wrap);
    OpinionWindow w;
    if (count == tile_rows) {
      w.row_count = o.rows;
    } else {
      w.first_row = first * WINDOW_TILE;
      for (size_t k = 0; k < count; ++k) {
        const size_t tr = (first + k) % tile_rows;
        w.row_count += std::min(o.rows, (tr + 1) * WINDOW_TILE) - tr * WINDOW_TILE;
      }
    }
    w.first_gate = box.first_column * WINDOW_TILE;
    w.end_gate = std::min(o.gates, box.end_column * WINDOW_TILE);
    out.push_back(w);
  }
  return out;
}

}  // namespace

FoldGuardResult take_joining_folds(const TiltField& t, std::span<int32_t> folds, std::span<uint8_t> confidence,
                                   std::span<const int32_t> other) {
  const size_t n = t.rows * t.gates;
  if (!usable_tilt(t) || folds.size() != n || confidence.size() != n || other.size() != n) return {};
  const std::vector<uint8_t> left_out = undecided_gates(t);
  return take_on_grid(whole_tilt(t, left_out), folds, confidence, other);
}

std::vector<OpinionWindow> opinion_windows(const TiltField& t, std::span<const int32_t> folds) {
  if (!usable_tilt(t) || folds.size() != t.rows * t.gates) return {};
  const std::vector<uint8_t> left_out = undecided_gates(t);
  return windows_of(whole_tilt(t, left_out), folds);
}

FoldGuardResult follow_single_sweep_opinion(const TiltField& t, std::span<int32_t> folds,
                                            std::span<uint8_t> confidence) {
  FoldGuardResult total;
  const size_t n = t.rows * t.gates;
  if (!usable_tilt(t) || folds.size() != n || confidence.size() != n) return total;
  // Asked for only where an undecided gate jumps by more than N.
  const std::vector<uint8_t> left_out = undecided_gates(t);
  const std::vector<OpinionWindow> windows = windows_of(whole_tilt(t, left_out), folds);
  for (const OpinionWindow& w : windows) {
    const FoldGuardResult r = follow_in_window(t, w, folds, confidence, left_out);
    total.patches_moved += r.patches_moved;
    total.gates_moved += r.gates_moved;
  }
  return total;
}

}  // namespace mirvok_radar_correct::dealias_v4
