// The tilt repair pass of the volume dealiaser: rotation couplets protected first, then single
// gates snapped to their neighbours, patches moved towards the reference velocities and checked
// as a whole, and gates on a velocity jump moved towards box medians and local plane fits. A
// stage only adds whole folds to gates, within a change budget of 15 % of the finite gates.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/numeric.h"
#include "mirvok_radar_correct/velocity.h"
#include "mirvok_radar_correct/dealias_v4/super_regions.h"

namespace mirvok_radar_correct::dealias_v4::repair {

struct RepairDiagnostics {
  uint64_t couplet_masked = 0;
  uint64_t speck_snapped = 0;
  uint64_t patch_changed = 0;
  uint64_t ring_closed = 0;
  uint64_t patch_reverted = 0;
  uint64_t box_moved = 0;
  uint64_t plane_moved = 0;
  uint32_t repair_aborts = 0;
  friend bool operator==(const RepairDiagnostics&, const RepairDiagnostics&) = default;
};

// The working state of one tilt's pass over its fold list and confidence bytes.
class Gauntlet {
 public:
  Gauntlet(std::span<const float> velocity, std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
           std::span<int32_t> folds, std::span<uint8_t> confidence, std::span<const float> reference);

  // Unfolded value with the current folds; the velocity alone in a row without Nyquist.
  [[nodiscard]] float value(size_t gate) const { return value_in(gate, nyquist_[gate / gates_]); }
  // Boundary pairs between the gate, `shift` m/s added, and its four neighbours.
  [[nodiscard]] size_t local_boundary_count(size_t gate, float shift) const;
  // Gates on at least one boundary pair, ascending.
  [[nodiscard]] std::vector<size_t> boundary_candidates() const;

  void couplet_mask(RepairDiagnostics& d);
  void speck_snap(RepairDiagnostics& d);
  void patch_repair_with_ring_closure(RepairDiagnostics& d);
  // What the patch stage proposes from and checks against, when not the reference of the other
  // stages (same length as the grid).
  void set_patch_reference(std::span<const float> reference) { patch_reference_ = reference; }
  // One round of the ladder; false when it stopped on the budget. `moved` counts its moves.
  bool box_median_ladder(RepairDiagnostics& d, uint64_t& moved);
  void plane_fit(RepairDiagnostics& d, uint64_t& moved);

  [[nodiscard]] size_t budget() const { return budget_; }
  [[nodiscard]] const std::vector<uint8_t>& mask() const { return mask_; }

 private:
  // The four neighbours in order (previous ray, next ray, previous gate, next gate); NONE
  // where there is none.
  static constexpr size_t NONE = SIZE_MAX;
  void neighbours(size_t i, size_t (&out)[4]) const { neighbours(i / gates_, i % gates_, out); }
  void neighbours(size_t r, size_t g, size_t (&out)[4]) const {
    const size_t i = r * gates_ + g;
    out[0] = r > 0 ? i - gates_ : (closed_ && rows_ > 1 ? (rows_ - 1) * gates_ + g : NONE);
    out[1] = r + 1 < rows_ ? i + gates_ : (closed_ && rows_ > 1 ? g : NONE);
    out[2] = g > 0 ? i - 1 : NONE;
    out[3] = g + 1 < gates_ ? i + 1 : NONE;
  }
  // The unfolded value of a gate of a row whose Nyquist velocity is n.
  [[nodiscard]] float value_in(size_t gate, float n) const {
    if (!std::isfinite(n)) return velocity_[gate];
    return static_cast<float>(folds_[gate]) * (n + n) + velocity_[gate];
  }
  [[nodiscard]] float row_n(size_t i) const { return nyquist_[i / gates_]; }
  [[nodiscard]] bool usable(size_t i) const { return valid_nyquist(row_n(i)); }
  [[nodiscard]] float threshold(size_t a, size_t b) const {
    const float na = row_n(a);
    const float nb = row_n(b);
    const float m = std::isnan(na) || std::isnan(nb) ? na : std::min(na, nb);
    return 1.2f * m;
  }
  [[nodiscard]] bool finite(size_t i) const { return std::isfinite(velocity_[i]); }
  [[nodiscard]] size_t window_row(size_t r, int64_t dr, bool& ok) const;
  // Whether (a, b) is a boundary pair, a being the first gate of the pair.
  [[nodiscard]] bool jump(size_t a, size_t b) const {
    if (!finite(a) || !finite(b)) return false;
    const float t = threshold(a, b);
    return std::isfinite(t) && std::fabs(value(a) - value(b)) > t;
  }
  // The total-order key of a gate's unfolded value; NO_VALUE (the key of the all-ones NaN,
  // which no finite velocity unfolds to) without a finite velocity.
  static constexpr int32_t NO_VALUE = std::numeric_limits<int32_t>::min();
  [[nodiscard]] int32_t value_key(size_t i) const { return finite(i) ? total_key(value(i)) : NO_VALUE; }
  // The total-order keys of the unfolded values of the finite gates of a window, row by row,
  // at the front of `keys` (grown when too small); returns their count. Reads the kept keys of
  // the tracking stages.
  size_t window_keys(size_t r, int64_t g, int64_t h, int64_t w, std::vector<int32_t>& keys) const;
  // Applies the move test to candidate u with target t.
  enum class Outcome { Stays, Moved, BudgetStop };
  Outcome move(size_t u, float t, uint64_t& round_moves, uint64_t& counter, RepairDiagnostics& d);
  void add_fold(size_t i, int32_t k);
  // Whether adding k folds to gate i (row Nyquist n) is borne out by the neighbourhood value
  // `target`: a move that takes the gate beyond the Nyquist interval, farther from 0 than it
  // was, is made only where the target lies beyond the interval too, or where the move lands
  // within a quarter of n of it. Inside the interval a noise gate next to a strong wind looks
  // like a fold; a real fold area shows values beyond it, and at the edge of a jet whose wind
  // lies just beyond ±n a folded speck lands a few m/s from its neighbours (noise can land that
  // near only beside a wind within a quarter of n of the interval's edge).
  [[nodiscard]] bool lands_within_evidence(size_t i, int32_t k, float target, float n) const;

  // The candidates of the last two stages are kept up to date as they move gates instead of
  // being searched for again: every gate's state byte counts its boundary pairs (the pairs of
  // boundary_candidates()), a move recounts the four pairs of the moved gate and notes gates
  // whose count crossed zero, and the sorted list is mended from those notes before the next
  // box or plane fit.
  //
  // A visit whose window has not changed since the candidate was last judged without a move
  // comes to the same result and is skipped: a candidate keeps, per stage (three boxes, plane),
  // the move count at that judgement plus one (0 = not judged), and `block_moves_` holds the
  // move count of the last move in each block of BLOCK_ROWS × BLOCK_GATES gates.
  //
  // The first ladder round starts the tracking; from then on folds change only through
  // move_tracked.
  struct Candidate {
    size_t gate;
    std::array<uint32_t, 4> judged;
  };
  static constexpr uint8_t JUMPS = 7;      // boundary pairs of the gate, 0 … 4
  static constexpr uint8_t ELIGIBLE = 8;   // unmasked, with a finite reference, in a usable row
  static constexpr uint8_t CHANGED = 16;   // noted for the next mend
  static constexpr size_t BLOCK_ROWS = 8;
  static constexpr size_t BLOCK_GATES = 8;
  void start_candidates();
  std::vector<Candidate>& candidates();
  void move_tracked(size_t u, int32_t k);
  [[nodiscard]] bool window_unchanged(size_t r, int64_t g, int64_t h, int64_t w, uint32_t since) const;

  std::span<const float> velocity_;
  std::span<const float> nyquist_;
  size_t rows_;
  size_t gates_;
  bool closed_;
  std::span<int32_t> folds_;
  std::span<uint8_t> confidence_;
  std::span<const float> reference_;
  std::span<const float> patch_reference_;
  std::vector<uint8_t> mask_;
  size_t budget_ = 0;

  std::vector<uint8_t> state_;
  std::vector<int32_t> value_keys_;  // value_key of every gate, kept by move_tracked
  std::vector<Candidate> candidates_;
  std::vector<size_t> changed_;
  std::vector<uint32_t> block_moves_;
  size_t block_cols_ = 0;
  uint32_t moves_ = 0;
  bool tracking_ = false;
};

// Whole folds for a wanted change d: d / 2N rounded half away from zero, saturated to i32.
[[nodiscard]] int32_t fold_step(float d, float n);

// Repairs one tilt's folds and confidence bytes in place; zeros for degenerate input. The patch
// stage proposes from `patch_reference` when one is passed (and runs only when that holds a
// reference), else from `reference`.
[[nodiscard]] RepairDiagnostics run_gauntlet(const TiltField& tilt, std::span<int32_t> folds,
                                             std::span<uint8_t> confidence,
                                             const std::optional<std::vector<float>>& reference,
                                             const std::optional<std::vector<float>>* patch_reference = nullptr);

}  // namespace mirvok_radar_correct::dealias_v4::repair
