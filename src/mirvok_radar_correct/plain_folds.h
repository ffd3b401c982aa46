// Specks and small patches whose fold the data show plainly, unfolded after a dealiaser has
// made its choice. At the edge of a jet whose wind lies a few m/s beyond the Nyquist velocity
// N, the raw values flip between about +N and −N from gate to gate: a speck of −36 m/s inside a
// field of +36 m/s (N = 39) whose step by +2N brings it to +42, within a few m/s of every
// neighbour. Its border jumps by nearly 2N and the step takes the jump away. Noise is not like
// it: a noise gate's step leaves it far from its neighbours, and in a wind well inside the
// interval no jump comes near 2N at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_correct/fold_guard.h"

namespace mirvok_radar_correct {

// A patch is a set of gates joined where neighbours (along the ray and across rays, the rays
// wrapping on a closed sweep) lie within PLAIN_JOIN × N of each other as they come out. A
// patch of at most PLAIN_MAX_PATCH gates steps by one whole interval (2N) when its border
// shows the fold: each of its gates' nearest valued neighbours (over at most PLAIN_BRIDGE gates
// or rays without a value) that lies in a larger patch is a border pair; a pair shows the step
// when both values (as they come out) lie at least PLAIN_EDGE × N from zero and the step brings
// the gate within PLAIN_CLOSE × N of the neighbour (PLAIN_CLOSE_PATCH × N for a patch of
// PLAIN_COHERENT gates or more) and more than N closer to it, and speaks against it when the
// step takes the gate more than PLAIN_AGAINST × N farther. The patch
// steps when at least one pair and at least half of its pairs show the step, none speaks
// against it, and each of its gates then lies within PLAIN_REACH × N of zero (a wind just
// beyond the interval, not one two intervals off). Only larger patches speak, so a speck goes
// to its surroundings and never the surroundings to a speck. Rounds are repeated until nothing
// moves, at most PLAIN_ROUNDS times: a speck beside one that stepped is judged again.
//
// Where the area about a patch is smooth round the interval, a looser match shows the step as
// well. Folds are invisible round the interval (−38 beside +36 at N = 39 lies 4 m/s from it),
// noise is not: of the pairs of valued neighbours within PLAIN_ROUGH_REACH rays and gates of
// each of the patch's gates (at least PLAIN_ROUGH_PAIRS of them), at most PLAIN_ROUGH_SHARE may
// lie more than N/2 apart round the interval. There a border pair shows the step when its raw
// jump is at least PLAIN_JUMP × N, the step brings the gate within PLAIN_CLOSE_PATCH × N of the
// neighbour and more than N closer to it, whatever the patch's size and however far inside the
// interval the neighbour lies: at the edge of a jet core the wind beside a speck is often well
// inside the interval (+25 beside a speck of −38 whose true wind is +40). Noise beside a wind
// near the interval's edge can look the same, but it leaves its area rough.
inline constexpr float PLAIN_JOIN = 0.5f;
inline constexpr uint32_t PLAIN_MAX_PATCH = 64;
inline constexpr size_t PLAIN_BRIDGE = 2;
inline constexpr float PLAIN_CLOSE = 0.25f;
inline constexpr float PLAIN_CLOSE_PATCH = 0.5f;
inline constexpr uint32_t PLAIN_COHERENT = 3;
inline constexpr float PLAIN_EDGE = 0.7f;
inline constexpr float PLAIN_AGAINST = 0.6f;
inline constexpr float PLAIN_REACH = 1.5f;
inline constexpr int PLAIN_ROUNDS = 4;
inline constexpr size_t PLAIN_ROUGH_REACH = 3;
inline constexpr uint32_t PLAIN_ROUGH_PAIRS = 8;
inline constexpr float PLAIN_ROUGH_SHARE = 0.05f;
inline constexpr float PLAIN_JUMP = 1.5f;
// A border that agrees as a wind does shows the step as well. Noise beside a wind leaves it
// rough (the nearest neighbours of a clutter streak's gate are other gates of the streak); the
// border of a speck or patch folded in a wind is that wind. Where every gate of the patch lies at
// least PLAIN_EDGE × N from zero, it has at least PLAIN_AGREE_PAIRS border pairs (every nearest
// valued neighbour outside it, in a patch of any size, and at least as many as the patch has
// gates), each of them within PLAIN_AGREE_SPREAD × N of their mean (N the patch's least), and one
// step brings the patch's mean within PLAIN_AGREE × N of that mean and more than N closer to it,
// the patch steps. A caller's speakers limit it as they do the other matches: every gate of the
// border must be one. Only on a sweep whose neighbouring gates along the rays lie more than N/2
// apart round the interval at most PLAIN_ROUGH_SHARE of the time: on a noisy one, noise at the
// edge beside a wind at the other edge looks the same.
inline constexpr uint32_t PLAIN_AGREE_PAIRS = 3;
inline constexpr float PLAIN_AGREE = 0.5f;
inline constexpr float PLAIN_AGREE_SPREAD = 0.25f;

// `values` are the raw velocities (rows × gates, NaN without a value) and `folds` the whole
// intervals each gate gets, changed in place (kept within ±5); rows without a valid Nyquist
// velocity never step, though their gates serve as neighbours. Each gate that steps is added
// to `stepped` when given. `spans`, when given, hold every value of each row (only they are
// read). `speakers`, when not empty (a byte a gate), limits the border pairs to the gates whose
// byte is not 0, every gate joined to one of them through nearest valued neighbours (as a
// patch's gates are joined, over the same gaps), and the gates that step: a caller that knows
// which folds rest on firm evidence lets only those speak, so that a speck does not follow a
// piece of a folded area whose own fold is a guess (such a piece meets the gates about it across
// a jump, and no run of joined gates ties it to them). Returns the patches and gates stepped (a
// gate stepped in two rounds counts twice).
FoldGuardResult unfold_plain_folds(std::span<const float> values, std::span<int32_t> folds,
                                   std::span<const float> nyquist, size_t rows, size_t gates, bool closed,
                                   std::vector<uint32_t>* stepped = nullptr, RowSpans spans = {},
                                   std::span<const uint8_t> speakers = {});

// The same after a guard whose result and coded rows the caller keeps: adds the steps to
// `result` and codes again the rows of `codes` (as `encode_dealiased` made them) that hold a
// stepped gate.
void unfold_plain_folds_coded(std::span<const float> values, std::span<int32_t> folds, std::span<const float> nyquist,
                              size_t rows, size_t gates, bool closed, RowSpans spans, std::vector<uint16_t>& codes,
                              FoldGuardResult& result);

}  // namespace mirvok_radar_correct
