// Scan cycles: finding where one run of sweeps through the scan pattern ends and the next
// begins (a cut collected again, a Level II radial that starts a volume scan, a pause of more
// than 240 s), and cutting a volume into one volume per cycle.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_core::model {

// The longest pause inside one scan cycle, in seconds.
inline constexpr double MAX_CYCLE_PAUSE_S = 240.0;

// What the tracker remembers of one sweep of the current cycle. Absolute times are f64 seconds
// since 1970-01-01T00:00:00Z.
struct TrackedCut {
  std::optional<double> start;  // first finite ray time, absolute
  SweepMode sweep_mode;
  std::vector<std::string> field_names;  // sorted ascending by bytes
  RangeCoord range;
  size_t sweep = 0;  // index in the volume
  float fixed_angle = 0.0f;
};

// Why a sweep opens a new cycle. All sweep numbers are indices in the volume examined.
struct CycleBreak {
  enum class Kind : uint8_t { RepeatedCut, Pause, VolumeStart };
  Kind kind = Kind::VolumeStart;
  size_t sweep = 0;
  size_t earlier = 0;                   // RepeatedCut: the sweep whose cut is collected again
  std::optional<double> seconds_apart;  // RepeatedCut: start minus the earlier sweep's start
  size_t previous = 0;                  // Pause: the sweep that ended latest
  double seconds = 0.0;                 // Pause: the gap

  // The display text ("sweep 3 starts 300 s after sweep 2 ended (...)").
  [[nodiscard]] std::string message() const;
  // The debugging form: variant and field names ("Pause { sweep: 3, previous: 2, seconds: 300.0 }").
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const CycleBreak&, const CycleBreak&) = default;
};

class CycleTracker {
 public:
  // The sweep of the current cycle whose last ray is latest (its recorded position), and that
  // absolute time.
  std::optional<std::pair<size_t, double>> latest_end;
  std::vector<TrackedCut> cuts;

  // Remembers a sweep of the current cycle; `position` is what latest_end records for it.
  void add(const Volume& volume, size_t sweep_index, size_t position);
  void add(const Volume& volume, size_t sweep_index) { add(volume, sweep_index, sweep_index); }
  // Whether the sweep would begin a new cycle, asked before it is added; `position` is what the
  // break reports as its sweep.
  [[nodiscard]] std::optional<CycleBreak> check(const Volume& volume, size_t sweep_index, size_t position) const;
  [[nodiscard]] std::optional<CycleBreak> check(const Volume& volume, size_t sweep_index) const {
    return check(volume, sweep_index, sweep_index);
  }
  void clear() {
    latest_end.reset();
    cuts.clear();
  }
};

// One cycle while splitting: the break that opened it (none for the first) and its sweeps in
// collection order.
struct ScanCycle {
  std::optional<CycleBreak> opened_by;
  std::vector<size_t> sweeps;
};

// The order in which the sweeps were collected: stable by each sweep's smallest finite ray time
// (a sweep without one takes the key of the sweep stored before it).
[[nodiscard]] std::vector<size_t> collection_order(std::span<const Sweep> sweeps);

// The sorted short names of a sweep's fields.
[[nodiscard]] std::vector<std::string> field_names(std::span<const Field> fields);

// The cycles of a volume, in order (what split_scan_cycles cuts along).
[[nodiscard]] std::vector<ScanCycle> scan_cycles(const Volume& volume);

// Consumes the volume and returns one volume per scan cycle, in cycle order: sweeps moved, in
// collection order and renumbered; everything else copied; times re-based per cycle.
[[nodiscard]] std::vector<Volume> split_scan_cycles(Volume volume);

}  // namespace mirvok_radar_core::model
