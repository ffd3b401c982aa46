// The last step of every dealiaser. Given the fold evidence to look for (the single-sweep
// methods do), it first puts back every patch whose fold the raw data do not show
// (`drop_unsupported_folds`, fold_evidence.h): a noisy patch moved by an interval may lower the
// jump count without being any more right. Then a sweep never leaves with more velocity jumps
// (`jump_count`) than it came with: an output that jumps no more often than its raw input is
// left as it is; otherwise patches of smooth output that sit a whole interval off their
// surroundings are moved back, each move only when it lowers the sweep's jump count, and if the
// sweep still jumps more often than its raw input, its folds are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/fold_evidence.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

// The most whole intervals any dealiaser gives a gate, either way.
inline constexpr int32_t MAX_FOLD = 5;

struct FoldGuardResult {
  size_t patches_moved = 0;
  size_t gates_moved = 0;
  bool reverted = false;  // every fold set back to 0: the raw sweep was smoother
};

// `values` are the raw velocities (rows × gates, NaN without a value), `folds` the whole
// Nyquist intervals (2 × the row's Nyquist velocity) each gate gets, changed in place and kept
// within ±5; rows without a valid Nyquist velocity are never unfolded. When `moved` is not
// empty it receives a 1 for every gate whose fold the guard changed. `known_change`, when given,
// is `folded_jump_change` of the folds as they come in; with `evidence` and without it, the guard
// counts it itself, beside the evidence step when another thread is at hand. `evidence`, when
// given, is what a first `drop_unsupported_folds` looks at (without it that step is left out).
// `spans`, when given, hold every value of each row (the counts then walk them alone), and
// `value_bits` are those of `drop_unsupported_folds`.
FoldGuardResult guard_folds(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                            size_t rows, size_t gates, bool closed, std::span<uint8_t> moved = {},
                            std::optional<int64_t> known_change = std::nullopt,
                            std::optional<FoldEvidence> evidence = std::nullopt, RowSpans spans = {},
                            std::span<const uint64_t> value_bits = {});

// A first evidence step made apart from the guard (`drop_unsupported_folds` with `put_back`).
struct EvidenceStep {
  FoldGuardResult result;
  std::vector<std::pair<uint32_t, int32_t>> put_back;
};

// guard_folds with `known_change` and `evidence`, its first evidence step already made: `folds`
// as that step left them, `known_change` the jump change of the folds before it. Gives what
// guard_folds gives on the folds before the step.
FoldGuardResult guard_folds_after_evidence(std::span<const float> values, std::span<int32_t> folds,
                                           std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                           std::span<uint8_t> moved, int64_t known_change, FoldEvidence evidence,
                                           RowSpans spans, const EvidenceStep& step,
                                           std::span<const uint64_t> value_bits = {});

}  // namespace mirvok_radar_correct
