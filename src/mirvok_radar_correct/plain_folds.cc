#include "mirvok_radar_correct/plain_folds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "mirvok_radar_correct/sweep_grid.h"

namespace mirvok_radar_correct {

namespace {

constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// The sweep as the dealiaser left it, with the lookups every stage shares.
struct Plain : FoldedSweep {
  RowSpans spans;            // of the values, per row (empty: whole rows)
  std::vector<float> step;  // 2N of each row, 0 for a row that never steps
  // Each gate's value as it comes out (NaN without a value), set over the rows' spans alone:
  // read only where a gate has a value.
  std::span<float> outs;
  // The speakers the caller gave (none: every gate speaks), and those that speak as the pass
  // goes: the given ones, the gates joined to them and the gates that stepped (not 0).
  std::span<const uint8_t> given;
  std::vector<uint8_t> speakers;
  // Whether at most PLAIN_ROUGH_SHARE of the pairs of valued gates beside each other along the
  // rays lie more than N/2 apart round the interval (see the header's agreeing border).
  // Counted when first needed.
  mutable std::optional<bool> smooth;
  [[nodiscard]] bool smooth_sweep() const {
    if (!smooth) smooth = judge_smoothness();
    return *smooth;
  }
  [[nodiscard]] bool judge_smoothness() const {
    using Counts = std::pair<uint64_t, uint64_t>;
    const Counts c = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, rows, 16), Counts{0, 0},
        [&](const tbb::blocked_range<size_t>& range, Counts sum) {
          for (size_t r = range.begin(); r != range.end(); ++r) {
            const float m = nyquist[r];
            if (!valid_nyquist(m)) continue;
            const RowSpan span = span_of(spans, r, gates);
            const float* v = values.data() + r * gates;
            for (size_t g = span.first; g + 1 < span.end; ++g) {
              if (!std::isfinite(v[g]) || !std::isfinite(v[g + 1])) continue;
              ++sum.first;
              sum.second += round_distance(v[g], v[g + 1], m) > 0.5f * m ? 1u : 0u;
            }
          }
          return sum;
        },
        [](Counts a, Counts b) { return Counts{a.first + b.first, a.second + b.second}; });
    return c.first > 0 &&
           static_cast<double>(c.second) <= static_cast<double>(PLAIN_ROUGH_SHARE) * static_cast<double>(c.first);
  }
  // The speakers given and every valued gate joined to one through nearest valued neighbours:
  // the gates beside a given one are found row by row in parallel, and the walk from them goes
  // over the other gates alone.
  void grow_speakers() {
    std::vector<std::vector<uint32_t>> per_row(rows);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 16), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t r = range.begin(); r != range.end(); ++r) {
        const RowSpan span = span_of(spans, r, gates);
        for (size_t i = r * gates + span.first; i < r * gates + span.end; ++i) {
          if (speakers[i] != 0 || !has(i)) continue;
          bool beside = false;
          each_nearest(i, [&](size_t j) { beside = beside || (given[j] != 0 && joined(i, j)); });
          if (beside) per_row[r].push_back(static_cast<uint32_t>(i));
        }
      }
    });
    std::vector<uint32_t> queue;
    for (const auto& row : per_row) {
      for (const uint32_t i : row) {
        speakers[i] = 1;
        queue.push_back(i);
      }
    }
    while (!queue.empty()) {
      const uint32_t i = queue.back();
      queue.pop_back();
      each_nearest(i, [&](size_t j) {
        if (speakers[j] != 0 || !joined(i, j)) return;
        speakers[j] = 1;
        queue.push_back(static_cast<uint32_t>(j));
      });
    }
  }
  [[nodiscard]] float out(size_t i) const { return outs[i]; }
  [[nodiscard]] bool has(size_t i) const { return std::isfinite(values[i]); }
  void set_outs() {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 16), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t r = range.begin(); r != range.end(); ++r) {
        const float st = step[r];
        const RowSpan span = span_of(spans, r, gates);
        for (size_t i = r * gates + span.first; i < r * gates + span.end; ++i) {
          outs[i] = values[i] + static_cast<float>(folds[i]) * st;
        }
      }
    });
  }
  // The join and jump threshold of rows r and s: the smaller valid Nyquist velocity, NaN
  // without one.
  [[nodiscard]] float pair_nyquist(size_t r, size_t s) const {
    return mirvok_radar_correct::pair_nyquist(nyquist[r], nyquist[s]);
  }
  // Calls visit(j) for the nearest valued gate of gate i in each of the four directions, over
  // at most PLAIN_BRIDGE gates or rays without a value.
  template <class Visit>
  void each_nearest(size_t i, Visit&& visit) const {
    const size_t r = i / gates;
    const size_t g = i % gates;
    for (size_t k = 1; k <= PLAIN_BRIDGE + 1 && k <= g; ++k) {
      if (has(i - k)) {
        visit(i - k);
        break;
      }
    }
    for (size_t k = 1; k <= PLAIN_BRIDGE + 1 && g + k < gates; ++k) {
      if (has(i + k)) {
        visit(i + k);
        break;
      }
    }
    for (const int by : {-1, 1}) {
      size_t s = r;
      for (size_t k = 1; k <= PLAIN_BRIDGE + 1; ++k) {
        s = row_beside(s, by);
        if (s == rows || s == r) break;
        if (has(s * gates + g)) {
          visit(s * gates + g);
          break;
        }
      }
    }
  }
  // Adds to `pairs` the pairs of valued neighbours (along rays, and across them to the next
  // ray) that start within PLAIN_ROUGH_REACH rays and gates of gate i, and to `rough` those that
  // lie more than N/2 apart round the interval (their raw values: a fold does not show).
  // The pairs that `skip` holds (a gate of either) are left out.
  void count_rough(size_t i, uint32_t& pairs, uint32_t& rough) const {
    count_rough(i, pairs, rough, [](size_t) { return false; });
  }
  template <class Skip>
  void count_rough(size_t i, uint32_t& pairs, uint32_t& rough, Skip&& skip) const {
    const size_t r = i / gates;
    const size_t g = i % gates;
    auto count = [&](size_t a, size_t b, float m) {
      if (!has(a) || !has(b) || !valid_nyquist(m) || skip(a) || skip(b)) return;
      ++pairs;
      rough += round_distance(values[a], values[b], m) > 0.5f * m ? 1u : 0u;
    };
    const size_t g0 = g >= PLAIN_ROUGH_REACH ? g - PLAIN_ROUGH_REACH : 0;
    const size_t g1 = std::min(gates - 1, g + PLAIN_ROUGH_REACH);
    const auto reach = static_cast<int64_t>(PLAIN_ROUGH_REACH);
    const auto n_rows = static_cast<int64_t>(rows);
    for (int64_t dr = -reach; dr <= reach; ++dr) {
      // The rays wrap as the sweep does.
      int64_t at = static_cast<int64_t>(r) + dr;
      if (wrap) at = (at % n_rows + n_rows) % n_rows;
      if (at < 0 || at >= n_rows) continue;
      const auto row = static_cast<size_t>(at);
      const size_t next = dr < reach ? row_beside(row, 1) : rows;
      for (size_t c = g0; c <= g1; ++c) {
        const size_t a = row * gates + c;
        if (c < g1) count(a, a + 1, nyquist[row]);
        if (next != rows) count(a, next * gates + c, pair_nyquist(row, next));
      }
    }
  }
  // Whether gates i and j (neighbours) are joined in one patch.
  [[nodiscard]] bool joined(size_t i, size_t j) const {
    const float m = pair_nyquist(i / gates, j / gates);
    return std::fabs(out(i) - out(j)) <= PLAIN_JOIN * m;
  }
};

// A stamp per gate: the gates of the walk at hand carry the current one.
struct Stamps {
  std::vector<uint32_t> at;
  uint32_t epoch = 0;
  uint32_t next() {
    if (++epoch == 0) {
      std::fill(at.begin(), at.end(), 0);
      epoch = 1;
    }
    return epoch;
  }
};

struct Scratch {
  Stamps own, walk, judged;
  std::vector<float> outs;
  bool busy = false;
};

// The gates of the patch of gate `seed` into `out`, stopping once it holds more than `limit`
// (a patch that large is not a speck); its gates carry the returned stamp.
uint32_t patch_of(const Plain& p, Stamps& stamps, uint32_t seed, size_t limit, std::vector<uint32_t>& out) {
  const uint32_t mark = stamps.next();
  out.clear();
  out.push_back(seed);
  stamps.at[seed] = mark;
  for (size_t k = 0; k < out.size() && out.size() <= limit; ++k) {
    const uint32_t i = out[k];
    p.each_beside(i, [&](size_t j) {
      if (out.size() > limit || stamps.at[j] == mark || !p.has(j) || !p.joined(i, j)) return;
      stamps.at[j] = mark;
      out.push_back(static_cast<uint32_t>(j));
    });
  }
  return mark;
}

// The gates beside a jump of more than the Nyquist velocity to a nearest valued neighbour
// along the ray or across rays, where a speck's border lies (a speck needs a jump of more than
// N to step). Rows in parallel blocks, in gate order; a pair is found from its later gate,
// which lists both.
std::vector<uint32_t> jump_gates(const Plain& p) {
  std::vector<std::vector<uint32_t>> per_row(p.rows);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, p.rows, 16), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      std::vector<uint32_t>& list = per_row[r];
      const size_t row0 = r * p.gates;
      const float* here_row = p.outs.data() + row0;
      // The rows across, towards higher rows (the lower side of every pair is some other
      // gate's higher side), with their thresholds; none past the grid's end.
      std::array<const float*, PLAIN_BRIDGE + 1> across{};
      std::array<size_t, PLAIN_BRIDGE + 1> across_row{};
      std::array<float, PLAIN_BRIDGE + 1> across_n{};
      std::array<RowSpan, PLAIN_BRIDGE + 1> across_span{};
      size_t reach = 0;
      for (size_t s = r; reach <= PLAIN_BRIDGE; ++reach) {
        s = p.row_beside(s, 1);
        if (s == p.rows || s == r) break;
        across[reach] = p.outs.data() + s * p.gates;
        across_row[reach] = s * p.gates;
        across_n[reach] = p.pair_nyquist(r, s);
        across_span[reach] = span_of(p.spans, s, p.gates);
      }
      const float along_n = p.pair_nyquist(r, r);
      const RowSpan span = span_of(p.spans, r, p.gates);
      size_t last = NONE;  // the row's last valued gate
      for (size_t g = span.first; g < span.end; ++g) {
        const float here = here_row[g];
        if (!std::isfinite(here)) continue;
        if (last != NONE && g - last <= PLAIN_BRIDGE + 1 && std::fabs(here - here_row[last]) > along_n) {
          list.push_back(static_cast<uint32_t>(row0 + last));
          list.push_back(static_cast<uint32_t>(row0 + g));
        }
        last = g;
        for (size_t k = 0; k < reach; ++k) {
          // Outside its row's span a gate has no value (and no output value set).
          if (g < across_span[k].first || g >= across_span[k].end) continue;
          const float there = across[k][g];
          if (!std::isfinite(there)) continue;
          if (std::fabs(here - there) > across_n[k]) {
            list.push_back(static_cast<uint32_t>(row0 + g));
            list.push_back(static_cast<uint32_t>(across_row[k] + g));
          }
          break;
        }
      }
    }
  });
  size_t total = 0;
  for (const auto& l : per_row) total += l.size();
  std::vector<uint32_t> out;
  out.reserve(total);
  for (const auto& l : per_row) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// Whether gate i lies beside a jump of more than the Nyquist velocity to a nearest valued
// neighbour, as jump_gates finds them.
bool beside_jump(const Plain& p, size_t i) {
  if (!p.has(i)) return false;
  const float here = p.out(i);
  bool found = false;
  p.each_nearest(i, [&](size_t j) {
    found = found || std::fabs(here - p.out(j)) > p.pair_nyquist(i / p.gates, j / p.gates);
  });
  return found;
}

// The gates beside a jump near the gates stepped in the last round: after the first round only
// a patch beside one that stepped can have come to show a step.
std::vector<uint32_t> jump_gates_near(const Plain& p, std::span<const uint32_t> stepped) {
  std::vector<uint32_t> out;
  auto consider = [&](size_t j) {
    if (beside_jump(p, j)) out.push_back(static_cast<uint32_t>(j));
  };
  for (const uint32_t i : stepped) {
    consider(i);
    p.each_nearest(i, consider);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether pairs / rough pairs round the interval make a smooth area (see the header).
bool smooth_share(uint32_t pairs, uint32_t rough) {
  return pairs >= PLAIN_ROUGH_PAIRS && static_cast<float>(rough) <= PLAIN_ROUGH_SHARE * static_cast<float>(pairs);
}

// Whether the area about `patch` is smooth round the interval (see the header).
bool smooth_about(const Plain& p, std::span<const uint32_t> patch) {
  uint32_t pairs = 0;
  uint32_t rough = 0;
  for (const uint32_t a : patch) p.count_rough(a, pairs, rough);
  return smooth_share(pairs, rough);
}

// The same leaving out the pairs that hold a gate of the patch (whose gates carry `own`): the
// area beside it, whatever the patch holds.
bool smooth_beside(const Plain& p, std::span<const uint32_t> patch, const Stamps& own_stamps, uint32_t own) {
  uint32_t pairs = 0;
  uint32_t rough = 0;
  for (const uint32_t a : patch) p.count_rough(a, pairs, rough, [&](size_t j) { return own_stamps.at[j] == own; });
  return smooth_share(pairs, rough);
}

// The border of a patch as the agreeing-border match sees it (see the header).
struct BorderSums {
  // Of the nearest valued neighbours outside the patch, as they come out.
  uint32_t count = 0;
  float sum = 0.0f;
  float least = std::numeric_limits<float>::infinity();
  float most = -std::numeric_limits<float>::infinity();
  float patch_sum = 0.0f;  // of the patch's values as they come out
  float least_n = std::numeric_limits<float>::infinity();
  bool edge = true;    // every gate of the patch at least PLAIN_EDGE × N from zero
  bool spoken = true;  // every gate of the border a speaker
  void add(float v, bool speaker) {
    ++count;
    sum += v;
    least = std::min(least, v);
    most = std::max(most, v);
    spoken = spoken && speaker;
  }
  // The step (+1 or −1 interval) an agreeing border shows, 0 for none.
  [[nodiscard]] int32_t step(size_t patch_size, const std::array<bool, 2>& within) const {
    if (!edge || !spoken || count < PLAIN_AGREE_PAIRS || count < patch_size || patch_size == 0) return 0;
    const float mean = sum / static_cast<float>(count);
    const float spread = PLAIN_AGREE_SPREAD * least_n;
    if (!(most - mean <= spread && mean - least <= spread)) return 0;
    const float own = patch_sum / static_cast<float>(patch_size);
    const float before = std::fabs(own - mean);
    for (size_t k = 0; k < 2; ++k) {
      const float after = std::fabs(own + (k == 0 ? 2.0f : -2.0f) * least_n - mean);
      if (within[k] && after <= PLAIN_AGREE * least_n && before - after > least_n) return k == 0 ? 1 : -1;
    }
    return 0;
  }
};

// The step (+1 or −1 interval) the border of `patch` (whose gates carry `own` in `own_stamps`)
// shows, 0 for none (see the header). `walk` is scratch for the walks that size the patches
// beyond the border.
int32_t judge_patch(const Plain& p, std::span<const uint32_t> patch, const Stamps& own_stamps, uint32_t own,
                    Stamps& walk_stamps, std::vector<uint32_t>& walk) {
  // The step must leave every gate within reach of the interval and of the fold limit.
  std::array<bool, 2> within{true, true};
  for (const uint32_t a : patch) {
    const float n = p.nyquist[a / p.gates];
    if (!valid_nyquist(n)) return 0;
    const float ua = p.out(a);
    for (size_t k = 0; k < 2; ++k) {
      const int32_t by = k == 0 ? 1 : -1;
      const float stepped = ua + static_cast<float>(by) * 2.0f * n;
      if (!(std::fabs(stepped) <= PLAIN_REACH * n) || std::abs(p.folds[a] + by) > MAX_FOLD) within[k] = false;
    }
  }
  if (!within[0] && !within[1]) return 0;
  std::array<uint32_t, 2> shows{};
  std::array<uint32_t, 2> against{};
  std::array<uint32_t, 2> shows_if_smooth{};
  uint32_t pairs = 0;
  const float close = patch.size() >= PLAIN_COHERENT ? PLAIN_CLOSE_PATCH : PLAIN_CLOSE;
  // The whole border, for the agreeing-border match: its values, and whether every gate of the
  // patch lies at the interval's edge.
  BorderSums border;
  for (const uint32_t a : patch) {
    const float n = p.nyquist[a / p.gates];
    const float ua = p.out(a);
    border.edge = border.edge && std::fabs(ua) >= PLAIN_EDGE * n;
    border.patch_sum += ua;
    border.least_n = std::min(border.least_n, n);
    p.each_nearest(a, [&](size_t j) {
      if (own_stamps.at[j] == own) return;
      border.add(p.out(j), p.speakers.empty() || p.speakers[j] != 0);
      if (!p.speakers.empty() && p.speakers[j] == 0) return;
      // Only a larger patch speaks: a walk of its gates must find more than this one holds.
      patch_of(p, walk_stamps, static_cast<uint32_t>(j), patch.size(), walk);
      if (walk.size() <= patch.size()) return;
      ++pairs;
      const float uj = p.out(j);
      const float before = std::fabs(ua - uj);
      const bool near_edge = std::fabs(ua) >= PLAIN_EDGE * n && std::fabs(uj) >= PLAIN_EDGE * n;
      for (size_t k = 0; k < 2; ++k) {
        const float after = std::fabs(ua + (k == 0 ? 2.0f : -2.0f) * n - uj);
        if (after <= close * n && before - after > n && near_edge) {
          ++shows[k];
        } else if (after - before > PLAIN_AGAINST * n) {
          ++against[k];
        }
        if (after <= PLAIN_CLOSE_PATCH * n && before - after > n && before >= PLAIN_JUMP * n) ++shows_if_smooth[k];
      }
    });
  }
  auto step_shown = [&](const std::array<uint32_t, 2>& by_pairs) {
    for (size_t k = 0; k < 2; ++k) {
      if (within[k] && by_pairs[k] > 0 && 2 * by_pairs[k] >= pairs && against[k] == 0) return k == 0 ? 1 : -1;
    }
    return 0;
  };
  if (const int32_t by = step_shown(shows); by != 0) return by;
  if (const int32_t by = border.step(patch.size(), within);
      by != 0 && p.smooth_sweep() && smooth_beside(p, patch, own_stamps, own)) {
    return by;
  }
  const int32_t by = step_shown(shows_if_smooth);
  return by != 0 && smooth_about(p, patch) ? by : 0;
}

// One round: every small patch holding one of `seeds` is judged on the folds as the round
// found them; the steps are made at its end, and the gates stepped added to `round_stepped`.
// Returns the patches and gates stepped.
FoldGuardResult one_round(const Plain& p, std::span<const uint32_t> seeds, std::span<int32_t> folds,
                          std::vector<uint32_t>& round_stepped, Stamps& own, Stamps& walk, Stamps& judged_stamps) {
  FoldGuardResult result;
  if (seeds.empty()) return result;
  const uint32_t judged = judged_stamps.next();
  std::vector<uint32_t> patch;
  std::vector<uint32_t> scratch;
  std::vector<std::pair<uint32_t, int32_t>> steps;
  for (const uint32_t seed : seeds) {
    if (judged_stamps.at[seed] == judged || !valid_nyquist(p.nyquist[seed / p.gates])) continue;
    const uint32_t mark = patch_of(p, own, seed, PLAIN_MAX_PATCH, patch);
    for (const uint32_t i : patch) judged_stamps.at[i] = judged;
    if (patch.size() > PLAIN_MAX_PATCH) continue;
    const int32_t by = judge_patch(p, patch, own, mark, walk, scratch);
    if (by == 0) continue;
    ++result.patches_moved;
    for (const uint32_t i : patch) steps.emplace_back(i, by);
  }
  for (const auto& [i, by] : steps) {
    folds[i] += by;
    p.outs[i] += static_cast<float>(by) * p.step[i / p.gates];
    round_stepped.push_back(i);
  }
  result.gates_moved = steps.size();
  return result;
}

}  // namespace

FoldGuardResult unfold_plain_folds(std::span<const float> values, std::span<int32_t> folds,
                                   std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                   std::vector<uint32_t>* stepped, RowSpans spans,
                                   std::span<const uint8_t> speakers) {
  FoldGuardResult total;
  const size_t n = rows * gates;
  if (rows == 0 || gates == 0 || values.size() != n || folds.size() != n || nyquist.size() < rows ||
      n >= (uint64_t{1} << 32) || (!speakers.empty() && speakers.size() != n))
    return total;
  Plain p{{{rows, gates, closed && rows > 2}, values, folds, nyquist}, usable_spans(spans, rows),
          std::vector<float>(rows, 0.0f), {}, speakers, std::vector<uint8_t>(speakers.begin(), speakers.end()), {}};
  for (size_t r = 0; r < rows; ++r) p.step[r] = fold_step(nyquist[r]);
  // The stamps stay with the thread between calls, so that a call clears no grid (a stamp left
  // by an earlier call is older than every one a later call gives). A call made while the
  // thread's stamps are in use (a task taken up while waiting) takes its own.
  thread_local Scratch shared;
  Scratch mine;
  Scratch& scratch = shared.busy ? mine : shared;
  scratch.busy = true;
  for (Stamps* s : {&scratch.own, &scratch.walk, &scratch.judged}) {
    if (s->at.size() < n) s->at.resize(n, 0);
  }
  if (scratch.outs.size() < n) scratch.outs.resize(n);
  p.outs = std::span<float>(scratch.outs.data(), n);
  p.set_outs();
  if (!p.speakers.empty()) p.grow_speakers();
  std::vector<uint32_t> seeds = jump_gates(p);
  std::vector<uint32_t> round_stepped;
  for (int round = 0; round < PLAIN_ROUNDS && !seeds.empty(); ++round) {
    round_stepped.clear();
    const FoldGuardResult r = one_round(p, seeds, folds, round_stepped, scratch.own, scratch.walk, scratch.judged);
    if (r.gates_moved == 0) break;
    total.patches_moved += r.patches_moved;
    total.gates_moved += r.gates_moved;
    if (stepped != nullptr) stepped->insert(stepped->end(), round_stepped.begin(), round_stepped.end());
    if (!p.speakers.empty()) {
      for (const uint32_t i : round_stepped) p.speakers[i] = 1;
    }
    seeds = jump_gates_near(p, round_stepped);
  }
  scratch.busy = false;
  return total;
}

void unfold_plain_folds_coded(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                              size_t rows, size_t gates, bool closed, RowSpans spans, std::vector<uint16_t>& codes,
                              FoldGuardResult& result) {
  std::vector<uint32_t> stepped;
  const FoldGuardResult plain = unfold_plain_folds(values, folds, nyquist, rows, gates, closed, &stepped, spans);
  if (stepped.empty()) return;
  result.patches_moved += plain.patches_moved;
  result.gates_moved += plain.gates_moved;
  std::vector<uint8_t> changed(rows * gates, 0);
  for (const uint32_t i : stepped) changed[i] = 1;
  recode_changed_rows(values, folds, changed, nyquist, rows, gates, spans, codes);
}

}  // namespace mirvok_radar_correct
