/*
 * Examines one decoded volume and collects readable errors and warnings instead of stopping at the
 * first problem. check_volume looks at the volume as a whole first, then at the reader's own
 * notes, then at each sweep and its fields, so messages come out in that order. A volume without
 * sweeps ends the work early, and a sweep without rays or fields is left early. The volume passed
 * in is not modified, and the caller supplies the current time.
 */
#include "mirvok_radar_cli/validate/checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_cli::validate {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::shortest_float_text;

std::optional<std::pair<float, float>> plausible_range(m::Quantity q) {
  using Q = m::Quantity;
  switch (q) {
    case Q::Reflectivity:
    case Q::TotalPower: return std::pair{-100.0f, 100.0f};
    case Q::RadialVelocity:
    case Q::DealiasedRadialVelocity: return std::pair{-150.0f, 150.0f};
    case Q::SpectrumWidth: return std::pair{0.0f, 100.0f};
    case Q::DifferentialReflectivity: return std::pair{-20.0f, 20.0f};
    case Q::DifferentialPhase: return std::pair{-400.0f, 800.0f};
    case Q::SpecificDifferentialPhase: return std::pair{-100.0f, 100.0f};
    case Q::CorrelationCoefficient: return std::pair{0.0f, 2.0f};
    // Quantities without a range skip the comparison in check_volume altogether.
    default: return std::nullopt;
  }
}

m::Instant utc_now() {
  // The system clock's tick differs between platforms, hence the explicit cast to nanoseconds.
  return m::Instant::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Findings check_volume(const m::Volume& v, const mirvok_radar_io::FormatMetadata& format_metadata, const m::Instant& now) {
  Findings f;
  const auto error = [&](std::string s) { f.errors.push_back(std::move(s)); };
  const auto warning = [&](std::string s) { f.warnings.push_back(std::move(s)); };
  // Nothing else is examined here, so a volume with neither sweeps nor a name reports the sweeps
  // alone.
  if (v.sweeps.empty()) {
    error("has no sweeps");
    return f;
  }
  {
    // Sealing may change the volume, for example by padding short fields, so it runs on a clone.
    // The checks below must see the data as decoded, or such defects would be hidden from them.
    m::Volume copy = v.clone();
    if (auto sealed = copy.seal(); !sealed) error(fmt::format("breaks a model invariant: {}", sealed.error().message()));
  }
  {
    mirvok_radar_core::fm301::ViewOptions options;
    options.wmo = true;
    auto view = mirvok_radar_core::fm301::VolumeView::build(v, options, nullptr);
    if (!view) error(fmt::format("FM301 view cannot be built: {}", view.error().message()));
  }
  if (mirvok_radar_base::trim_unicode_space(v.instrument_name()).empty()) warning("has no radar name");
  if (v.latitude && v.longitude) {
    const double lat = *v.latitude, lon = *v.longitude;
    // The comparisons are written as negated "inside" tests so that NaN, for which every
    // comparison is false, counts as off the Earth. Longitudes may follow either convention, -180
    // to 180 or 0 to 360.
    if (!(std::fabs(lat) <= 90.0) || !(lon >= -180.0 && lon <= 360.0)) {
      error(fmt::format("location {}, {} is not on Earth", shortest_float_text(lat), shortest_float_text(lon)));
    } else if (lat == 0.0 && lon == 0.0) {
      warning("location is 0 N 0 E (probably unset)");
    }
  } else {
    warning("has no location");
  }
  const auto earliest = m::Instant::from_civil(1985, 1, 1, 0, 0, 0);
  // One day ahead of now is still accepted, both limits included. If the sum gives no instant, the
  // upper limit is dropped.
  const auto latest = now.plus_nanos(86'400LL * m::Instant::NANOS_PER_SECOND);
  if (v.time_reference < *earliest || (latest && v.time_reference > *latest)) {
    warning(fmt::format("time {} is implausible", m::time_text(v.time_reference)));
  }
  for (const std::string& w : v.provenance.warnings) warning(w);
  if (const auto* md = format_metadata.nexrad()) {
    // The reader also gives these as warnings of the volume (shown above): each once.
    const auto& shown = v.provenance.warnings;
    for (const auto& e : md->errors) {
      std::string text = fmt::format("Level II metadata: {}", e);
      // A reader warning may hold the problem as it stands or with the prefix, so both spellings
      // are looked up.
      if (std::find(shown.begin(), shown.end(), e) == shown.end() &&
          std::find(shown.begin(), shown.end(), text) == shown.end()) {
        warning(std::move(text));
      }
    }
  }
  bool any_valid = false;
  const bool level3 = v.source_format() == m::SourceFormat::NexradLevel3;
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    const m::Sweep& s = v.sweeps[i];
    const size_t n = s.ray_count();
    if (n == 0) {
      error(fmt::format("sweep {} has no rays", i));
      continue;
    }
    if (!s.complete) warning(fmt::format("sweep {} is incomplete", i));
    // Raster sweeps are exempt from the angle checks and the range checks, but not from those on
    // time and fields.
    const bool raster = s.sweep_mode.is_other() && s.sweep_mode.other == "raster";
    if (!raster) {
      size_t missing = 0, outside = 0;
      for (float a : s.azimuth) {
        // The margin of 0.01 lets through angles that rounding pushed just past 0 or 360.
        if (!std::isfinite(a)) ++missing;
        else if (a < -0.01f || a > 360.01f) ++outside;
      }
      if (missing) error(fmt::format("sweep {}: {} of {} rays have no azimuth", i, missing, n));
      if (outside) warning(fmt::format("sweep {}: {} azimuths outside 0 to 360 deg", i, outside));
      // An empty elevation list is not counted here; sealing the clone already reports the length
      // mismatch.
      if (!s.elevation.empty()) {
        missing = outside = 0;
        for (float e : s.elevation) {
          if (!std::isfinite(e)) ++missing;
          else if (e < -10.0f || e > 180.0f) ++outside;
        }
        // Missing elevations are accepted for Level III, yet values out of range are still
        // reported for it.
        if (missing && !level3) warning(fmt::format("sweep {}: {} of {} rays have no elevation", i, missing, n));
        if (outside) warning(fmt::format("sweep {}: {} elevations outside -10 to 180 deg", i, outside));
      }
    }
    size_t no_time = 0;
    for (double t : s.time) no_time += std::isfinite(t) ? 0 : 1;
    if (no_time) warning(fmt::format("sweep {}: {} of {} rays have no time", i, no_time, n));
    if (!raster) {
      if (const auto* u = s.range.uniform()) {
        // Spacing has no meaning without gates, so a range of 0 gates passes with spacing 0.
        if (u->gates != 0 && !(std::isfinite(u->spacing_m) && u->spacing_m > 0.0)) {
          error(fmt::format("sweep {}: gate spacing {} m is not positive", i, shortest_float_text(u->spacing_m)));
        }
      } else {
        const auto& c = s.range.explicit_centers()->centers_m;
        for (size_t k = 1; k < c.size(); ++k) {
          // A pair with a NaN is skipped, so 0, NaN, 5, 6 passes. For 0, 100, 100, 50 the equal
          // pair gives the warning, and the loop ends there to report a sweep once.
          const bool nan = std::isnan(c[k - 1]) || std::isnan(c[k]);
          if (!nan && !(c[k - 1] < c[k])) {
            warning(fmt::format("sweep {}: explicit gate ranges do not increase", i));
            break;
          }
        }
      }
    }
    if (s.fields.empty()) {
      warning(fmt::format("sweep {} has no fields", i));
      continue;
    }
    const uint64_t limit = s.range.gate_count();
    std::vector<m::GateReading> row;
    for (const m::Field& field : s.fields) {
      const std::string_view name = field.name.as_str();
      if (field.rows != n) error(fmt::format("sweep {} field {}: {} rows for {} rays", i, name, field.rows, n));
      // End of the last gate in range gates, computed in 64 bits so the 32-bit factors cannot
      // wrap. Stride 0 counts as 1. First gate 0, stride 2 and 10 gates reach 20, which fits a
      // range of 20 gates but not 19.
      const uint64_t reach = uint64_t{field.first_gate} + uint64_t{std::max<uint32_t>(field.gate_stride, 1)} * field.gates;
      if (reach > limit) {
        error(fmt::format("sweep {} field {}: gates reach range gate {}, past the sweep's {}", i, name, reach, limit));
      }
      uint64_t non_finite = 0, valid = 0;
      float lo = 0, hi = 0;
      if (field.rows > 0 && field.gates > 0) {
        row.resize(field.gates);
        for (uint32_t r = 0; r < field.rows; ++r) {
          if (!field.read_row(r, row)) continue;  // rows the storage does not hold are ignored
          for (const m::GateReading& g : row) {
            // Gates without a value count neither as valid nor as non-finite.
            if (!g.is_value()) continue;
            if (!std::isfinite(g.value)) {
              ++non_finite;
              continue;
            }
            // The first valid gate sets both ends; starting from 0 would pull 0 into a field that
            // holds only 5 to 8.
            lo = valid == 0 ? g.value : std::min(lo, g.value);
            hi = valid == 0 ? g.value : std::max(hi, g.value);
            ++valid;
          }
        }
      }
      if (non_finite) warning(fmt::format("sweep {} field {}: {} gates decode to non-finite values", i, name, non_finite));
      if (valid > 0) {
        any_valid = true;
        // Values equal to a limit pass.
        if (const auto range = plausible_range(field.quantity); range && (range->first > lo || hi > range->second)) {
          warning(fmt::format("sweep {} field {}: values {} to {} outside the plausible {} to {}", i, name,
                              shortest_float_text(lo), shortest_float_text(hi), shortest_float_text(range->first),
                              shortest_float_text(range->second)));
        }
      }
    }
  }
  // Judged over the whole volume: one valid gate in one field is enough to avoid this warning.
  if (!any_valid) warning("no field of any sweep has a valid gate");
  return f;
}

}  // namespace mirvok_radar_cli::validate
