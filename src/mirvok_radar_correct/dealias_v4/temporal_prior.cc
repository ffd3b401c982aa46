/*
 * Decides whether another volume may serve as the previous one, and carries earlier unfolded
 * velocities onto the current tilt's gates. The decision compares instrument names first, then
 * volume times. The mapping picks the previous tilt nearest in elevation, maps rows and gates to
 * it separately, and copies usable values with their confidence scaled to 0 to 1. Gates without a
 * usable counterpart stay NaN with weight zero, and a tilt with none at all yields no prior.
 */
#include <cmath>
#include <limits>

#include "mirvok_radar_correct/dealias_v4/dealias_volume.h"

namespace mirvok_radar_correct::dealias_v4 {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

PreviousUse previous_use(const Volume& current, const Volume& previous) {
  const std::string& a = current.instrument_name();
  const std::string& b = previous.instrument_name();
  if (a.size() != b.size()) return PreviousUse::OtherRadar;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return PreviousUse::OtherRadar;
  }
  const Instant now = env_profile::volume_time(current);
  const Instant then = env_profile::volume_time(previous);
  // Whole days first: far-apart dates are simply too far apart, without a 64-bit nanosecond
  // difference that could overflow.
  const int64_t days = int64_t{now.days} - int64_t{then.days};
  if (days > 2) return PreviousUse::TooOld;
  if (days < -2) return PreviousUse::NotEarlier;
  constexpr int64_t NS = Instant::NANOS_PER_SECOND;
  // With at most two days between the dates, the difference stays below about 2.6e14 ns, far
  // inside 64 bits.
  const int64_t delta = days * Instant::SECONDS_PER_DAY * NS +
                        (int64_t{now.second_of_day} - int64_t{then.second_of_day}) * NS +
                        (int64_t{now.nanosecond} - int64_t{then.nanosecond});
  const int64_t whole = delta / NS;  // truncated toward zero
  // Fractions are dropped, so 0.9 s earlier counts as 0 and is refused, while 900.9 s counts as
  // 900 and is still usable.
  if (whole < 1) return PreviousUse::NotEarlier;
  return whole <= 900 ? PreviousUse::Usable : PreviousUse::TooOld;
}

bool previous_usable(const Volume& current, const Volume& previous) {
  return previous_use(current, previous) == PreviousUse::Usable;
}

std::optional<graph::MappedPrior> map_temporal_prior(const TiltField& t,
                                                      std::span<const V4TiltSolution* const> previous) {
  const V4TiltSolution* p = nullptr;
  float best = 0.0f;
  for (const V4TiltSolution* c : previous) {
    const float d = std::fabs(c->elevation_deg - t.elevation_deg);
    // Negated so that a NaN elevation is skipped. On equal distances the first candidate stays, as
    // the comparison below is strict.
    if (!(d <= 0.4f)) continue;
    if (p == nullptr || d < best) {
      p = c;
      best = d;
    }
  }
  if (p == nullptr || t.rows * t.gates == 0) return std::nullopt;
  const auto rows = graph::nearest_row_map(t.azimuths, p->azimuths);
  const auto gates =
      graph::gate_map(t.gates, t.range_start_m, t.gate_spacing_m, p->field.gates, p->range_start_m, p->gate_spacing_m);
  graph::MappedPrior m;
  m.velocity.assign(t.rows * t.gates, std::numeric_limits<float>::quiet_NaN());
  m.weight.assign(t.rows * t.gates, 0.0f);
  bool any = false;
  for (size_t i = 0; i < t.rows; ++i) {
    const size_t pi = rows[i];
    // Rows are passed on as 32-bit numbers, so a larger index is skipped rather than truncated to
    // a wrong row.
    if (pi == graph::NO_ROW || pi > std::numeric_limits<uint32_t>::max()) continue;
    for (size_t k = 0; k < t.gates; ++k) {
      const size_t pk = gates[k];
      if (pk == graph::NO_ROW) continue;
      const auto g = p->field.gate(static_cast<uint32_t>(pi), static_cast<uint32_t>(pk));
      if (!g || !g->is_value() || !std::isfinite(g->value) || !(std::fabs(g->value) <= 160.0f)) continue;
      const size_t at = i * t.gates + k;
      m.velocity[at] = g->value;
      const size_t src = pi * p->gates + pk;
      // The velocity is kept even when the gate has no confidence byte, but then with weight 0; a
      // byte of 128 gives about 0.5.
      m.weight[at] = pi < p->rows && pk < p->gates && src < p->confidence.size()
                         ? static_cast<float>(p->confidence[src]) / 255.0f
                         : 0.0f;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return m;
}

}  // namespace mirvok_radar_correct::dealias_v4
