// The metadata summaries of the dump document: everything the model keeps about a volume as a
// whole, about one sweep, and about one field (with counts and statistics over its gates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_cli::summary {

// `full` keeps long arrays whole (the dump's every-ray choice).
[[nodiscard]] nlohmann::json volume_metadata(const mirvok_radar_core::model::Volume& volume, bool full);
[[nodiscard]] nlohmann::json sweep_metadata(const mirvok_radar_core::model::Sweep& sweep, size_t index, bool rays);
[[nodiscard]] nlohmann::json field_metadata(const mirvok_radar_core::model::Field& field,
                                            const mirvok_radar_core::model::Sweep& sweep, bool rays);
// Counts over every gate of a field, read row by row.
struct GateStats {
  uint64_t values = 0;
  uint64_t missing = 0;
  uint64_t undetect = 0;
  uint64_t range_folded = 0;
  uint64_t non_finite = 0;
  double sum = 0.0;
  float min = 0.0f;
  float max = 0.0f;
};
[[nodiscard]] GateStats gate_stats(const mirvok_radar_core::model::Field& field);

// The JSON form of a transform: {"IcdScaleOffset": {...}}, {"CfScaleOffset": {...}} or {"Levels": {...}}.
[[nodiscard]] nlohmann::json transform_json(const mirvok_radar_core::model::LinearTransform& transform);
// Far edge of the last gate in km (uniform), or the last centre (explicit); none without gates.
[[nodiscard]] std::optional<double> max_range_km(const mirvok_radar_core::model::RangeCoord& range);

}  // namespace mirvok_radar_cli::summary
