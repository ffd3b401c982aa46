/*
 * Corrects the fold numbers of single gates and small patches on one tilt after its folds have
 * been decided, lowering the confidence of gates it changes. `run_gauntlet` masks rotation
 * couplets, snaps specks to their neighbours and, given a reference velocity, repairs patches and
 * then alternates box medians with plane fits for up to three rounds. The stages share the
 * caller's folds, the mask and a budget of changes taken from the number of finite gates. The last
 * two stages work on a candidate list that is built once and then kept current by `move_tracked`,
 * so patch repair, which writes folds directly, has to come before them.
 */
#include "mirvok_radar_correct/dealias_v4/repair.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_correct/dealias_v4/numeric.h"
#include "mirvok_radar_correct/dealias_v4/row_blocks.h"

namespace mirvok_radar_correct::dealias_v4::repair {

namespace {

// Insertion sort of at most four values.
template <class T, class Less>
void sort_small(T* v, size_t n, Less less) {
  // The strict comparison leaves equal values in their order, and zero or one value needs no step.
  for (size_t i = 1; i < n; ++i) {
    for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
  }
}

// A step beyond the interval lands this many Nyquist velocities or nearer to its target.
constexpr float CLOSE_AFTER_STEP = 0.25f;

}  // namespace

// The number of whole Nyquist intervals (2n) nearest to the difference d: for d = 20 and n = 8, 20
// / 16 = 1.25 gives 1.
int32_t fold_step(float d, float n) { return mirvok_radar_base::saturating_round<int32_t>(d / (n + n)); }

// The spans are kept, not copied: folds and confidence are changed in place, and the buffers must
// outlive the object. An empty reference is enough for the couplet mask and the speck snap; the
// later stages index it by gate.
Gauntlet::Gauntlet(std::span<const float> velocity, std::span<const float> nyquist, size_t rows, size_t gates,
                   bool closed, std::span<int32_t> folds, std::span<uint8_t> confidence,
                   std::span<const float> reference)
    : velocity_(velocity),
      nyquist_(nyquist),
      rows_(rows),
      gates_(gates),
      closed_(closed),
      folds_(folds),
      confidence_(confidence),
      reference_(reference),
      patch_reference_(reference),
      mask_(rows * gates, 0) {
  size_t finite_count = 0;
  for (const float v : velocity) finite_count += std::isfinite(v) ? 1 : 0;
  // At most 15 % of the finite gates, rounded down: 1000 gates allow 150 changes, while 6 gates
  // give 0.9 and so allow none.
  budget_ = static_cast<size_t>(std::floor(0.15 * static_cast<double>(finite_count)));
}

void Gauntlet::add_fold(size_t i, int32_t k) { folds_[i] = sat_add_i32(folds_[i], k); }

// Guards steps that carry a gate out of the Nyquist interval to a higher speed although the target
// itself lies inside it. Such a step has to land within a quarter of n of the target. With n = 10,
// v = -6 and target 8, one fold gives 14, which is 6 away and more than 2.5, so it is refused;
// from v = -8 towards 9.9 it gives 12, 2.1 away, and passes.
bool Gauntlet::lands_within_evidence(size_t i, int32_t k, float target, float n) const {
  const float v = value(i);
  const float v_new = v + static_cast<float>(k) * (n + n);
  if (!(std::fabs(v_new) > n && std::fabs(v_new) > std::fabs(v)) || std::fabs(target) > n) return true;
  return std::fabs(v_new - target) <= CLOSE_AFTER_STEP * n;
}

// Counts the neighbours that gate i would jump from if its value were moved by `shift`, a velocity
// and not a number of folds. Neighbours keep their present values, so calls with a trial shift and
// with 0 compare the boundary after and before a step.
size_t Gauntlet::local_boundary_count(size_t i, float shift) const {
  size_t nb[4];
  neighbours(i, nb);
  size_t count = 0;
  const float vi = value(i) + shift;
  for (const size_t j : nb) {
    if (j == NONE || !finite(j)) continue;
    const float t = threshold(i, j);
    if (std::isfinite(t) && std::fabs(vi - value(j)) > t) ++count;
  }
  return count;
}

// Returns both gates of each jumping pair, once each and in ascending order. Testing just the next
// gate and the next ray meets each pair from its first gate.
std::vector<size_t> Gauntlet::boundary_candidates() const {
  std::vector<uint8_t> marked(rows_ * gates_, 0);
  auto test = [&](size_t a, size_t b) {
    if (!finite(a) || !finite(b)) return;
    const float t = threshold(a, b);
    if (std::isfinite(t) && std::fabs(value(a) - value(b)) > t) marked[a] = marked[b] = 1;
  };
  for (size_t r = 0; r < rows_; ++r) {
    for (size_t g = 0; g < gates_; ++g) {
      const size_t i = r * gates_ + g;
      if (g + 1 < gates_) test(i, i + 1);
      if (r + 1 < rows_) test(i, i + gates_);
    }
  }
  // The last ray meets the first on a closed sweep. A single ray is left out, as it would be
  // compared with itself.
  if (closed_ && rows_ > 1) {
    for (size_t g = 0; g < gates_; ++g) test((rows_ - 1) * gates_ + g, g);
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i]) out.push_back(i);
  }
  return out;
}

// Maps a row offset onto the sweep. On a closed sweep it wraps, the second modulo handling
// negative rows: r = 1 and dr = -3 of 360 give -2 and then 358. If the sweep has fewer rays than
// the window, rows come up more than once. On an open sweep a row outside sets `ok` to false and
// returns 0, itself a valid row, so callers must test `ok` first.
size_t Gauntlet::window_row(size_t r, int64_t dr, bool& ok) const {
  const int64_t rr = static_cast<int64_t>(r) + dr;
  const auto n = static_cast<int64_t>(rows_);
  ok = true;
  if (closed_) return rr >= 0 && rr < n ? static_cast<size_t>(rr) : static_cast<size_t>(((rr % n) + n) % n);
  if (rr < 0 || rr >= n) ok = false;
  return ok ? static_cast<size_t>(rr) : 0;
}

void Gauntlet::couplet_mask(RepairDiagnostics& d) {
  // The mask is computed from the values under the folds as they stand on entry and is not renewed
  // when later stages change folds. Gates it flags are passed over by those stages.
  mask_ = widened_couplet_mask(velocity_, nyquist_, rows_, gates_, closed_,
                               [&](size_t i, size_t row) { return value_in(i, nyquist_[row]); });
  for (const uint8_t m : mask_) d.couplet_masked += m;
}

// Moves a lone gate to the fold nearest the median of its direct neighbours. The scan only takes
// notes and the folds are written afterwards, so each gate is judged against the folds from before
// this stage, however the rows are divided into blocks.
void Gauntlet::speck_snap(RepairDiagnostics& d) {
  using Note = std::pair<size_t, int32_t>;
  const std::vector<Note> notes = scan_rows_in_order<Note>(rows_, [&](size_t r0, size_t r1, std::vector<Note>& found) {
    for (size_t r = r0; r < r1; ++r) {
      const float n = nyquist_[r];
      if (!valid_nyquist(n)) continue;
      // Neighbours on the previous and next ray unfold with their own ray's Nyquist velocity,
      // which may differ from n. At the edge of an open sweep n merely fills the place, since no
      // neighbour exists there.
      const bool wraps = closed_ && rows_ > 1;
      const float n_prev = r > 0 ? nyquist_[r - 1] : wraps ? nyquist_[rows_ - 1] : n;
      const float n_next = r + 1 < rows_ ? nyquist_[r + 1] : wraps ? nyquist_[0] : n;
      for (size_t g = 0; g < gates_; ++g) {
        const size_t i = r * gates_ + g;
        if (mask_[i] || !finite(i)) continue;
        size_t nb[4];
        neighbours(r, g, nb);
        int32_t keys[4];
        size_t c = 0;
        for (int s = 0; s < 4; ++s) {
          const size_t j = nb[s];
          if (j == NONE || !finite(j)) continue;
          keys[c++] = total_key(s == 0 ? value_in(j, n_prev) : s == 1 ? value_in(j, n_next) : value_in(j, n));
        }
        // At least three finite neighbours are needed, so a corner gate of an open sweep, which
        // has two, is never snapped.
        if (c < 3) continue;
        // The middle of three, or the middle two of four, in the IEEE-754 total order.
        float median;
        if (c == 3) {
          // For keys in the order 5, 1, 3 this takes max(1, min(5, 3)) = 3.
          median = from_total_key(std::max(std::min(keys[0], keys[1]), std::min(std::max(keys[0], keys[1]), keys[2])));
        } else {
          // The larger of the two minima and the smaller of the two maxima are the middle two:
          // pairs (1, 9) and (4, 6) give 4 and 6, median 5. For (1, 2) and (8, 9) they come out as
          // 8 and 2, in reverse order.
          const int32_t lo = std::max(std::min(keys[0], keys[1]), std::min(keys[2], keys[3]));
          const int32_t hi = std::min(std::max(keys[0], keys[1]), std::max(keys[2], keys[3]));
          median = (from_total_key(std::min(lo, hi)) + from_total_key(std::max(lo, hi))) * 0.5f;
        }
        const float vi = value_in(i, n);
        // Written as a negation so that a NaN median is skipped as well. With n = 8, a gate at -5
        // among neighbours with median 10 differs by 15; 15 / 16 rounds to one fold and the gate
        // becomes 11.
        if (!(std::fabs(vi - median) > n)) continue;
        const int32_t k = fold_step(median - vi, n);
        if (k != 0 && lands_within_evidence(i, k, median, n)) found.emplace_back(i, k);
      }
    }
  });
  // Above the budget the whole stage is dropped, before any fold has been written.
  if (notes.size() > budget_) {
    ++d.repair_aborts;
    return;
  }
  for (const auto& [i, k] : notes) {
    add_fold(i, k);
    // The cap lowers confidence but never raises it; a gate already below 32 keeps its value.
    confidence_[i] = std::min<uint8_t>(confidence_[i], 32);
  }
  d.speck_snapped = notes.size();
}

// Moves groups of gates towards the patch reference. Gates propose a fold, proposals backed by
// their neighbours become seeds, seeds grow for up to three rounds, and each connected patch is
// then kept or taken back by its fit and its boundary. The patch reference must have one value per
// gate. Folds are written here without tracking, so this has to run before `start_candidates`
// counts the jumps.
void Gauntlet::patch_repair_with_ring_closure(RepairDiagnostics& d) {
  const size_t n = rows_ * gates_;
  std::vector<int8_t> proposal(n, 0);
  for_row_blocks(rows_, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const float nr = nyquist_[r];
      if (!valid_nyquist(nr)) continue;
      const float two = nr + nr;
      // Required gain, margin over the next-best fold and largest remaining distance, each capped
      // for high Nyquist velocities. For nr = 10 they are 6, 3 and 9; for nr = 30 the caps 8, 4
      // and 18 apply.
      const float gain = std::min(0.3f * two, 8.0f);
      const float margin = std::min(0.15f * two, 4.0f);
      const float reach = std::min(0.9f * nr, 18.0f);
      for (size_t g = 0; g < gates_; ++g) {
        const size_t i = r * gates_ + g;
        if (mask_[i] || !finite(i) || !std::isfinite(patch_reference_[i])) continue;
        const float ref = patch_reference_[i];
        const float v = value_in(i, nr);
        const float kf = std::round((ref - v) / two);
        // Zero proposes nothing, and the limit of two folds also keeps the value within the int8_t
        // proposal.
        if (!std::isfinite(kf) || std::fabs(kf) > 2.0f || kf == 0.0f) continue;
        const float d_old = std::fabs(v - ref);
        const float d_new = std::fabs(v + kf * two - ref);
        // The next fold would land `two - d_new` from the reference, so the third test refuses
        // gates lying nearly midway between two folds. With nr = 10, v = -5 and ref = 13, one fold
        // gives 15: the distance falls from 18 to 2, and 20 - 2 - 2 = 16 exceeds the margin 3.
        if (d_old - d_new >= gain && d_new <= reach && two - d_new - d_new >= margin &&
            lands_within_evidence(i, static_cast<int32_t>(kf), ref, nr))
          proposal[i] = static_cast<int8_t>(kf);
      }
    }
  });
  auto seeds_of = [&](size_t r0, size_t r1, std::vector<size_t>& out) {
    for (size_t i = r0 * gates_; i < r1 * gates_; ++i) {
      if (proposal[i] == 0) continue;
      size_t nb[4];
      neighbours(i, nb);
      // The count starts with the gate itself, so a seed needs at least two neighbours proposing
      // the same fold. Isolated proposals are dropped.
      int count = 1;
      for (const size_t j : nb) count += j != NONE && proposal[j] == proposal[i] ? 1 : 0;
      if (count >= 3) out.push_back(i);
    }
  };
  const std::vector<size_t> seeds = scan_rows_in_order<size_t>(rows_, seeds_of);
  // Without a seed nothing grows and no patch forms.
  if (seeds.empty()) return;
  std::vector<int8_t> accepted(n, 0);
  // The folds before this stage of every gate it changes, to put back when over the budget.
  std::vector<std::pair<size_t, int32_t>> saved;
  for (const size_t i : seeds) accepted[i] = proposal[i];
  proposal = {};
  // Each gate enters `saved` at most once, because growth takes only gates not yet accepted.
  // Restoring is therefore independent of order.
  for (const size_t i : seeds) {
    saved.emplace_back(i, folds_[i]);
    add_fold(i, accepted[i]);
  }

  // A gate can only grow next to an accepted one: each round looks at the unaccepted
  // neighbours of the accepted gates, in ascending order.
  std::vector<size_t> grown;
  std::vector<size_t> frontier;
  // Each round adds at most one ring, so a patch reaches no more than three steps beyond its
  // seeds.
  for (int round = 0; round < 3; ++round) {
    frontier.clear();
    auto near = [&](size_t a) {
      size_t nb[4];
      neighbours(a, nb);
      for (const size_t j : nb) {
        if (j != NONE && accepted[j] == 0) frontier.push_back(j);
      }
    };
    // Earlier gates are visited again in each round: a neighbour refused before may pass once more
    // of the gates around it have been moved.
    for (const size_t a : seeds) near(a);
    for (const size_t a : grown) near(a);
    // A gate beside several accepted ones was pushed several times, and `unique` removes
    // duplicates only when they are adjacent.
    std::sort(frontier.begin(), frontier.end());
    frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
    // Additions are noted and applied after the scan, so gates taken in the same round do not
    // influence one another.
    std::vector<std::pair<size_t, int8_t>> notes;
    for (const size_t i : frontier) {
      const size_t r = i / gates_;
      const size_t g = i % gates_;
      if (!valid_nyquist(nyquist_[r])) continue;
      const float two = nyquist_[r] + nyquist_[r];
      {
        if (accepted[i] != 0 || mask_[i] || !finite(i)) continue;
        size_t nb[4];
        neighbours(r, g, nb);
        int8_t s[4];
        size_t c = 0;
        for (const size_t j : nb) {
          if (j != NONE && accepted[j] != 0) s[c++] = accepted[j];
        }
        if (c == 0) continue;
        // Smaller folds come first, negative before positive at equal size, which puts equal folds
        // side by side for the run count below.
        sort_small(s, c, [](int8_t x, int8_t y) {
          const int ax = x < 0 ? -x : x;
          const int ay = y < 0 ? -y : y;
          return ax != ay ? ax < ay : x < y;
        });
        int8_t best = s[0];
        size_t best_run = 0;
        for (size_t x = 0; x < c;) {
          size_t y = x;
          while (y < c && s[y] == s[x]) ++y;
          // The most frequent fold wins, and the strict comparison leaves ties to the first in the
          // sorted order: neighbours 2, 2, 1 give 2, while 2, 1, -1 give -1.
          if (y - x > best_run) {
            best_run = y - x;
            best = s[x];
          }
          x = y;
        }
        // Growth is decided by smoothness alone: the step must leave strictly fewer jumps to the
        // neighbours. The reference is not consulted, so gates without a reference value can join
        // a patch.
        if (local_boundary_count(i, static_cast<float>(best) * two) < local_boundary_count(i, 0.0f))
          notes.emplace_back(i, best);
      }
    }
    if (notes.empty()) break;
    for (const auto& [i, c] : notes) {
      saved.emplace_back(i, folds_[i]);
      add_fold(i, c);
      accepted[i] = c;
      grown.push_back(i);
    }
  }

  // Seeds and grown gates share one budget. Beyond it all folds of this stage are put back;
  // confidence has not been touched yet, so nothing else needs undoing.
  if (seeds.size() + grown.size() > budget_) {
    for (const auto& [i, f] : saved) folds_[i] = f;
    ++d.repair_aborts;
    return;
  }

  // Splits the accepted gates into connected patches. Touching gates belong together even if their
  // folds differ. A gate is labelled when it is pushed, so it cannot enter the stack twice.
  std::vector<int32_t> label(n, -1);
  std::vector<std::vector<size_t>> patches;
  std::vector<size_t> stack;
  std::vector<size_t> changed;
  changed.reserve(saved.size());
  for (const auto& [i, f] : saved) changed.push_back(i);
  std::sort(changed.begin(), changed.end());
  for (const size_t s : changed) {
    if (accepted[s] == 0 || label[s] >= 0) continue;
    const auto id = static_cast<int32_t>(patches.size());
    patches.emplace_back();
    label[s] = id;
    stack.assign(1, s);
    while (!stack.empty()) {
      const size_t u = stack.back();
      stack.pop_back();
      patches.back().push_back(u);
      size_t nb[4];
      neighbours(u, nb);
      for (const size_t j : nb) {
        if (j != NONE && accepted[j] != 0 && label[j] < 0) {
          label[j] = id;
          stack.push_back(j);
        }
      }
    }
    std::sort(patches.back().begin(), patches.back().end());
  }
  for (size_t p = 0; p < patches.size(); ++p) {
    const auto& patch = patches[p];
    const auto id = static_cast<int32_t>(p);
    // The value before this stage, found by taking the accepted fold off again. It holds only
    // while that fold is still applied, hence the reverting below comes after the sums.
    auto old_value = [&](size_t u) {
      const float nu = row_n(u);
      return value(u) - static_cast<float>(accepted[u]) * (nu + nu);
    };
    double improvement = 0.0, error = 0.0, span = 0.0;
    uint64_t old_b = 0, new_b = 0;
    for (const size_t u : patch) {
      const float v_new = value(u);
      const float v_old = old_value(u);
      const float ref = patch_reference_[u];
      if (std::isfinite(ref)) {
        improvement += static_cast<double>(std::fabs(v_old - ref) - std::fabs(v_new - ref));
        error += static_cast<double>(std::fabs(v_new - ref));
        span += static_cast<double>(row_n(u) + row_n(u));
      }
      size_t nb[4];
      neighbours(u, nb);
      for (const size_t j : nb) {
        if (j == NONE || !finite(j)) continue;
        const bool inside = label[j] == id;
        // A pair inside the patch is counted once, from its lower gate. A pair across the edge is
        // seen from the patch side alone, and its outer gate was not accepted, so reverting one
        // patch does not alter the sums of another.
        if (inside && j < u) continue;
        const float t = threshold(u, j);
        if (!std::isfinite(t)) continue;
        const float j_new = value(j);
        const float j_old = inside ? old_value(j) : j_new;
        old_b += std::fabs(v_old - j_old) > t ? 1 : 0;
        new_b += std::fabs(v_new - j_new) > t ? 1 : 0;
      }
    }
    // A patch is reverted only if it has more jumps than before. When its gates have come nearer
    // the reference by at least half their summed intervals, a further reason is needed: fewer
    // than 64 gates, or a remaining error above a quarter of the intervals. For 100 gates at N = 8
    // the span is 1600, so an improvement of 1500 with an error of 300 keeps the patch despite a
    // longer boundary.
    bool revert;
    if (span <= 0.0 || improvement < 0.5 * span) {
      revert = new_b > old_b;
    } else {
      revert = new_b > old_b && (patch.size() < 64 || error > 0.25 * span);
    }
    if (revert) {
      for (const size_t u : patch) {
        add_fold(u, -int32_t{accepted[u]});
        accepted[u] = 0;
      }
      d.patch_reverted += patch.size();
    }
  }
  // Confidence is lowered only now, so gates of reverted patches, whose `accepted` is back at 0,
  // keep theirs.
  for (const size_t i : seeds) {
    if (accepted[i] == 0) continue;
    confidence_[i] = std::min<uint8_t>(confidence_[i], 48);
    ++d.patch_changed;
  }
  for (const size_t i : grown) {
    if (accepted[i] == 0) continue;
    confidence_[i] = std::min<uint8_t>(confidence_[i], 48);
    ++d.ring_closed;
  }
}

// Tries to bring gate u to the fold nearest target t. The gate must be off by more than 1.2 n,
// land within 0.4 of an interval, and come no farther from its reference. With n = 10, v = -7, t =
// 11 and reference 12, the step of 18 rounds to one fold and gives 13: 2 from the target, and 1
// from the reference instead of 19.
Gauntlet::Outcome Gauntlet::move(size_t u, float t, uint64_t& round_moves, uint64_t& counter,
                                  RepairDiagnostics& d) {
  const float n = row_n(u);
  const float v = value(u);
  if (!(std::fabs(v - t) > 1.2f * n)) return Outcome::Stays;
  const int32_t k = fold_step(t - v, n);
  if (k == 0) return Outcome::Stays;
  const float v_new = v + static_cast<float>(k) * (n + n);
  const float ref = reference_[u];
  if (!(std::fabs(v_new - t) <= 0.4f * (n + n)) || !(std::fabs(v_new - ref) <= std::fabs(v - ref)) ||
      !lands_within_evidence(u, k, t, n))
    return Outcome::Stays;
  // `round_moves` belongs to one call of the calling stage, so each call has the full budget. On a
  // stop this gate stays put, but moves already made are kept, unlike in the speck and patch
  // stages.
  if (round_moves >= budget_) {
    ++d.repair_aborts;
    return Outcome::BudgetStop;
  }
  move_tracked(u, k);
  confidence_[u] = std::min<uint8_t>(confidence_[u], 48);
  ++counter;
  ++round_moves;
  return Outcome::Moved;
}

// Builds the state for tracked moves: per gate its number of jumping pairs and whether it may be
// moved, the ordered candidate list, the value keys and the move numbers per block. Once it has
// run, folds must change through `move_tracked`, or these would no longer match the folds.
void Gauntlet::start_candidates() {
  const size_t n = rows_ * gates_;
  state_.resize(n);
  changed_.clear();
  // The pairs of boundary_candidates(), each judged once by its first gate: bit 1 for the pair
  // along the ray, bit 2 for the pair to the next ray (the last ray to the first on a closed
  // sweep). Then every gate adds up its own pairs; both scans go by rows in parallel.
  const bool wraps = closed_ && rows_ > 1;
  for_row_blocks(rows_, [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const bool across = r + 1 < rows_ || wraps;
        const size_t next = r + 1 < rows_ ? r + 1 : 0;
        const float na = nyquist_[r];
        const float nb = nyquist_[next];
        const float step_a = std::isfinite(na) ? na + na : 0.0f;
        const float step_b = std::isfinite(nb) ? nb + nb : 0.0f;
        const float t_along = 1.2f * na;
        // The smaller Nyquist velocity of the two rays sets the limit: 8 and 10 give 9.6. If this
        // ray's is NaN, so is the limit, and the pair is not counted.
        const float t_across = 1.2f * (std::isnan(na) || std::isnan(nb) ? na : std::min(na, nb));
        const float* v = velocity_.data() + r * gates_;
        const int32_t* f = folds_.data() + r * gates_;
        const float* w = velocity_.data() + next * gates_;
        const int32_t* h = folds_.data() + next * gates_;
        uint8_t* st = state_.data() + r * gates_;
        auto unfolded = [](float x, int32_t k, float n, float step) {
          return std::isfinite(n) ? static_cast<float>(k) * step + x : x;
        };
        for (size_t g = 0; g < gates_; ++g) {
          uint8_t bits = 0;
          if (std::isfinite(v[g])) {
            const float x = unfolded(v[g], f[g], na, step_a);
            if (g + 1 < gates_ && std::isfinite(v[g + 1]) && std::isfinite(t_along) &&
                std::fabs(x - unfolded(v[g + 1], f[g + 1], na, step_a)) > t_along)
              bits |= 1;
            if (across && std::isfinite(w[g]) && std::isfinite(t_across) &&
                std::fabs(x - unfolded(w[g], h[g], nb, step_b)) > t_across)
              bits |= 2;
          }
          st[g] = bits;
        }
      }
  });
  // A copy is needed because the next scan overwrites `state_` while gates still read the pair
  // bits of the ray before, possibly in another block.
  std::vector<uint8_t> pairs = state_;
  value_keys_.resize(n);
  for_row_blocks(rows_, [&](size_t r0, size_t r1) {
    for (size_t i = r0 * gates_; i < r1 * gates_; ++i) value_keys_[i] = value_key(i);
  });
  candidates_ = scan_rows_in_order<Candidate>(rows_, [&](size_t r0, size_t r1, std::vector<Candidate>& out) {
    for (size_t r = r0; r < r1; ++r) {
      const bool usable_row = valid_nyquist(nyquist_[r]);
      const bool from_before = r > 0 || wraps;
      const uint8_t* p = pairs.data() + r * gates_;
      const uint8_t* q = pairs.data() + (r > 0 ? r - 1 : rows_ - 1) * gates_;
      for (size_t g = 0; g < gates_; ++g) {
        const size_t i = r * gates_ + g;
        // Adds the gate's own two pairs to those begun by the previous gate and the previous ray,
        // giving 0 to 4 jumps.
        uint8_t c = static_cast<uint8_t>((p[g] & 1) + (p[g] >> 1));
        if (g > 0) c += p[g - 1] & 1;
        if (from_before) c += q[g] >> 1;
        if (usable_row && !mask_[i] && std::isfinite(reference_[i])) c |= ELIGIBLE;
        state_[i] = c;
        // Rows are joined in order, so the list ascends by gate, as the merge in `candidates()`
        // requires. The empty `judged` marks say that no window has been judged yet.
        if ((c & JUMPS) && (c & ELIGIBLE)) out.push_back({i, {}});
      }
    }
  });
  block_cols_ = (gates_ + BLOCK_GATES - 1) / BLOCK_GATES;
  // Zero means that no move has touched the block; moves are numbered from 1.
  block_moves_.assign(((rows_ + BLOCK_ROWS - 1) / BLOCK_ROWS) * block_cols_, 0);
  moves_ = 0;
  tracking_ = true;
}

// Brings the list up to date by merging the changed gates into it. During a loop over the returned
// list, moves only append to `changed_`, so the list stays put, and gates that start to jump are
// met at the next call.
std::vector<Gauntlet::Candidate>& Gauntlet::candidates() {
  if (changed_.empty()) return candidates_;
  std::sort(changed_.begin(), changed_.end());
  std::vector<Candidate> next;
  next.reserve(candidates_.size() + changed_.size());
  size_t a = 0;
  for (const size_t c : changed_) {
    while (a < candidates_.size() && candidates_[a].gate < c) next.push_back(candidates_[a++]);
    // The old entry of a changed gate is dropped. If the gate still jumps it returns with blank
    // marks, otherwise it leaves the list.
    if (a < candidates_.size() && candidates_[a].gate == c) ++a;
    state_[c] = static_cast<uint8_t>(state_[c] & ~CHANGED);
    if (state_[c] & JUMPS) next.push_back({c, {}});
  }
  next.insert(next.end(), candidates_.begin() + static_cast<std::ptrdiff_t>(a), candidates_.end());
  candidates_.swap(next);
  changed_.clear();
  return candidates_;
}

// Changes a fold and keeps the jump counts of the gate and its neighbours right by comparing each
// pair before and after, which avoids scanning the tilt again.
void Gauntlet::move_tracked(size_t u, int32_t k) {
  if (!tracking_) {
    add_fold(u, k);
    return;
  }
  // Slots 0 and 2 (previous ray, previous gate) hold the first gate of their pair, slots 1
  // and 3 the second, as in boundary_candidates() (the wrap pair starts in the last row).
  size_t nb[4];
  neighbours(u, nb);
  bool before[4];
  for (int s = 0; s < 4; ++s) {
    const size_t j = nb[s];
    before[s] = j != NONE && (s % 2 == 0 ? jump(j, u) : jump(u, j));
  }
  add_fold(u, k);
  // `window_keys` reads these keys instead of the folds, so a stale key would distort later
  // medians.
  value_keys_[u] = value_key(u);
  for (int s = 0; s < 4; ++s) {
    const size_t j = nb[s];
    if (j == NONE) continue;
    const bool after = s % 2 == 0 ? jump(j, u) : jump(u, j);
    if (after == before[s]) continue;
    for (const size_t x : {u, j}) {
      uint8_t& st = state_[x];
      const bool had = (st & JUMPS) != 0;
      st = static_cast<uint8_t>(after ? st + 1 : st - 1);
      // A gate is listed only when its count passes between zero and nonzero, and the flag keeps
      // it from being listed twice before the next merge.
      if (had != ((st & JUMPS) != 0) && (st & ELIGIBLE) && !(st & CHANGED)) {
        st |= CHANGED;
        changed_.push_back(x);
      }
    }
  }
  // The counter stops short of its maximum. From then on `window_unchanged` answers false, so
  // windows are judged afresh rather than skipped by a worn-out number.
  if (moves_ < std::numeric_limits<uint32_t>::max() - 1) ++moves_;
  block_moves_[(u / gates_) / BLOCK_ROWS * block_cols_ + (u % gates_) / BLOCK_GATES] = moves_;
}

// Tells whether a window is as it was when judged, so that the same result need not be computed
// again. `since` is the number of the next move at that time: after 7 moves it is 8, so a block
// last touched by move 7 is unchanged and one touched by move 8 is not. Blocks are coarser than
// windows, so a move just outside may cause a needless recount but none inside is missed.
bool Gauntlet::window_unchanged(size_t r, int64_t g, int64_t h, int64_t w, uint32_t since) const {
  if (since == 0 || moves_ >= std::numeric_limits<uint32_t>::max() - 1) return false;
  const size_t c0 = static_cast<size_t>(std::max<int64_t>(0, g - w)) / BLOCK_GATES;
  const size_t c1 = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(gates_) - 1, g + w)) / BLOCK_GATES;
  size_t last = SIZE_MAX;
  for (int64_t dr = -h; dr <= h; ++dr) {
    bool ok;
    const size_t row = window_row(r, dr, ok);
    if (!ok || row / BLOCK_ROWS == last) continue;
    last = row / BLOCK_ROWS;
    for (size_t c = c0; c <= c1; ++c) {
      if (block_moves_[last * block_cols_ + c] >= since) return false;
    }
  }
  return true;
}

// Collects the keys of the finite values in the window and returns their number. The buffer grows
// but does not shrink, so entries past that number are leftovers.
size_t Gauntlet::window_keys(size_t r, int64_t g, int64_t h, int64_t w, std::vector<int32_t>& keys) const {
  const auto g0 = static_cast<size_t>(std::max<int64_t>(0, g - w));
  const auto g1 = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(gates_) - 1, g + w));
  const size_t most = static_cast<size_t>(2 * h + 1) * (g1 - g0 + 1);
  if (keys.size() < most) keys.resize(most);
  int32_t* out = keys.data();
  size_t count = 0;
  for (int64_t dr = -h; dr <= h; ++dr) {
    bool ok;
    const size_t row = window_row(r, dr, ok);
    if (!ok) continue;
    const int32_t* k = value_keys_.data() + row * gates_;
    for (size_t gg = g0; gg <= g1; ++gg) {
      // Each key is written, but the position advances only for a real value, so the next key
      // overwrites a missing one without a branch.
      out[count] = k[gg];
      count += k[gg] != NO_VALUE ? 1 : 0;
    }
  }
  return count;
}

// Moves candidates towards the median of ever larger windows, in up to three passes. Moves take
// effect at once, so later gates see them. Returns false when the budget stopped it, and the
// caller then skips the plane fit in that round.
bool Gauntlet::box_median_ladder(RepairDiagnostics& d, uint64_t& moved) {
  // Half-widths in rays and gates: the windows measure 5 × 3, 21 × 11 and 41 × 21.
  constexpr int64_t BOXES[3][2] = {{2, 1}, {10, 5}, {20, 10}};
  if (!tracking_) start_candidates();
  uint64_t round_moves = 0;
  std::vector<int32_t> keys;
  for (int pass = 0; pass < 3; ++pass) {
    const uint64_t before = round_moves;
    for (size_t b = 0; b < 3; ++b) {
      const int64_t h = BOXES[b][0];
      const int64_t w = BOXES[b][1];
      for (Candidate& cand : candidates()) {
        const size_t u = cand.gate;
        const size_t r = u / gates_;
        const auto g = static_cast<int64_t>(u % gates_);
        if (window_unchanged(r, g, h, w, cand.judged[b])) continue;
        const uint32_t at = moves_ + 1;
        const size_t count = window_keys(r, g, h, w, keys);
        if (count < 6) {
          cand.judged[b] = at;
          continue;
        }
        // The element at count / 2 in the IEEE-754 total order, selected on the order's keys.
        const auto mid = keys.begin() + static_cast<std::ptrdiff_t>(count / 2);
        // For an even count this is the upper of the middle two, index 3 of 6, so the target is a
        // value present in the window and not an average.
        std::nth_element(keys.begin(), mid, keys.begin() + static_cast<std::ptrdiff_t>(count));
        const float median = from_total_key(*mid);
        const Outcome o = move(u, median, round_moves, d.box_moved, d);
        if (o == Outcome::BudgetStop) {
          moved += round_moves;
          return false;
        }
        // Only a gate that stays is marked as judged; one that moved is tested again if it is
        // still a candidate.
        if (o == Outcome::Stays) cand.judged[b] = at;
      }
    }
    if (round_moves == before) break;
  }
  moved += round_moves;
  return true;
}

// Fits a plane a + b·dr + c·dg by least squares to the 41 × 21 window around each candidate.
// Offsets are counted from the gate itself, so a is the plane's value there and serves as the
// target. Unlike a median, it follows a steady gradient where the window is cut off at one side.
void Gauntlet::plane_fit(RepairDiagnostics& d, uint64_t& moved) {
  constexpr size_t STAGE = 3;
  if (!tracking_) start_candidates();
  uint64_t round_moves = 0;
  for (Candidate& cand : candidates()) {
    const size_t u = cand.gate;
    const size_t r = u / gates_;
    const auto g = static_cast<int64_t>(u % gates_);
    if (window_unchanged(r, g, 20, 10, cand.judged[STAGE])) continue;
    const uint32_t at = moves_ + 1;
    // The sums of the offsets are whole numbers well inside the exact range of a double, so
    // they are counted in integers; the value sums keep their order.
    int64_t in = 0, ix = 0, iy = 0, ixx = 0, iyy = 0, ixy = 0;
    double sz = 0, sxz = 0, syz = 0, szz = 0;
    // Limits the offsets to the ray, since the pointers below start at gate g and are indexed with
    // negative offsets too.
    const int64_t dg0 = std::max<int64_t>(-10, -g);
    const int64_t dg1 = std::min<int64_t>(10, static_cast<int64_t>(gates_) - 1 - g);
    for (int64_t dr = -20; dr <= 20; ++dr) {
      bool ok;
      const size_t row = window_row(r, dr, ok);
      if (!ok) continue;
      const float nr = nyquist_[row];
      const float two = nr + nr;
      const bool fold = std::isfinite(nr);
      const float* vel = velocity_.data() + row * gates_ + g;
      const int32_t* f = folds_.data() + row * gates_ + g;
      const auto x = static_cast<double>(dr);
      for (int64_t dg = dg0; dg <= dg1; ++dg) {
        const float vj = vel[dg];
        if (!std::isfinite(vj)) continue;
        const auto y = static_cast<double>(dg);
        const auto z = static_cast<double>(fold ? static_cast<float>(f[dg]) * two + vj : vj);
        ++in;
        ix += dr;
        iy += dg;
        ixx += dr * dr;
        iyy += dg * dg;
        ixy += dr * dg;
        sz += z;
        sxz += x * z;
        syz += y * z;
        szz += z * z;
      }
    }
    const auto n = static_cast<double>(in);
    const auto sx = static_cast<double>(ix);
    const auto sy = static_cast<double>(iy);
    const auto sxx = static_cast<double>(ixx);
    const auto syy = static_cast<double>(iyy);
    const auto sxy = static_cast<double>(ixy);
    // Every skip below is a result of the window alone, like a move test that moves nothing.
    cand.judged[STAGE] = at;
    if (n < 30) continue;
    // Normal equations [n sx sy; sx sxx sxy; sy sxy syy] (a, b, c) = (sz, sxz, syz).
    auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23, double a31, double a32,
                   double a33) {
      return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
    };
    const double det = det3(n, sx, sy, sx, sxx, sxy, sy, sxy, syy);
    // Samples on one line leave the plane undetermined: with a single ray all dr are 0 and so is
    // the determinant. The negated test also rejects NaN.
    if (!(std::fabs(det) >= 1e-6)) continue;
    const double a = det3(sz, sx, sy, sxz, sxx, sxy, syz, sxy, syy) / det;
    const double b = det3(n, sz, sy, sx, sxz, sxy, sy, syz, syy) / det;
    const double c = det3(n, sx, sz, sx, sxx, sxz, sy, sxy, syz) / det;
    // At the least-squares solution the squared error reduces to this difference, so no second
    // pass over the window is needed. Rounding can make it slightly negative, which would turn the
    // root into NaN.
    double sse = szz - (a * sz + b * sxz + c * syz);
    if (sse < 0) sse = 0;
    // The plane counts only if its root-mean-square error is at most 0.4 of the Nyquist velocity,
    // 4 m/s at 10 m/s.
    if (static_cast<float>(std::sqrt(sse / n)) > 0.4f * row_n(u)) continue;
    const Outcome o = move(u, static_cast<float>(a), round_moves, d.plane_moved, d);
    // A moved gate has altered its own window, and a budget stop was not decided by the window, so
    // both lose their mark.
    if (o != Outcome::Stays) cand.judged[STAGE] = 0;
    if (o == Outcome::BudgetStop) break;
  }
  moved += round_moves;
}

// Runs the stages in their required order. A null `patch_reference` means that patches use
// `reference`; a pointer to an empty optional leaves patch repair out. Inputs whose sizes do not
// match return empty diagnostics with folds and confidence untouched.
RepairDiagnostics run_gauntlet(const TiltField& tilt, std::span<int32_t> folds, std::span<uint8_t> confidence,
                               const std::optional<std::vector<float>>& reference,
                               const std::optional<std::vector<float>>* patch_reference) {
  RepairDiagnostics d;
  const size_t rows = tilt.rows;
  const size_t gates = tilt.gates;
  // The division tests that rows × gates fits in size_t before the product is formed.
  if (rows == 0 || gates == 0 || gates > std::numeric_limits<size_t>::max() / rows) return d;
  const size_t n = rows * gates;
  if (folds.size() != n || confidence.size() != n || tilt.velocity.size() != n || tilt.nyquist.size() < rows) return d;
  if (std::none_of(tilt.velocity.begin(), tilt.velocity.end(), [](float v) { return std::isfinite(v); })) return d;
  // A reference of the wrong size is treated as absent, which ends the run after the speck snap.
  const bool with_ref = reference.has_value() && reference->size() == n;
  Gauntlet g(tilt.velocity, tilt.nyquist, rows, gates, tilt.closed, folds, confidence,
             with_ref ? std::span<const float>(*reference) : std::span<const float>());
  g.couplet_mask(d);
  g.speck_snap(d);
  if (!with_ref) return d;
  const std::optional<std::vector<float>>& patch_ref = patch_reference != nullptr ? *patch_reference : reference;
  if (patch_ref.has_value() && patch_ref->size() == n) {
    g.set_patch_reference(*patch_ref);
    g.patch_repair_with_ring_closure(d);
  }
  for (int round = 0; round < 3; ++round) {
    uint64_t moved = 0;
    if (g.box_median_ladder(d, moved)) g.plane_fit(d, moved);
    // `moved` includes moves made before a budget stop, so such a round is followed by another; a
    // round without moves would only repeat itself.
    if (moved == 0) break;
  }
  return d;
}

}  // namespace mirvok_radar_correct::dealias_v4::repair
