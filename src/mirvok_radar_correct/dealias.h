// The region method: one sweep unfolded by its own region boundaries, then single gates that
// still disagree with most of their neighbours mended.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

// The "VRADDH" field of `velocity`, a radial-velocity field of `sweep`. Never fails. `guard`,
// when given, receives what the check against the raw velocity's jumps did.
[[nodiscard]] Field dealias_velocity(const Sweep& sweep, const Field& velocity, FoldGuardResult* guard = nullptr);

// Moves a gate by whole intervals when it differs by more than 1.5 N from the median of its
// three or four neighbours; reads a snapshot, so visiting order does not matter. `spans`, when given,
// must hold every gate with a code.
void neighbour_check(std::vector<uint16_t>& codes, std::span<const float> nyquist, size_t rows, size_t gates,
                     RowSpans spans = {});

}  // namespace mirvok_radar_correct
