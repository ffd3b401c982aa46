// Builds one volume from DORADE sweep files, one sweep per file, under one decode budget.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_dorade/error.h"

namespace mirvok_radar_io_dorade {

class DoradeVolumeBuilder {
 public:
  // Walks one whole sweep file and adds its sweep. After a failure the builder is given up.
  mirvok_radar_base::Status<DoradeError> append(mirvok_radar_base::Bytes data);
  // The editing history, the shared georeference correction, the ray count, validation and the
  // time coverage; consumes the builder.
  mirvok_radar_base::Result<mirvok_radar_core::model::Volume, DoradeError> finish() &&;

  mirvok_radar_core::model::Volume volume;
  // Each appended sweep's ten CFAC corrections (absent without a CFAC of at least 72 bytes).
  std::vector<std::optional<std::array<float, 10>>> cfac_records;
};

}  // namespace mirvok_radar_io_dorade
