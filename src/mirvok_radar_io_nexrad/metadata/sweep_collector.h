// The radial observer of a read that keeps the format metadata: per sweep, the constant blocks
// of its first Message 31 radial and one record of data-header and constant-block values per
// radial, with the problems it meets as texts. It never changes the read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"

namespace mirvok_radar_io_nexrad::metadata {

struct RadialConstants {
  std::array<uint8_t, 4> radar_identifier{};
  uint16_t azimuth_number = 0;
  uint8_t spare = 0;
  uint8_t azimuth_resolution_code = 0;
  uint8_t radial_status_code = 0;
  uint8_t cut_sector_number = 0;
  messages::SpotBlankingStatus spot_blanking;
  uint8_t azimuth_indexing_raw = 0;
  std::optional<messages::ElevationDataBlock> elevation;
  std::optional<messages::VolumeDataBlock> volume;
  std::optional<messages::RadialDataBlock> radial;
};

struct SweepElevationData {
  size_t sweep_index = 0;
  uint8_t elevation_number = 0;
  float elevation_angle_deg = 0;
  std::optional<messages::ElevationDataBlock> elevation;
  std::optional<messages::VolumeDataBlock> volume;
  std::optional<messages::RadialDataBlock> radial;
  std::optional<float> zdr_bias_estimate_db;
  std::vector<RadialConstants> radials;  // one per radial of the sweep, in ray order from ray 0
};

class SweepCollector final : public RadialObserver {
 public:
  // Takes the radial as the read decoded it: whole for a sweep's first ray, its header and
  // constant blocks for the others.
  void message_31(Bytes body, size_t sweep_index, size_t ray_index, const messages::DecodedRadial& radial) override;

  std::vector<SweepElevationData> sweeps;  // in the order sweeps were first seen
  std::vector<size_t> failed_sweeps;       // sweeps whose per-radial collection stopped
  std::vector<std::string> errors;
  bool saw_message_31 = false;
};

}  // namespace mirvok_radar_io_nexrad::metadata
