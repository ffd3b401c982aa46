#include "mirvok_radar_correct/fold_guard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>


#include <tbb/parallel_invoke.h>

#include "mirvok_radar_correct/region_core.h"
#include "mirvok_radar_correct/sweep_grid.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

namespace {

constexpr int32_t MAX_SHIFT = 10;
constexpr int PASSES = 2;

// Values with their folds applied, row by row; rows without a valid Nyquist velocity keep theirs.
void unfold(std::span<const float> values, std::span<const int32_t> folds, std::span<const float> nyquist,
            size_t rows, size_t gates, std::vector<float>& u) {
  u.resize(rows * gates);
  for (size_t r = 0; r < rows; ++r) {
    const float n = nyquist[r];
    const float step = fold_step(n);
    for (size_t g = 0, i = r * gates; g < gates; ++g, ++i) u[i] = values[i] + static_cast<float>(folds[i]) * step;
  }
}

struct Grid {
  std::span<const float> values;
  std::span<int32_t> folds;
  std::span<const float> nyquist;
  size_t rows;
  size_t gates;
  bool closed;
  // Scratch kept across passes: the unfolded values.
  std::vector<float> u;
  // The sweep's jump count with the current folds.
  size_t jumps = 0;
  // The gates a patch move can change the verdict of, and a stamp per gate that lists each once.
  std::vector<uint32_t> list;
  std::vector<uint32_t> stamp;
  uint32_t epoch = 0;

  // Lists patch p's gates and their eight neighbours (rays wrapping as the jump count does).
  void touched(std::span<const uint32_t> start, std::span<const uint32_t> members, const region_core::GridRuns& runs,
               uint32_t p) {
    if (stamp.empty()) stamp.assign(rows * gates, 0);
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
    list.clear();
    const bool wrap = closed && rows > 1;
    auto add = [&](size_t i) {
      if (stamp[i] != epoch) {
        stamp[i] = epoch;
        list.push_back(static_cast<uint32_t>(i));
      }
    };
    for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
      const uint32_t run = members[k];
      const size_t r = runs.start[run] / gates;
      const size_t g0 = runs.start[run] % gates;
      const size_t g1 = g0 + (runs.end[run] - runs.start[run]);  // one past the run's last gate
      const size_t lo = g0 == 0 ? 0 : g0 - 1;
      const size_t hi = std::min(g1 + 1, gates);
      auto add_row = [&](size_t rr) {
        for (size_t g = lo; g < hi; ++g) add(rr * gates + g);
      };
      add_row(r);
      if (r > 0) {
        add_row(r - 1);
      } else if (wrap) {
        add_row(rows - 1);
      }
      if (r + 1 < rows) {
        add_row(r + 1);
      } else if (wrap) {
        add_row(0);
      }
    }
  }

  void fill_out(std::vector<float>& u) const { unfold(values, folds, nyquist, rows, gates, u); }

  // The jump threshold of two rows: the smaller valid Nyquist velocity, NaN without one.
  [[nodiscard]] float pair_nyquist(size_t a, size_t b) const {
    return mirvok_radar_correct::pair_nyquist(nyquist[a], nyquist[b]);
  }
};

// One pass: patches of smooth output (neighbours within half the Nyquist velocity) whose border
// jumps by more than Nyquist are moved by the whole intervals most of their border pairs ask
// for, when that at least halves the border's jumps and lowers the sweep's jump count.
// Smaller patches go first.
size_t one_pass(Grid& grid, FoldGuardResult& result, std::span<uint8_t> moved) {
  std::vector<float>& u = grid.u;
  grid.fill_out(u);
  // Patches: gates joined where neighbours lie within half the pair's jump threshold.
  const bool wrap = grid.closed && grid.rows > 2;
  auto smooth = [&](size_t i, size_t j, float m) { return std::fabs(u[i] - u[j]) <= 0.5f * m; };
  const region_core::GridRuns runs = region_core::label_runs(
      grid.rows, grid.gates, wrap, [&](size_t i) { return std::isfinite(u[i]); },
      [&](size_t i, size_t r) { return smooth(i, i + 1, grid.pair_nyquist(r, r)); },
      [&](size_t i, size_t j, size_t r, size_t s) { return smooth(i, j, grid.pair_nyquist(r, s)); });
  const size_t patches = runs.sizes.size();
  const std::vector<uint32_t>& size = runs.sizes;

  // Only patches with a jumping border are worth a look. Gates of one run never jump, so the
  // jumping pairs lie between neighbouring runs of a ray or where runs of two rays overlap.
  std::vector<uint8_t> rough(patches, 0);
  bool any_jump = false;
  for (size_t r = 0; r < grid.rows; ++r) {
    const float m = grid.pair_nyquist(r, r);
    for (size_t k = runs.row_first[r]; k + 1 < runs.row_first[r + 1]; ++k) {
      const size_t i = runs.end[k] - 1;
      if (runs.start[k + 1] != i + 1 || !(std::fabs(u[i] - u[i + 1]) > m)) continue;
      any_jump = true;
      if (runs.label[k] != runs.label[k + 1]) rough[runs.label[k]] = rough[runs.label[k + 1]] = 1;
    }
  }
  auto rough_across = [&](size_t r, size_t s) {
    const float m = grid.pair_nyquist(r, s);
    const size_t ra = r * grid.gates;
    const size_t rs = s * grid.gates;
    runs.for_each_overlap(r, s, grid.gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
      const uint32_t la = runs.label[a];
      const uint32_t lb = runs.label[b];
      if (la == lb ? any_jump : rough[la] && rough[lb]) return;
      for (size_t g = lo; g < hi; ++g) {
        if (std::fabs(u[ra + g] - u[rs + g]) > m) {
          any_jump = true;
          if (la != lb) rough[la] = rough[lb] = 1;
          return;
        }
      }
    });
  };
  for (size_t r = 0; r + 1 < grid.rows; ++r) rough_across(r, r + 1);
  if (wrap) rough_across(grid.rows - 1, 0);
  // A sweep without a jumping neighbour pair has nothing to move.
  if (!any_jump) return 0;

  // The runs of each patch, in gate order.
  std::vector<uint32_t> start(patches + 1, 0);
  for (size_t k = 0; k < runs.label.size(); ++k) ++start[runs.label[k] + 1];
  for (size_t p = 0; p < patches; ++p) start[p + 1] += start[p];
  std::vector<uint32_t> members(runs.label.size());
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (size_t k = 0; k < runs.label.size(); ++k) members[at[runs.label[k]]++] = static_cast<uint32_t>(k);
  }
  // The border pairs (own gate, outside gate) of every rough patch: its gates' four neighbours
  // (rays wrapping as above) that lie in another patch. They meet where two runs of a ray touch
  // and where runs of two rays overlap.
  auto each_border = [&](auto&& add) {
    for (size_t r = 0; r < grid.rows; ++r) {
      for (size_t k = runs.row_first[r]; k + 1 < runs.row_first[r + 1]; ++k) {
        const uint32_t i = runs.end[k] - 1;
        if (runs.start[k + 1] != i + 1 || runs.label[k] == runs.label[k + 1]) continue;
        add(runs.label[k], i, i + 1);
        add(runs.label[k + 1], i + 1, i);
      }
    }
    auto across = [&](size_t r, size_t s) {
      const size_t ra = r * grid.gates;
      const size_t rs = s * grid.gates;
      runs.for_each_overlap(r, s, grid.gates, [&](size_t a, size_t b, size_t lo, size_t hi) {
        const uint32_t la = runs.label[a];
        const uint32_t lb = runs.label[b];
        if (la == lb || (!rough[la] && !rough[lb])) return;
        for (size_t g = lo; g < hi; ++g) {
          add(la, static_cast<uint32_t>(ra + g), static_cast<uint32_t>(rs + g));
          add(lb, static_cast<uint32_t>(rs + g), static_cast<uint32_t>(ra + g));
        }
      });
    };
    for (size_t r = 0; r + 1 < grid.rows; ++r) across(r, r + 1);
    if (wrap) across(grid.rows - 1, 0);
  };
  std::vector<uint32_t> first(patches + 1, 0);
  each_border([&](uint32_t p, uint32_t, uint32_t) { first[p + 1] += rough[p]; });
  for (size_t p = 0; p < patches; ++p) first[p + 1] += first[p];
  std::vector<std::pair<uint32_t, uint32_t>> pairs(first[patches]);
  {
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    each_border([&](uint32_t p, uint32_t i, uint32_t j) {
      if (rough[p]) pairs[at[p]++] = {i, j};
    });
  }
  std::vector<uint32_t> order;
  for (uint32_t p = 0; p < patches; ++p) {
    if (rough[p]) order.push_back(p);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return size[a] < size[b]; });

  size_t moves = 0;
  struct Border {
    float d;  // patch gate minus outside gate
    float n;  // the patch gate's Nyquist velocity
    float m;  // the pair's jump threshold
  };
  std::vector<Border> border;
  for (const uint32_t p : order) {
    // The border pairs, and the whole-interval shift most of them ask for.
    border.clear();
    std::array<uint32_t, 2 * MAX_SHIFT + 1> votes{};
    bool movable = true;
    for (uint32_t k = start[p]; k < start[p + 1] && movable; ++k) {
      movable = valid_nyquist(grid.nyquist[runs.start[members[k]] / grid.gates]);
    }
    if (!movable) continue;
    for (uint32_t k = first[p]; k < first[p + 1]; ++k) {
      const auto [i, j] = pairs[k];
      const float ni = grid.nyquist[i / grid.gates];
      const float nj = grid.nyquist[j / grid.gates];
      const float m = valid_nyquist(nj) ? std::min(ni, nj) : ni;
      const float d = u[i] - u[j];
      border.push_back({d, ni, m});
      const float q = std::round(-d / (ni + ni));
      if (std::fabs(q) <= static_cast<float>(MAX_SHIFT)) ++votes[static_cast<size_t>(q + MAX_SHIFT)];
    }
    if (!movable || border.empty()) continue;
    int32_t s = 0;
    uint32_t best = 0;
    for (int32_t k = -MAX_SHIFT; k <= MAX_SHIFT; ++k) {
      if (k != 0 && votes[static_cast<size_t>(k + MAX_SHIFT)] > best) {
        best = votes[static_cast<size_t>(k + MAX_SHIFT)];
        s = k;
      }
    }
    if (s == 0) continue;
    size_t now = 0, after = 0;
    for (const Border& b : border) {
      now += std::fabs(b.d) > b.m;
      after += std::fabs(b.d + static_cast<float>(s) * (b.n + b.n)) > b.m;
    }
    if (!(after < now && 2 * after <= now)) continue;
    bool in_range = true;
    for (uint32_t k = start[p]; k < start[p + 1] && in_range; ++k) {
      const uint32_t run = members[k];
      for (size_t i = runs.start[run]; i < runs.end[run] && in_range; ++i) {
        const int32_t f = grid.folds[i];
        in_range = std::abs(f + s) <= MAX_FOLD || std::abs(f + s) < std::abs(f);
      }
    }
    if (!in_range) continue;
    // The move must lower the sweep's jump count. Only the patch's gates and their eight
    // neighbours can change their verdict, so the count is taken over those before and after.
    grid.touched(start, members, runs, p);
    const size_t jumps_before = listed_jump_count(u, grid.nyquist, grid.rows, grid.gates, grid.closed, grid.list);
    auto shift_u = [&](int32_t by) {
      for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
        const uint32_t run = members[k];
        const float ni = grid.nyquist[runs.start[run] / grid.gates];
        for (size_t i = runs.start[run]; i < runs.end[run]; ++i) u[i] += static_cast<float>(by) * (ni + ni);
      }
    };
    shift_u(s);
    const size_t jumps_after = listed_jump_count(u, grid.nyquist, grid.rows, grid.gates, grid.closed, grid.list);
    if (!(jumps_after < jumps_before)) {
      // Undone by recomputing from the folds, so no rounding of the shift stays behind.
      for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
        const uint32_t run = members[k];
        const float n = grid.nyquist[runs.start[run] / grid.gates];
        for (size_t i = runs.start[run]; i < runs.end[run]; ++i) {
          u[i] = grid.values[i] + static_cast<float>(grid.folds[i]) * (n + n);
        }
      }
      continue;
    }
    grid.jumps -= jumps_before - jumps_after;
    for (uint32_t k = start[p]; k < start[p + 1]; ++k) {
      const uint32_t run = members[k];
      const float ni = grid.nyquist[runs.start[run] / grid.gates];
      for (size_t i = runs.start[run]; i < runs.end[run]; ++i) {
        grid.folds[i] += s;
        u[i] = grid.values[i] + static_cast<float>(grid.folds[i]) * (ni + ni);
        if (!moved.empty()) moved[i] = 1;
      }
    }
    ++moves;
    ++result.patches_moved;
    result.gates_moved += size[p];
  }
  return moves;
}

// How much the folded jump count changed when the gates of `put_back` went from the folds
// listed with them to fold 0: only those gates and their eight neighbours
// can change their verdict.
int64_t put_back_change(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                        size_t rows, size_t gates, bool closed,
                        const std::vector<std::pair<uint32_t, int32_t>>& put_back) {
  std::vector<uint32_t> around;
  around.reserve(put_back.size() * 9);
  const SweepGrid grid{rows, gates, closed && rows > 1};
  for (const auto& [i, fold] : put_back) {
    around.push_back(i);
    grid.each_touching(i, [&](size_t j) { around.push_back(static_cast<uint32_t>(j)); });
  }
  std::sort(around.begin(), around.end());
  around.erase(std::unique(around.begin(), around.end()), around.end());
  // The gates put back hold fold 0 now; they are given their old folds for the count before.
  const auto now = static_cast<int64_t>(listed_folded_jump_count(values, folds, nyquist, rows, gates, closed, around));
  for (const auto& [i, fold] : put_back) folds[i] = fold;
  const auto before = static_cast<int64_t>(listed_folded_jump_count(values, folds, nyquist, rows, gates, closed, around));
  for (const auto& [i, fold] : put_back) folds[i] = 0;
  return now - before;
}

FoldGuardResult finish_guard(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                             size_t rows, size_t gates, bool closed, std::span<uint8_t> moved,
                             std::optional<int64_t> known_change, std::optional<FoldEvidence> evidence,
                             RowSpans spans, FoldGuardResult result, std::span<const uint64_t> value_bits);

}  // namespace

FoldGuardResult guard_folds(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                            size_t rows, size_t gates, bool closed, std::span<uint8_t> moved,
                            std::optional<int64_t> known_change, std::optional<FoldEvidence> evidence,
                            RowSpans spans, std::span<const uint64_t> value_bits) {
  FoldGuardResult result;
  if (rows == 0 || gates == 0 || gates > values.size() / rows) return result;
  const size_t n = rows * gates;
  if (values.size() != n || folds.size() != n || nyquist.size() < rows || n >= (uint64_t{1} << 32)) return result;
  if (!moved.empty() && moved.size() != n) moved = {};
  // Folds the raw data do not show are dropped first, whatever the jumps say; a known jump
  // change follows from the gates around the ones put back.
  std::vector<std::pair<uint32_t, int32_t>> put_back;
  if (evidence) {
    // Without a known jump change, that of the folds as they come is counted (beside the
    // evidence step, on a copy of them, when another thread is at hand); either way it is
    // brought up to date around the gates the step put back.
    size_t dropped = 0;
    auto drop = [&] {
      dropped = drop_unsupported_folds(values, folds, nyquist, rows, gates, closed, *evidence, moved, result, &put_back,
                                       true, spans, nullptr, nullptr, value_bits);
    };
    auto count = [&](std::span<const int32_t> given) {
      known_change = folded_jump_change(values, given, nyquist, rows, gates, closed, spans);
    };
    if (known_change) {
      drop();
    } else if (more_than_one_thread()) {
      const std::vector<int32_t> given(folds.begin(), folds.end());
      tbb::parallel_invoke([&] { count(given); }, drop);
    } else {
      count(folds);
      drop();
    }
    if (dropped > 0) *known_change += put_back_change(values, folds, nyquist, rows, gates, closed, put_back);
  }
  return finish_guard(values, folds, nyquist, rows, gates, closed, moved, known_change, evidence, spans, result,
                      value_bits);
}

FoldGuardResult guard_folds_after_evidence(std::span<const float> values, std::span<int32_t> folds,
                                           std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                           std::span<uint8_t> moved, int64_t known_change, FoldEvidence evidence,
                                           RowSpans spans, const EvidenceStep& step,
                                           std::span<const uint64_t> value_bits) {
  if (rows == 0 || gates == 0 || gates > values.size() / rows) return step.result;
  const size_t n = rows * gates;
  if (values.size() != n || folds.size() != n || nyquist.size() < rows || n >= (uint64_t{1} << 32)) return step.result;
  if (!moved.empty() && moved.size() != n) moved = {};
  if (!step.put_back.empty()) known_change += put_back_change(values, folds, nyquist, rows, gates, closed, step.put_back);
  return finish_guard(values, folds, nyquist, rows, gates, closed, moved, known_change, evidence, spans, step.result,
                      value_bits);
}

namespace {

// What the guard does after its first evidence step, from the jump change of the folds as they
// stand then (counted here when not known).
FoldGuardResult finish_guard(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                             size_t rows, size_t gates, bool closed, std::span<uint8_t> moved,
                             std::optional<int64_t> known_change, std::optional<FoldEvidence> evidence,
                             RowSpans spans, FoldGuardResult result, std::span<const uint64_t> value_bits) {
  const size_t n = rows * gates;
  // A method's output that jumps no more often than its input stands as it is.
  const int64_t change =
      known_change ? *known_change : folded_jump_change(values, folds, nyquist, rows, gates, closed, spans);
  if (change <= 0) return result;
  const size_t raw_jumps = jump_count(values, nyquist, rows, gates, closed);
  Grid grid{values, folds, nyquist, rows, gates, closed, {}, 0, {}, {}, 0};
  grid.jumps = raw_jumps + static_cast<size_t>(change);
  size_t moves_back = 0;
  for (int pass = 0; pass < PASSES && grid.jumps > 0; ++pass) {
    const size_t made = one_pass(grid, result, moved);
    moves_back += made;
    if (made == 0) break;
  }
  // The moves back are held to the same evidence as the method's own folds.
  std::vector<std::pair<uint32_t, int32_t>> put_back;
  if (evidence && moves_back > 0 &&
      drop_unsupported_folds(values, folds, nyquist, rows, gates, closed, *evidence, moved, result, &put_back, true,
                             spans, nullptr, nullptr, value_bits) > 0) {
    grid.jumps = static_cast<size_t>(static_cast<int64_t>(grid.jumps) +
                                     put_back_change(values, folds, nyquist, rows, gates, closed, put_back));
  }
  if (grid.jumps > raw_jumps) {
    for (size_t i = 0; i < n; ++i) {
      if (folds[i] != 0 && !moved.empty()) moved[i] = 1;
      folds[i] = 0;
    }
    result.reverted = true;
  }
  return result;
}

}  // namespace

}  // namespace mirvok_radar_correct
