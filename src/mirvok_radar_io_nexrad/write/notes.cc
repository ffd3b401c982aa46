// Remarks on the whole set of planned cuts: where the file differs from the volume, or where
// another reader will stumble on it.
#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/write/plan.h"

namespace mirvok_radar_io_nexrad::write {

namespace {
// Keeps the order of first appearance, so the notes list sweeps in cut order.
void add_once(std::vector<size_t>& list, size_t v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}
}  // namespace

// Compares each written ray order with its sweep. An order of 3, 4, 0, 1 in a sweep of five rays
// gives both remarks: rotated "from ray 3" and thinned "1 of 5".
void ray_order_notes(std::span<const model::Sweep> sweeps, WriteSummary& summary) {
  std::vector<std::string> rotated;
  std::vector<std::string> thinned;
  for (const WrittenRays& w : summary.written_rays) {
    if (!std::is_sorted(w.order.begin(), w.order.end()) && !w.order.empty()) {
      rotated.push_back(fmt::format("{} (from ray {})", w.sweep, w.order.front()));
    }
    // A sweep index outside the span counts as zero rays, so it is never reported as thinned.
    const size_t rays = w.sweep < sweeps.size() ? sweeps[w.sweep].ray_count() : 0;
    if (w.order.size() < rays) thinned.push_back(fmt::format("{} ({} of {})", w.sweep, rays - w.order.size(), rays));
  }
  if (!rotated.empty()) {
    summary.notes.push_back(fmt::format(
        "rays written in the order they were collected, from the earliest, in sweeps stored from another azimuth: {}",
        fmt::join(rotated, ", ")));
  }
  if (!thinned.empty()) {
    summary.notes.push_back(
        fmt::format("rays without data of a written moment left out of sweeps {}", fmt::join(thinned, ", ")));
  }
}

void renumbering_note(std::span<const SweepPlan> cuts, WriteSummary& summary) {
  std::vector<std::string> items;
  for (const SweepPlan& c : cuts) {
    // A cut without a sweep, or whose sweep has no elevation number, has nothing to differ from
    // and is passed over. Source numbers 1 and 3 written as 1 and 2 list only the second, as "3 to
    // 2".
    const auto source = c.sweep != nullptr ? c.sweep->elevation_number : std::nullopt;
    if (source && *source != c.elevation_number) {
      items.push_back(fmt::format("sweep {} ({} to {})", c.sweep_index, *source, c.elevation_number));
    }
  }
  if (!items.empty()) {
    summary.notes.push_back(fmt::format("elevation numbers written 1 to {} in sweep order, as readers number cuts: {}",
                                        cuts.size(), fmt::join(items, ", ")));
  }
}

void nyquist_note(std::span<const SweepPlan> cuts, WriteSummary& summary) {
  std::vector<size_t> listed;
  for (const SweepPlan& c : cuts) {
    const auto vel = std::find_if(c.moments.begin(), c.moments.end(), [](const MomentPlan& m) { return m.moment == Moment::Vel; });
    if (vel == c.moments.end()) continue;
    for (size_t r : c.rays) {
      // Only rays that hold velocity data matter. A ray beyond the end of nyquist_raw counts like
      // a stored 0, and one such ray is enough to list the cut.
      if (vel->has_ray(r) && (r >= c.nyquist_raw.size() || c.nyquist_raw[r] == 0)) {
        listed.push_back(c.sweep_index);
        break;
      }
    }
  }
  if (!listed.empty()) {
    summary.notes.push_back(fmt::format(
        "VEL written without a Nyquist velocity (0 in the RAD block) on radials of sweeps {}; the source has none "
        "(WriteOptions::nyquist_velocity_mps supplies one)",
        fmt::join(listed, ", ")));
  }
}

// Takes two passes, because the smallest spacing and smallest first gate must be known over all
// cuts before any moment can be judged. The two minima are independent and may come from different
// moments.
void pyart_spacing_note(std::span<const SweepPlan> cuts, WriteSummary& summary) {
  std::optional<uint16_t> smallest;
  std::optional<uint16_t> first;
  for (const SweepPlan& c : cuts) {
    for (const MomentPlan& m : c.moments) {
      smallest = std::min(smallest.value_or(m.gate_spacing_m), m.gate_spacing_m);
      first = std::min(first.value_or(m.first_gate_m), m.first_gate_m);
    }
  }
  // No cut has a moment, so there is nothing to compare.
  if (!smallest) return;
  const uint32_t l = *smallest;
  std::vector<size_t> on_smallest;
  std::vector<size_t> failing;
  for (const SweepPlan& c : cuts) {
    for (const MomentPlan& m : c.moments) {
      const uint32_t s = m.gate_spacing_m;
      if (s == l) add_once(on_smallest, c.sweep_index);
      // With a smallest spacing of 250 m, 500 and 1000 pass and 300 fails. A moment on the
      // smallest spacing must also begin at the smallest first gate: one at 2125 m fails if a 1000
      // m moment starts at 2000 m. The first gate of a coarser moment is not tested.
      if ((s != l && s != 2 * l && s != 4 * l) || (s == l && m.first_gate_m != *first)) add_once(failing, c.sweep_index);
    }
  }
  if (failing.empty()) return;
  summary.notes.push_back(fmt::format(
      "Py-ART 2.3 cannot open this file: it reads every moment on the smallest gate spacing ({} m, sweeps {}) from the "
      "smallest first gate ({} m), and a moment on another only when its gates are 2 or 4 times as long (\"Gate "
      "spacing is neither 1/4 or 1/2\"), which those of sweeps {} are not; leave out one kind for Py-ART",
      l, fmt::join(on_smallest, ", "), *first, fmt::join(failing, ", ")));
}

void one_radial_cut_warnings(std::span<const SweepPlan> cuts, WriteSummary& summary) {
  // A radial carries one status: the only radial of a cut starts it, and nothing in the file
  // tells such a cut from one whose other radials were lost.
  for (const SweepPlan& c : cuts) {
    // A cut without rays gets no warning here. Unlike the remarks above, this one goes to
    // `warnings` and gets an entry per cut, not one joined list.
    if (c.rays.size() != 1) continue;
    summary.warnings.push_back(fmt::format(
        "sweep {} has one ray: Level II cannot mark the end of a one-radial cut, and readers will see it as cut short",
        c.sweep_index));
  }
}

}  // namespace mirvok_radar_io_nexrad::write
