/*
 * Implements what a volume does as a whole: checking and sealing its sweeps, copying its records,
 * judging completeness, estimating memory use and turning ray times into instants. Ray times are
 * seconds relative to time_reference, and both instant() and ray_time_extent() convert them
 * through instant_after, so one rounding and range rule covers them. The enum texts are looked up
 * by enumerator value, and the calibration and georeferencing entries are expanded from macro
 * lists in the header, which keeps names and members in step. The stamp counter is the only state
 * shared between volumes.
 */
#include "mirvok_radar_core/model/volume.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_core::model {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;

void Provenance::warn(std::string text) {
  // A repeated text is dropped by exact comparison, so the first occurrence keeps its place in the
  // order.
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.push_back(std::move(text));
}

bool Volume::complete() const {
  // A volume without sweeps counts as complete unless provenance marks it incomplete, because
  // all_of is true for an empty range.
  return !provenance.incomplete && std::all_of(sweeps.begin(), sweeps.end(), [](const Sweep& s) { return s.complete; });
}

std::string_view fm301_text(InstrumentType v) { return v == InstrumentType::Radar ? "radar" : "lidar"; }

std::string_view fm301_text(PlatformType v) {
  // Indexed by the enumerator's value, so the texts must follow the order of PlatformType.
  static constexpr std::array<std::string_view, 12> TEXTS = {
      "fixed",          "vehicle",       "ship",          "aircraft",       "aircraft_fore",   "aircraft_aft",
      "aircraft_tail",  "aircraft_belly", "aircraft_roof", "aircraft_nose", "satellite_orbit", "satellite_geostat"};
  return TEXTS[static_cast<size_t>(v)];
}

std::string_view fm301_text(PrimaryAxis v) {
  static constexpr std::array<std::string_view, 6> TEXTS = {"axis_z",       "axis_y",       "axis_x",
                                                            "axis_z_prime", "axis_y_prime", "axis_x_prime"};
  return TEXTS[static_cast<size_t>(v)];
}

std::string_view fm301_text(WmoDataPolicy v) { return v == WmoDataPolicy::Core ? "core" : "recommended"; }

bool RadarCalibration::set_float_entry(std::string_view name, float value) {
// Expands to one comparison per entry; #entry turns the member's name into the text that is
// compared, so renaming a member also changes the accepted name.
#define MIRVOK_CALIBRATION_SET(entry) \
  if (name == #entry) {               \
    entry = value;                    \
    return true;                      \
  }
  MIRVOK_CALIBRATION_ENTRIES(MIRVOK_CALIBRATION_SET)
#undef MIRVOK_CALIBRATION_SET
  return false;
}

std::array<std::pair<std::string_view, std::optional<float>>, RadarCalibration::ENTRY_COUNT>
RadarCalibration::entries() const {
#define MIRVOK_CALIBRATION_PAIR(entry) std::pair<std::string_view, std::optional<float>>{#entry, entry},
  // The list expands in declaration order, and its length must agree with ENTRY_COUNT, which fixes
  // the size of the returned array.
  return {MIRVOK_CALIBRATION_ENTRIES(MIRVOK_CALIBRATION_PAIR)};
#undef MIRVOK_CALIBRATION_PAIR
}

std::array<std::pair<std::string_view, std::optional<float>>, GeoreferencingCorrection::ENTRY_COUNT>
GeoreferencingCorrection::entries() const {
#define MIRVOK_GEOREFERENCE_PAIR(entry) std::pair<std::string_view, std::optional<float>>{#entry, entry},
  return {MIRVOK_GEOREFERENCE_ENTRIES(MIRVOK_GEOREFERENCE_PAIR)};
#undef MIRVOK_GEOREFERENCE_PAIR
}

uint64_t VolumeStamp::next() {
  static std::atomic<uint64_t> counter{1};
  // Relaxed ordering is enough: the atomic increment alone makes the numbers distinct, and no
  // other data is published through it.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

Volume Volume::clone_without_sweeps() const {
  Volume v;
  // Assigns only the VolumeRecords base, so the sweeps are never copied and v keeps the fresh
  // stamp it was built with.
  static_cast<VolumeRecords&>(v) = static_cast<const VolumeRecords&>(*this);
  return v;
}

Status<SweepError> Volume::seal() {
  for (size_t i = 0; i < sweeps.size(); ++i) {
    // Sweep numbers 0, 2 fail at position 1. By then seal() has already run on sweep 0, and that
    // is not undone.
    if (sweeps[i].sweep_number != i) return fail(SweepError::sweep_number(i, sweeps[i].sweep_number));
    MIRVOK_TRY(sweeps[i].seal());
  }
  return {};
}

uint64_t stored_size_bytes(const std::vector<Sweep>& sweeps) {
  using mirvok_radar_base::saturating_add;
  using mirvok_radar_base::saturating_mul;
  uint64_t total = 0;
  for (const Sweep& s : sweeps) {
    total = saturating_add<uint64_t>(total, saturating_mul<uint64_t>(24, s.ray_count()));
    for (const Field& f : s.fields) {
      // Capacity rather than length is counted, so storage reserved but not filled adds to the
      // total.
      total = saturating_add<uint64_t>(total, saturating_mul<uint64_t>(f.data.capacity(), f.data.element_size()));
    }
  }
  return total;
}

std::optional<Instant> instant_after(const Instant& reference, double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double n = std::round(seconds * 1e9);
  constexpr double TWO_63 = 9223372036854775808.0;
  // Also catches a product that overflowed to infinity. Without this limit the cast below could
  // receive a value outside the int64_t range, which is undefined.
  if (std::fabs(n) > TWO_63) return std::nullopt;
  // 2^63 itself saturates to the largest count; everything else converts exactly.
  const int64_t nanos = n >= TWO_63 ? std::numeric_limits<int64_t>::max()
                        : n <= -TWO_63 ? std::numeric_limits<int64_t>::min()
                                       : static_cast<int64_t>(n);
  return reference.plus_nanos(nanos);
}

std::optional<Instant> Volume::instant(double seconds) const { return instant_after(time_reference, seconds); }

std::optional<std::pair<Instant, Instant>> Volume::ray_time_extent() const {
  bool any = false;
  double lo = 0.0;
  double hi = 0.0;
  for (const auto& s : sweeps) {
    for (const double t : s.time) {
      // A NaN taken as the first time would stay in lo and hi, since comparisons with it are
      // false.
      if (!std::isfinite(t)) continue;
      if (!any) {
        // The first finite time sets both ends; starting from the zeros above would stretch times
        // 5 to 9 into 0 to 9.
        lo = hi = t;
        any = true;
      } else {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
      }
    }
  }
  if (!any) return std::nullopt;
  const auto start = instant(lo);
  const auto end = instant(hi);
  // Both ends must be representable, otherwise no extent is given. A single finite time yields the
  // same instant twice.
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

}  // namespace mirvok_radar_core::model
