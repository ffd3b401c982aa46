/*
 * Implements the sweep model, in which fields of different gate spacing share one range
 * coordinate. Rays and fields are added first; attach_geometry places a field's gates on the
 * range, refining or extending it and re-indexing the fields already there, and returns the
 * position the new field should take. seal then checks the per-ray lists and fields against the
 * ray count and widens a uniform range to cover the fields. Failures come back as error values
 * that carry numbers and names, with the text built on request. The row permutation at the end
 * works on flat buffers, independent of the sweep.
 */
#include "mirvok_radar_core/model/sweep.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mirvok_radar_base/float_text.h"

namespace mirvok_radar_core::model {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::shortest_float_text;
using mirvok_radar_base::Status;

namespace {

// Gate indices and counts are stored in 32 bits. The limit itself is 64 bits wide so that sums and
// products can be compared with it before they are narrowed.
constexpr uint64_t GATE_INDEX_MAX = std::numeric_limits<uint32_t>::max();

// Polarization rank for Sweep::find: lower is preferred.
int rank(Polarization p) {
  // Polarizations that share a rank count as equal; Sweep::find then keeps the earlier field.
  switch (p) {
    case Polarization::H:
    case Polarization::CopolarH: return 0;
    case Polarization::Hv:
    case Polarization::Unspecified: return 1;
    case Polarization::V:
    case Polarization::CopolarV: return 2;
    case Polarization::CrosspolarH:
    case Polarization::CrosspolarV: return 3;
  }
  // A value not listed above ranks with the cross-polar ones, the least preferred.
  return 3;
}

// An unset variable adds no entry, so seal does not check it. One that is set but empty is
// reported with length 0 and fails as soon as the sweep has rays.
template <class T>
void push_length(std::vector<std::pair<std::string_view, size_t>>& out, std::string_view name,
                 const std::optional<std::vector<T>>& v) {
  if (v) out.emplace_back(name, v->size());
}

}  // namespace

// ---- RangeCoord ----------------------------------------------------------------------------

std::vector<float> RangeCoord::centers_f32() const {
  if (const auto* e = explicit_centers()) return e->centers_m;
  const auto& u = *uniform();
  std::vector<float> out;
  out.reserve(u.gates);
  for (uint32_t i = 0; i < u.gates; ++i) {
    // Working from the index instead of adding the spacing repeatedly keeps rounding errors from
    // piling up with distance. With a first centre of 125 m and a spacing of 250 m, i = 2 gives
    // 625 m.
    out.push_back(static_cast<float>(u.first_center_m + static_cast<double>(i) * u.spacing_m));
  }
  return out;
}

// ---- Per-ray variables ---------------------------------------------------------------------

std::vector<std::pair<std::string_view, size_t>> RayVariables::lengths() const {
  std::vector<std::pair<std::string_view, size_t>> out;
  push_length(out, "nyquist_velocity", nyquist_velocity);
  push_length(out, "unambiguous_range", unambiguous_range);
  push_length(out, "prt", prt);
  push_length(out, "prt_ratio", prt_ratio);
  if (prt_sequence) {
    // The values lie flat, nprt of them per ray, so the quotient is the number of rays covered:
    // 720 values with nprt 2 count as 360. The max avoids a division by zero. The division drops a
    // remainder (721 also gives 360), which is why seal compares the full product as well.
    out.emplace_back("prt_sequence", prt_sequence->values_s.size() / std::max<uint32_t>(prt_sequence->nprt, 1));
  }
  push_length(out, "n_samples", n_samples);
  push_length(out, "pulse_width", pulse_width);
  push_length(out, "scan_rate", scan_rate);
  push_length(out, "antenna_transition", antenna_transition);
  push_length(out, "calib_index", calib_index);
  push_length(out, "rx_range_resolution", rx_range_resolution);
  push_length(out, "independent_samples", independent_samples);
  return out;
}

namespace {
// The single list of names and slots behind both lookups below. M may be const or not, and f
// receives slots to match. A variable left out here can be neither found by name nor checked by
// seal.
template <class M, class F>
void each_monitoring(M& m, F&& f) {
  f("radar_measured_transmit_power_h", m.radar_measured_transmit_power_h);
  f("radar_measured_transmit_power_v", m.radar_measured_transmit_power_v);
  f("radar_measured_sky_noise", m.radar_measured_sky_noise);
  f("radar_measured_cold_noise", m.radar_measured_cold_noise);
  f("radar_measured_hot_noise", m.radar_measured_hot_noise);
  f("phase_difference_transmit_hv", m.phase_difference_transmit_hv);
  f("antenna_pointing_accuracy_elev", m.antenna_pointing_accuracy_elev);
  f("antenna_pointing_accuracy_az", m.antenna_pointing_accuracy_az);
  f("calibration_offset_h", m.calibration_offset_h);
  f("calibration_offset_v", m.calibration_offset_v);
  f("zdr_offset", m.zdr_offset);
}
}  // namespace

// Returns the slot even when it holds no values yet, so a caller can fill it. Null means that the
// name is not a monitoring variable.
std::optional<std::vector<float>>* Monitoring::variable_mut(std::string_view name) {
  std::optional<std::vector<float>>* found = nullptr;
  each_monitoring(*this, [&](std::string_view n, std::optional<std::vector<float>>& slot) {
    if (found == nullptr && n == name) found = &slot;
  });
  return found;
}

// Lists the variables that are set. The spans point into this object's vectors and go stale when
// those are resized or destroyed.
std::vector<std::pair<std::string_view, std::span<const float>>> Monitoring::variables() const {
  std::vector<std::pair<std::string_view, std::span<const float>>> out;
  each_monitoring(*this, [&](std::string_view n, const std::optional<std::vector<float>>& slot) {
    if (slot) out.emplace_back(n, std::span<const float>(*slot));
  });
  return out;
}

// ---- Errors --------------------------------------------------------------------------------

GeometryError GeometryError::invalid_geometry(double first_center, double spacing) {
  // Numbers that a kind does not use are set to 0 in these factories, and message() does not print
  // them.
  return {Kind::InvalidGeometry, first_center, spacing, 0.0, 0.0};
}
GeometryError GeometryError::not_aligned(double first_center, double spacing, double range_first_center,
                                         double range_spacing) {
  return {Kind::NotAligned, first_center, spacing, range_first_center, range_spacing};
}
GeometryError GeometryError::explicit_mismatch() { return {Kind::ExplicitMismatch, 0.0, 0.0, 0.0, 0.0}; }
GeometryError GeometryError::too_many_range_gates() { return {Kind::TooManyRangeGates, 0.0, 0.0, 0.0, 0.0}; }

std::string GeometryError::message() const {
  switch (kind) {
    case Kind::InvalidGeometry:
      return fmt::format("invalid gate geometry: first centre {} m, spacing {} m", shortest_float_text(first_center),
                         shortest_float_text(spacing));
    case Kind::NotAligned:
      return fmt::format(
          "gates (first centre {} m, spacing {} m) do not align with the sweep range (first centre {} m, spacing "
          "{} m)",
          shortest_float_text(first_center), shortest_float_text(spacing), shortest_float_text(range_first_center),
          shortest_float_text(range_spacing));
    case Kind::ExplicitMismatch: return "gates do not match the explicit range centres";
    case Kind::TooManyRangeGates: return "range gate count exceeds u32";
  }
  return {};
}

namespace {
// count and bound change their meaning with the kind: entries and rays for a ray length, end gate
// and gate count for a field past the range. The factories below and message() must agree on these
// roles.
SweepError make(SweepError::Kind kind, std::string_view name, uint64_t count = 0, uint64_t bound = 0) {
  SweepError e;
  e.kind = kind;
  e.name = name;
  e.count = count;
  e.bound = bound;
  return e;
}
}  // namespace

SweepError SweepError::ray_lengths(std::string_view name, uint64_t entries, uint64_t rays) {
  return make(Kind::RayLengths, name, entries, rays);
}
SweepError SweepError::field_storage(std::string_view field, FieldError error) {
  SweepError e = make(Kind::FieldStorage, field);
  e.field_error = std::move(error);
  return e;
}
SweepError SweepError::value_count(std::string_view field, uint64_t values, uint64_t expected) {
  return make(Kind::ValueCount, field, values, expected);
}
SweepError SweepError::absent_rows(std::string_view field) { return make(Kind::AbsentRows, field); }
SweepError SweepError::past_explicit_range(std::string_view field, uint64_t end_gate, uint64_t range_gates) {
  return make(Kind::PastExplicitRange, field, end_gate, range_gates);
}
SweepError SweepError::bad_stride(std::string_view field, uint64_t stride) {
  return make(Kind::BadStride, field, stride);
}
SweepError SweepError::duplicate_field(std::string_view field) { return make(Kind::DuplicateField, field); }
// Here count carries the position in the volume and bound the number the sweep claims, not a
// limit.
SweepError SweepError::sweep_number(uint64_t index, uint64_t sweep_number) {
  return make(Kind::SweepNumber, "", index, sweep_number);
}
SweepError SweepError::unknown_ray_attribute(std::string_view attribute) {
  return make(Kind::UnknownRayAttribute, attribute);
}
SweepError SweepError::not_permutation(uint64_t entries, uint64_t rays) {
  return make(Kind::NotPermutation, "", entries, rays);
}
SweepError SweepError::geometry_error(GeometryError error) {
  SweepError e = make(Kind::Geometry, "");
  e.geometry = error;
  return e;
}
SweepError SweepError::range_gates(std::string_view name, uint64_t gates, uint64_t limit) {
  return make(Kind::RangeGates, name, gates, limit);
}
SweepError SweepError::extra_variable_shape(std::string_view variable, std::vector<std::string> dims,
                                            std::vector<uint32_t> shape, uint64_t value_count) {
  SweepError e = make(Kind::ExtraVariableShape, variable, value_count);
  e.dims = std::move(dims);
  e.shape = std::move(shape);
  return e;
}

std::string SweepError::message() const {
  switch (kind) {
    case Kind::RayLengths: return fmt::format("sweep {} has {} entries for {} rays", name, count, bound);
    case Kind::FieldStorage: return fmt::format("field {}: {}", name, field_error.message());
    case Kind::ValueCount: return fmt::format("field {} has {} values, expected {}", name, count, bound);
    case Kind::AbsentRows: return fmt::format("field {} absent rows are not ascending and within the rays", name);
    case Kind::PastExplicitRange:
      return fmt::format("field {} extends to range gate {}, past the explicit range's {}", name, count, bound);
    case Kind::BadStride: return fmt::format("field {} has stride {} on a range that does not allow it", name, count);
    case Kind::DuplicateField: return fmt::format("duplicate field name {}", name);
    case Kind::SweepNumber: return fmt::format("sweep at index {} has sweep_number {}", count, bound);
    case Kind::UnknownRayAttribute:
      return fmt::format(
          "attribute {} has one entry per ray but is not known to be per ray; the rays were not reordered", name);
    case Kind::NotPermutation:
      return fmt::format("a ray order of {} entries is not a permutation of the sweep's {} rays", count, bound);
    case Kind::Geometry: return geometry.message();
    case Kind::RangeGates: return fmt::format("{} spans {} range gates (limit {})", name, count, bound);
    case Kind::ExtraVariableShape:
      return fmt::format("extra variable {}: dims {} and shape {} do not describe a value count of {}", name, dims,
                         shape, count);
  }
  return {};
}

// ---- Sweep ---------------------------------------------------------------------------------

size_t Sweep::push_ray(double time_s, float azimuth_deg, float elevation_deg) {
  // Read before the push, so it is the new ray's index. Only these three lists grow here; other
  // per-ray data has to be brought to the same length before seal.
  const size_t index = azimuth.size();
  time.push_back(time_s);
  azimuth.push_back(azimuth_deg);
  elevation.push_back(elevation_deg);
  return index;
}

void Sweep::reserve_rays(size_t n) {
  // Compares n with the room left, because size + n could wrap around for a huge n and slip past a
  // direct comparison.
  if (n > azimuth.max_size() - azimuth.size()) return;
  try {
    time.reserve(time.size() + n);
    azimuth.reserve(azimuth.size() + n);
    elevation.reserve(elevation.size() + n);
  } catch (const std::exception&) {
    // A hint only: the lists still grow as rays arrive.
  }
}

Result<size_t, SweepError> Sweep::add_field(Field f) {
  // Has to come before the move below, which takes the name out of f. On a duplicate the sweep
  // stays unchanged.
  if (field(f.name.as_str()) != nullptr) return fail(SweepError::duplicate_field(f.name.as_str()));
  fields.push_back(std::move(f));
  return fields.size() - 1;
}

const Field* Sweep::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name.as_str() == name) return &f;
  }
  return nullptr;
}

Field* Sweep::field(std::string_view name) {
  for (auto& f : fields) {
    if (f.name.as_str() == name) return &f;
  }
  return nullptr;
}

// Picks the best-ranked field of the quantity, or null if there is none. The strict comparison
// keeps the first of equals: with V, H, H in that order, the first H wins.
const Field* Sweep::find(std::span<const Field> fields, Quantity quantity) {
  const Field* best = nullptr;
  for (const auto& f : fields) {
    if (f.quantity != quantity) continue;
    if (best == nullptr || rank(f.polarization) < rank(best->polarization)) best = &f;
  }
  return best;
}

// Takes n gates with first centre a and spacing b, and returns the first gate and stride they
// occupy on the range. Storing these in the new field is left to the caller. Fields already in the
// sweep are re-indexed here when the grid changes. An error leaves the range and the fields as
// they were.
Result<std::pair<uint32_t, uint32_t>, GeometryError> Sweep::attach_geometry(uint32_t n, double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b) || !(b > 0.0)) return fail(GeometryError::invalid_geometry(a, b));
  if (const auto* e = range.explicit_centers()) {
    const auto& c = e->centers_m;
    // The range may be longer than the field; centres past the first n are not compared.
    if (c.size() < n) return fail(GeometryError::explicit_mismatch());
    // The 1 mm floor allows for centres held as 32-bit floats. It applies up to a spacing of 1000
    // m, where the relative part reaches the same size.
    const double tol = std::max(1e-6 * b, 0.001);
    for (uint32_t i = 0; i < n; ++i) {
      // Written as a negated <= so that a NaN centre counts as a mismatch.
      if (!(std::fabs(static_cast<double>(c[i]) - (a + static_cast<double>(i) * b)) <= tol)) {
        return fail(GeometryError::explicit_mismatch());
      }
    }
    return std::pair<uint32_t, uint32_t>{0, 1};
  }
  UniformRange& r = *range.uniform();
  // The first geometry to arrive becomes the range itself, which is why it gets gate 0 and stride
  // 1.
  if (!(std::isfinite(r.spacing_m) && r.spacing_m > 0.0)) {
    r = UniformRange{n, a, b};
    return std::pair<uint32_t, uint32_t>{0, 1};
  }
  const uint64_t E = r.gates;
  const double F = r.first_center_m;
  const double u = r.spacing_m;
  double tol = 1e-6 * u;
  // J and K are the near edges of the new gates and of the range, half a spacing before their
  // first centres. A coarse gate covers whole fine gates only if the edges line up; matching
  // centres are not enough.
  const double J = a - b / 2;
  const double K = F - u / 2;
  const double H = std::min(u, b);
  const auto not_aligned = [&] { return fail(GeometryError::not_aligned(a, b, F, u)); };
  // True if x is farther than the tolerance from the nearest multiple of the grid. A NaN also
  // counts as off the grid.
  const auto off_grid = [](double x, double grid, double tolerance) {
    return !(std::fabs(std::round(x / grid) * grid - x) <= tolerance);
  };

  // g is the spacing of the common grid. Gates of 1000 m from 500 m on a 250 m range from 125 m
  // both have their near edge at 0, so g is 250 m and the new field gets first gate 0 and stride
  // 4.
  double g;
  if (!off_grid(J - K, H, tol)) {
    g = H;
  } else if (!off_grid(std::max(u, b), H, tol) && !off_grid(a - F, H, tol)) {
    // Example: the range has a centre at 0 m with spacing 1000 m, the new gates one at 0 m with
    // 250 m. The edges, -500 m and -125 m, are 1.5 fine gates apart, so g becomes 125 m. The new
    // field then starts at gate 3 with stride 2, and the old gates are split by 8.
    g = H / 2;  // the centres align but the edges fall between range gates
  } else {
    return not_aligned();
  }

  uint64_t k = 1;
  double new_first = F;
  // The range is coarser than the grid, so each of its gates splits into k. A 1000 m range on a
  // 250 m grid gives k = 4, and a field at gate 3 with stride 1 moves to gate 12 with stride 4.
  if (u - tol > g) {
    // The bounds are tested before the cast because converting a double that does not fit the
    // integer type is undefined. The same holds for the stride and the offset below.
    const double kf = std::round(u / g);
    if (!(kf >= 2 && kf <= static_cast<double>(GATE_INDEX_MAX) && std::fabs(g * kf - u) <= tol)) return not_aligned();
    k = static_cast<uint64_t>(kf);
    new_first = K + g / 2;
    tol = 1e-6 * g;
  } else {
    // Keeps the range's exact spacing instead of one that merely agrees within the tolerance, so
    // repeated calls do not make it drift.
    g = u;
  }

  const double sf = std::round(b / g);
  if (!(sf >= 1 && sf <= static_cast<double>(GATE_INDEX_MAX) && std::fabs(g * sf - b) <= tol)) return not_aligned();
  const auto s = static_cast<uint64_t>(sf);

  const double S = new_first - g / 2;
  // Offset in grid steps from the range's near edge to that of the new gates; negative if the new
  // gates begin before the range.
  const double of = std::round((J - S) / g);
  if (!(std::fabs(of) <= static_cast<double>(GATE_INDEX_MAX) && std::fabs((J - S) - g * of) <= tol)) return not_aligned();
  uint64_t first = 0;
  uint64_t P = 0;
  if (of < 0) {
    // Number of gates to put in front of the range. On a 250 m range starting at 0 m, gates
    // starting at -500 m give P = 2: old indices move up by 2 and the new field starts at gate 0.
    P = static_cast<uint64_t>(-of);
  } else {
    first = static_cast<uint64_t>(of);
    if (first > GATE_INDEX_MAX) return fail(GeometryError::too_many_range_gates());
  }

  // The larger of the old range's end after splitting and shifting, and the new field's end. The
  // factors fit in 32 bits, so the 64-bit sums cannot wrap. With 100 old gates, k = 1, P = 2 and a
  // new field of 50 gates from 0, the count is 102.
  const uint64_t count = std::max(E * k + P, first + s * static_cast<uint64_t>(n));
  if (count > GATE_INDEX_MAX) return fail(GeometryError::too_many_range_gates());
  // The existing fields are checked in a pass of their own before one is changed, so an overflow
  // in a later field cannot leave earlier ones re-indexed.
  for (const auto& f : fields) {
    if (static_cast<uint64_t>(f.first_gate) * k + P > GATE_INDEX_MAX ||
        static_cast<uint64_t>(std::max<uint32_t>(f.gate_stride, 1)) * k > GATE_INDEX_MAX) {
      return fail(GeometryError::too_many_range_gates());
    }
  }
  if (k != 1 || P != 0) {
    for (auto& f : fields) {
      // Old gate i now begins at i * k + P, so the field keeps its place in metres. The stride
      // grows by k but is unaffected by the shift.
      f.first_gate = static_cast<uint32_t>(static_cast<uint64_t>(f.first_gate) * k + P);
      f.gate_stride = static_cast<uint32_t>(static_cast<uint64_t>(std::max<uint32_t>(f.gate_stride, 1)) * k);
    }
  }
  r = UniformRange{static_cast<uint32_t>(count), new_first - static_cast<double>(P) * g, g};
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(s)};
}

// Returns the first attribute that has one entry per ray without being known as per ray. An
// attribute of a field is given as "field/attribute", so the two levels can be told apart.
std::optional<std::string> Sweep::unknown_ray_attribute() const {
  const size_t rays = ray_count();
  for (const auto& [name, value] : attrs) {
    if (value.ray_alignment(name, rays) == RayAlignment::UnknownPerRay) return name;
  }
  for (const auto& f : fields) {
    for (const auto& [name, value] : f.attrs.extra) {
      if (value.ray_alignment(name, rays) == RayAlignment::UnknownPerRay) {
        return fmt::format("{}/{}", f.name.as_str(), name);
      }
    }
  }
  return std::nullopt;
}

namespace {
// An unset optional list passes; the overload for plain vectors has no such exception.
template <class T>
Status<SweepError> check_len(std::string_view name, const std::optional<std::vector<T>>& v, size_t rays) {
  if (v && v->size() != rays) return fail(SweepError::ray_lengths(name, v->size(), rays));
  return {};
}
template <class T>
Status<SweepError> check_len(std::string_view name, const std::vector<T>& v, size_t rays) {
  if (v.size() != rays) return fail(SweepError::ray_lengths(name, v.size(), rays));
  return {};
}
}  // namespace

// To be called once the rays and fields are in place. It stops at the first mismatch and also
// modifies the sweep: fields are padded to the ray count and a uniform range may grow. Fields
// padded before a failure stay padded, while the range is written last, after the checks have
// passed.
Status<SweepError> Sweep::seal() {
  const size_t rays = ray_count();
  MIRVOK_TRY(check_len("time", time, rays));
  MIRVOK_TRY(check_len("elevation", elevation, rays));
  for (const auto& [name, len] : ray_variables.lengths()) {
    if (len != rays) return fail(SweepError::ray_lengths(name, len, rays));
  }
  if (const auto& p = ray_variables.prt_sequence) {
    // Catches a leftover part of a ray, which the rounded-down length above lets through.
    const uint64_t expected = static_cast<uint64_t>(rays) * p->nprt;
    if (p->values_s.size() != expected) {
      return fail(SweepError::ray_lengths("prt_sequence values", p->values_s.size(), rays));
    }
  }
  if (monitoring) {
    for (const auto& [name, values] : monitoring->variables()) {
      if (values.size() != rays) return fail(SweepError::ray_lengths(name, values.size(), rays));
    }
  }
  if (const auto& t = platform_track) {
    MIRVOK_TRY(check_len("latitude", t->latitude, rays));
    MIRVOK_TRY(check_len("longitude", t->longitude, rays));
    MIRVOK_TRY(check_len("altitude", t->altitude, rays));
    MIRVOK_TRY(check_len("altitude_agl", t->altitude_agl, rays));
    MIRVOK_TRY(check_len("heading", t->heading, rays));
    MIRVOK_TRY(check_len("roll", t->roll, rays));
    MIRVOK_TRY(check_len("pitch", t->pitch, rays));
    MIRVOK_TRY(check_len("drift", t->drift, rays));
    MIRVOK_TRY(check_len("rotation", t->rotation, rays));
    MIRVOK_TRY(check_len("tilt", t->tilt, rays));
  }
  for (const auto& v : extra_variables) {
    // A leading "time" dimension marks the variable as per ray; others are not checked here. An
    // empty shape counts as 0 entries and so passes only in a sweep without rays.
    if (!v.dims.empty() && v.dims.front() == "time") {
      const uint64_t first = v.shape.empty() ? 0 : v.shape.front();
      if (first != rays) return fail(SweepError::ray_lengths(v.name, first, rays));
    }
  }

  std::unordered_set<std::string_view> names;
  names.reserve(fields.size());
  for (auto& f : fields) {
    const std::string_view name = f.name.as_str();
    if (!names.insert(name).second) return fail(SweepError::duplicate_field(name));
    // Comes before the value count so that a field whose last rays are missing is first brought up
    // to the ray count.
    if (auto padded = f.push_absent_rows_to(rays); !padded) {
      return fail(SweepError::field_storage(name, std::move(padded).error()));
    }
    uint64_t expected = 0;
    // An overflowing product becomes the largest 64-bit value, so a wrapped small number cannot
    // match the data length by accident.
    if (__builtin_mul_overflow(static_cast<uint64_t>(rays), static_cast<uint64_t>(f.gates), &expected)) {
      expected = std::numeric_limits<uint64_t>::max();
    }
    if (f.data.len() != expected) return fail(SweepError::value_count(name, f.data.len(), expected));
    for (size_t i = 0; i < f.absent_rows.size(); ++i) {
      // Strictly ascending, so repeats are refused too: 2, 5 passes and 3, 3 does not. Checking
      // the last entry against the rays alone would not do, since the order is tested in the same
      // pass.
      if (f.absent_rows[i] >= rays || (i > 0 && f.absent_rows[i - 1] >= f.absent_rows[i])) {
        return fail(SweepError::absent_rows(name));
      }
    }
    const auto* e = range.explicit_centers();
    // A stride of 0 would put the field's gates on one range gate. Explicit centres allow a stride
    // of 1, the value attach_geometry returns for them.
    if (f.gate_stride == 0 || (e != nullptr && f.gate_stride != 1)) return fail(SweepError::bad_stride(name, f.gate_stride));
    if (e != nullptr) {
      // One past the last range gate used: first gate 10 with 100 gates gives 110, which still
      // fits a range of 110 centres.
      const uint64_t end = static_cast<uint64_t>(f.first_gate) + static_cast<uint64_t>(f.gates) * f.gate_stride;
      if (end > e->centers_m.size()) return fail(SweepError::past_explicit_range(name, end, e->centers_m.size()));
    }
  }
  if (auto* u = range.uniform()) {
    uint64_t count = u->gates;
    for (const auto& f : fields) {
      // The range grows but does not shrink: with 100 range gates, a field at gate 2 with 50 gates
      // and stride 3 raises the count to 152.
      count = std::max(count, static_cast<uint64_t>(f.first_gate) + static_cast<uint64_t>(f.gates) * f.gate_stride);
    }
    if (count > GATE_INDEX_MAX) return fail(SweepError::geometry_error(GeometryError::too_many_range_gates()));
    u->gates = static_cast<uint32_t>(count);
  }
  return {};
}

// ---- Row permutation -----------------------------------------------------------------------

bool is_permutation_of_rows(std::span<const uint32_t> order) {
  // With as many entries as rows, each in range and none repeated, every row must occur once. An
  // empty order passes.
  std::vector<bool> seen(order.size(), false);
  for (const uint32_t i : order) {
    if (i >= order.size() || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

// Reorders the rows in place so that new row i is old row order[i]. The checks come before the
// first write, so a false return means that the buffer is unchanged.
template <class T>
bool permute_rows(std::vector<T>& buffer, size_t row_len, std::span<const uint32_t> order) {
  const size_t n = order.size();
  size_t total = 0;
  // A row length of 0 is refused even for an empty buffer. The overflow test keeps a wrapped
  // product from matching the buffer size.
  if (row_len == 0 || __builtin_mul_overflow(n, row_len, &total) || buffer.size() != total) return false;
  if (n == 0) return true;
  if (!is_permutation_of_rows(order)) return false;
  bool cyclic = true;
  // Detects an order that is a plain rotation, such as 2, 3, 0, 1, which needs no scratch row. The
  // identity order counts as a rotation by 0.
  for (size_t i = 0; i < n && cyclic; ++i) cyclic = order[i] == (order[0] + i) % n;
  if (cyclic) {
    std::rotate(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(order[0] * row_len), buffer.end());
    return true;
  }
  std::vector<T> scratch(row_len);
  std::vector<bool> done(n, false);
  const auto row = [&](size_t r) { return buffer.begin() + static_cast<std::ptrdiff_t>(r * row_len); };
  // Follows the cycles of the permutation with one saved row. For the order 1, 0, 2, row 0 is
  // saved, row 1 is copied over it, and the saved row goes to place 1; row 2 stays.
  for (size_t start = 0; start < n; ++start) {
    if (done[start] || order[start] == start) {
      done[start] = true;
      continue;
    }
    std::copy(row(start), row(start) + static_cast<std::ptrdiff_t>(row_len), scratch.begin());
    size_t j = start;
    for (;;) {
      done[j] = true;
      const size_t from = order[j];
      // The cycle closes here. The start row was overwritten by the first copy, so its old content
      // has to come from scratch.
      if (from == start) {
        std::copy(scratch.begin(), scratch.end(), row(j));
        break;
      }
      std::copy(row(from), row(from) + static_cast<std::ptrdiff_t>(row_len), row(j));
      j = from;
    }
  }
  return true;
}

// The template body is in this source file, so other files can link only against the element types
// listed here. A new type needs its own line.
template bool permute_rows<double>(std::vector<double>&, size_t, std::span<const uint32_t>);
template bool permute_rows<float>(std::vector<float>&, size_t, std::span<const uint32_t>);
template bool permute_rows<int32_t>(std::vector<int32_t>&, size_t, std::span<const uint32_t>);
template bool permute_rows<uint8_t>(std::vector<uint8_t>&, size_t, std::span<const uint32_t>);

}  // namespace mirvok_radar_core::model
