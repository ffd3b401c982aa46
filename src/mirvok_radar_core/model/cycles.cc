/*
 * Divides the sweeps of a volume into scan cycles and can split the volume along them. Sweeps are
 * visited by collection time, and a tracker holding the cuts and latest end time of the current
 * cycle decides whether the next sweep breaks it. A break clears the tracker and opens a new
 * cycle. Each sweep must be checked before it is added, or it could match itself as a repeated
 * cut. The split then moves each cycle's sweeps into a volume of its own and re-bases its times.
 */
#include "mirvok_radar_core/model/cycles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"

namespace mirvok_radar_core::model {
namespace {

// Both ends are finite and lo <= hi; a single time gives lo == hi.
struct TimeRange {
  double lo;
  double hi;
};

// The times need not be sorted, and NaN or infinite ones are skipped: {5, NaN, 2} gives 2 to 5.
// Empty input or no finite time gives nullopt.
std::optional<TimeRange> finite_range(std::span<const double> times) {
  std::optional<TimeRange> r;
  for (const double t : times) {
    if (!std::isfinite(t)) continue;
    if (!r) {
      r = TimeRange{t, t};
    } else {
      r->lo = std::min(r->lo, t);
      r->hi = std::max(r->hi, t);
    }
  }
  return r;
}

// Compares gate positions within 0.01 m. A uniform range never matches an explicit one, even if
// both describe the same gates.
bool ranges_match(const RangeCoord& a, const RangeCoord& b) {
  const auto* ua = a.uniform();
  const auto* ub = b.uniform();
  if (ua != nullptr && ub != nullptr) {
    return ua->gates == ub->gates && std::fabs(ua->first_center_m - ub->first_center_m) <= 0.01 &&
           std::fabs(ua->spacing_m - ub->spacing_m) <= 0.01;
  }
  if (ua != nullptr || ub != nullptr) return false;
  const auto& ca = a.explicit_centers()->centers_m;
  const auto& cb = b.explicit_centers()->centers_m;
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i) {
    // Written as a negated <= so that a NaN difference counts as a mismatch.
    if (!(std::fabs(static_cast<double>(ca[i]) - static_cast<double>(cb[i])) <= 0.01)) return false;
  }
  return true;
}

// A radial status whose low seven bits are 3 begins a volume scan.
template <class T>
bool has_volume_start(const std::vector<T>& values) {
  return std::any_of(values.begin(), values.end(), [](T v) { return (v & 0x7F) == 3; });
}

// The first variable with this name and a leading time dimension decides; if its values are
// neither uint16_t nor uint8_t, the answer is false.
bool level2_volume_start(const Sweep& s) {
  for (const auto& v : s.extra_variables) {
    if (v.name != "nexrad_radial_status" || v.dims.empty() || v.dims.front() != "time") continue;
    if (const auto* u16 = std::get_if<std::vector<uint16_t>>(&v.values.base())) return has_volume_start(*u16);
    if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&v.values.base())) return has_volume_start(*u8);
    return false;
  }
  return false;
}

// Gives a finite number without a decimal point a trailing ".0", so 12 becomes 12.0.
std::string debug_f64(double v) {
  std::string s = mirvok_radar_base::shortest_float_text(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string CycleBreak::message() const {
  switch (kind) {
    case Kind::RepeatedCut: {
      std::string m = fmt::format(
          "sweep {} collects the cut of sweep {} again (same mode, fixed angle, gates and fields)", sweep, earlier);
      // The time apart is known only when both sweeps have a finite ray time.
      if (seconds_apart) m += fmt::format(" {:.0f} s later", *seconds_apart);
      return m;
    }
    case Kind::Pause:
      return fmt::format("sweep {} starts {:.0f} s after sweep {} ended (a scan cycle pauses at most {:.0f} s)", sweep,
                         seconds, previous, MAX_CYCLE_PAUSE_S);
    case Kind::VolumeStart:
      return fmt::format("sweep {} has a radial that begins a volume scan (Level II radial status 3)", sweep);
  }
  return {};
}

std::string CycleBreak::debug_text() const {
  switch (kind) {
    case Kind::RepeatedCut:
      return fmt::format("RepeatedCut {{ sweep: {}, earlier: {}, seconds_apart: {} }}", sweep, earlier,
                         seconds_apart ? "Some(" + debug_f64(*seconds_apart) + ")" : std::string("None"));
    case Kind::Pause:
      return fmt::format("Pause {{ sweep: {}, previous: {}, seconds: {} }}", sweep, previous, debug_f64(seconds));
    case Kind::VolumeStart: return fmt::format("VolumeStart {{ sweep: {} }}", sweep);
  }
  return {};
}

// Sorted, so sweeps that list the same fields in another order compare equal.
std::vector<std::string> field_names(std::span<const Field> fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.emplace_back(f.name.as_str());
  std::sort(names.begin(), names.end());
  return names;
}

// Sorts by the earliest finite ray time. A sweep without one, or without azimuths, takes the key
// of the sweep before it and so stays behind it: start times 20, none, 5 give keys 20, 20, 5 and
// the order 2, 0, 1. Such sweeps at the very front get negative infinity and stay first.
std::vector<size_t> collection_order(std::span<const Sweep> sweeps) {
  std::vector<double> keys(sweeps.size());
  double previous = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < sweeps.size(); ++i) {
    if (const auto r = finite_range(sweeps[i].time); r && !sweeps[i].azimuth.empty()) previous = r->lo;
    keys[i] = previous;
  }
  std::vector<size_t> order(sweeps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Keys are finite or negative infinity, so < is the IEEE total order here.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  return order;
}

// Sweeps without rays are ignored. One with rays but no finite time is still kept for the
// repeated-cut test, but has no effect on the pause test.
void CycleTracker::add(const Volume& volume, size_t sweep_index, size_t position) {
  if (sweep_index >= volume.sweeps.size()) return;
  const Sweep& s = volume.sweeps[sweep_index];
  if (s.ray_count() == 0) return;
  const double reference = volume.time_reference.unix_seconds_f64();
  std::optional<double> start;
  if (const auto r = finite_range(s.time)) {
    start = reference + r->lo;
    const double end = reference + r->hi;
    // Keeps the latest end so far, not that of the sweep added last, so a short sweep inside a
    // longer one does not pull it back.
    if (!latest_end || end > latest_end->second) latest_end = std::pair{position, end};
  }
  cuts.push_back(TrackedCut{start, s.sweep_mode, field_names(s.fields), s.range, sweep_index, s.fixed_angle});
}

// Changes nothing in the tracker. The repeated cut or volume start is tested before the pause, so
// a sweep that meets both reports the former.
std::optional<CycleBreak> CycleTracker::check(const Volume& volume, size_t sweep_index, size_t position) const {
  if (sweep_index >= volume.sweeps.size() || cuts.empty()) return std::nullopt;
  const Sweep& s = volume.sweeps[sweep_index];
  if (s.ray_count() == 0) return std::nullopt;
  std::optional<double> start;
  if (const auto r = finite_range(s.time)) start = volume.time_reference.unix_seconds_f64() + r->lo;

  if (volume.source_format() != SourceFormat::NexradLevel2) {
    const auto names = field_names(s.fields);
    for (const auto& cut : cuts) {
      if (!(cut.sweep_mode == s.sweep_mode)) continue;
      // A NaN angle matches nothing, because the comparison is a negated <=.
      if (!(std::fabs(cut.fixed_angle - s.fixed_angle) <= 0.05f)) continue;
      if (!ranges_match(cut.range, s.range)) continue;
      if (cut.field_names != names) continue;
      CycleBreak b;
      b.kind = CycleBreak::Kind::RepeatedCut;
      b.sweep = position;
      b.earlier = cut.sweep;
      if (start && cut.start) b.seconds_apart = *start - *cut.start;
      return b;
    }
  } else if (level2_volume_start(s)) {
    CycleBreak b;
    b.kind = CycleBreak::Kind::VolumeStart;
    b.sweep = position;
    return b;
  }
  // A pause of exactly the maximum does not break the cycle, nor do overlapping sweeps, whose
  // difference is negative.
  if (start && latest_end && *start - latest_end->second > MAX_CYCLE_PAUSE_S) {
    CycleBreak b;
    b.kind = CycleBreak::Kind::Pause;
    b.sweep = position;
    b.previous = latest_end->first;
    b.seconds = *start - latest_end->second;
    return b;
  }
  return std::nullopt;
}

// Puts every sweep index into exactly one cycle; a volume without sweeps gives no cycles.
std::vector<ScanCycle> scan_cycles(const Volume& volume) {
  std::vector<ScanCycle> cycles;
  CycleTracker tracker;
  for (const size_t i : collection_order(volume.sweeps)) {
    auto b = tracker.check(volume, i, i);
    // The first sweep opens a cycle without a break, since an empty tracker reports none.
    if (cycles.empty() || b) {
      tracker.clear();
      cycles.push_back(ScanCycle{std::move(b), {i}});
    } else {
      cycles.back().sweeps.push_back(i);
    }
    tracker.add(volume, i, i);
  }
  return cycles;
}

namespace {

constexpr int64_t MAX_REBASE_SECONDS = int64_t{36'500} * 86'400;

// Re-bases a cycle's times on the whole second of its first ray and sets its time coverage.
void rebase_times(Volume& v) {
  std::optional<TimeRange> all;
  for (const auto& s : v.sweeps) {
    if (const auto r = finite_range(s.time)) {
      all = all ? TimeRange{std::min(all->lo, r->lo), std::max(all->hi, r->hi)} : *r;
    }
  }
  // Without a finite time the reference and coverage stay as they were copied.
  if (!all) return;
  const auto start = v.instant(all->lo);
  if (!start) return;
  const Instant old_reference = v.time_reference;
  const Instant new_reference = floor_to_second(*start);
  // Old minus new reference, added to each offset so that the instants stay the same. With
  // reference 100 s and a first ray at 7.25, the new reference is 107, the shift -7 and the ray
  // time 0.25.
  double shift = static_cast<double>(old_reference.whole_millis_since(new_reference)) / 1000.0;
  const int64_t apart = old_reference.whole_seconds_since(new_reference);
  if ((apart < 0 ? -apart : apart) < MAX_REBASE_SECONDS && shift != 0.0) {
    for (auto& s : v.sweeps) {
      for (double& t : s.time) t += shift;
    }
    // Calibration times are moved by the same shift, so they must change along with the reference.
    for (auto& c : v.calibrations) {
      if (c.time) *c.time += shift;
    }
    v.time_reference = new_reference;
  } else {
    // The reference was not moved, so the coverage below must use the unshifted offsets.
    shift = 0.0;
  }
  const auto lo = v.instant(all->lo + shift);
  const auto hi = v.instant(all->hi + shift);
  if (lo && hi) v.time_coverage = std::pair{*lo, *hi};
}

}  // namespace

// The cycles are found first, while the sweeps are still in place. Each index occurs once, so each
// sweep can be moved out instead of copied.
std::vector<Volume> split_scan_cycles(Volume volume) {
  const std::vector<ScanCycle> cycles = scan_cycles(volume);
  std::vector<Sweep> sweeps = std::move(volume.sweeps);
  volume.sweeps.clear();
  std::vector<Volume> out;
  out.reserve(cycles.size());
  for (const auto& cycle : cycles) {
    Volume v = volume.clone_without_sweeps();
    v.sweeps.reserve(cycle.sweeps.size());
    for (const size_t i : cycle.sweeps) {
      Sweep& s = v.sweeps.emplace_back(std::move(sweeps[i]));
      const size_t position = v.sweeps.size() - 1;
      // Numbers restart at 0 in each cycle and are capped at the uint32_t maximum.
      s.sweep_number = static_cast<uint32_t>(std::min<size_t>(position, std::numeric_limits<uint32_t>::max()));
    }
    // Needs the cycle's sweeps in place, as it reads and shifts their times.
    rebase_times(v);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace mirvok_radar_core::model
