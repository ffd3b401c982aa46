/*
 * Finds a time order for the sweeps and rays of a volume and applies it to a copy. time_order
 * sorts sweeps by their earliest finite time, and rays within a sweep only when the grid is
 * ragged. Its ray lists are stored by output position, not by source sweep, and reorder reads them
 * that way. Each sweep is checked in full before its rows move, because the row helpers leave a
 * buffer of the wrong length unmoved instead of reporting an error.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_cfradial/write/cfradial1.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_base::fail;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ScalarValue;
using mirvok_radar_core::model::SweepError;

namespace {

// The total order of 64-bit floats (negative NaN first, positive NaN last).
bool total_less(double a, double b) {
  // For a negative number the mask is all ones but the sign bit, so the XOR reverses the order of
  // magnitudes; positive numbers pass unchanged. As a result -2 sorts before -1, and -0.0 just
  // before +0.0.
  auto key = [](double x) {
    int64_t i = std::bit_cast<int64_t>(x);
    return i ^ static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
  };
  return key(a) < key(b);
}

bool is_identity(const std::vector<size_t>& o) {
  for (size_t i = 0; i < o.size(); ++i) {
    if (o[i] != i) return false;
  }
  return true;
}

// Row i becomes old row order[i]; a buffer that does not hold order.size() rows stays as it is.
template <class T>
bool rows_in_order(std::vector<T>& v, size_t row_len, std::span<const uint32_t> order) {
  // Entries of order have to be below order.size(), which reorder_sweep ensures beforehand. With
  // row_len 2 and order 2, 0, 1, the values a b c d e f become e f a b c d.
  if (row_len == 0 || v.size() != order.size() * row_len) return false;
  std::vector<T> out;
  out.reserve(v.size());
  for (uint32_t o : order) out.insert(out.end(), v.begin() + static_cast<ptrdiff_t>(o * row_len), v.begin() + static_cast<ptrdiff_t>((o + 1) * row_len));
  v = std::move(out);
  return true;
}
template <class T>
bool permute(std::vector<T>& v, std::span<const uint32_t> order) {
  return v.empty() && order.empty() ? true : rows_in_order(v, 1, order);
}

}  // namespace

bool TimeOrder::identity() const {
  if (!is_identity(sweeps)) return false;
  for (const auto& r : rays) {
    if (!is_identity(r)) return false;
  }
  return true;
}

TimeOrder time_order(const Volume& volume) {
  TimeOrder out;
  const auto& sweeps = volume.sweeps;
  out.sweeps.resize(sweeps.size());
  std::iota(out.sweeps.begin(), out.sweeps.end(), size_t{0});
  std::vector<double> keys(sweeps.size(), 0.0);
  bool sortable = true;
  // A sweep's key is its smallest finite time, so 5, NaN, 3 gives 3. One sweep without a finite
  // time leaves all sweeps in stored order, since it has no place among the others.
  for (size_t i = 0; i < sweeps.size(); ++i) {
    bool finite = false;
    double k = 0.0;
    for (double t : sweeps[i].time) {
      if (!std::isfinite(t)) continue;
      k = finite ? std::min(k, t) : t;
      finite = true;
    }
    sortable = sortable && finite;
    keys[i] = k;
  }
  if (sortable) {
    // The stable sort keeps sweeps with equal start times in stored order.
    std::stable_sort(out.sweeps.begin(), out.sweeps.end(), [&](size_t a, size_t b) { return total_less(keys[a], keys[b]); });
  }
  // A grid that cannot be built counts as not ragged here; the error itself is not passed on.
  const auto grid = Grid::make(sweeps);
  const bool ragged = grid.has_value() && grid->ragged;
  for (size_t s : out.sweeps) {
    const auto& sw = sweeps[s];
    std::vector<size_t> order(sw.ray_count());
    std::iota(order.begin(), order.end(), size_t{0});
    const bool all_finite = std::all_of(sw.time.begin(), sw.time.end(), [](double t) { return std::isfinite(t); });
    // Rays move only if each has a time and all are finite, so a partly timed sweep keeps its
    // stored order.
    if (ragged && sw.time.size() == sw.ray_count() && all_finite) {
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_less(sw.time[a], sw.time[b]); });
    }
    out.rays.push_back(std::move(order));
  }
  return out;
}

namespace {

// Returns a copy of sweep s with all its per-ray data in the new order. s serves only to name the
// sweep in errors.
WResult<Sweep> reorder_sweep(const Sweep& src, size_t s, const std::vector<size_t>& ray_order) {
  if (ray_order.size() > 4294967296ULL) return fail(CfWriteError::invalid(fmt::format("sweep {}: too many rays", s)));
  std::vector<uint32_t> order(ray_order.begin(), ray_order.end());
  Sweep out = src.clone();
  const size_t n = out.ray_count();
  auto bad = [&](const SweepError& e) { return CfWriteError::invalid(fmt::format("sweep {}: {}", s, e.message())); };
  // The order has to list each row exactly once; otherwise rows would be lost or repeated, or read
  // past the end.
  if (order.size() != n || !mirvok_radar_core::model::is_permutation_of_rows(order)) {
    return fail(bad(SweepError::not_permutation(order.size(), n)));
  }
  auto check = [&](std::string_view name, size_t len) -> WStatus {
    if (len != n) return fail(bad(SweepError::ray_lengths(name, len, n)));
    return {};
  };
  MIRVOK_TRY(check("time", out.time.size()));
  MIRVOK_TRY(check("elevation", out.elevation.size()));
  for (const auto& [name, len] : out.ray_variables.lengths()) MIRVOK_TRY(check(name, len));
  if (out.monitoring) {
    for (const auto& [name, v] : out.monitoring->variables()) MIRVOK_TRY(check(name, v.size()));
  }
  if (out.platform_track) {
    const auto& t = *out.platform_track;
    MIRVOK_TRY(check("latitude", t.latitude.size()));
    MIRVOK_TRY(check("longitude", t.longitude.size()));
    MIRVOK_TRY(check("altitude", t.altitude.size()));
    if (t.altitude_agl) MIRVOK_TRY(check("altitude_agl", t.altitude_agl->size()));
    for (const auto* f : {&t.heading, &t.roll, &t.pitch, &t.drift, &t.rotation, &t.tilt}) {
      if (*f) MIRVOK_TRY(check("platform track", (*f)->size()));
    }
  }
  // An extra variable is per ray only if its first dimension is "time"; others are neither checked
  // nor moved.
  for (const auto& x : out.extra_variables) {
    if (!x.dims.empty() && x.dims[0] == "time" && !x.shape.empty()) MIRVOK_TRY(check(x.name, x.shape[0]));
  }
  for (const auto& f : out.fields) {
    MIRVOK_TRY(check(f.name.as_str(), f.rows));
    const uint64_t want = uint64_t{f.rows} * f.gates;
    if (f.data.len() != want) {
      return fail(CfWriteError::invalid(fmt::format("sweep {}: field {} has {} values, expected {}", s, f.name.as_str(), f.data.len(), want)));
    }
  }
  if (auto a = out.unknown_ray_attribute()) return fail(bad(SweepError::unknown_ray_attribute(*a)));

  permute(out.time, order);
  permute(out.azimuth, order);
  permute(out.elevation, order);
  auto& rv = out.ray_variables;
  for (auto* v : {&rv.nyquist_velocity, &rv.unambiguous_range, &rv.prt, &rv.prt_ratio, &rv.pulse_width, &rv.scan_rate,
                  &rv.rx_range_resolution, &rv.independent_samples}) {
    if (*v) permute(**v, order);
  }
  if (rv.n_samples) permute(*rv.n_samples, order);
  if (rv.calib_index) permute(*rv.calib_index, order);
  if (rv.antenna_transition) permute(*rv.antenna_transition, order);
  // This list holds several values per ray, so the row length is derived: 12 values for 4 rays
  // move in groups of 3. The test on n avoids a division by zero.
  if (rv.prt_sequence && n > 0) rows_in_order(rv.prt_sequence->values_s, rv.prt_sequence->values_s.size() / n, order);
  if (out.monitoring) {
    // Names come from the source sweep while the copy is changed, so the loop does not walk what
    // it modifies.
    for (const auto& [name, v] : src.monitoring->variables()) {
      if (auto* slot = out.monitoring->variable_mut(name); slot != nullptr && *slot) permute(**slot, order);
    }
  }
  if (out.platform_track) {
    auto& t = *out.platform_track;
    permute(t.latitude, order);
    permute(t.longitude, order);
    permute(t.altitude, order);
    if (t.altitude_agl) permute(*t.altitude_agl, order);
    for (auto* f : {&t.heading, &t.roll, &t.pitch, &t.drift, &t.rotation, &t.tilt}) {
      if (*f) permute(**f, order);
    }
  }
  for (auto& x : out.extra_variables) {
    if (x.dims.empty() || x.dims[0] != "time" || n == 0) continue;
    if (auto rows = x.values.take_rows(x.values.len() / n, order)) x.values = std::move(*rows);
  }
  for (auto& [name, value] : out.attrs) value = value.in_ray_order(n, order);
  for (auto& f : out.fields) {
    for (auto& [name, value] : f.attrs.extra) value = value.in_ray_order(n, order);
    std::visit([&](auto& d) { rows_in_order(d.values, f.gates, order); }, f.data.base());
    // Row numbers have to be translated, not moved: with order 2, 0, 1, absent row 2 becomes row
    // 0. binary_search needs the old list sorted, and counting i upwards leaves the new one sorted
    // too.
    if (!f.absent_rows.empty()) {
      std::vector<uint32_t> absent;
      for (uint32_t i = 0; i < order.size(); ++i) {
        if (std::binary_search(f.absent_rows.begin(), f.absent_rows.end(), order[i])) absent.push_back(i);
      }
      f.absent_rows = std::move(absent);
    }
  }
  return out;
}

}  // namespace

// The order has to come from this volume, since its indexes are used unchecked. The first sweep
// that fails ends the whole copy.
WResult<Volume> reorder(const Volume& volume, const TimeOrder& order) {
  Volume out = volume.clone_without_sweeps();
  out.sweeps.reserve(order.sweeps.size());
  for (size_t i = 0; i < order.sweeps.size(); ++i) {
    const size_t s = order.sweeps[i];
    MIRVOK_TRY_ASSIGN(auto sweep, reorder_sweep(volume.sweeps[s], s, order.rays[i]));
    // sweep_variables numbers a sweep by position when it has no attribute, so a moved sweep has
    // to carry its number. Source sweep 2 moved to position 0 gets 2, unless it already had a
    // numeric scalar or one-element array, whose value is kept.
    if (i != s) {
      double number = static_cast<double>(s);
      if (const auto* a = mirvok_radar_core::model::find_attr(sweep.attrs, "sweep_number")) {
        if (a->as_scalar() != nullptr) {
          number = mirvok_radar_core::model::scalar_as_f64(*a->as_scalar());
        } else if (const auto* arr = a->as_array(); arr != nullptr && arr->len() == 1 && arr->get_f64(0)) {
          number = *arr->get_f64(0);
        }
      }
      // Old entries go first, so one sweep_number remains.
      std::erase_if(sweep.attrs, [](const auto& p) { return p.first == "sweep_number"; });
      sweep.attrs.emplace_back("sweep_number", AttrValue(ScalarValue(number)));
    }
    out.sweeps.push_back(std::move(sweep));
  }
  return out;
}

}  // namespace mirvok_radar_io_cfradial::write
