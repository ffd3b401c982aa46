// The last step of every dealiaser: a sweep never leaves with more velocity jumps (`jump_count`)
// than it came with. An output that jumps no more often than its raw input is left alone.
// Otherwise patches of smooth output that sit a whole interval off their surroundings are moved
// back, each move only when it lowers the sweep's jump count; if the sweep still jumps more
// often than its raw input, its folds are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mirvok_radar_correct {

struct FoldGuardResult {
  size_t patches_moved = 0;
  size_t gates_moved = 0;
  bool reverted = false;  // every fold set back to 0: the raw sweep was smoother
};

// `values` are the raw velocities (rows × gates, NaN without a value), `folds` the whole
// Nyquist intervals (2 × the row's Nyquist velocity) each gate gets, changed in place and kept
// within ±5; rows without a valid Nyquist velocity are never unfolded. When `moved` is not
// empty it receives a 1 for every gate whose fold the guard changed. `known_change`, when given,
// is `folded_jump_change` of the folds as they come in.
FoldGuardResult guard_folds(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                            size_t rows, size_t gates, bool closed, std::span<uint8_t> moved = {},
                            std::optional<int64_t> known_change = std::nullopt);

}  // namespace mirvok_radar_correct
