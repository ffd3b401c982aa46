// The fold evidence of the guard: patches of moved gates whose fold the raw values at their
// borders do not show go back to their raw interval (`drop_unsupported_folds`). The guard
// (fold_guard.h) calls it first and again after its own moves; the single-sweep methods may make
// its first call themselves beside their other work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct {

struct FoldGuardResult;  // fold_guard.h

// What the fold evidence looks at. `bridge` is the number of gates or rays without a value a
// border may span. With `edge_pairs_neutral`, a border pair whose two raw values both lie near
// the interval's edge (more than EDGE_SHARE of the Nyquist velocity from 0) never speaks against
// a step: with the wind near ±N such gates fall on either side of the edge from gate to gate, and
// the raw data cannot tell whether the pair straddles a fold. That is for a method that leaves
// such gates where they fell (the Py-ART-style one): beside a correctly moved patch they would
// vote it back.
// A small patch moved beside gates of other folds, the step taking it farther from every one of
// them, shows no fold and goes back; with `silent_small_keep` it keeps its fold when no pair
// speaks against it (the Py-ART-style method, whose output stays Py-ART's wherever the raw data
// do not speak against it). A patch without border pairs (moved with all its neighbours) keeps
// its fold either way.
struct FoldEvidence {
  static constexpr float EDGE_SHARE = 0.85f;
  size_t bridge = 0;
  bool edge_pairs_neutral = false;
  bool silent_small_keep = false;
  FoldEvidence(size_t b, bool edge = false, bool silent = false)  // NOLINT: a bridge alone converts
      : bridge(b), edge_pairs_neutral(edge), silent_small_keep(silent) {}
};

// Patches of gates with one non-zero fold whose borders do not show the fold in the raw values
// (across a fold the raw values jump by nearly 2N and the step takes the jump away; noise shows
// scattered differences) go back to fold 0, until nothing changes (see `FoldEvidence`). Adds
// the gates and patches it puts back to `result`, marks them in `moved` (when not empty) and
// returns the number of gates; `put_back`, when given, receives each of those gates with the
// fold it had. A later round judges again only the patches near the gates put back, which gives
// what judging every patch again gives (`judge_locally` false does that instead, for the tests).
// `spans`, when given, hold every value of each row.
// When `stop` turns true the step leaves off where it is, its folds and tallies then half made:
// for a step made on a guess that may turn out not to be needed.
// `moved_runs`, when given, are the gates with a value and a non-zero fold as runs [first, end)
// within a row, in gate order (a caller that painted the folds onto runs knows them), so that
// the step need not look for them in the grid. `value_bits`, when given, are the gates with a
// value as `row_value_bits` sets them (value_words(gates) per row), so that the step need not
// read the values for them.
using GateRuns = std::vector<std::pair<uint32_t, uint32_t>>;
size_t drop_unsupported_folds(std::span<const float> values, std::span<int32_t> folds,
                              std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                              FoldEvidence evidence, std::span<uint8_t> moved, FoldGuardResult& result,
                              std::vector<std::pair<uint32_t, int32_t>>* put_back = nullptr,
                              bool judge_locally = true, RowSpans spans = {},
                              const std::atomic<bool>* stop = nullptr, const GateRuns* moved_runs = nullptr,
                              std::span<const uint64_t> value_bits = {});

}  // namespace mirvok_radar_correct
