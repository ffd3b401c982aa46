// The volume column system of the echo base, echo depth, HMAX and LLCREF products: every sweep
// holding the volume's lowest reflectivity field name takes part, whatever its scan mode, and a
// sample reaches half a gate past the last gate. Beam geometry, azimuth index and nearest-gate
// rule are the column products' (mirvok_radar_map::volumetric).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_map/volumetric/column.h"

namespace mirvok_radar_retrieve::volume {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;

struct ColumnSample {
  double height;     // m above the radar
  double elevation;  // degrees, the sampler's
  double range;      // m
  float value;
};

struct SweepSampler {
  mirvok_radar_map::volumetric::AzimuthIndex azimuths;
  std::vector<double> ground_distance;
  std::vector<double> beam_height;
  const Field* field = nullptr;
  double first_gate_range = 0.0;
  double gate_spacing = 0.0;
  float elevation = 0.0f;

  [[nodiscard]] static std::optional<SweepSampler> make(bool use_fixed_angle, const Sweep& sweep, const Field& field);
  [[nodiscard]] std::optional<ColumnSample> sample(float azimuth, double ground_distance) const;
};

[[nodiscard]] std::optional<FieldName> reflectivity_name(const Volume& volume);
[[nodiscard]] std::optional<std::pair<size_t, const Field*>> base_sweep(const Volume& volume, const FieldName& name);
[[nodiscard]] std::optional<size_t> reflectivity_column_base_sweep(const Volume& volume);
[[nodiscard]] std::vector<SweepSampler> field_columns(const Volume& volume, const FieldName& name);
[[nodiscard]] std::vector<ColumnSample> column_profile(std::span<const SweepSampler> samplers, float azimuth,
                                                       double ground_distance);
// A 32-bit float field of quantity Other laid out like `layout`, with a units attribute when given.
[[nodiscard]] Field product_field(const Field& layout, std::string_view name, std::optional<std::string_view> units,
                                  std::vector<float> values);

}  // namespace mirvok_radar_retrieve::volume
