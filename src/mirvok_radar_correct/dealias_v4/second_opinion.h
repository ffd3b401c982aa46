// A second opinion for the patches the volume's evidence graph leaves undecided. The graph ties
// together nodes of at least 64 gates; a patch of a few gates on a sparse high tilt, or a speck
// in rain, has no node, and its fold stays whatever its own tilt's cautious merge gave it (most
// often none). The single-sweep methods decide such patches from their boundaries alone, and
// where they are right the move joins the patch to the settled wind about it. A patch whose fold
// a single-sweep method gives otherwise takes that fold when the move joins it to its firm
// surroundings: at least one firm neighbour comes within half the Nyquist velocity N of it, none
// stays more than N off, and the patch jumped by more than N to at least one of them before.
// Noise can land so by chance where it is common, so the area about the patch must be clean:
// along the patch's own rays no two valued neighbours outside it within AREA_REACH gates lie more
// than N/2 apart round the interval (a fold does not show so; a clutter streak along a ray
// does), and of the valued gates within AREA_REACH rays and gates at most AREA_MISFIT_SHARE
// agree with none of their neighbours round the interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_correct/dealias_v4/super_regions.h"
#include "mirvok_radar_correct/fold_guard.h"

namespace mirvok_radar_correct::dealias_v4 {

// Firm gates lie in patches (neighbours along and across rays joined within N/2 as they come out,
// the rays wrapping on a closed tilt) of at least FIRM_PATCH gates; a patch is the 4-connected
// set of gates whose folds the two opinions give differently, of at most OPINION_MAX_PATCH gates.
inline constexpr uint32_t FIRM_PATCH = 16;
inline constexpr uint32_t OPINION_MAX_PATCH = 64;
inline constexpr size_t AREA_REACH = 3;
inline constexpr float AREA_MISFIT_SHARE = 0.05f;

// The fold per gate of the tilt (rows × gates) that a single-sweep method's dealiased field on
// the tilt's grid gives; 0 where either has no value or the row no valid Nyquist velocity.
[[nodiscard]] std::vector<int32_t> folds_of_field(const TiltField& t, const mirvok_radar_core::model::Field& dealiased);

// Gives each patch of `folds` that `other` folds otherwise, among the gates of nodes without a
// graph node (`TiltField::graph_node`), the folds of `other` where the move
// joins it to its firm surroundings (see above); a gate moved gets confidence at most 48. Returns
// the patches and gates moved.
FoldGuardResult take_joining_folds(const TiltField& t, std::span<int32_t> folds, std::span<uint8_t> confidence,
                                   std::span<const int32_t> other);

// The Py-ART-style method's opinion on tilt `in` of `volume` (whose tilt field is `t`), taken by
// `take_joining_folds` twice over (a patch beside one that moved may join it then), where an
// undecided gate jumps by more than N at all. Returns the patches and gates moved. (The region
// method's opinion as well would decide a few more patches on sparse high tilts, at about twice
// the cost of the rest of the volume method.)
FoldGuardResult follow_single_sweep_opinion(const mirvok_radar_core::model::Volume& volume, const TiltInput& in,
                                            const TiltField& t, std::span<int32_t> folds,
                                            std::span<uint8_t> confidence);

}  // namespace mirvok_radar_correct::dealias_v4
