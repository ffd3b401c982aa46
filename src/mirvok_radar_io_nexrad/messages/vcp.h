// The volume coverage pattern of Messages 5 and 7: the scan strategy, one cut per elevation.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::Bytes;

// An enumeration value the decoder recognised, or the raw code it did not.
template <class Known, class Code>
struct CodedEnum {
  // The alternative held tells whether the code was recognised. A default-constructed value holds
  // the first Known enumerator, so a field that was never set also reports known().
  std::variant<Known, Code> value;
  [[nodiscard]] bool known() const { return value.index() == 0; }
  friend bool operator==(const CodedEnum&, const CodedEnum&) = default;
};

// The sole recognised pattern type, sent as code 2.
enum class PatternTypeKnown : uint8_t { ConstantElevationCut };
using PatternType = CodedEnum<PatternTypeKnown, uint16_t>;

// The enumerators are 0 and 1 but the codes sent are 2 and 4, so neither direction may use a cast;
// decode() and icd_code() map them by hand.
enum class DopplerVelocityResolutionKnown : uint8_t { HalfMetrePerSecond, OneMetrePerSecond };
using DopplerVelocityResolution = CodedEnum<DopplerVelocityResolutionKnown, uint8_t>;

// Sent as 2 and 4, like the velocity resolution, and mapped by hand for the same reason.
enum class PulseWidthKnown : uint8_t { Short, Long };
using PulseWidth = CodedEnum<PulseWidthKnown, uint8_t>;

// Here the enumerator value is the code sent, 0 to 2, and both directions cast; reordering would
// change the decoded meaning.
enum class ChannelConfigurationKnown : uint8_t { ConstantPhase, RandomPhase, Sz2Phase };
using ChannelConfiguration = CodedEnum<ChannelConfigurationKnown, uint8_t>;

// Order matters: the code sent is the enumerator value plus 1, so Batch, value 3, is code 4.
enum class WaveformTypeKnown : uint8_t {
  ContiguousSurveillance,
  ContiguousDopplerWithAmbiguityResolution,
  ContiguousDopplerWithoutAmbiguityResolution,
  Batch,
  StaggeredPulsePair,
};
using WaveformType = CodedEnum<WaveformTypeKnown, uint16_t>;

// Waveform codes 1 to 5 in the order of WaveformTypeKnown; any other code is kept raw.
[[nodiscard]] WaveformType waveform_from_code(uint16_t code);

// The bits are kept as read and not interpreted by the decoder. The same holds for the three
// wrappers that follow, which are separate types so that one cannot be assigned to another.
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

// decode() fills this by position from six consecutive halfwords, so the member order must follow
// the message.
struct SnrThresholds {
  float reflectivity = 0;
  float velocity = 0;
  float spectrum_width = 0;
  float differential_reflectivity = 0;
  float differential_phase = 0;
  float correlation_coefficient = 0;
  friend bool operator==(const SnrThresholds&, const SnrThresholds&) = default;
};

struct DopplerSector {
  // From 0 up to but not including 360; unlike elevations, it is not folded to negative values.
  float edge_angle_deg = 0;
  uint16_t prf_number = 0;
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
  // Not contiguous in the message: the supplemental word lies between the first and second
  // sectors, and the EBC angle between the second and third.
  DopplerSector doppler_sectors[3];
  CutSupplemental supplemental;
  float ebc_angle_deg = 0;
  friend bool operator==(const VcpCut&, const VcpCut&) = default;
};

struct VolumeCoveragePattern {
  // In halfwords, header included: two cuts of the minimum length give 11 + 2 * 23 = 57.
  uint16_t message_size = 0;
  PatternType pattern_type;
  uint16_t pattern_number = 0;
  // Equals cuts.size() after a successful decode, and is then at least 1.
  uint16_t number_of_cuts = 0;
  uint8_t version = 0;
  uint8_t clutter_map_group = 0;
  DopplerVelocityResolution doppler_velocity_resolution;
  PulseWidth pulse_width;
  VcpSequencing sequencing;
  VcpSupplemental supplemental;
  std::vector<VcpCut> cuts;

  // Decodes a Message 5 or 7 body; bytes after the pattern's own size are not read.
  static mirvok_radar_base::Result<VolumeCoveragePattern, NexradError> decode(Bytes body);
  friend bool operator==(const VolumeCoveragePattern&, const VolumeCoveragePattern&) = default;
};

}  // namespace mirvok_radar_io_nexrad::messages
