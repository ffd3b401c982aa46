// A second opinion for the patches the volume's evidence graph leaves undecided. The graph ties
// together nodes of at least 64 gates; a patch of a few gates on a sparse high tilt, or a speck
// in rain, has no node, and its fold stays whatever its own tilt's cautious merge gave it (most
// often none). The single-sweep methods decide such patches from their boundaries alone, and
// where they are right the move joins the patch to the settled wind about it. A patch whose fold
// a single-sweep method gives otherwise takes that fold when the move joins it to its firm
// surroundings: at least one firm neighbour comes within half the Nyquist velocity N of it, none
// stays more than N off, and the patch jumped by more than N to at least one of them before.
// Noise can land so by chance where it is common, so the area about the patch must be clean:
// the patch must not sit along a streak, and of the valued gates within AREA_REACH rays and gates
// at most AREA_MISFIT_SHARE agree with none of their neighbours round the interval.
//
// A clutter streak runs along a ray, and its values lie anywhere in the interval whatever the
// wind on the rays beside. So within STREAK_REACH gates of each patch gate along its ray, no
// valued gate outside the patch may lie more than N/2 from both gates across the rays beside it
// round the interval, and no two neighbouring ones more than N/2 from each other. A speck folded
// in rain has the wind along its ray on both sides, and that wind agrees with the rays beside it
// (a fold does not show round the interval). A streak's gate shows one way or the other about
// three times in four, so of a patch at a streak's end, with STREAK_REACH streak gates within
// reach on one side, about one in sixty passes. (Farther along the ray the wind at an echo's
// ragged edge is often as rough, and a speck folded there would be left.)
//
// The opinion is formed from the tilt field alone (its velocities with the noise set aside,
// Nyquist velocities and closure), and only in windows about the seeds: undecided gates that jump
// by more than N to a neighbour whose value lies within N/2 of theirs round the interval. A patch
// that moves holds one (the firm neighbour its move brings within N/2 of it lay at least 1.5 N
// off before). A window holds every gate within WINDOW_REACH rays and gates of its seeds: a speck
// or small patch that reaches up to FIRM_PATCH gates from its seed lies in it with its
// neighbours and the FIRM_PATCH gates about them that settle their firmness. A patch that meets a
// window's cut border is not judged (the larger patches, seldom a speck's). Windows are made of
// square tiles about the seeds, joined where they touch or overlap, so they stay apart. The
// single-sweep method's folds in a window are taken in the volume's gauge: shifted by the whole
// intervals most of the window's valued gates differ by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_correct/dealias_v4/super_regions.h"
#include "mirvok_radar_correct/fold_guard.h"

namespace mirvok_radar_correct::dealias_v4 {

// Firm gates lie in patches (neighbours along and across rays joined within N/2 as they come out,
// the rays wrapping on a closed tilt) of at least FIRM_PATCH gates; a patch is the 4-connected
// set of gates whose folds the two opinions give differently, of at most OPINION_MAX_PATCH gates.
inline constexpr uint32_t FIRM_PATCH = 16;
inline constexpr uint32_t OPINION_MAX_PATCH = 64;
inline constexpr size_t AREA_REACH = 3;
inline constexpr size_t STREAK_REACH = AREA_REACH;
inline constexpr float AREA_MISFIT_SHARE = 0.05f;
inline constexpr size_t WINDOW_REACH = 2 * FIRM_PATCH;

// Gives each patch of `folds` that `other` folds otherwise, among the gates of nodes without a
// graph node (`TiltField::graph_node`), the folds of `other` where the move
// joins it to its firm surroundings (see above); a gate moved gets confidence at most 48. Returns
// the patches and gates moved.
FoldGuardResult take_joining_folds(const TiltField& t, std::span<int32_t> folds, std::span<uint8_t> confidence,
                                   std::span<const int32_t> other);

// A window of a tilt: `row_count` rows from `first_row` on (wrapping on a closed tilt), gates
// `first_gate` up to `end_gate`.
struct OpinionWindow {
  size_t first_row = 0;
  size_t row_count = 0;
  size_t first_gate = 0;
  size_t end_gate = 0;
  friend bool operator==(const OpinionWindow&, const OpinionWindow&) = default;
};

// The windows, apart from each other, that hold every gate within WINDOW_REACH rays and gates of a
// seed (see above) as `folds` give the values; none on a tilt without one.
[[nodiscard]] std::vector<OpinionWindow> opinion_windows(const TiltField& t, std::span<const int32_t> folds);

// The Py-ART-style method's opinion on tilt `t`, formed in each of its `opinion_windows` and
// taken there by the rule of `take_joining_folds` twice over (a patch beside one that moved may
// join it then). Returns the patches and gates moved. (The region method's opinion as well would
// decide a few more patches on sparse high tilts, at about twice the cost of the rest of the
// volume method.)
FoldGuardResult follow_single_sweep_opinion(const TiltField& t, std::span<int32_t> folds,
                                            std::span<uint8_t> confidence);

}  // namespace mirvok_radar_correct::dealias_v4
