/*
 * Gathers the header values of one sweep's rays into columns and reports what each ray costs in
 * bytes. push_ray gives the opening, calibration key and radar identifier to columns that compare
 * values, and the rest to plain vectors with one element per ray. A column for an optional block
 * starts at the first ray that has the block, is filled back to the start of the sweep, and then
 * grows with every ray. Position alone links the plain columns, so each ray must add exactly one
 * element to every column in use.
 */
#include "mirvok_radar_io_nexrad/radial_extras.h"

#include <bit>
#include <cmath>
#include <limits>

namespace mirvok_radar_io_nexrad::radial_extras {

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Unlike ==, this makes a NaN equal to a NaN with the same bits, so rays that all lack a value
// still agree. It also tells 0.0 from -0.0.
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Only ever lengthens the vector, so it does nothing once a column has kept up with the rays.
template <class T>
void pad_to(std::vector<T>& v, size_t n, T fill) {
  if (v.size() < n) v.resize(n, fill);
}

}  // namespace

// Leaves out five volume fields on purpose of equality: the two transmit powers have their own
// per-ray columns, and the calibration constant, system differential reflectivity and initial
// phase make up the calibration key. Openings that differ only there count as the same.
bool Opening::same_as(const Opening& o) const {
  if (channel != o.channel || azimuthal_spacing != o.azimuthal_spacing ||
      azimuth_indexing != o.azimuth_indexing) {
    return false;
  }
  // Presence is compared first, so that o.volume can be dereferenced below whenever this volume is
  // set.
  if (volume.has_value() != o.volume.has_value()) return false;
  if (volume) {
    const auto& a = *volume;
    const auto& b = *o.volume;
    if (a.version_major != b.version_major || a.version_minor != b.version_minor ||
        !same_bits(a.latitude, b.latitude) || !same_bits(a.longitude, b.longitude) ||
        a.site_height != b.site_height || a.feedhorn_height != b.feedhorn_height ||
        a.volume_coverage_pattern != b.volume_coverage_pattern ||
        a.processing_status != b.processing_status || a.zdr_bias_estimate != b.zdr_bias_estimate) {
      return false;
    }
  }
  if (elevation.has_value() != o.elevation.has_value()) return false;
  if (elevation && (elevation->atmospheric_attenuation != o.elevation->atmospheric_attenuation ||
                    !same_bits(elevation->calibration_constant, o.elevation->calibration_constant))) {
    return false;
  }
  if (zdr_bias_estimate_db.has_value() != o.zdr_bias_estimate_db.has_value()) return false;
  // Two absent estimates are equal; here both are known to be present or both absent.
  return !zdr_bias_estimate_db || same_bits(*zdr_bias_estimate_db, *o.zdr_bias_estimate_db);
}

// Covers the ten columns that get a value from every ray. The optional ones are left to grow once
// their block is seen.
void RayColumns::reserve(size_t n) {
  radial_status.reserve(n);
  azimuth_number.reserve(n);
  cut_sector_number.reserve(n);
  spot_blanking_status.reserve(n);
  message_size.reserve(n);
  message_sequence_number.reserve(n);
  message_date.reserve(n);
  message_milliseconds.reserve(n);
  message_segments.reserve(n);
  message_segment_number.reserve(n);
}

uint64_t RayColumns::push_ray(const RayHeaderValues& v) {
  // Taken before any column grows, as this is the length a late-starting column must be padded to.
  const size_t before = ray_count();
  // A flat 96 bytes per ray, to which the comparing columns add. If each of their pushes returns
  // 1, the ray costs 96 + 72 + 16 + 5 = 189. The sum is returned and not charged here.
  uint64_t cost = 96;

  Opening op;
  op.channel = v.header.channel;
  op.azimuthal_spacing = v.azimuth_resolution_code;
  op.azimuth_indexing = v.azimuth_indexing_raw;
  if (v.volume) {
    const auto& vol = *v.volume;
    op.volume = OpeningVolume{vol.version_major, vol.version_minor, vol.latitude_deg, vol.longitude_deg,
                              vol.site_height_m, vol.feedhorn_height_m, vol.vcp_number,
                              vol.processing_status, vol.zdr_bias_estimate_raw, vol.calibration_constant_db,
                              vol.horizontal_shv_tx_power_kw, vol.vertical_shv_tx_power_kw,
                              vol.system_differential_reflectivity_db,
                              vol.initial_system_differential_phase_deg};
  }
  op.zdr_bias_estimate_db = v.zdr_bias_estimate_db;
  if (v.elevation) {
    op.elevation = OpeningElevation{v.elevation->atmospheric_attenuation_raw, v.elevation->calibration_constant_db};
  }
  cost += 72 * header.push(std::move(op), [](const Opening& a, const Opening& b) { return a.same_as(b); });

  // Stays empty without a volume block but is pushed all the same, so the ray is not skipped.
  // Using bits lets keys that contain NaN match each other.
  std::optional<CalibrationKey> key;
  if (v.volume) {
    key = CalibrationKey{std::bit_cast<uint32_t>(v.volume->calibration_constant_db),
                         std::bit_cast<uint32_t>(v.volume->system_differential_reflectivity_db),
                         std::bit_cast<uint32_t>(v.volume->initial_system_differential_phase_deg)};
  }
  cost += 16 * calibration_key.push(key, [](const auto& a, const auto& b) { return a == b; });
  cost += 5 * radar_identifier.push(v.radar_identifier, [](const auto& a, const auto& b) { return a == b; });
  // Never reset here, so one ray from another message type decides the status width for the whole
  // sweep.
  if (!v.from_message_31) wide_status = true;

  radial_status.push_back(v.radial_status);
  azimuth_number.push_back(v.azimuth_number);
  cut_sector_number.push_back(v.cut_sector_number);
  spot_blanking_status.push_back(v.spot_blanking);
  message_size.push_back(v.header.size_halfwords);
  message_sequence_number.push_back(v.header.sequence_number);
  message_date.push_back(v.header.julian_date);
  message_milliseconds.push_back(v.header.milliseconds);
  message_segments.push_back(v.header.segment_count);
  message_segment_number.push_back(v.header.segment_number);

  // If the block first appears on the ray at index 5, before is 5: five fills go in, then the real
  // value. Later rays without the block add one fill each.
  if (v.radial) radial_block_seen = true;
  if (radial_block_seen) {
    pad_to(horizontal_noise_level, before, NaN);
    pad_to(vertical_noise_level, before, NaN);
    // The type is spelled out because the int literal would conflict with the vector's element
    // type in deduction.
    pad_to<uint16_t>(radial_flags, before, 65535);
    horizontal_noise_level.push_back(v.radial ? v.radial->horizontal_noise_level_dbm : NaN);
    vertical_noise_level.push_back(v.radial ? v.radial->vertical_noise_level_dbm : NaN);
    radial_flags.push_back(v.radial ? v.radial->radial_flags : uint16_t{65535});
  }
  // A short radial block still supplies noise levels and flags above, but counts as missing for
  // the calibration constants.
  const bool long_rad = v.radial && v.radial->long_form;
  if (long_rad) radial_calibration_seen = true;
  if (radial_calibration_seen) {
    pad_to(horizontal_calibration_constant, before, NaN);
    pad_to(vertical_calibration_constant, before, NaN);
    horizontal_calibration_constant.push_back(long_rad ? v.radial->horizontal_calibration_constant_dbz : NaN);
    vertical_calibration_constant.push_back(long_rad ? v.radial->vertical_calibration_constant_dbz : NaN);
  }
  // The powers are stored for each ray because same_as ignores them, so a change in power would
  // otherwise go unnoticed.
  if (v.volume) transmit_power_seen = true;
  if (transmit_power_seen) {
    pad_to(horizontal_transmit_power, before, NaN);
    pad_to(vertical_transmit_power, before, NaN);
    horizontal_transmit_power.push_back(v.volume ? v.volume->horizontal_shv_tx_power_kw : NaN);
    vertical_transmit_power.push_back(v.volume ? v.volume->vertical_shv_tx_power_kw : NaN);
  }
  if (v.message1_constants) message_1_seen = true;
  if (message_1_seen) {
    pad_to(calibration_constant, before, NaN);
    // Integers have no NaN, so -32768 stands for a ray without these constants.
    pad_to<int16_t>(atmospheric_attenuation, before, -32768);
    pad_to<int16_t>(tover, before, -32768);
    const auto& m = v.message1_constants;
    calibration_constant.push_back(m ? m->calibration_constant : NaN);
    atmospheric_attenuation.push_back(m ? m->atmospheric_attenuation_raw : int16_t{-32768});
    tover.push_back(m ? m->tover_raw : int16_t{-32768});
  }
  return cost;
}

}  // namespace mirvok_radar_io_nexrad::radial_extras
