// Small synthetic sweeps for the derived-product tests: f32 fields on a regular or explicit
// range axis with chosen names, quantities and polarizations.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"

namespace mirvok_radar_retrieve::testing {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::Polarization;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::UniformRange;

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

inline Field f32_field(std::string_view name, uint32_t gates, std::vector<float> values, uint32_t first_gate = 0,
                       uint32_t stride = 1) {
  FloatData<float> d;
  d.values = std::move(values);
  return Field::make(FieldName::parse(name), first_gate, stride, gates, FieldData(std::move(d)));
}

inline Field with(Field f, Quantity q, Polarization p) {
  f.quantity = q;
  f.polarization = p;
  return f;
}

// A sweep of `rays` rays at 1° spacing (or the azimuths given) on a regular axis of `range_gates`
// gates of `spacing_m` metres whose first centre is spacing / 2.
inline Sweep regular_sweep(size_t rays, uint32_t range_gates, double spacing_m, std::vector<float> azimuths = {}) {
  Sweep s;
  if (azimuths.empty()) {
    for (size_t i = 0; i < rays; ++i) azimuths.push_back(static_cast<float>(i));
  }
  s.azimuth = std::move(azimuths);
  s.elevation.assign(s.azimuth.size(), 0.5f);
  s.range = UniformRange{range_gates, spacing_m / 2.0, spacing_m};
  return s;
}

inline std::vector<float> values_of(const Field& f) {
  std::vector<float> v(static_cast<size_t>(f.rows) * f.gates, NaN);
  for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
  return v;
}

// Twenty gates of an isolated light-snow echo as a radar records them: differential phase
// (deg) jumping over 31-142 deg from gate to gate, correlation coefficients of which several
// fall below 0.8, and reflectivity (dBZ); NaN where a gate holds no value.
struct EchoGates {
  std::vector<float> phi, rho, dbz;
};
inline EchoGates light_snow_echo() {
  return {{84.6f, 93.4f, 106.1f, 52.2f, 31.7f, 77.9f, 52.2f, 51.5f, 52.9f, 50.4f,
           85.7f, 100.1f, 77.6f, 99.8f, 93.8f, 96.3f, 113.2f, NaN, 104.0f, 142.4f},
          {0.992f, 0.982f, 0.965f, 0.962f, 0.978f, 0.725f, 0.915f, 0.622f, 0.882f, 0.838f,
           0.955f, 0.478f, 0.818f, 0.952f, 0.952f, 0.758f, 0.942f, NaN, 1.005f, 0.998f},
          {6.5f, 16.5f, 8.5f, 4.5f, 21.5f, 22.5f, 25.5f, 23.0f, 26.5f, 23.5f,
           27.0f, 25.0f, 26.0f, 26.0f, 20.0f, 4.0f, 2.5f, NaN, 4.5f, 2.0f}};
}

}  // namespace mirvok_radar_retrieve::testing
