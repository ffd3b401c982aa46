// The volume dealiaser: every velocity tilt of a volume unfolded in one pass. Tilts are cut into
// merged regions and nodes, the nodes of all tilts tied together in one evidence graph (tilts
// above and below, the previous volume, a wind profile), node folds chosen by minimising its
// energy, the folds spread back to the gates with a confidence byte, repaired against reference
// velocities and written as "VRADDH" fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/dealias_v4/env_profile.h"
#include "mirvok_radar_correct/dealias_v4/graph.h"
#include "mirvok_radar_correct/dealias_v4/solve.h"
#include "mirvok_radar_correct/dealias_v4/super_regions.h"

namespace mirvok_radar_correct::dealias_v4 {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::Volume;

struct V4TiltSolution {
  Field field;
  std::vector<float> azimuths;
  std::vector<uint8_t> confidence;  // rows × gates
  size_t rows = 0;
  size_t gates = 0;
  size_t sweep_index = 0;
  double range_start_m = 0.0;
  double gate_spacing_m = 0.0;
  float elevation_deg = 0.0f;
  FoldGuardResult guard;  // what the last check against the raw velocity's jumps did to the tilt
};

struct V4VolumeSolution {
  std::string instrument_name;
  std::vector<std::optional<V4TiltSolution>> tilts;  // one slot per sweep
  uint64_t velocity_tilts = 0;
  uint64_t nodes = 0;
  uint64_t graph_edges = 0;
  uint64_t components = 0;
  uint64_t enumerated_components = 0;
  uint64_t enumeration_beat_heuristic = 0;
  double energy = 0.0;
  uint64_t couplet_masked = 0;
  uint64_t speck_snapped = 0;
  uint64_t patch_changed = 0;
  uint64_t ring_closed = 0;
  uint64_t patch_reverted = 0;
  uint64_t box_moved = 0;
  uint64_t plane_moved = 0;
  uint32_t repair_aborts = 0;
  bool env_profile_used = false;
  bool temporal_prior_used = false;
  Instant volume_time;
};

// Never fails: a volume without velocity tilts gives every slot empty and every counter 0.
[[nodiscard]] V4VolumeSolution dealias_volume(const Volume& volume, const Volume* previous,
                                              const env_profile::EnvProfile* profile);

// The velocity tilts of a volume in sweep order: best-ranked radial-velocity field, gates > 0,
// not every row absent, native range geometry.
[[nodiscard]] std::vector<TiltInput> velocity_tilts(const Volume& volume);

// Gives every tilt-local node of at least 64 gates the next graph index, tilt by tilt; returns
// the node count.
size_t number_graph_nodes(std::span<TiltField> tilts);

struct GateFolds {
  std::vector<int32_t> folds;
  std::vector<uint8_t> confidence;
};

// Gate folds (region fold + node fold, ±5) and confidence bytes of one tilt.
[[nodiscard]] GateFolds assemble_gate_folds(const TiltField& tilt, const solve::NodeSolve& nodes,
                                            const graph::EvidenceTables& tables);

// The confidence byte of a node gap: round(gap / 12 × 255) clamped to 0 … 255; 0 unless the gap
// is positive and finite.
[[nodiscard]] uint8_t confidence_of_gap(double gap);

// Reference velocities of tilt t: temporal prior, then the nearest tilt above (else below)
// 0.12° to 3° away (unless `neighbour_tilt` is false), then the profile; none when no gate got one.
[[nodiscard]] std::optional<std::vector<float>> repair_reference(size_t t, std::span<const TiltField> tilts,
                                                                 std::span<const GateFolds> folds,
                                                                 std::span<const std::optional<graph::MappedPrior>> priors,
                                                                 const env_profile::EnvProfile* profile,
                                                                 bool neighbour_tilt = true);

// The sweep guard on one tilt's repaired folds (see fold_guard.h), its fold evidence first;
// gates it moves get a confidence of at most 32. A fold the evidence would put back stays where
// `previous` (the previous volume's values on this tilt's grid) witnesses it.
FoldGuardResult guard_tilt(const TiltField& tilt, GateFolds& folds,
                           const std::optional<std::vector<float>>& previous = std::nullopt);

// Specks whose fold the data show plainly step to their surroundings (see plain_folds.h), after
// the guard. The gates of graph nodes speak, with the gates joined to them: their folds rest on
// the node solve's evidence, while a node too small for the graph keeps the fold its merge gave
// it, and on a speckled echo a piece of a folded core left as it came would draw the right specks
// about it into its fold.
// Gates stepped get a confidence of at most 64, that of a node too small for the graph.
FoldGuardResult unfold_plain_tilt_folds(const TiltField& tilt, GateFolds& folds);

// A region that no boundary ties to its surroundings keeps the fold the merge gave it; where the
// previous volume covers it, that reference is evidence of a fold as a boundary jump is. Every
// region of which at least 16 gates, and half of its valued gates, have a reference, and whose
// gates agree 4 in 5 on one more whole fold k ≠ 0 (−2..2) that brings them within Nyquist / 2 of
// the reference on average, takes k. Returns the gates moved (their confidence falls to 48).
size_t follow_reference_folds(const TiltField& t, GateFolds& folds, std::span<const float> ref);
// The previous volume's part of tilt t's reference (none without a temporal prior), after its
// regions have followed it (`follow_reference_folds`): what the repair's patch stage proposes
// from. A neighbouring tilt's folds are already in the node solve, and a mean-wind profile says
// nothing of a storm's own winds, so neither shows a region or a patch whole folds off.
std::optional<std::vector<float>> follow_previous_volume(size_t t, std::span<const TiltField> tilts,
                                                         std::span<GateFolds> folds,
                                                         std::span<const std::optional<graph::MappedPrior>> priors);

// The previous volume's unfolded velocity where its weight is at least 0.25, NaN elsewhere: what
// the per-tilt merge takes as witness of folds (see merge::solve_region_folds_merge).
[[nodiscard]] std::vector<float> merge_prior(const graph::MappedPrior& prior);
// The tilt fields of `volume` built after the previous volume's solution `before`: each tilt's
// temporal prior goes into `priors` (one slot per input) and into its merge.
[[nodiscard]] std::vector<TiltField> build_tilt_fields_after(const Volume& volume, std::span<const TiltInput> inputs,
                                                             const V4VolumeSolution& before,
                                                             std::vector<std::optional<graph::MappedPrior>>& priors);

// Whether `previous` serves as temporal prior of `current`, and if not why: it must have the
// same instrument name (ASCII letters without regard to case) and be 1 to 900 whole seconds
// older; one less than a whole second older, or later, is not earlier.
enum class PreviousUse : uint8_t { Usable, OtherRadar, NotEarlier, TooOld };
[[nodiscard]] PreviousUse previous_use(const Volume& current, const Volume& previous);
// previous_use(current, previous) == PreviousUse::Usable.
[[nodiscard]] bool previous_usable(const Volume& current, const Volume& previous);

// The previous volume's dealiased velocity and confidence mapped onto tilt t's gates from the
// previous tilt nearest in elevation (within 0.4°); none without a matching tilt or mapped gate.
[[nodiscard]] std::optional<graph::MappedPrior> map_temporal_prior(const TiltField& t,
                                                                   std::span<const V4TiltSolution* const> previous);

}  // namespace mirvok_radar_correct::dealias_v4
