// Test helper: small synthetic fields, sweeps and volumes on a uniform range.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_render::testing {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::IntData;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::UniformRange;
using mirvok_radar_core::model::Volume;

inline Field float_field(std::string_view name, uint32_t gates, std::vector<float> values) {
  FloatData<float> data;
  data.values = std::move(values);
  return Field::make(FieldName::parse(name), 0, 1, gates, FieldData(std::move(data)));
}

template <class T>
Field int_field(std::string_view name, uint32_t gates, std::vector<T> codes,
                mirvok_radar_core::model::IntCoding<T> coding) {
  IntData<T> data;
  data.values = std::move(codes);
  data.coding = std::move(coding);
  return Field::make(FieldName::parse(name), 0, 1, gates, FieldData(std::move(data)));
}

// A sweep of the given azimuths on `gates` gates of `spacing_m`, the first centred at `first_m`.
inline Sweep sweep_of(std::vector<float> azimuths, uint32_t gates, double first_m, double spacing_m) {
  Sweep s;
  for (float az : azimuths) s.push_ray(0.0, az, 0.5f);
  s.range = UniformRange{gates, first_m, spacing_m};
  s.fixed_angle = 0.5f;
  return s;
}

inline Volume volume_of(Sweep sweep) {
  Volume v;
  sweep.sweep_number = 0;
  v.sweeps.push_back(std::move(sweep));
  return v;
}

}  // namespace mirvok_radar_render::testing
