/*
 * Grows one volume file by file and then seals it. Each append parses with a fresh SweepParse
 * whose budget is first charged for the fields and rays already held, so the limit covers the
 * volume as a whole and not just the newest file. The finishing step looks across the sweeps for
 * shared history and corrections, and runs once, after the last append, because it moves the
 * volume out.
 */
#include "mirvok_radar_io_dorade/builder.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

namespace {

constexpr size_t MAX_SWEEPS = mirvok_radar_core::MAX_DECLARED_SWEEPS;

// Bytes reserved by the stored values of every field of the volume, saturating.
size_t field_bytes(const model::Volume& v) {
  using mirvok_radar_base::saturating_add;
  using mirvok_radar_base::saturating_mul;
  // Saturation pins an oversized total at the maximum; a wrapped sum could look small and pass the
  // budget. Capacity counts rather than size, since reserved memory is held too.
  size_t total = 0;
  for (const model::Sweep& s : v.sweeps) {
    for (const model::Field& f : s.fields) total = saturating_add(total, saturating_mul(f.data.capacity(), f.data.element_size()));
  }
  return total;
}

// None for NaN, infinities and anything at or below -999: -999.0 is dropped, -998.5 is kept.
std::optional<float> cleaned(float v) {
  if (std::isfinite(v) && v > -999.0f) return v;
  return std::nullopt;
}

// Compares bit patterns because NaN == NaN is false, which would keep a record holding NaN from
// matching even itself. In return, 0.0 and -0.0 count as different.
bool same_bits(const std::array<float, 10>& a, const std::array<float, 10>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

}  // namespace

Status<DoradeError> DoradeVolumeBuilder::append(Bytes data) {
  MIRVOK_TRY_ASSIGN(const bool big_endian, detect_byte_order(data));
  SweepParse parse;
  parse.big_endian = big_endian;
  const size_t sweeps = volume.sweeps.size();
  // Checked before any parsing; the message counts the sweep that would have been added.
  if (sweeps >= MAX_SWEEPS) {
    return fail(DoradeError::limit(fmt::format("DORADE volume declares {} sweeps (limit {})", sweeps + 1, MAX_SWEEPS)));
  }
  if (auto charged = parse.budget.charge(field_bytes(volume), 1, "DORADE volume fields"); !charged) {
    return fail(DoradeError::limit(std::move(charged).error()));
  }
  size_t rays = 0;
  for (const model::Sweep& s : volume.sweeps) rays += s.ray_count();
  // For example, three held sweeps of 360 rays charge 1080 × 233 = 251,640 bytes before the new
  // file is walked.
  if (auto charged = parse.budget.charge(rays, RAY_RECORD_BYTES, "DORADE volume rays"); !charged) {
    return fail(DoradeError::limit(std::move(charged).error()));
  }
  MIRVOK_TRY(parse.run(data, false));
  return std::move(parse).finish_into(*this);
}

Result<model::Volume, DoradeError> DoradeVolumeBuilder::finish() && {
  // 1. The editing history: each distinct SEDS text once, trailing white space removed.
  std::vector<std::string> history;
  for (const model::Sweep& s : volume.sweeps) {
    for (const auto& [name, value] : s.attrs) {
      const std::string* t = value.as_text();
      if (t == nullptr || !name.starts_with("dorade_seds_text")) continue;
      std::string line(mirvok_radar_base::trim_end_unicode_space(*t));
      // Compared after trimming, so texts that differ only in trailing white space merge; the
      // order of first appearance is kept.
      if (std::find(history.begin(), history.end(), line) == history.end()) history.push_back(std::move(line));
    }
  }
  if (!history.empty()) volume.global_attrs.history = fmt::format("{}", fmt::join(history, "\n"));

  // 2. The georeference correction, when every sweep carries the same ten corrections.
  const bool shared = !cfac_records.empty() && cfac_records.front() &&
                      std::all_of(cfac_records.begin(), cfac_records.end(), [&](const auto& r) {
                        // A single sweep without a record makes this false, and the volume then
                        // gets no correction.
                        return r && same_bits(*r, *cfac_records.front());
                      });
  if (shared) {
    const std::array<float, 10>& c = *cfac_records.front();
    model::GeoreferencingCorrection g;
    // The -999 test must see the stored value: -1.5 passes and becomes -1500, which a test after
    // scaling would drop.
    if (const auto v = cleaned(c[0])) g.pressure_altitude_correction = *v * 1000.0f;
    g.eastward_ground_speed_correction = cleaned(c[1]);
    g.northward_ground_speed_correction = cleaned(c[2]);
    g.vertical_velocity_correction = cleaned(c[3]);
    g.heading_correction = cleaned(c[4]);
    g.roll_correction = cleaned(c[5]);
    g.pitch_correction = cleaned(c[6]);
    g.drift_correction = cleaned(c[7]);
    g.rotation_correction = cleaned(c[8]);
    g.tilt_correction = cleaned(c[9]);
    volume.georeferencing_correction = std::move(g);
  }

  // 3-5. Ray count, validation, time coverage.
  size_t rays = 0;
  for (const model::Sweep& s : volume.sweeps) rays += s.ray_count();
  volume.provenance.decoded_ray_count = rays;
  // Validation concerns the volume as a whole, so the error carries offset 0 instead of a byte
  // position.
  if (auto sealed = volume.seal(); !sealed) return fail(DoradeError::invalid(0, sealed.error().message()));
  volume.time_coverage = volume.ray_time_extent();
  return std::move(volume);
}

}  // namespace mirvok_radar_io_dorade
