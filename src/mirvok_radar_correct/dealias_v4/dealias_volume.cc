/*
 * Dealiases the radial velocity of a volume by giving each gate a whole number of folds, each
 * worth twice the Nyquist velocity of its ray. Every usable sweep becomes a tilt split into
 * regions, and the larger region nodes of all tilts are numbered into one graph whose evidence is
 * solved together. The solution is spread back to per-gate folds and confidences, which the
 * repair, guard and neighbour stages then change in place, tilt by tilt, before the result is
 * encoded. References that read neighbouring tilts must be complete before those in-place stages
 * begin, because the tilts then run in parallel. A previous volume and a wind profile are optional
 * further evidence.
 */
#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

#include "mirvok_radar_correct/dealias_v4/numeric.h"
#include "mirvok_radar_correct/dealias_v4/repair.h"
#include "mirvok_radar_correct/dealias_v4/row_blocks.h"
#include "mirvok_radar_correct/dealias_v4/second_opinion.h"
#include "mirvok_radar_correct/fold_guard.h"
#include "mirvok_radar_correct/noise.h"
#include "mirvok_radar_correct/plain_folds.h"
#include "mirvok_radar_correct/velocity.h"

namespace mirvok_radar_correct::dealias_v4 {

using mirvok_radar_core::model::Quantity;
using region_core::NO_REGION;

namespace {
// A previous-volume value counts where its mapped weight is at least this.
constexpr float PRIOR_MIN_WEIGHT = 0.25f;
// The guard's fold evidence bridges as many gates or rays without a value as the region
// method's does.
constexpr size_t VOLUME_BRIDGE = 2;
// A fold the evidence would put back stays where it brings the gate within this many Nyquist
// velocities of the previous volume's value (and the raw interval lies more than one away).
constexpr float WITNESS_CLOSE = 0.5f;
}  // namespace

// Leaves out sweeps without radial velocity, without gates, with every row absent or without a
// native geometry. The sweep index travels with each input, so a result finds its slot again
// although the list is shorter than the sweeps. The field is held by pointer, so the volume must
// outlive the list.
std::vector<TiltInput> velocity_tilts(const Volume& volume) {
  std::vector<TiltInput> out;
  for (size_t s = 0; s < volume.sweeps.size(); ++s) {
    const auto& sweep = volume.sweeps[s];
    const Field* f = sweep.find(Quantity::RadialVelocity);
    if (f == nullptr || f->gates == 0 || f->absent_rows.size() >= f->rows) continue;
    const auto geometry = f->native_geometry(sweep.range);
    if (!geometry) continue;
    out.push_back(TiltInput{s, f, geometry->first, geometry->second});
  }
  return out;
}

// The counter runs on across tilts, so one index names a node in the whole volume. Nodes smaller
// than 64 keep NO_GRAPH_NODE and take no part in the solve: sizes {100, 10, 64} on the first tilt
// get 0, none and 1, and the next tilt starts at 2. Returns the node count, which sizes the
// evidence and the solve.
size_t number_graph_nodes(std::span<TiltField> tilts) {
  size_t nodes = 0;
  for (TiltField& t : tilts) {
    t.graph_node.assign(t.node_sizes.size(), NO_GRAPH_NODE);
    for (size_t i = 0; i < t.node_sizes.size(); ++i) {
      if (t.node_sizes[i] >= 64) t.graph_node[i] = nodes++;
    }
  }
  return nodes;
}

// Scales the gap linearly so that 12 or more gives 255: a gap of 6 gives 127.5, rounded to 128,
// and a gap of 1 gives 21. Zero, negative, NaN and infinite gaps all give 0; the negated
// comparison is what catches NaN.
uint8_t confidence_of_gap(double gap) {
  if (!(gap > 0.0) || !std::isfinite(gap)) return 0;
  const double c = std::round(gap / 12.0 * 255.0);
  return static_cast<uint8_t>(std::clamp(c, 0.0, 255.0));
}

// Adds the solved fold of a region's graph node to the fold the region already has within its
// tilt. Gates without a finite velocity or a region keep fold 0 and confidence 0. Each gate writes
// only its own entries, so the row blocks do not disturb each other.
GateFolds assemble_gate_folds(const TiltField& t, const solve::NodeSolve& nodes, const graph::EvidenceTables& tables) {
  const size_t n = t.rows * t.gates;
  GateFolds out;
  out.folds.assign(n, 0);
  out.confidence.assign(n, 0);
  if (t.regions.labels.empty()) return out;
  for_row_blocks(t.rows, [&](size_t r0, size_t r1) {
    for (size_t i = r0 * t.gates; i < r1 * t.gates; ++i) {
      const uint32_t label = t.regions.labels[i];
      if (!std::isfinite(t.velocity[i]) || label == NO_REGION) continue;
      const int32_t f = t.regions.region_folds[label];
      const size_t g = t.graph_node[t.node_of_region[label]];
      // A node too small for the graph has only its region fold, and takes the fixed middling
      // confidence 64.
      if (g == NO_GRAPH_NODE) {
        out.folds[i] = f;
        out.confidence[i] = 64;
        continue;
      }
      out.folds[i] = std::clamp(f + nodes.folds[g], -5, 5);
      // A gap between solutions means little where nothing anchors the node or its gauge is free,
      // so such nodes get 64 however large their gap is.
      out.confidence[i] = !tables.anchored[g] || nodes.free_gauge[g] ? 64 : confidence_of_gap(nodes.gaps[g]);
    }
  });
  return out;
}

// Builds one expected velocity per gate from up to three sources in falling priority: the previous
// volume, a neighbouring tilt, the wind profile. Each later source fills only gates that are still
// NaN. Returns nullopt if no source gave a value, so a caller need not search an all-NaN field.
std::optional<std::vector<float>> repair_reference(size_t ti, std::span<const TiltField> tilts,
                                                   std::span<const GateFolds> folds,
                                                   std::span<const std::optional<graph::MappedPrior>> priors,
                                                   const env_profile::EnvProfile* profile, bool neighbour_tilt) {
  const TiltField& t = tilts[ti];
  const size_t n = t.rows * t.gates;
  if (n == 0) return std::nullopt;
  std::vector<float> ref(n, std::numeric_limits<float>::quiet_NaN());
  bool any = false;
  if (ti < priors.size() && priors[ti]) {
    const auto& p = *priors[ti];
    // Stops at the shortest of the three sizes; gates beyond it stay NaN and are left to the later
    // sources.
    const size_t m = std::min({n, p.velocity.size(), p.weight.size()});
    for (size_t i = 0; i < m; ++i) {
      if (std::isfinite(p.velocity[i]) && p.weight[i] >= PRIOR_MIN_WEIGHT) {
        ref[i] = p.velocity[i];
        any = true;
      }
    }
  }
  size_t above = SIZE_MAX;
  size_t below = SIZE_MAX;
  float above_d = 0.0f;
  float below_d = 0.0f;
  for (size_t u = 0; u < tilts.size(); ++u) {
    if (u == ti) continue;
    const float diff = tilts[u].elevation_deg - t.elevation_deg;
    const float d = std::fabs(diff);
    // Written as a negation so that a NaN elevation is rejected too. The lower bound also drops
    // repeated sweeps at nearly the same elevation.
    if (!(d >= 0.12f && d <= 3.0f)) continue;
    if (diff > 0.0f) {
      if (above == SIZE_MAX || d < above_d) {
        above = u;
        above_d = d;
      }
    } else if (below == SIZE_MAX || d < below_d) {
      below = u;
      below_d = d;
    }
  }
  // A tilt above wins even where one below is closer: for a tilt at 1.0° with others at 0.5° and
  // 2.0°, the one at 2.0° is used.
  const size_t ui = above != SIZE_MAX ? above : below;
  if (ui != SIZE_MAX && neighbour_tilt) {
    const TiltField& u = tilts[ui];
    const auto rows = graph::nearest_row_map(t.azimuths, u.azimuths);
    const auto gmap = graph::gate_map(t.gates, t.range_start_m, t.gate_spacing_m, u.gates, u.range_start_m,
                                      u.gate_spacing_m);
    const auto& ufolds = folds[ui].folds;
    // The row blocks write separate gates of the reference and share only this flag. It is read
    // after the loop has ended and orders no other data, so relaxed stores are enough.
    std::atomic<bool> found{false};
    for_row_blocks(t.rows, [&](size_t r0, size_t r1) {
      bool seen = false;
      for (size_t r = r0; r < r1; ++r) {
        const size_t ru = rows[r];
        if (ru == graph::NO_ROW) continue;
        const float nu = ru < u.nyquist.size() ? u.nyquist[ru] : std::numeric_limits<float>::quiet_NaN();
        for (size_t k = 0; k < t.gates; ++k) {
          const size_t j = gmap[k];
          const size_t i = r * t.gates + k;
          if (j == graph::NO_ROW || std::isfinite(ref[i])) continue;
          const size_t ui_gate = ru * u.gates + j;
          float x = u.velocity[ui_gate];
          if (!std::isfinite(x)) continue;
          // Unfolds with the neighbour's own Nyquist velocity, which may differ from this tilt's:
          // a raw −20 with Nyquist 25 and fold 1 becomes 30. Without a finite Nyquist velocity the
          // raw value is taken.
          if (std::isfinite(nu)) x = x + (nu + nu) * static_cast<float>(ufolds[ui_gate]);
          // A value beyond ±160 is not taken as a reference; the gate stays open for the profile.
          if (std::fabs(x) <= 160.0f) {
            ref[i] = x;
            seen = true;
          }
        }
      }
      if (seen) found.store(true, std::memory_order_relaxed);
    });
    any = any || found.load();
  }
  if (profile != nullptr) {
    const auto p = env_profile::project_profile_to_tilt(profile->levels, t.azimuths, t.gates, t.elevation_deg,
                                                        t.range_start_m, t.gate_spacing_m);
    for (size_t i = 0; i < n && i < p.size(); ++i) {
      if (!std::isfinite(ref[i]) && std::isfinite(p[i])) {
        ref[i] = p[i];
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return ref;
}

// Moves the regions of one tilt towards the previous volume alone, and returns that reference so
// that the guard can use it as a witness. Passing no profile and no neighbour tilt matters twice:
// the reference holds nothing but previous values, and no other tilt's folds are read while
// parallel tasks are changing them.
std::optional<std::vector<float>> follow_previous_volume(size_t t, std::span<const TiltField> tilts,
                                                         std::span<GateFolds> folds,
                                                         std::span<const std::optional<graph::MappedPrior>> priors) {
  if (t >= priors.size() || !priors[t]) return std::nullopt;
  auto ref = repair_reference(t, tilts, folds, priors, nullptr, false);
  if (ref) follow_reference_folds(tilts[t], folds[t], *ref);
  return ref;
}

// Shifts whole regions by one or two folds where the reference clearly asks for it, and returns
// the number of gates in the shifted regions. A first pass gathers votes per region, a second
// picks at most one step for each, a third applies it. Inputs whose sizes do not match leave the
// folds untouched.
size_t follow_reference_folds(const TiltField& t, GateFolds& folds, std::span<const float> ref) {
  const size_t n = t.rows * t.gates;
  const auto& labels = t.regions.labels;
  const size_t regions = t.regions.region_sizes.size();
  if (regions == 0 || ref.size() != n || labels.size() != n || folds.folds.size() != n ||
      folds.confidence.size() != n || t.nyquist.size() < t.rows)
    return 0;
  constexpr int32_t REACH = 2;
  constexpr size_t WIDTH = 2 * REACH + 1;
  // Per region: its valued gates, and per whole-fold step k (−2..2) the gates with a reference
  // whose value comes nearest to it after k more folds, with their distances to it (in Nyquist).
  std::vector<uint32_t> valued(regions, 0);
  std::vector<std::array<uint32_t, WIDTH>> nearest(regions, std::array<uint32_t, WIDTH>{});
  std::vector<std::array<float, WIDTH>> dist(regions, std::array<float, WIDTH>{});
  for (size_t r = 0; r < t.rows; ++r) {
    const float nr = t.nyquist[r];
    if (!valid_nyquist(nr)) continue;
    const float two = nr + nr;
    for (size_t g = 0; g < t.gates; ++g) {
      const size_t i = r * t.gates + g;
      const uint32_t label = labels[i];
      if (label == NO_REGION || !std::isfinite(t.velocity[i])) continue;
      // Counted before the reference is looked at, so that the share of the region the reference
      // covers can be tested later.
      ++valued[label];
      if (!std::isfinite(ref[i])) continue;
      const float v = t.velocity[i] + two * static_cast<float>(folds.folds[i]);
      // The step that brings the gate nearest to its reference. With Nyquist 10, a current value
      // of −8 and a reference of 11, 19 / 20 rounds to 1; the gate would then read 12, at a
      // distance of 0.1 Nyquist.
      const float k = std::round((ref[i] - v) / two);
      // A gate needing more than two folds casts no vote but still counts as valued, so many such
      // gates keep the region where it is.
      if (!(std::fabs(k) <= static_cast<float>(REACH))) continue;
      const auto at = static_cast<size_t>(static_cast<int32_t>(k) + REACH);
      ++nearest[label][at];
      dist[label][at] += std::fabs(v + k * two - ref[i]) / nr;
    }
  }
  std::vector<int8_t> shift(regions, 0);
  bool any = false;
  for (size_t l = 0; l < regions; ++l) {
    uint32_t total = 0;
    for (const uint32_t c : nearest[l]) total += c;
    // The votes must number at least 16 and cover at least half of the region's valued gates: 40
    // valued gates need 20 votes. The 64-bit products cannot overflow.
    if (total < 16 || uint64_t{total} * 2 < valued[l]) continue;
    for (int32_t k = -REACH; k <= REACH; ++k) {
      if (k == 0) continue;
      const uint32_t c = nearest[l][static_cast<size_t>(k + REACH)];
      // Four fifths of the votes must agree on the step, and their mean distance after it must be
      // at most half a Nyquist velocity. Of 20 votes, 16 are enough (80 ≥ 80). Two different steps
      // cannot both reach four fifths, so the order of the loop does not matter.
      if (uint64_t{c} * 5 >= uint64_t{total} * 4 && dist[l][static_cast<size_t>(k + REACH)] <= 0.5f * static_cast<float>(c)) {
        shift[l] = static_cast<int8_t>(k);
        any = true;
      }
    }
  }
  if (!any) return 0;
  size_t moved = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t label = labels[i];
    if (label == NO_REGION || shift[label] == 0 || !std::isfinite(t.velocity[i])) continue;
    // Keeps the same ±5 range as the assembled folds. The cap of 48 places a shifted gate below
    // the 64 of an undecided one, and never raises a lower confidence.
    folds.folds[i] = std::clamp(folds.folds[i] + shift[label], -5, 5);
    folds.confidence[i] = std::min<uint8_t>(folds.confidence[i], 48);
    ++moved;
  }
  return moved;
}

namespace {

// Of the gates the fold evidence put back (gate, fold it had), those whose old fold brings them
// near their previous-volume value, and their raw interval not, get it again and lose their
// `moved` mark; returns how many.
size_t keep_witnessed_folds(const TiltField& t, std::span<int32_t> folds,
                            std::span<const std::pair<uint32_t, int32_t>> put_back, std::span<const float> previous,
                            std::span<uint8_t> moved) {
  if (previous.size() != folds.size()) return 0;
  size_t kept = 0;
  for (const auto& [i, fold] : put_back) {
    const float n = t.nyquist[i / t.gates];
    const float ref = previous[i];
    if (!valid_nyquist(n) || !std::isfinite(ref)) continue;
    const float two = n + n;
    const float with = t.velocity[i] + two * static_cast<float>(fold);
    const float without = t.velocity[i] + two * static_cast<float>(folds[i]);
    // With Nyquist 10, a raw −8 and a former fold of 1 that was put back to 0, the candidates are
    // 12 and −8. A previous value of 13 restores the fold (distances 1 and 21); a previous value
    // of 3 does not, since 12 lies 9 away and the limit is 5.
    if (std::fabs(with - ref) <= WITNESS_CLOSE * n && std::fabs(without - ref) > n) {
      folds[i] = fold;
      // Without clearing the mark, guard_tilt would cut the confidence of a gate whose fold was in
      // fact confirmed.
      moved[i] = 0;
      ++kept;
    }
  }
  return kept;
}

}  // namespace

// Both guards change the folds in place and record their gates in one shared mask, from which the
// confidences are lowered at the end. The caller must look at `reverted` in the result before
// letting later stages add folds again.
FoldGuardResult guard_tilt(const TiltField& t, GateFolds& folds, const std::optional<std::vector<float>>& previous) {
  std::vector<uint8_t> moved(folds.folds.size(), 0);
  // First the patches whose fold the raw borders do not show go back, as after the single-sweep
  // methods, except where the previous volume witnesses the fold; then the jump-count guard.
  FoldGuardResult r;
  std::vector<std::pair<uint32_t, int32_t>> put_back;
  drop_unsupported_folds(t.velocity, folds.folds, t.nyquist, t.rows, t.gates, t.closed, FoldEvidence{VOLUME_BRIDGE},
                         moved, r, &put_back);
  if (!put_back.empty() && previous) {
    const size_t kept = keep_witnessed_folds(t, folds.folds, put_back, *previous, moved);
    // The counter is unsigned, so the subtraction is bounded to keep it from wrapping below zero.
    r.gates_moved -= std::min(r.gates_moved, kept);
  }
  // Runs on the folds as they stand after the witnessed ones were restored, so its jump counts
  // include them.
  const FoldGuardResult jumps = guard_folds(t.velocity, folds.folds, t.nyquist, t.rows, t.gates, t.closed, moved);
  r.patches_moved += jumps.patches_moved;
  r.gates_moved += jumps.gates_moved;
  r.reverted = jumps.reverted;
  if (r.gates_moved == 0 && !r.reverted) return r;
  // A gate the guard moved was decided against the evidence: it carries little confidence.
  for (size_t i = 0; i < moved.size(); ++i) {
    if (moved[i]) folds.confidence[i] = std::min<uint8_t>(folds.confidence[i], 32);
  }
  return r;
}

// Lets neighbours decide folds through unfold_plain_folds, telling it which gates belong to a
// graph node. Any mismatch in sizes returns an empty result and changes nothing.
FoldGuardResult unfold_plain_tilt_folds(const TiltField& t, GateFolds& folds) {
  const size_t n = t.rows * t.gates;
  if (t.regions.labels.size() != n || folds.folds.size() != n || folds.confidence.size() != n ||
      t.nyquist.size() < t.rows)
    return {};
  // One byte per gate, not a packed vector<bool>, whose neighbouring bits share storage and could
  // not be written from parallel row blocks.
  std::vector<uint8_t> speakers(n, 0);
  for_row_blocks(t.rows, [&](size_t r0, size_t r1) {
    for (size_t i = r0 * t.gates; i < r1 * t.gates; ++i) {
      const uint32_t label = t.regions.labels[i];
      speakers[i] = label != NO_REGION && t.graph_node[t.node_of_region[label]] != NO_GRAPH_NODE;
    }
  });
  const std::vector<RowSpan> spans = valued_spans(t.velocity, t.rows, t.gates);
  std::vector<uint32_t> stepped;
  const FoldGuardResult r =
      unfold_plain_folds(t.velocity, folds.folds, t.nyquist, t.rows, t.gates, t.closed, &stepped, spans, speakers);
  // A speck's fold now comes from its neighbours, not from a node of its own.
  for (const uint32_t i : stepped) folds.confidence[i] = std::min<uint8_t>(folds.confidence[i], 64);
  return r;
}

// Applies the same weight limit as repair_reference, so the region merge and the later stages
// accept the same previous values. Gates below the limit, or beyond the end of the weights, are
// NaN.
std::vector<float> merge_prior(const graph::MappedPrior& p) {
  std::vector<float> out(p.velocity.size(), std::numeric_limits<float>::quiet_NaN());
  for (size_t i = 0; i < out.size() && i < p.weight.size(); ++i) {
    if (p.weight[i] >= PRIOR_MIN_WEIGHT) out[i] = p.velocity[i];
  }
  return out;
}

// Maps the previous volume onto each tilt before its regions are solved, so that the earlier
// values can take part in the merge. The mapped priors are handed back through `priors`, one slot
// per input, for the graph and the repair stages.
std::vector<TiltField> build_tilt_fields_after(const Volume& volume, std::span<const TiltInput> inputs,
                                               const V4VolumeSolution& before,
                                               std::vector<std::optional<graph::MappedPrior>>& priors) {
  std::vector<const V4TiltSolution*> previous_tilts;
  for (const auto& slot : before.tilts) {
    if (slot) previous_tilts.push_back(&*slot);
  }
  std::vector<TiltField> tilts(inputs.size());
  // Sized before the parallel loop, so each task only fills its own slot and nothing is
  // reallocated meanwhile.
  priors.assign(inputs.size(), std::nullopt);
  tbb::parallel_for(size_t{0}, inputs.size(), [&](size_t i) {
    tilts[i] = tilt_geometry(volume, inputs[i]);
    priors[i] = map_temporal_prior(tilts[i], previous_tilts);
    // The merged prior is a temporary that lives until this statement ends; the span over it is
    // valid for the length of the call only.
    solve_tilt_regions(tilts[i], priors[i] ? std::span<const float>(merge_prior(*priors[i])) : std::span<const float>());
  });
  return tilts;
}

// Either pointer may be null. The result has one slot per sweep, and sweeps without usable
// velocity keep theirs empty, so callers must test a slot before reading it.
V4VolumeSolution dealias_volume(const Volume& volume, const Volume* previous, const env_profile::EnvProfile* profile) {
  V4VolumeSolution out;
  out.instrument_name = volume.instrument_name();
  out.volume_time = env_profile::volume_time(volume);
  out.tilts.resize(volume.sweeps.size());
  // A profile that is not accepted for this volume's time is treated as absent from here on, in
  // the dealiasing of the previous volume as well.
  if (profile != nullptr && !env_profile::accept_profile(*profile, out.volume_time)) profile = nullptr;
  out.env_profile_used = profile != nullptr;

  const std::vector<TiltInput> inputs = velocity_tilts(volume);
  out.velocity_tilts = inputs.size();
  if (inputs.empty()) return out;
  // One level deep: the previous volume is dealiased without a previous volume of its own. With
  // one, it comes first: its unfolded values witness the folds that the per-tilt merge would not
  // take from a boundary alone. Without one the tilt fields are built at once.
  std::vector<TiltField> tilts;
  std::vector<std::optional<graph::MappedPrior>> priors;
  if (previous != nullptr && previous_usable(volume, *previous)) {
    const V4VolumeSolution before = dealias_volume(*previous, nullptr, profile);
    tilts = build_tilt_fields_after(volume, inputs, before, priors);
    for (const auto& p : priors) out.temporal_prior_used = out.temporal_prior_used || p.has_value();
  } else {
    tilts = build_tilt_fields(volume, inputs);
    // Later stages index the priors by tilt, so empty slots stand in when there is no previous
    // volume.
    priors.resize(tilts.size());
  }

  // Must come before the evidence is built and the folds are assembled, since both find a region's
  // node through these numbers.
  const size_t nodes = number_graph_nodes(tilts);
  out.nodes = nodes;

  const graph::EvidenceTables tables = graph::build_evidence(tilts, nodes, profile, priors);
  out.graph_edges = tables.edges.size();
  const solve::NodeSolve solved = solve::solve_node_folds(tables, nodes);
  out.components = solved.components;
  out.enumerated_components = solved.enumerated_components;
  out.enumeration_beat_heuristic = solved.enumeration_beat_heuristic;
  out.energy = solved.energy;

  std::vector<GateFolds> folds(tilts.size());
  tbb::parallel_for(size_t{0}, tilts.size(),
                    [&](size_t i) { folds[i] = assemble_gate_folds(tilts[i], solved, tables); });

  std::vector<std::optional<std::vector<float>>> refs(tilts.size());
  // A loop of its own, because a reference may read the folds of another tilt: all folds must be
  // assembled first, and none may change until every reference is done.
  tbb::parallel_for(size_t{0}, tilts.size(),
                    [&](size_t i) { refs[i] = repair_reference(i, tilts, folds, priors, profile); });

  std::vector<repair::RepairDiagnostics> diags(tilts.size());
  std::vector<FoldGuardResult> guarded(tilts.size());
  // Within a tilt the order counts: regions follow the previous volume, single gates are repaired,
  // the guard takes back what the data do not support, and only then do neighbours and the second
  // opinion fill in. Each task changes only its own tilt's folds.
  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) {
    // The other repair stages, which move single gates towards their neighbourhood, take the
    // whole reference.
    const auto previous_only = follow_previous_volume(i, tilts, folds, priors);
    diags[i] = repair::run_gauntlet(tilts[i], folds[i].folds, folds[i].confidence, refs[i], &previous_only);
    guarded[i] = guard_tilt(tilts[i], folds[i], previous_only);
    // A tilt the guard put back to its raw values stays so.
    if (!guarded[i].reverted) {
      const FoldGuardResult plain = unfold_plain_tilt_folds(tilts[i], folds[i]);
      // What the graph left undecided, the Py-ART-style method may still decide.
      const FoldGuardResult second = follow_single_sweep_opinion(tilts[i], folds[i].folds, folds[i].confidence);
      guarded[i].patches_moved += plain.patches_moved + second.patches_moved;
      guarded[i].gates_moved += plain.gates_moved + second.gates_moved;
    }
  });
  for (const auto& d : diags) {
    out.couplet_masked += d.couplet_masked;
    out.speck_snapped += d.speck_snapped;
    out.patch_changed += d.patch_changed;
    out.ring_closed += d.ring_closed;
    out.patch_reverted += d.patch_reverted;
    out.box_moved += d.box_moved;
    out.plane_moved += d.plane_moved;
    out.repair_aborts = sat_add_u32(out.repair_aborts, d.repair_aborts);
  }

  tbb::parallel_for(size_t{0}, tilts.size(), [&](size_t i) {
    const TiltField& t = tilts[i];
    std::vector<uint16_t> codes = encode_dealiased(t.velocity, folds[i].folds, t.nyquist, t.rows, t.gates);
    // Works on the finished codes, so it has to follow the encoding, which would otherwise
    // overwrite what it sets.
    code_noise_raw(t.noise, codes);
    V4TiltSolution sol{dealiased_velocity_field(*inputs[i].field, std::move(codes)),
                       t.azimuths,
                       std::move(folds[i].confidence),
                       t.rows,
                       t.gates,
                       t.sweep_index,
                       t.range_start_m,
                       t.gate_spacing_m,
                       t.elevation_deg,
                       guarded[i]};
    // Each sweep gives at most one input, so no two tasks write the same slot.
    out.tilts[t.sweep_index] = std::move(sol);
  });
  return out;
}

}  // namespace mirvok_radar_correct::dealias_v4
