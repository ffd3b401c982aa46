// Test helper: small volumes of synthetic tilts with float fields.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_map::testing {

using namespace mirvok_radar_core::model;

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// `rays` azimuths from `start` in steps of `step` degrees, all at elevation `elevation`.
inline std::vector<float> azimuths(size_t rays, float start = 0.0f, float step = 1.0f) {
  std::vector<float> a(rays);
  // Angles are not wrapped: a start of 350 with 20 rays ends at 369.
  for (size_t i = 0; i < rays; ++i) a[i] = start + step * static_cast<float>(i);
  return a;
}

// The defaults describe a full-circle tilt with one ray per degree and a constant 20, so a test
// sets only what it cares about.
struct Tilt {
  float fixed_angle = 0.5f;
  std::vector<float> azimuth = azimuths(360);
  std::vector<float> elevation;  // empty: every ray at the fixed angle
  // With 100 gates these defaults run from 500 m to 99,500 m.
  double first_m = 500.0;
  double spacing_m = 1000.0;
  uint32_t gates = 100;
  // Called with ray first, then gate, once for each cell.
  std::function<float(uint32_t, uint32_t)> value = [](uint32_t, uint32_t) { return 20.0f; };
  std::string field = "DBZH";
  SweepMode::Kind mode = SweepMode::Kind::AzimuthSurveillance;
};

inline Sweep make_sweep(const Tilt& t) {
  Sweep s;
  s.fixed_angle = t.fixed_angle;
  s.sweep_mode = SweepMode::of(t.mode);
  s.azimuth = t.azimuth;
  // A given elevation list is used as it is. The number of rows comes from the azimuths, so it
  // needs one entry per azimuth.
  s.elevation = t.elevation.empty() ? std::vector<float>(t.azimuth.size(), t.fixed_angle) : t.elevation;
  s.time.assign(t.azimuth.size(), 0.0);
  s.range = UniformRange{t.gates, t.first_m, t.spacing_m};
  const auto rows = static_cast<uint32_t>(t.azimuth.size());
  std::vector<float> v(size_t{rows} * t.gates);
  for (uint32_t r = 0; r < rows; ++r) {
    // Values are laid out ray by ray: with 100 gates, ray 2 gate 5 is element 205.
    for (uint32_t g = 0; g < t.gates; ++g) v[size_t{r} * t.gates + g] = t.value(r, g);
  }
  s.fields.push_back(Field::make(FieldName::parse(t.field), 0, 1, t.gates, FieldData(FloatData<float>{std::move(v), {}})));
  return s;
}

// Sweeps keep the order of `tilts`, which need not be sorted by angle; the site position is the
// same for every volume.
inline Volume make_volume(const std::vector<Tilt>& tilts, SourceFormat format = SourceFormat::CfRadial1) {
  Volume v;
  v.provenance.source_format = format;
  v.latitude = 35.0;
  v.longitude = -97.0;
  v.altitude = 300.0;
  for (const Tilt& t : tilts) {
    v.sweeps.push_back(make_sweep(t));
    // The sweep is already in the list, so size minus one numbers the first one 0.
    v.sweeps.back().sweep_number = static_cast<uint32_t>(v.sweeps.size() - 1);
  }
  return v;
}

}  // namespace mirvok_radar_map::testing
