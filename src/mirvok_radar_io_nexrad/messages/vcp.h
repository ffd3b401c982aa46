// The volume coverage pattern (Messages 5 and 7): the pattern header and its elevation cuts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"
#include "mirvok_radar_io_nexrad/messages/coded.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::Bytes;

enum class WaveformKind : uint8_t {
  ContiguousSurveillance,
  ContiguousDopplerWithAmbiguityResolution,
  ContiguousDopplerWithoutAmbiguityResolution,
  Batch,
  StaggeredPulsePair,
  Unknown,
};
using WaveformType = Coded<WaveformKind, uint16_t>;
[[nodiscard]] WaveformType decode_waveform(uint16_t code);

enum class PatternKind : uint8_t { ConstantElevationCut, Unknown };
using PatternType = Coded<PatternKind, uint16_t>;

enum class VelocityResolutionKind : uint8_t { HalfMetrePerSecond, OneMetrePerSecond, Unknown };
using DopplerVelocityResolution = Coded<VelocityResolutionKind, uint8_t>;

enum class PulseWidthKind : uint8_t { Short, Long, Unknown };
using PulseWidth = Coded<PulseWidthKind, uint8_t>;

enum class ChannelConfigurationKind : uint8_t { ConstantPhase, RandomPhase, Sz2Phase, Unknown };
using ChannelConfiguration = Coded<ChannelConfigurationKind, uint8_t>;

struct VcpSequencing {
  uint16_t code = 0;
  friend bool operator==(const VcpSequencing&, const VcpSequencing&) = default;
};
struct VcpSupplemental {
  uint16_t code = 0;
  friend bool operator==(const VcpSupplemental&, const VcpSupplemental&) = default;
};
struct SuperResolutionControl {
  uint8_t code = 0;
  friend bool operator==(const SuperResolutionControl&, const SuperResolutionControl&) = default;
};
struct CutSupplemental {
  uint16_t code = 0;
  friend bool operator==(const CutSupplemental&, const CutSupplemental&) = default;
};

struct SnrThresholds {
  float reflectivity = 0, velocity = 0, spectrum_width = 0, differential_reflectivity = 0,
        differential_phase = 0, correlation_coefficient = 0;
  friend bool operator==(const SnrThresholds&, const SnrThresholds&) = default;
};

struct DopplerSector {
  float edge_angle_deg = 0;  // clockwise edge
  uint16_t prf_number = 0;   // 0: sector not in use
  uint16_t pulse_count = 0;
  friend bool operator==(const DopplerSector&, const DopplerSector&) = default;
};

struct VcpCut {
  float elevation_angle_deg = 0;
  ChannelConfiguration channel_configuration;
  WaveformType waveform;
  SuperResolutionControl super_resolution;
  uint8_t surveillance_prf_number = 0;
  uint16_t surveillance_pulse_count = 0;
  float azimuth_rate_deg_per_s = 0;
  SnrThresholds snr_threshold_db;
  std::array<DopplerSector, 3> doppler_sectors{};
  CutSupplemental supplemental;
  float ebc_angle_deg = 0;
  friend bool operator==(const VcpCut&, const VcpCut&) = default;
};

struct VolumeCoveragePattern {
  uint16_t message_size = 0;  // halfwords, header included
  PatternType pattern_type;
  uint16_t pattern_number = 0;
  uint16_t number_of_cuts = 0;
  uint8_t version = 0;
  uint8_t clutter_map_group = 0;
  DopplerVelocityResolution doppler_velocity_resolution;
  PulseWidth pulse_width;
  VcpSequencing sequencing;
  VcpSupplemental supplemental;
  std::vector<VcpCut> cuts;
  friend bool operator==(const VolumeCoveragePattern&, const VolumeCoveragePattern&) = default;

  // Decodes a Message 5 or 7 body; bytes after 2 x message_size are not read.
  [[nodiscard]] static mirvok_radar_base::Result<VolumeCoveragePattern, NexradError> decode(
      Bytes body);
};

}  // namespace mirvok_radar_io_nexrad::messages
