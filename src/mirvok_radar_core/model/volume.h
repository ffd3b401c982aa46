// Volumes: one radar volume scan with its sweeps, site, time reference, instrument, radar
// parameters and calibrations, global and WMO attributes, scan definition and provenance;
// the final validation and the conversions between ray times and UTC instants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/source_format.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::model {

enum class InstrumentType : uint8_t { Radar, Lidar };
enum class PlatformType : uint8_t {
  Fixed, Vehicle, Ship, Aircraft, AircraftFore, AircraftAft, AircraftTail, AircraftBelly,
  AircraftRoof, AircraftNose, SatelliteOrbit, SatelliteGeostat,
};
enum class PrimaryAxis : uint8_t { AxisZ, AxisY, AxisX, AxisZPrime, AxisYPrime, AxisXPrime };
enum class WmoDataPolicy : uint8_t { Core, Recommended };

// The FM301 texts: "radar", "fixed", "axis_z", "core" and the others.
[[nodiscard]] std::string_view fm301_text(InstrumentType v);
[[nodiscard]] std::string_view fm301_text(PlatformType v);
[[nodiscard]] std::string_view fm301_text(PrimaryAxis v);
[[nodiscard]] std::string_view fm301_text(WmoDataPolicy v);

// A pointer that copies its pointee: sub-records most volumes lack live in their own allocation.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}  // NOLINT
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  [[nodiscard]] bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  [[nodiscard]] T* get() { return p_.get(); }
  [[nodiscard]] const T* get() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The "wmo__" attributes of FM301.
struct WmoAttrs {
  std::optional<std::string> wsi;  // WIGOS station identifier
  std::optional<std::string> id;
  std::optional<uint32_t> update_sequence_number;
  std::optional<uint16_t> originating_centre;
  std::optional<uint16_t> originating_sub_centre;
  std::optional<uint8_t> data_category;
  std::optional<WmoDataPolicy> data_policy;
};

struct GlobalAttrs {
  std::optional<std::string> title;
  std::optional<std::string> institution;
  std::optional<std::string> references;
  std::optional<std::string> source;
  std::optional<std::string> history;
  std::optional<std::string> comment;
  std::string instrument_name;  // NEXRAD ICAO, ODIM source node, CfRadial "instrument_name"
  std::optional<std::string> site_name;
  WmoAttrs wmo;
  bool platform_is_mobile = false;
  bool simulated = false;
  std::optional<bool> ray_times_increase;
  Attrs attrs;  // further global attributes, in source order
};

// One elevation cut of a scan pattern.
struct ScanLeg {
  std::optional<uint16_t> source_row_index;
  std::optional<float> elevation_deg;
  std::optional<float> azimuth_rate_deg_per_second;
  std::optional<float> source_period_seconds;
  std::optional<std::string> waveform;
  std::optional<std::string> moment_coverage;
  std::optional<uint8_t> surveillance_prf_code;
  std::optional<uint16_t> surveillance_pulse_count;
  std::optional<uint8_t> doppler_prf_code;
  std::optional<uint16_t> doppler_pulse_count;

  // Floats compare as numbers (a NaN never equals); two absent values are equal.
  friend bool operator==(const ScanLeg&, const ScanLeg&) = default;
};

struct ScanDefinition {
  std::optional<std::string> source_document;
  std::optional<std::string> source_revision;
  std::optional<std::string> source_rda_build;
  std::optional<std::string> source_figure;
  std::optional<std::string> pulse_length;
  std::optional<std::string> adaptations;
  std::optional<std::string> scan_id_text;  // preferred to ScanStrategy::scan_id when present
  std::vector<ScanLeg> legs;

  friend bool operator==(const ScanDefinition&, const ScanDefinition&) = default;
};

struct ScanStrategy {
  std::optional<int64_t> scan_id;
  std::optional<std::string> scan_name;  // "VCP-212" and the like
  Boxed<ScanDefinition> definition;
  std::optional<uint16_t> vcp;  // NEXRAD volume coverage pattern number
};

// The 48 named float entries of a calibration, in order.
#define MIRVOK_CALIBRATION_ENTRIES(X)                                                               \
  X(pulse_width) X(antenna_gain_h) X(antenna_gain_v) X(xmit_power_h) X(xmit_power_v)                \
  X(two_way_waveguide_loss_h) X(two_way_waveguide_loss_v) X(two_way_radome_loss_h)                  \
  X(two_way_radome_loss_v) X(receiver_mismatch_loss) X(receiver_mismatch_loss_h)                    \
  X(receiver_mismatch_loss_v) X(radar_constant_h) X(radar_constant_v) X(probert_jones_correction)   \
  X(dielectric_factor_used) X(noise_hc) X(noise_vc) X(noise_hx) X(noise_vx) X(receiver_gain_hc)     \
  X(receiver_gain_vc) X(receiver_gain_hx) X(receiver_gain_vx) X(base_1km_hc) X(base_1km_vc)         \
  X(base_1km_hx) X(base_1km_vx) X(sun_power_hc) X(sun_power_vc) X(sun_power_hx) X(sun_power_vx)     \
  X(noise_source_power_h) X(noise_source_power_v) X(power_measure_loss_h) X(power_measure_loss_v)   \
  X(coupler_forward_loss_h) X(coupler_forward_loss_v) X(zdr_correction) X(ldr_correction_h)         \
  X(ldr_correction_v) X(system_phidp) X(test_power_h) X(test_power_v) X(receiver_slope_hc)          \
  X(receiver_slope_vc) X(receiver_slope_hx) X(receiver_slope_vx)

struct RadarCalibration {
  std::optional<int32_t> calib_index;
  std::optional<double> time;  // seconds relative to the volume's time reference
#define MIRVOK_CALIBRATION_FIELD(name) std::optional<float> name;
  MIRVOK_CALIBRATION_ENTRIES(MIRVOK_CALIBRATION_FIELD)
#undef MIRVOK_CALIBRATION_FIELD
  Attrs attrs;

  static constexpr size_t ENTRY_COUNT = 48;
  // Sets the entry named exactly `name` and answers true; false (nothing changed) for any
  // other name. calib_index, time and attrs are not entries.
  bool set_float_entry(std::string_view name, float value);
  // The 48 entries as (name, value) in order.
  [[nodiscard]] std::array<std::pair<std::string_view, std::optional<float>>, ENTRY_COUNT> entries() const;

  friend bool operator==(const RadarCalibration&, const RadarCalibration&) = default;
};

#define MIRVOK_GEOREFERENCE_ENTRIES(X)                                                             \
  X(azimuth_correction) X(elevation_correction) X(range_correction) X(longitude_correction)        \
  X(latitude_correction) X(pressure_altitude_correction) X(radar_altitude_correction)              \
  X(eastward_ground_speed_correction) X(northward_ground_speed_correction)                         \
  X(vertical_velocity_correction) X(heading_correction) X(roll_correction) X(pitch_correction)     \
  X(drift_correction) X(rotation_correction) X(tilt_correction)

struct GeoreferencingCorrection {
#define MIRVOK_GEOREFERENCE_FIELD(name) std::optional<float> name;
  MIRVOK_GEOREFERENCE_ENTRIES(MIRVOK_GEOREFERENCE_FIELD)
#undef MIRVOK_GEOREFERENCE_FIELD

  static constexpr size_t ENTRY_COUNT = 16;
  [[nodiscard]] std::array<std::pair<std::string_view, std::optional<float>>, ENTRY_COUNT> entries() const;

  friend bool operator==(const GeoreferencingCorrection&, const GeoreferencingCorrection&) = default;
};

struct Provenance {
  SourceFormat source_format = SourceFormat::Unknown;
  std::optional<std::string> source_path;
  std::optional<std::string> source_version;      // CfRadial "version"; Level II archive name
  std::optional<std::string> source_conventions;  // the "Conventions" the file declares
  // "gzip", "bzip2-whole-file", "bzip2-blocks", "uncompressed", "cfradial1-netcdf4", ...
  std::optional<std::string> compression;
  size_t message_count = 0;
  size_t decoded_ray_count = 0;
  size_t skipped_message_count = 0;
  std::optional<std::string> polarization_note;
  std::optional<std::string> calibration_note;
  // What the reader noticed about its source that the values alone do not show (a sweep cut
  // short, a field renamed), one sentence each in the order noticed. Shown by info, validate
  // and Python; not written to files.
  std::vector<std::string> warnings;
  // Why the volume stops before its scan ended, even when every sweep it holds is whole (a
  // Level II volume whose last radial is no end-of-volume radial); none for a whole volume.
  std::optional<std::string> incomplete;

  // Appends `text` to the warnings unless it is there already.
  void warn(std::string text);
};

struct SimulationProvenance {
  std::optional<std::string> forward_operator;
  std::optional<std::string> forward_operator_config;
  std::optional<std::string> source_model;
  std::optional<std::string> microphysics_scheme;
  std::optional<std::string> scattering_model;
};

// Everything of a volume but its sweeps (the records a scan-cycle split copies per cycle).
struct VolumeRecords {
  std::optional<double> latitude;   // degrees north
  std::optional<double> longitude;  // degrees east
  std::optional<double> altitude;   // metres above mean sea level
  std::optional<double> altitude_agl;
  Instant time_reference;  // epoch of every ray time; 1970-01-01T00:00:00Z for a new volume
  std::optional<std::pair<Instant, Instant>> time_coverage;
  std::optional<int32_t> volume_number;
  InstrumentType instrument_type = InstrumentType::Radar;
  PlatformType platform_type = PlatformType::Fixed;
  std::optional<PrimaryAxis> primary_axis;
  std::vector<double> frequency_hz;
  std::optional<float> antenna_gain_h_db;
  std::optional<float> antenna_gain_v_db;
  std::optional<float> beam_width_h_deg;
  std::optional<float> beam_width_v_deg;
  std::optional<float> receiver_bandwidth_hz;
  std::optional<float> pulse_width_s;
  std::optional<float> prt_s;
  std::optional<float> unambiguous_range_m;
  GlobalAttrs global_attrs;
  std::optional<std::string> status_str;
  ScanStrategy scan_strategy;
  std::vector<RadarCalibration> calibrations;
  Boxed<GeoreferencingCorrection> georeferencing_correction;
  std::vector<ExtraVariable> extra_variables;
  std::vector<VariableAttrs> variable_attrs;
  Provenance provenance;
  Boxed<SimulationProvenance> simulation;
};

// A process-wide number that tells volume objects apart even when one lives at the address of
// an earlier one: every new or copied volume takes a fresh number, a moved-to volume takes the
// moved-from volume's number and the moved-from volume a fresh one. No two live volumes share a
// number and no number is handed out twice.
class VolumeStamp {
 public:
  VolumeStamp() : id_(next()) {}
  VolumeStamp(const VolumeStamp&) : id_(next()) {}
  VolumeStamp(VolumeStamp&& other) noexcept : id_(other.id_) { other.id_ = next(); }
  VolumeStamp& operator=(const VolumeStamp&) {
    id_ = next();
    return *this;
  }
  VolumeStamp& operator=(VolumeStamp&& other) noexcept {
    if (this != &other) {
      id_ = other.id_;
      other.id_ = next();
    }
    return *this;
  }
  [[nodiscard]] uint64_t id() const { return id_; }

 private:
  static uint64_t next();
  uint64_t id_;
};

// One radar volume. Owned by one holder at a time and moved; a copy (sweeps and buffers
// included, nothing shared) is made only through clone().
struct Volume : VolumeRecords {
  std::vector<Sweep> sweeps;  // in volume order; after sealing, sweep i has sweep number i
  VolumeStamp stamp;          // identity only; takes no part in the volume's contents

  Volume() = default;
  Volume(Volume&&) noexcept = default;
  Volume& operator=(Volume&&) noexcept = default;
  explicit Volume(const Volume&) = default;
  Volume& operator=(const Volume&) = delete;
  ~Volume() = default;
  [[nodiscard]] Volume clone() const { return Volume(*this); }
  // Everything but the sweeps.
  [[nodiscard]] Volume clone_without_sweeps() const;

  [[nodiscard]] SourceFormat source_format() const { return provenance.source_format; }
  [[nodiscard]] const std::string& instrument_name() const { return global_attrs.instrument_name; }
  // Whole: not marked incomplete, and no sweep cut short.
  [[nodiscard]] bool complete() const;

  // Checks that sweep i carries sweep number i and seals each sweep; the first failure ends it.
  mirvok_radar_base::Status<SweepError> seal();
  // The instant `seconds` after the time reference (before it when negative), to the nearest
  // nanosecond with halves away from zero; none for a non-finite or unrepresentable time.
  [[nodiscard]] std::optional<Instant> instant(double seconds) const;
  // The first and last finite ray instants of the whole volume.
  [[nodiscard]] std::optional<std::pair<Instant, Instant>> ray_time_extent() const;
};

// What sweeps hold in memory as archive readers count it: 24 bytes a ray and the reserved
// storage of every field, saturating at the largest 64-bit count.
[[nodiscard]] uint64_t stored_size_bytes(const std::vector<Sweep>& sweeps);

// `reference` plus `seconds`, rounded to the nearest nanosecond (Volume::instant's rule).
[[nodiscard]] std::optional<Instant> instant_after(const Instant& reference, double seconds);

}  // namespace mirvok_radar_core::model
