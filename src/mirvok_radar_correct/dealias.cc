#include "mirvok_radar_correct/dealias.h"
#include "mirvok_radar_correct/noise.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/grid_pool.h"
#include "mirvok_radar_correct/lone_lifts.h"
#include "mirvok_radar_correct/plain_folds.h"
#include "mirvok_radar_correct/region_core.h"

namespace mirvok_radar_correct {

namespace {

// The neighbour check mends a gate only more than this many Nyquist velocities from its
// neighbours' median: a jump near a whole interval, as a fold shows.
constexpr float FOLD_JUMP = 1.5f;
// The region method joins touching gates only; its guard bridges no more than a gate or two
// without a value, so areas apart (which the method unfolds each by itself) are judged apart.
constexpr size_t REGION_BRIDGE = 2;

// The largest code step T such that codes at most T apart always decode to values at most n
// apart: each decoded value is off by at most 3276.8 × 2⁻²⁴ and their difference by as much
// again, below 0.001 in all, so a margin of 0.01 m/s holds. −1 when no step is that close.
int32_t close_code_step(float n) {
  const double t = std::floor((static_cast<double>(n) - 0.01) * 10.0);
  if (!(t >= 0.0)) return -1;
  return t >= 65535.0 ? 65535 : static_cast<int32_t>(t);
}

// Whether b has a value and lies more than `step` codes from a.
bool maybe_far(uint16_t a, uint16_t b, int32_t step) {
  return b != 0 && std::abs(int32_t{a} - int32_t{b}) > step;
}

// a − b where a > b, else 0: an unsigned saturating difference, written without a branch so
// that sixteen of them become a few vector instructions.
uint16_t less_or_zero(uint16_t a, uint16_t b) {
  const auto d = static_cast<uint16_t>(a - b);
  return static_cast<uint16_t>(d & -static_cast<uint16_t>(d <= a));
}

// Whether any of the sixteen gates from `here` has a value and a neighbour (above, below, left
// or right; all of them exist) that maybe_far finds. In 16-bit lanes: |c − b| is the larger of
// the two saturating differences, and it exceeds the step where taking the step off leaves
// something (a step of 65535 or more leaves nothing). Without a step (−1) every valued pair is
// far, and the gates are judged one by one.
bool any_maybe_far(const uint16_t* here, const uint16_t* up, const uint16_t* down, int32_t step) {
  if (step < 0) return true;
  const auto t = static_cast<uint16_t>(std::min(step, int32_t{65535}));
  uint16_t any = 0;
  for (size_t k = 0; k < 16; ++k) {
    const uint16_t c = here[k];
    const auto far = [&](uint16_t b) {
      const auto d = static_cast<uint16_t>(less_or_zero(c, b) | less_or_zero(b, c));
      return static_cast<uint16_t>(less_or_zero(d, t) & -static_cast<uint16_t>(b != 0));
    };
    any |= static_cast<uint16_t>((far(up[k]) | far(down[k]) | far(here[k - 1]) | far(here[k + 1])) &
                                 -static_cast<uint16_t>(c != 0));
  }
  return any != 0;
}

}  // namespace

void neighbour_check(std::vector<uint16_t>& codes, std::span<const float> nyquist, size_t rows, size_t gates,
                     RowSpans spans) {
  if (rows < 3 || gates < 3 || codes.size() != rows * gates) return;
  spans = usable_spans(spans, rows);
  // Every row is judged on the codes as they were before the check, so rows are checked in
  // parallel blocks; the few mended codes are kept per row and written after all rows are judged.
  // Codes too close to differ by more than N (most gates) are passed over without decoding.
  const uint16_t* snapshot = codes.data();
  std::vector<std::vector<std::pair<size_t, uint16_t>>> mended(rows);
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  auto value = [](uint16_t code) { return code == 0 ? NaN : vraddh_value(code); };
  auto check_row = [&](size_t r) {
    const float n = r < nyquist.size() ? nyquist[r] : NaN;
    if (!std::isfinite(n)) return;
    // Only a gate with a neighbour farther than the jump that shows a fold can be mended.
    const float jump = FOLD_JUMP * n;
    const int32_t step = close_code_step(jump);
    const uint16_t* here = snapshot + r * gates;
    const uint16_t* up = r > 0 ? here - gates : nullptr;
    const uint16_t* down = r + 1 < rows ? here + gates : nullptr;
    size_t judged_until = 0;  // gates below it are judged one by one
    // Only gates with a code are judged, and they lie in the row's span.
    const RowSpan span = span_of(spans, r, gates);
    for (size_t g = span.first; g < span.end; ++g) {
      if (g + 4 <= gates) {
        uint64_t four = 0;
        std::memcpy(&four, here + g, sizeof four);
        if (four == 0) {
          g += 3;
          continue;
        }
      }
      // Inside the grid, sixteen gates of which none has a value with a neighbour more than
      // `step` codes away are passed over in one test without branches on the codes.
      if (up != nullptr && down != nullptr && g >= judged_until && g > 0 && g + 17 <= gates) {
        if (!any_maybe_far(here + g, up + g, down + g, step)) {
          g += 15;
          continue;
        }
        judged_until = g + 16;
      }
      const uint16_t c = here[g];
      if (c == 0) continue;
      if (!((up != nullptr && maybe_far(c, up[g], step)) || (down != nullptr && maybe_far(c, down[g], step)) ||
            (g > 0 && maybe_far(c, here[g - 1], step)) || (g + 1 < gates && maybe_far(c, here[g + 1], step))))
        continue;
      const float own = vraddh_value(c);
      // Most gates have no neighbour farther than N (a missing one never is): nothing to mend.
      const float above = up != nullptr ? value(up[g]) : NaN;
      const float below = down != nullptr ? value(down[g]) : NaN;
      const float left = g > 0 ? value(here[g - 1]) : NaN;
      const float right = g + 1 < gates ? value(here[g + 1]) : NaN;
      const bool any_far = (up != nullptr && std::fabs(own - above) > jump) ||
                           (down != nullptr && std::fabs(own - below) > jump) ||
                           (g > 0 && std::fabs(own - left) > jump) || (g + 1 < gates && std::fabs(own - right) > jump);
      if (!any_far) continue;
      std::array<float, 4> vals{};
      size_t count = 0;
      bool far = false;
      auto take = [&](float x) {
        if (std::isnan(x)) return;
        vals[count++] = x;
        far = far || std::fabs(own - x) > jump;
      };
      if (r > 0) take(above);
      if (r + 1 < rows) take(below);
      if (g > 0) take(left);
      if (g + 1 < gates) take(right);
      // The median is one of the values: when none is farther than N from own, neither is it.
      if (count < 3 || !far) continue;
      // Insertion sort of at most four decoded (finite) values.
      for (size_t a = 1; a < count; ++a) {
        for (size_t b = a; b > 0 && vals[b] < vals[b - 1]; --b) std::swap(vals[b], vals[b - 1]);
      }
      // A gate is mended only where its jump to the neighbours' median shows a fold: more than
      // one and a half Nyquist velocities, which the move brings within half of one. A noise gate
      // in calm wind lies less than that from its neighbours far more often than not.
      const float m = vals[count / 2];
      if (std::fabs(own - m) > jump) {
        const int32_t k = mirvok_radar_base::saturating_round<int32_t>((m - own) / (2.0f * n));
        mended[r].emplace_back(r * gates + g, vraddh_code(own + 2.0f * n * static_cast<float>(k)));
      }
    }
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 16), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) check_row(r);
  });
  for (size_t r = 0; r < rows; ++r) {
    for (const auto& [i, code] : mended[r]) codes[i] = code;
  }
}

namespace {

// The whole intervals a solution's folds are centred by: their mean over the gates with a value
// in rows with a Nyquist velocity, rounded half to even. The solution's runs hold every gate with
// a value, each with its region's fold, so the mean is taken over the runs.
int32_t centring_shift(const VelocityInput& in, const region_core::RunSolve& solved) {
  if (solved.solve.region_sizes.empty()) return 0;
  const region_core::GridRuns& runs = solved.runs;
  int64_t sum = 0;
  int64_t count = 0;
  for (size_t k = 0; k < runs.start.size(); ++k) {
    if (!std::isfinite(in.nyquist[runs.start[k] / in.gates])) continue;
    const int64_t length = runs.end[k] - runs.start[k];
    sum += solved.solve.region_folds[runs.label[k]] * length;
    count += length;
  }
  return count == 0 ? 0
                    : mirvok_radar_base::saturating_cast<int32_t>(
                          std::nearbyint(static_cast<double>(sum) / static_cast<double>(count)));
}

// Calls `f(start, end, fold)` for each of a solution's runs whose gates move (a non-zero fold),
// in gate order.
template <typename F>
void for_each_moved_run(const region_core::RunSolve& solved, F&& f) {
  if (solved.solve.region_sizes.empty()) return;
  const region_core::GridRuns& runs = solved.runs;
  for (size_t k = 0; k < runs.start.size(); ++k) {
    const int32_t fold = solved.solve.region_folds[runs.label[k]];
    if (fold != 0) f(runs.start[k], runs.end[k], fold);
  }
}

// The gates a solution moves, runs of one fold that touch joined into one span: two solutions
// hold the same folds where their spans are equal, however their regions cut the gates.
struct MovedSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  int32_t fold = 0;
  friend bool operator==(const MovedSpan&, const MovedSpan&) = default;
};
std::vector<MovedSpan> moved_spans(const region_core::RunSolve& solved) {
  std::vector<MovedSpan> out;
  for_each_moved_run(solved, [&](auto start, auto end, int32_t fold) {
    if (!out.empty() && out.back().end == start && out.back().fold == fold) {
      out.back().end = end;
    } else {
      out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end), fold});
    }
  });
  return out;
}

Field dealias_read_velocity(const VelocityInput& in, const Field& velocity, FoldGuardResult* guard) {
  const bool closed = closed_sweep(in.azimuths);
  const RowSpans spans = usable_spans(in.spans, in.rows);
  // Both solves start from one pass over the grid.
  const region_core::SweepCut cut = in.values.empty()
                                        ? region_core::SweepCut{}
                                        : region_core::cut_sweep(in.values, in.nyquist, in.rows, in.gates, spans);
  // Regions joined by small jumps alone may chain across the whole Nyquist interval through
  // sheared or noisy gates and so hold folded and unfolded gates at once; regions kept within
  // quarters of the interval cannot, but cut smooth wind into more pieces. Of the two
  // solutions the one that leaves fewer jumps is kept (the first on a tie), the same at any
  // thread count.
  // Both are judged in one fold grid, by their change of the raw sweep's jump count, which only
  // the gates next to a fold can make (none without one). A solution is painted onto its runs
  // with a non-zero fold and wiped from them again, so one grid serves both; the free solution
  // is judged while the band-limited one is solved. With more than one thread at hand each is
  // judged in a grid of its own beside the other.
  const bool apart = more_than_one_thread();
  // With another thread at hand, a large sweep's grids are made room for here (on this thread,
  // whose heap then serves them again on the next call) and cleared on the free solution's
  // thread, beside the band-limited solve, rather than before it. A small sweep's come from the
  // grids this thread keeps.
  const bool clear_beside = apart && in.values.size() > SMALL_GRID_GATES;
  std::vector<int32_t> folds;
  std::vector<int32_t> banded_folds;
  if (clear_beside) {
    folds.reserve(in.values.size());
    banded_folds.reserve(in.values.size());
  } else {
    folds = take_grid(in.values.size(), int32_t{0});
  }
  // The runs of a solution whose gates move, in gate order.
  auto moved_runs = [](const region_core::RunSolve& solved) {
    GateRuns out;
    for_each_moved_run(solved, [&](auto start, auto end, int32_t) { out.emplace_back(start, end); });
    return out;
  };
  // Paints a solution's folds (or zeros, to wipe it); returns the number of gates that move.
  auto paint = [](std::vector<int32_t>& grid, const region_core::RunSolve& solved, bool wipe) {
    size_t moved = 0;
    for_each_moved_run(solved, [&](auto start, auto end, int32_t fold) {
      std::fill(grid.begin() + start, grid.begin() + end, wipe ? 0 : fold);
      moved += end - start;
    });
    return moved;
  };
  auto change_of = [&](std::vector<int32_t>& grid, const region_core::RunSolve& solved) {
    return paint(grid, solved, false) > 0
               ? folded_jump_change(in.values, grid, in.nyquist, in.rows, in.gates, closed, spans)
               : int64_t{0};
  };
  region_core::RunSolve free_solve;
  region_core::RunSolve banded_solve;
  const region_core::RunSolve* kept = &free_solve;  // the solution `folds` come to hold
  int64_t free_change = 0;
  // With more than one thread, the band-limited solution (the one most folded sweeps keep) has
  // its first evidence step made on a guess beside the two jump changes; the guess is given up as
  // soon as both changes are known and the other solution is kept, and used as it is otherwise.
  // A solution that moves few gates has a short evidence step, not worth the copy and the wait
  // for a guess given up.
  constexpr size_t GUESS_GATES = 4096;
  EvidenceStep guessed_step;
  // The codes of the banded folds, made beside the guess once its jump change is counted, and the
  // gates whose folds the guess and the guard change: the codes of their rows are made again.
  std::vector<uint16_t> guessed_codes;
  std::vector<uint8_t> guess_changed;
  if (clear_beside) guess_changed.reserve(in.values.size());
  // The band-limited solution's grids (its folds and the gates its guess changes) are cleared by
  // the free solution's thread before that solve, or by the band-limited one when it needs them
  // first; a thread that finds them being cleared by the other waits for it (0: not begun, 1:
  // being cleared, 2: clear). The room is made already, so clearing cannot fail half-way.
  std::atomic<int> banded_grids{0};
  auto clear_banded_grids = [&](bool wait) {
    int expected = 0;
    if (banded_grids.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      banded_folds.assign(in.values.size(), 0);
      guess_changed.assign(in.values.size(), 0);
      banded_grids.store(2, std::memory_order_release);
      return;
    }
    while (wait && banded_grids.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  };
  bool guess_made = false;
  std::atomic<bool> other_kept{false};
  std::atomic<int> changes_known{0};
  int64_t banded_change = 0;
  // The band-limited solution is kept when it leaves fewer jumps; with more than one thread also
  // on a tie where both solutions hold the same folds (the same result, and its guess stands).
  bool alike = false;
  auto banded_kept = [&] { return banded_change < free_change || (banded_change == free_change && alike); };
  // Called by each jump change when it is known; the last one tells a guess whether it is needed.
  auto change_known = [&] {
    if (changes_known.fetch_add(1, std::memory_order_acq_rel) != 1) return;
    alike = banded_change == free_change && moved_spans(free_solve) == moved_spans(banded_solve);
    if (!banded_kept()) other_kept.store(true, std::memory_order_relaxed);
  };
  if (!in.values.empty()) {
    tbb::parallel_invoke(
        [&] {
          if (clear_beside) {
            folds.assign(in.values.size(), 0);
            clear_banded_grids(false);
          }
          free_solve =
              region_core::solve_cut_runs(cut, in.values, in.nyquist, in.rows, in.gates, in.azimuths, false);
          free_change = change_of(folds, free_solve);
          if (apart) {
            change_known();
          } else {
            paint(folds, free_solve, true);
          }
        },
        [&] {
          banded_solve =
              region_core::solve_cut_runs(cut, in.values, in.nyquist, in.rows, in.gates, in.azimuths, true);
          if (!apart) return;
          if (clear_beside) {
            clear_banded_grids(true);
          } else {
            banded_folds.assign(in.values.size(), 0);
          }
          const size_t moved = paint(banded_folds, banded_solve, false);
          if (moved == 0) {
            change_known();
            return;
          }
          if (moved < GUESS_GATES) {
            banded_change =
                folded_jump_change(in.values, banded_folds, in.nyquist, in.rows, in.gates, closed, spans);
            change_known();
            return;
          }
          // The guess changes banded_folds in place: they are kept only when it is made or never
          // begun. The jump change is counted on folds of its own, which are then coded.
          tbb::parallel_invoke(
              [&] {
                std::vector<int32_t> given(in.values.size(), 0);
                paint(given, banded_solve, false);
                banded_change = folded_jump_change(in.values, given, in.nyquist, in.rows, in.gates, closed, spans);
                change_known();
                if (other_kept.load(std::memory_order_relaxed)) return;
                guessed_codes = encode_dealiased(in.values, given, in.nyquist, in.rows, in.gates, spans);
              },
              [&] {
                if (other_kept.load(std::memory_order_relaxed) || centring_shift(in, banded_solve) != 0) return;
                if (!clear_beside) guess_changed.assign(in.values.size(), 0);
                const GateRuns moving = moved_runs(banded_solve);
                drop_unsupported_folds(in.values, banded_folds, in.nyquist, in.rows, in.gates, closed, REGION_BRIDGE,
                                       guess_changed, guessed_step.result, &guessed_step.put_back, true, spans,
                                       &other_kept, &moving, in.value_bits);
                guess_made = !other_kept.load(std::memory_order_relaxed);
              });
        });
    if (!apart) banded_change = change_of(folds, banded_solve);
    if (banded_kept()) {
      free_change = banded_change;
      kept = &banded_solve;
      if (apart) folds.swap(banded_folds);
    } else {
      guess_made = false;
      if (!apart) {
        paint(folds, banded_solve, true);
        paint(folds, free_solve, false);
      }
    }
  }
  // Each component keeps its largest region where it is, which on strong wind is often a folded
  // area: the whole sweep then comes out an interval off. The folds are centred instead, as the
  // Py-ART-style method centres them: their gate-weighted mean, rounded half to even, is taken
  // off every gate (rows without a Nyquist velocity are never unfolded and do not count).
  std::optional<int64_t> known = free_change;
  if (const int32_t shift = guess_made ? 0 : centring_shift(in, *kept); shift != 0) {
    for (size_t r = 0; r < in.rows; ++r) {
      if (!std::isfinite(in.nyquist[r])) continue;
      const RowSpan span = span_of(spans, r, in.gates);
      for (size_t i = r * in.gates + span.first; i < r * in.gates + span.end; ++i) {
        if (std::isfinite(in.values[i])) folds[i] -= shift;
      }
    }
    known.reset();
  }
  FoldGuardResult guarded;
  std::vector<uint16_t> codes;
  if (guess_made) {
    guarded = guard_folds_after_evidence(in.values, folds, in.nyquist, in.rows, in.gates, closed, guess_changed,
                                         *known, REGION_BRIDGE, spans, guessed_step, in.value_bits);
    codes = std::move(guessed_codes);
    if (guarded.patches_moved > 0 || guarded.reverted) {
      recode_changed_rows(in.values, folds, guess_changed, in.nyquist, in.rows, in.gates, spans, codes);
    }
  } else {
    guarded = guard_folds(in.values, folds, in.nyquist, in.rows, in.gates, closed, {}, known, REGION_BRIDGE, spans,
                          in.value_bits);
    codes = encode_dealiased(in.values, folds, in.nyquist, in.rows, in.gates, spans);
  }
  // Small clusters lifted far beyond the interval beside nothing of their value go back, and
  // specks whose fold the data show plainly go to their surroundings (a sweep the guard put back
  // to its raw values stays so).
  if (!guarded.reverted) {
    drop_lone_lifts_coded(in.values, folds, in.nyquist, in.rows, in.gates, closed, spans, codes, guarded);
    unfold_plain_folds_coded(in.values, folds, in.nyquist, in.rows, in.gates, closed, spans, codes, guarded);
  }
  if (guard != nullptr) *guard = guarded;
  // The gaps filled for the solve have no value, also for the neighbour check: a gate it mends
  // has three real neighbours.
  for (const uint32_t i : in.filled) codes[i] = 0;
  // Single gates are mended only on a sweep whose regions show a fold: on one without, a gate
  // far from its neighbours is noise, not a fold.
  if (std::any_of(folds.begin(), folds.end(), [](int32_t f) { return f != 0; })) {
    neighbour_check(codes, in.nyquist, in.rows, in.gates, spans);
  }
  keep_grid(std::move(folds));
  code_noise_raw(in.noise, codes);
  return dealiased_velocity_field(velocity, std::move(codes));
}

}  // namespace

Field dealias_velocity(const Sweep& sweep, const Field& velocity, FoldGuardResult* guard) {
  VelocityInput in = read_velocity(sweep, velocity);
  // Noise beside the echo is left out of the solve and keeps its raw values.
  set_noise_aside(in);
  // A speckled echo joins across its short gaps, which keep no value in the output.
  fill_short_gaps(in);
  Field out = run_alone_if(small_sweep(in), [&] { return dealias_read_velocity(in, velocity, guard); });
  keep_grid(std::move(in.values));
  return out;
}

}  // namespace mirvok_radar_correct
