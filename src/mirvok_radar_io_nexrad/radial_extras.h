// The per-ray header values of one sweep that the model has no slot for, collected in columns
// while the sweep is read (one entry per ray, in ray order), and the read's calibration table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/ray_values.h"

namespace mirvok_radar_io_nexrad::radial_extras {

// The VOL block values an opening compares.
struct OpeningVolume {
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  float latitude = 0;
  float longitude = 0;
  int16_t site_height = 0;
  uint16_t feedhorn_height = 0;
  uint16_t volume_coverage_pattern = 0;
  uint16_t processing_status = 0;
  std::optional<uint16_t> zdr_bias_estimate;
  // Stored but not compared.
  float calibration_constant = 0;
  float horizontal_shv_tx_power_kw = 0;
  float vertical_shv_tx_power_kw = 0;
  float system_differential_reflectivity_db = 0;
  float initial_system_differential_phase_deg = 0;
};

struct OpeningElevation {
  int16_t atmospheric_attenuation = 0;
  float calibration_constant = 0;
};

// The constant-block values of one radial.
struct Opening {
  uint8_t channel = 0;
  std::optional<uint8_t> azimuthal_spacing;
  std::optional<uint8_t> azimuth_indexing;
  std::optional<OpeningVolume> volume;
  std::optional<float> zdr_bias_estimate_db;
  std::optional<OpeningElevation> elevation;

  // Equal as the columns compare them: floats by bit pattern; the VOL calibration constant,
  // transmit powers, system ZDR and initial PHIDP are not compared.
  [[nodiscard]] bool same_as(const Opening& o) const;
};

using CalibrationKey = std::array<uint32_t, 3>;

struct KeyHash {
  size_t operator()(const CalibrationKey& k) const {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t w : k) h = (h ^ w) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};


// A value stored once while every ray of the sweep agrees with the first, and one entry per ray
// from the first ray that differs.
template <class T>
struct SharedUntilDifferent {
  std::optional<T> first;
  std::optional<std::vector<T>> per_ray;
  uint64_t count = 0;

  // Appends a ray's value; answers how many entries the per-ray list grew by (0 while shared).
  template <class Eq>
  uint64_t push(T value, Eq&& equal) {
    count += 1;
    if (!first) {
      first = std::move(value);
      return 0;
    }
    if (per_ray) {
      per_ray->push_back(std::move(value));
      return 1;
    }
    if (equal(*first, value)) return 0;
    per_ray.emplace();
    per_ray->reserve(count);
    per_ray->assign(count - 1, *first);
    per_ray->push_back(std::move(value));
    return count;
  }
};

struct RayColumns {
  std::vector<uint16_t> radial_status;
  std::vector<uint16_t> azimuth_number;
  std::vector<uint16_t> cut_sector_number;
  std::vector<uint16_t> spot_blanking_status;
  std::vector<uint16_t> message_size;
  std::vector<uint16_t> message_sequence_number;
  std::vector<uint16_t> message_date;
  std::vector<uint32_t> message_milliseconds;
  std::vector<uint16_t> message_segments;
  std::vector<uint16_t> message_segment_number;
  bool wide_status = false;  // some ray came from Message 1

  bool radial_block_seen = false;
  std::vector<float> horizontal_noise_level;
  std::vector<float> vertical_noise_level;
  std::vector<uint16_t> radial_flags;
  bool radial_calibration_seen = false;
  std::vector<float> horizontal_calibration_constant;
  std::vector<float> vertical_calibration_constant;
  bool transmit_power_seen = false;
  std::vector<float> horizontal_transmit_power;
  std::vector<float> vertical_transmit_power;
  bool message_1_seen = false;
  std::vector<float> calibration_constant;
  std::vector<int16_t> atmospheric_attenuation;
  std::vector<int16_t> tover;

  SharedUntilDifferent<Opening> header;            // `header` / `headers`
  SharedUntilDifferent<std::optional<CalibrationKey>> calibration_key;
  SharedUntilDifferent<std::optional<std::array<uint8_t, 4>>> radar_identifier;

  [[nodiscard]] size_t ray_count() const { return radial_status.size(); }
  // Reserves `n` entries in the plain columns (at a sweep's first ray).
  void reserve(size_t n);
  // Appends one ray's values; answers the bytes the ray costs in the builder's budget
  // ("Level II ray tables": 96 per ray, 72 per opening, 16 per calibration key and 5 per
  // identifier entered in a per-ray list).
  uint64_t push_ray(const RayHeaderValues& v);

  // Turns the columns into per-ray variables and attributes of `sweep` when they hold one entry
  // per ray; fails only when a budget charge fails (the charge's text).
  static std::optional<std::string> attach(RayColumns columns,
                                           std::vector<mirvok_radar_core::model::RadarCalibration>& calibrations,
                                           mirvok_radar_core::model::Sweep& sweep,
                                           std::unordered_map<CalibrationKey, uint32_t, KeyHash>& index,
                                           mirvok_radar_core::DecodeBudget& budget);
};

// The distinct calibrations met in the ray columns of all sweeps, in the order first met.
struct CalibrationTable {
  std::vector<mirvok_radar_core::model::RadarCalibration> calibrations;
  std::unordered_map<CalibrationKey, uint32_t, KeyHash> positions;
};

}  // namespace mirvok_radar_io_nexrad::radial_extras
