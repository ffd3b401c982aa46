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

}  // namespace mirvok_radar_retrieve::testing
