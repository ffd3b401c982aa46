// Small clusters lifted far beyond the Nyquist interval that nothing about them supports, put
// back to their raw values after a single-sweep dealiaser. A wind of more than 1.5 N (N the
// Nyquist velocity) is a wide wind: the gates about a gate of it lie beyond the interval too, or
// near its value. A cluster of noise moved by a whole interval is neither: raw values of +38.8,
// +2.0 and +34.9 out as +116.8, +80.0 and +112.9 (N = 39) beside gates well inside the interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_correct/fold_guard.h"

namespace mirvok_radar_correct {

// A lifted gate has a fold and comes out more than LIFT_REACH × N from zero; lifted gates touching
// (along and across rays, diagonals too, the rays wrapping on a closed sweep) form a cluster. A
// cluster of at most LIFT_MAX_CLUSTER gates goes back to its raw values unless the valued gates
// touching it (its ring) have a median within LIFT_AGREE × N of the cluster's mean (N the least
// of its rows): a cluster that sits beside a wind of its own value is the peak of that wind.
inline constexpr float LIFT_REACH = 1.5f;
inline constexpr uint32_t LIFT_MAX_CLUSTER = 64;
inline constexpr float LIFT_AGREE = 0.5f;

// `values` raw (rows × gates, NaN without a value), `folds` the whole intervals (2N) each gate
// gets, changed in place; rows without a valid Nyquist velocity are left alone. A gate put back
// gets a 1 in `changed` when given (a byte a gate). Returns the clusters and gates put back.
FoldGuardResult drop_lone_lifts(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                                size_t rows, size_t gates, bool closed, std::span<uint8_t> changed = {});

// The same after a guard whose result and coded rows the caller keeps: adds the gates put back
// to `result` and codes again the rows of `codes` (as `encode_dealiased` made them) that hold one.
void drop_lone_lifts_coded(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                           size_t rows, size_t gates, bool closed, RowSpans spans, std::vector<uint16_t>& codes,
                           FoldGuardResult& result);

}  // namespace mirvok_radar_correct
