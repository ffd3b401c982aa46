// What the radial decoders hand to the volume builder for one radial: its header values and
// its moments (gate bytes borrowed from the radial body).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad {

// The Message 31 ELV block values.
struct ElevationValues {
  float calibration_constant_db = 0;
  int16_t atmospheric_attenuation_raw = 0;
};

// The Message 1 constants that the model has no slot for.
struct Message1Constants {
  float calibration_constant = 0;     // halfwords 17-18
  int16_t atmospheric_attenuation_raw = 0;  // halfword 32
  int16_t tover_raw = 0;             // halfword 33
};

// The Message 31 RAD block, short (20 bytes) or long (28 bytes, with the two calibrations).
struct RadialValues {
  float horizontal_noise_level_dbm = 0;
  float vertical_noise_level_dbm = 0;
  uint16_t radial_flags = 0;
  bool long_form = false;
  float horizontal_calibration_constant_dbz = 0;
  float vertical_calibration_constant_dbz = 0;
};

// The Message 31 VOL block.
struct VolumeValues {
  std::optional<uint16_t> zdr_bias_estimate_raw;
  float latitude_deg = 0;
  float longitude_deg = 0;
  float calibration_constant_db = 0;
  float horizontal_shv_tx_power_kw = 0;
  float vertical_shv_tx_power_kw = 0;
  float system_differential_reflectivity_db = 0;
  float initial_system_differential_phase_deg = 0;
  int16_t site_height_m = 0;
  uint16_t feedhorn_height_m = 0;
  uint16_t vcp_number = 0;
  uint16_t processing_status = 0;
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
};

struct RayHeaderValues {
  std::optional<ElevationValues> elevation;
  std::optional<float> zdr_bias_estimate_db;
  std::optional<Message1Constants> message1_constants;
  std::optional<RadialValues> radial;
  std::optional<VolumeValues> volume;
  MessageHeader header;
  std::optional<uint8_t> azimuth_resolution_code;
  std::optional<uint8_t> azimuth_indexing_raw;
  uint16_t radial_status = 0;
  uint16_t azimuth_number = 0;
  uint16_t cut_sector_number = 0;
  uint16_t spot_blanking = 0;
  bool from_message_31 = false;
  std::optional<std::array<uint8_t, 4>> radar_identifier;
};

enum class WordSize : uint8_t { Bits8, Bits16 };

struct MomentData {
  WordSize word_size = WordSize::Bits8;
  Bytes data;  // the gate bytes, borrowed from the radial body
  bool has_header_extras = false;
  uint16_t tover_raw = 0;
  int16_t snr_threshold_raw = 0;
  uint8_t control_flags = 0;
  uint8_t data_word_size = 0;
  uint64_t gate_count = 0;
  int32_t first_gate_m = 0;
  int32_t gate_spacing_m = 0;
  float scale = 1;
  float offset = 0;
  std::array<uint8_t, 3> name{};
};

}  // namespace mirvok_radar_io_nexrad
