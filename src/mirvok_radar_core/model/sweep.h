// Sweeps: the rays of one antenna scan at one fixed angle, their shared range coordinate, the
// fields on it and the per-ray variables of the CF/FM301 conventions; sealing checks every
// per-ray list against the ray count and completes the fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_core/model/range_coord.h"
#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::model {

// ---- Mode words ----------------------------------------------------------------------------

// A CF vocabulary word, or `Other` holding any other text. `Tag` gives the words in order.
template <class Tag>
struct Word {
  using Kind = typename Tag::Kind;
  Kind kind = Kind{};
  std::string other;  // the text of `Other`; empty otherwise

  [[nodiscard]] static Word of(Kind k) { return Word{k, {}}; }
  // The word equal to the text trimmed of white space at both ends (exact, case-sensitive);
  // any other text gives `Other` with a copy of the untrimmed text.
  [[nodiscard]] static Word parse(std::string_view text);
  [[nodiscard]] bool is_other() const { return kind == Kind::Other; }
  [[nodiscard]] std::string_view as_str() const {
    if (is_other()) return other;
    return Tag::WORDS[static_cast<size_t>(kind)];
  }
  friend bool operator==(const Word&, const Word&) = default;
};

struct SweepModeWords {
  enum class Kind : uint8_t {
    Sector, Coplane, Rhi, VerticalPointing, Idle, AzimuthSurveillance, ElevationSurveillance,
    Sunscan, Pointing, ManualPpi, ManualRhi, DopplerBeamSwinging, ComplexTrajectory,
    ElectronicSteering, Other,
  };
  static constexpr std::array<std::string_view, 14> WORDS = {
      "sector", "coplane", "rhi", "vertical_pointing", "idle", "azimuth_surveillance",
      "elevation_surveillance", "sunscan", "pointing", "manual_ppi", "manual_rhi",
      "doppler_beam_swinging", "complex_trajectory", "electronic_steering"};
};
struct FollowModeWords {
  enum class Kind : uint8_t { None, Sun, Vehicle, Aircraft, Target, Manual, Other };
  static constexpr std::array<std::string_view, 6> WORDS = {"none",     "sun",    "vehicle",
                                                            "aircraft", "target", "manual"};
};
struct PolarizationModeWords {
  enum class Kind : uint8_t { Horizontal, Vertical, HvAlt, HvSim, Circular, Other };
  static constexpr std::array<std::string_view, 5> WORDS = {"horizontal", "vertical", "hv_alt",
                                                            "hv_sim", "circular"};
};
struct PrtModeWords {
  enum class Kind : uint8_t { Fixed, Staggered, Dual, Hybrid, Other };
  static constexpr std::array<std::string_view, 4> WORDS = {"fixed", "staggered", "dual", "hybrid"};
};

namespace detail {
inline std::string_view trim_space(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(SPACE);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(SPACE) - b + 1);
}
}  // namespace detail

template <class Tag>
Word<Tag> Word<Tag>::parse(std::string_view text) {
  const std::string_view word = detail::trim_space(text);
  for (size_t i = 0; i < Tag::WORDS.size(); ++i) {
    if (Tag::WORDS[i] == word) return of(static_cast<Kind>(i));
  }
  return Word{Kind::Other, std::string(text)};
}

using SweepMode = Word<SweepModeWords>;
using FollowMode = Word<FollowModeWords>;
using PolarizationMode = Word<PolarizationModeWords>;
using PrtMode = Word<PrtModeWords>;

// ---- Per-ray variables ---------------------------------------------------------------------

// PRT values per ray: `nprt` entries per ray, row-major, in seconds.
struct PrtSequence {
  std::vector<float> values_s;
  uint32_t nprt = 0;
  friend bool operator==(const PrtSequence&, const PrtSequence&) = default;
};

// Optional per-ray lists named as the CF variables, in this order.
struct RayVariables {
  std::optional<std::vector<float>> nyquist_velocity;
  std::optional<std::vector<float>> unambiguous_range;
  std::optional<std::vector<float>> prt;
  std::optional<std::vector<float>> prt_ratio;
  std::optional<PrtSequence> prt_sequence;
  std::optional<std::vector<int32_t>> n_samples;
  std::optional<std::vector<float>> pulse_width;
  std::optional<std::vector<float>> scan_rate;
  std::optional<std::vector<uint8_t>> antenna_transition;
  std::optional<std::vector<int32_t>> calib_index;
  std::optional<std::vector<float>> rx_range_resolution;
  std::optional<std::vector<float>> independent_samples;

  // Each present variable with its length (prt_sequence: values / nprt, nprt 0 read as 1).
  [[nodiscard]] std::vector<std::pair<std::string_view, size_t>> lengths() const;
};

// Eleven optional per-ray monitoring lists, in this order.
struct Monitoring {
  std::optional<std::vector<float>> radar_measured_transmit_power_h;
  std::optional<std::vector<float>> radar_measured_transmit_power_v;
  std::optional<std::vector<float>> radar_measured_sky_noise;
  std::optional<std::vector<float>> radar_measured_cold_noise;
  std::optional<std::vector<float>> radar_measured_hot_noise;
  std::optional<std::vector<float>> phase_difference_transmit_hv;
  std::optional<std::vector<float>> antenna_pointing_accuracy_elev;
  std::optional<std::vector<float>> antenna_pointing_accuracy_az;
  std::optional<std::vector<float>> calibration_offset_h;
  std::optional<std::vector<float>> calibration_offset_v;
  std::optional<std::vector<float>> zdr_offset;

  // The slot of the variable with exactly this name; nullptr for any other name.
  [[nodiscard]] std::optional<std::vector<float>>* variable_mut(std::string_view name);
  // The present variables, in the order above.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::span<const float>>> variables() const;
};

// Position and attitude of a moving platform per ray.
struct PlatformTrack {
  std::vector<double> latitude;
  std::vector<double> longitude;
  std::vector<double> altitude;
  std::optional<std::vector<double>> altitude_agl;
  std::optional<std::vector<float>> heading;
  std::optional<std::vector<float>> roll;
  std::optional<std::vector<float>> pitch;
  std::optional<std::vector<float>> drift;
  std::optional<std::vector<float>> rotation;
  std::optional<std::vector<float>> tilt;
};

// ---- Errors --------------------------------------------------------------------------------

// Placing a field's gates on a sweep's range.
struct GeometryError {
  enum class Kind : uint8_t { InvalidGeometry, NotAligned, ExplicitMismatch, TooManyRangeGates };
  Kind kind = Kind::InvalidGeometry;
  double first_center = 0.0;
  double spacing = 0.0;
  double range_first_center = 0.0;  // NotAligned
  double range_spacing = 0.0;       // NotAligned

  static GeometryError invalid_geometry(double first_center, double spacing);
  static GeometryError not_aligned(double first_center, double spacing, double range_first_center,
                                   double range_spacing);
  static GeometryError explicit_mismatch();
  static GeometryError too_many_range_gates();

  [[nodiscard]] std::string message() const;
  friend bool operator==(const GeometryError&, const GeometryError&) = default;
};

// The error of building and validating sweeps and volumes.
struct SweepError {
  enum class Kind : uint8_t {
    RayLengths,           // name, entries (count), rays (bound)
    FieldStorage,         // field name, field_error
    ValueCount,           // field name, values (count), expected (bound)
    AbsentRows,           // field name
    PastExplicitRange,    // field name, end gate (count), range gates (bound)
    BadStride,            // field name, stride (count)
    DuplicateField,       // field name
    SweepNumber,          // index (count), sweep number (bound)
    UnknownRayAttribute,  // attribute name
    NotPermutation,       // entries (count), rays (bound)
    Geometry,             // geometry
    RangeGates,           // name, gates (count), limit (bound)
    ExtraVariableShape,   // variable name, dims, shape, value count (count)
  };
  Kind kind = Kind::RayLengths;
  std::string name;
  uint64_t count = 0;
  uint64_t bound = 0;
  FieldError field_error;
  GeometryError geometry;
  std::vector<std::string> dims;
  std::vector<uint32_t> shape;

  static SweepError ray_lengths(std::string_view name, uint64_t entries, uint64_t rays);
  static SweepError field_storage(std::string_view field, FieldError error);
  static SweepError value_count(std::string_view field, uint64_t values, uint64_t expected);
  static SweepError absent_rows(std::string_view field);
  static SweepError past_explicit_range(std::string_view field, uint64_t end_gate, uint64_t range_gates);
  static SweepError bad_stride(std::string_view field, uint64_t stride);
  static SweepError duplicate_field(std::string_view field);
  static SweepError sweep_number(uint64_t index, uint64_t sweep_number);
  static SweepError unknown_ray_attribute(std::string_view attribute);
  static SweepError not_permutation(uint64_t entries, uint64_t rays);
  static SweepError geometry_error(GeometryError error);
  static SweepError range_gates(std::string_view name, uint64_t gates, uint64_t limit);
  static SweepError extra_variable_shape(std::string_view variable, std::vector<std::string> dims,
                                         std::vector<uint32_t> shape, uint64_t value_count);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const SweepError&, const SweepError&) = default;
};

// ---- Sweep ---------------------------------------------------------------------------------

// One sweep. The number of rays is the length of `azimuth`. Moves freely; a copy is made only
// through clone().
struct Sweep {
  uint32_t sweep_number = 0;  // the sweep's position in its sealed volume
  float fixed_angle = 0.0f;   // degrees: elevation of a PPI, azimuth of an RHI
  SweepMode sweep_mode = SweepMode::of(SweepMode::Kind::AzimuthSurveillance);
  std::optional<FollowMode> follow_mode;
  std::optional<PrtMode> prt_mode;
  std::optional<PolarizationMode> polarization_mode;
  std::vector<double> time;  // seconds relative to the volume's time reference, per ray
  std::vector<float> azimuth;
  std::vector<float> elevation;
  RangeCoord range;
  std::vector<Field> fields;  // in order of addition; short names unique
  RayVariables ray_variables;
  std::optional<Monitoring> monitoring;
  std::optional<PlatformTrack> platform_track;
  std::vector<ExtraVariable> extra_variables;
  Attrs attrs;
  std::optional<std::vector<std::string>> polarization_sequence;
  std::optional<std::string> qc_procedures;
  std::optional<float> target_scan_rate;       // degrees per second
  std::optional<float> rays_angle_resolution;  // degrees
  std::optional<bool> rays_are_indexed;
  std::optional<uint16_t> elevation_number;  // 1-based cut of the scan strategy
  bool complete = true;                      // false when the sweep was cut short

  Sweep() = default;
  Sweep(Sweep&&) noexcept = default;
  Sweep& operator=(Sweep&&) noexcept = default;
  explicit Sweep(const Sweep&) = default;
  Sweep& operator=(const Sweep&) = delete;
  ~Sweep() = default;
  [[nodiscard]] Sweep clone() const { return Sweep(*this); }

  [[nodiscard]] size_t ray_count() const { return azimuth.size(); }

  // Appends one ray; returns its index.
  size_t push_ray(double time_s, float azimuth_deg, float elevation_deg);
  void reserve_rays(size_t n);
  // Appends the field; a field of the same short name already present refuses it.
  mirvok_radar_base::Result<size_t, SweepError> add_field(Field field);
  [[nodiscard]] const Field* field(std::string_view name) const;
  [[nodiscard]] Field* field(std::string_view name);
  [[nodiscard]] const Field* field(const FieldName& name) const { return field(name.as_str()); }
  [[nodiscard]] Field* field(const FieldName& name) { return field(name.as_str()); }
  // Among `fields`, the one of that quantity whose polarization ranks best (H first, then Hv or
  // unspecified, then V, then cross-polar); the earlier field on equal rank.
  [[nodiscard]] static const Field* find(std::span<const Field> fields, Quantity quantity);
  [[nodiscard]] const Field* find(Quantity quantity) const { return find(fields, quantity); }

  // Places a field of `gates` gates (first centre and spacing in metres) on the range; may
  // refine or extend a uniform range and re-index the fields present. Returns (first gate,
  // gate stride) for the new field.
  mirvok_radar_base::Result<std::pair<uint32_t, uint32_t>, GeometryError> attach_geometry(
      uint32_t gates, double first_center_m, double spacing_m);

  // The first attribute (the sweep's, then each field's extra ones as "FIELD/name") that has one
  // entry per ray but is not known to be per ray.
  [[nodiscard]] std::optional<std::string> unknown_ray_attribute() const;

  // Validates the sweep, pads every field to the ray count and extends a uniform range to cover
  // every field.
  mirvok_radar_base::Status<SweepError> seal();
};

// Reorders the rows of a row-major buffer in place so that row i becomes old row order[i]. An
// order that is not a permutation of the rows, a row length of 0 or a buffer that does not hold
// order.size() rows leaves the buffer unchanged and answers false.
template <class T>
bool permute_rows(std::vector<T>& buffer, size_t row_len, std::span<const uint32_t> order);

// Whether `order` holds every index below its length exactly once.
[[nodiscard]] bool is_permutation_of_rows(std::span<const uint32_t> order);

}  // namespace mirvok_radar_core::model
