/*
 * Merges volumes by folding each later part into the first. merge_volumes validates all parts,
 * gathers their provenance texts into part 0, then moves it into a Merger, which takes the others
 * in order. For each incoming sweep the Merger aligns times to a common reference, looks for a
 * base sweep with the same angle, rays and nearby start, and either joins the fields to it or
 * appends the sweep. Sorting and renumbering wait until the end, so sweep positions stay stable
 * while parts are being added.
 */
#include "mirvok_radar_core/model/merge.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace mirvok_radar_core::model {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

namespace {

// Applies to both the fixed angle and each ray's azimuth.
constexpr float ANGLE_TOLERANCE_DEG = 0.05f;
constexpr double JOIN_WINDOW_S = 60.0;

// Takes the smallest finite ray time rather than the first, so neither unordered rays nor a
// leading NaN distorts the start. With no finite time there is no start.
std::optional<double> start_of(const Sweep& s) {
  std::optional<double> lo;
  for (const double t : s.time) {
    if (std::isfinite(t) && (!lo || t < *lo)) lo = t;
  }
  return lo;
}

// Requires equal ray counts, since b is indexed by a's size; add_sweep checks that first.
// Differences wrap at north: 359.98 against 0.01 gives 359.97, and 360 minus that is 0.03, a
// match. The negated comparison makes a NaN azimuth a mismatch.
bool azimuths_match(const Sweep& a, const Sweep& b) {
  for (size_t j = 0; j < a.azimuth.size(); ++j) {
    float d = std::fabs(a.azimuth[j] - b.azimuth[j]);
    d = std::fmod(d, 360.0f);
    if (!(std::min(d, 360.0f - d) <= ANGLE_TOLERANCE_DEG)) return false;
  }
  return true;
}

bool clashing(const Sweep& a, const Sweep& b) {
  for (const auto& f : a.fields) {
    if (b.field(f.name.as_str()) != nullptr) return true;
  }
  return false;
}

template <class T>
void take_whole(std::optional<std::vector<T>>& target, const std::optional<std::vector<T>>& source, size_t rays) {
  // Copies all or nothing: a target that already has one entry per ray is left untouched, with no
  // entry-by-entry filling as in fill_f32.
  if (source && source->size() == rays && (!target || target->size() != rays)) target = source;
}

// IEEE total order of f32 as a signed integer key.
int32_t total_order_key(float f) {
  // Non-negative floats keep their bits. For negative ones the mask is 0x7FFFFFFF, which flips
  // everything but the sign, so larger magnitudes sort lower; -0 gets key -1 and +0 gets 0. NaNs
  // get a definite place too, which keeps the sort's comparison consistent.
  const auto i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// Owns the result while it is built. Call add_part for each later part, then finish once.
struct Merger {
  Volume base;
  MergeReport report;

  void shift_base_times(double seconds) {
    for (auto& s : base.sweeps) {
      for (double& t : s.time) t += seconds;
    }
    // Calibration times are relative to the same reference as ray times.
    for (auto& c : base.calibrations) {
      if (c.time) *c.time += seconds;
    }
  }

  void add_part(Volume part) {
    double part_shift = 0.0;
    // The earlier reference becomes the common one. With the base at 10 s and the part at 0 s,
    // base times grow by 10; the other way round, the part's sweeps are shifted by 10 instead.
    if (part.time_reference < base.time_reference) {
      shift_base_times(static_cast<double>(base.time_reference.whole_seconds_since(part.time_reference)));
      base.time_reference = part.time_reference;
    } else {
      part_shift = static_cast<double>(part.time_reference.whole_seconds_since(base.time_reference));
    }
    if (base.time_coverage && part.time_coverage) {
      // The merged coverage spans from the earliest begin to the latest end, including any gap
      // between the parts.
      base.time_coverage = std::pair{std::min(base.time_coverage->first, part.time_coverage->first),
                                     std::max(base.time_coverage->second, part.time_coverage->second)};
    } else if (part.time_coverage) {
      base.time_coverage = part.time_coverage;
    }
    for (auto& s : part.sweeps) add_sweep(std::move(s), part_shift);
  }

  void add_sweep(Sweep s, double shift) {
    if (shift != 0.0) {
      for (double& t : s.time) t += shift;
    }
    // Taken after the shift, so it is comparable with the starts of base sweeps.
    const std::optional<double> start = start_of(s);
    bool angle_seen = false;
    std::optional<size_t> chosen;
    bool chosen_clashing = false;
    double chosen_distance = 0.0;
    // Sweeps appended earlier are candidates as well, so two sweeps of the same part can join each
    // other.
    for (size_t c = 0; c < base.sweeps.size(); ++c) {
      const Sweep& candidate = base.sweeps[c];
      // A NaN difference does not exclude the candidate.
      if (std::fabs(candidate.fixed_angle - s.fixed_angle) > ANGLE_TOLERANCE_DEG) continue;
      angle_seen = true;
      // When either start is unknown the candidate stays eligible but ranks as the full 60 s away,
      // behind any equally clashing one with a closer known start.
      double distance = JOIN_WINDOW_S;
      if (const auto cs = start_of(candidate); cs && start) {
        distance = std::fabs(*cs - *start);
        if (distance > JOIN_WINDOW_S) continue;
      }
      if (candidate.ray_count() != s.ray_count() || !azimuths_match(candidate, s)) continue;
      const bool clash = clashing(s, candidate);
      // A candidate without a name clash beats a clashing one whatever the distance: 50 s without
      // a clash wins over 2 s with one. Among equals the nearer start wins, and a tie keeps the
      // lower index.
      if (!chosen || (!clash && chosen_clashing) || (clash == chosen_clashing && distance < chosen_distance)) {
        chosen = c;
        chosen_clashing = clash;
        chosen_distance = distance;
      }
    }
    if (!chosen) {
      // Only a sweep whose angle was already present counts as kept apart; a new elevation is the
      // normal case and goes unreported.
      if (angle_seen) ++report.kept_sweeps;
      base.sweeps.push_back(std::move(s));
      return;
    }
    join(*chosen, std::move(s));
  }

  // The target is an index because appending the leftover sweep at the end can reallocate
  // base.sweeps. Ray variables are merged first, even if no field ends up moving.
  void join(size_t target, Sweep s) {
    const size_t rays = base.sweeps[target].ray_count();
    {
      RayVariables& b = base.sweeps[target].ray_variables;
      const RayVariables& from = s.ray_variables;
      fill_f32(b.nyquist_velocity, from.nyquist_velocity, rays);
      fill_f32(b.unambiguous_range, from.unambiguous_range, rays);
      fill_f32(b.prt, from.prt, rays);
      fill_f32(b.prt_ratio, from.prt_ratio, rays);
      fill_f32(b.pulse_width, from.pulse_width, rays);
      fill_f32(b.scan_rate, from.scan_rate, rays);
      fill_f32(b.rx_range_resolution, from.rx_range_resolution, rays);
      fill_f32(b.independent_samples, from.independent_samples, rays);
      take_whole(b.n_samples, from.n_samples, rays);
      take_whole(b.antenna_transition, from.antenna_transition, rays);
      take_whole(b.calib_index, from.calib_index, rays);
      const auto fits = [rays](const PrtSequence& p) {
        // Each ray needs nprt values, so 4 rays with nprt 2 need 8. The product is formed in 64
        // bits.
        return p.values_s.size() == static_cast<uint64_t>(rays) * p.nprt;
      };
      if (from.prt_sequence && fits(*from.prt_sequence) && (!b.prt_sequence || !fits(*b.prt_sequence))) {
        b.prt_sequence = from.prt_sequence;
      }
    }
    std::vector<Field> kept_apart;
    for (auto& f : s.fields) {
      Sweep& b = base.sweeps[target];
      // Looked up afresh for each field, so a name repeated within the incoming sweep is dropped
      // once its first field has moved.
      if (b.field(f.name.as_str()) != nullptr) {
        ++report.dropped_fields;
        continue;
      }
      const auto geometry = f.native_geometry(s.range);
      if (!geometry) {
        kept_apart.push_back(std::move(f));
        continue;
      }
      auto placed = b.attach_geometry(f.gates, geometry->first, geometry->second);
      if (!placed) {
        kept_apart.push_back(std::move(f));
        continue;
      }
      // The gate position is rewritten in terms of the target's range before the move, since the
      // field no longer has its old sweep's range to refer to.
      f.first_gate = placed->first;
      f.gate_stride = placed->second;
      b.fields.push_back(std::move(f));
      ++report.moved_fields;
    }
    if (!kept_apart.empty()) {
      report.kept_field_sweeps += kept_apart.size();
      // These fields still hold gate positions relative to s.range, so they stay with their own
      // sweep and its rays.
      s.fields = std::move(kept_apart);
      base.sweeps.push_back(std::move(s));
    }
  }

  void finish() {
    auto& sweeps = base.sweeps;
    if (sweeps.size() >= 2) {
      // Stability keeps sweeps of equal angle in the order they were added.
      std::stable_sort(sweeps.begin(), sweeps.end(), [](const Sweep& a, const Sweep& b) {
        return total_order_key(a.fixed_angle) < total_order_key(b.fixed_angle);
      });
    }
    for (size_t p = 0; p < sweeps.size(); ++p) {
      sweeps[p].sweep_number = static_cast<uint32_t>(std::min<size_t>(p, std::numeric_limits<uint32_t>::max()));
      // Elevation numbers start at 1 and must fit 16 bits: index 65 534 gets 65 535, and later
      // sweeps get none.
      sweeps[p].elevation_number =
          p < 65'535 ? std::optional<uint16_t>(static_cast<uint16_t>(p + 1)) : std::nullopt;
    }
  }
};

}  // namespace

std::string MergeError::message() const {
  switch (kind) {
    case Kind::NoVolumes: return "no radar volumes to merge";
    case Kind::DifferentSites:
      return fmt::format("cannot merge radar volumes from different sites: '{}' vs '{}'", base, other);
    case Kind::DifferentSourceFormats:
      return fmt::format("cannot merge radar volumes from different source formats: {} vs {}",
                         variant_name(base_format), variant_name(other_format));
  }
  return {};
}

std::optional<std::string> MergeReport::note() const {
  if (kept_sweeps == 0 && kept_field_sweeps == 0 && dropped_fields == 0) return std::nullopt;
  return fmt::format(
      "note: merge moved {} field(s); kept {} sweep(s) of other rays or collection time and {} field(s) of other "
      "gates as sweeps of their own; dropped {} field(s) whose name the sweep already had",
      moved_fields, kept_sweeps, kept_field_sweeps, dropped_fields);
}

void fill_f32(std::optional<std::vector<float>>& target, const std::optional<std::vector<float>>& source,
              size_t ray_count) {
  if (!source || source->size() != ray_count) return;
  if (!target || target->size() != ray_count) {
    target = source;
    return;
  }
  for (size_t i = 0; i < ray_count; ++i) {
    // An existing value wins over the source; where both are NaN the entry stays NaN.
    if (std::isnan((*target)[i])) (*target)[i] = (*source)[i];
  }
}

Result<std::pair<Volume, MergeReport>, MergeError> merge_volumes(std::vector<Volume> parts) {
  if (parts.empty()) return fail(MergeError{});
  // Every part is checked before anything moves, so an error leaves nothing half merged.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].instrument_name() != parts[0].instrument_name()) {
      MergeError e;
      e.kind = MergeError::Kind::DifferentSites;
      e.base = parts[0].instrument_name();
      e.other = parts[i].instrument_name();
      return fail(std::move(e));
    }
    if (parts[i].source_format() != parts[0].source_format()) {
      MergeError e;
      e.kind = MergeError::Kind::DifferentSourceFormats;
      e.base_format = parts[0].source_format();
      e.other_format = parts[i].source_format();
      return fail(std::move(e));
    }
  }
  // Only the base's records survive: every part's warnings, and the first incompleteness,
  // are carried over naming the part they came from.
  if (parts.size() > 1) {
    // Collected separately because part 0's own warnings are read in the loop and must be labelled
    // as well. A single part skips this block and keeps its texts unlabelled.
    std::vector<std::string> warnings;
    std::optional<std::string> incomplete;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Provenance& p = parts[i].provenance;
      const std::string label = p.source_path ? fmt::format("part {} of {} ({})", i + 1, parts.size(), *p.source_path)
                                              : fmt::format("part {} of {}", i + 1, parts.size());
      for (const std::string& w : p.warnings) warnings.push_back(fmt::format("{}: {}", label, w));
      if (!incomplete && p.incomplete) incomplete = fmt::format("{}: {}", label, *p.incomplete);
    }
    parts[0].provenance.warnings = std::move(warnings);
    parts[0].provenance.incomplete = std::move(incomplete);
  }
  Merger m{std::move(parts[0]), {}};
  for (size_t i = 1; i < parts.size(); ++i) m.add_part(std::move(parts[i]));
  m.finish();
  return std::pair{std::move(m.base), m.report};
}

}  // namespace mirvok_radar_core::model
