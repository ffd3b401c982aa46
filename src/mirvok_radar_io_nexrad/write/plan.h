// The Level II write plan: every check the writer makes and every value that reaches the file,
// decided before a byte is written. Encoding only serialises a Plan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#include "mirvok_radar_io_nexrad/write/moments.h"
#include "mirvok_radar_io_nexrad/write/options.h"

namespace mirvok_radar_io_nexrad::write {

using passthrough::NexradMetadata;
using metadata::SweepElevationData;

struct PlanSource {
  const NexradMetadata* metadata = nullptr;
};

// Values of the three Message 31 constant blocks.
struct RadValues {
  uint32_t has_calibration = 1;
  float calibration_h = 0.0f;
  uint32_t has_calibration_v = 1;
  float calibration_v = 0.0f;
  float noise_h = 0.0f;
  float noise_v = 0.0f;
  uint16_t rad_size = 28;
  uint16_t rad_spare = 0;
};

struct VolValues {
  uint16_t extended = 1;
  uint16_t zdr_bias = 0;
  float latitude = 0.0f;
  float longitude = 0.0f;
  float calibration = 0.0f;
  float tx_power_h = 0.0f;
  float tx_power_v = 0.0f;
  float system_zdr = 0.0f;
  float system_phidp = 0.0f;
  uint16_t vol_size = 52;
  int16_t site_height = 0;
  uint16_t feedhorn_height = 0;
  uint16_t vcp = 0;
  uint16_t processing_status = 0;
  uint8_t version_major = 3;
  uint8_t version_minor = 0;
};

struct ElvValues {
  float elv_calibration = 0.0f;
  uint16_t elv_size = 12;
  int16_t atmos = 0;
};

struct CutConstants {
  RadValues rad;
  VolValues vol;
  ElvValues elv;
};

// The header and block values of one source radial, repeated on the radial written for it.
struct SourceHeader {
  CutConstants blocks;
  std::array<uint8_t, 4> site{};
  uint16_t azimuth_number = 0;
  uint8_t spare = 0;
  uint8_t azimuthal_spacing = 0;
  uint8_t radial_status = 0;
  uint8_t cut_sector = 0;
  uint8_t spot_blanking = 0;
  uint8_t azimuth_indexing = 0;
};

using RayTime = std::pair<uint32_t, uint16_t>;  // (milliseconds past midnight, Julian date)

struct SweepPlan {
  std::vector<size_t> rays;
  std::vector<RayTime> ray_times;
  std::vector<uint16_t> nyquist_raw;
  std::vector<uint16_t> unambiguous_range_raw;
  std::vector<MomentPlan> moments;
  std::vector<RayTime> message_times;
  std::vector<uint8_t> channels;
  std::vector<SourceHeader> source_headers;
  const model::Sweep* sweep = nullptr;
  size_t sweep_index = 0;
  // The source cut this one repeats (a volume read from Level II), none otherwise.
  const SweepElevationData* source = nullptr;
  CutConstants constants;
  float fixed_angle = 0.0f;
  float azimuth_rate = 0.0f;
  uint8_t elevation_number = 0;
  uint8_t azimuthal_spacing = 2;
  uint8_t azimuth_indexing = 0;
  uint8_t waveform = 3;
  bool half_degree = false;
};

// The volume's longitude within ±180 degrees, as readers take it: a position given as 0..360
// (accepted by the checks) is written as the same meridian east or west of Greenwich.
double site_longitude(const model::Volume& volume);

struct AdaptationValues {
  std::optional<int32_t> frequency_mhz;
  std::optional<float> antenna_gain;
  std::optional<float> beam_width;
  double latitude = 0.0;
  double longitude = 0.0;
};

// A message of the source that stood among its radials, written again before the radial it
// preceded.
struct CarriedRecord {
  std::vector<uint8_t> bytes;  // the whole frame as read
  size_t before = 0;           // index of the written radial (over the volume) it precedes
};

struct Plan {
  std::vector<SweepPlan> sweeps;
  std::vector<CarriedRecord> carried;
  // The source's own RDA status (Message 2), adaptation data (Message 18) and coverage pattern
  // (Message 5), repeated in the metadata record under their own channel byte; the coverage
  // pattern only when every source cut is written as it was.
  std::optional<passthrough::KeptMessage> source_rda_status;
  std::optional<passthrough::KeptMessage> source_adaptation;
  std::optional<passthrough::KeptMessage> source_vcp;
  WriteSummary summary;
  AdaptationValues adaptation;
  std::array<uint8_t, 8> tape_name{};
  uint32_t header_ms = 0;
  uint16_t header_julian_date = 1;
  size_t radials_per_record = 120;
  // Every cut starts an LDM record of its own (else records run on across cuts).
  bool record_per_sweep = false;
  std::array<uint8_t, 4> site{};
  uint16_t volume_number = 1;
  uint16_t vcp = 0;
  bool site_from_instrument = false;
  // False for a source that stopped before its end: the last radial then does not end the volume.
  bool ends_volume = true;
  uint8_t velocity_resolution = 2;
  uint8_t pulse_width = 2;
};

inline constexpr size_t MAX_CUTS = 32;
// Milliseconds of a day, the unit of the radials' Julian date and time of day.
inline constexpr int64_t MS_PER_DAY = 86'400'000;

// Judges the volume fit for an Archive II file and decides everything written.
mirvok_radar_base::Result<Plan, WriteError> plan_with_codings(const model::Volume& volume, const PlanSource& source,
                                                              const WriteOptions& options);

// ---- Pieces of planning, exposed for their own tests ----------------------------------------

// The coding of every moment across all cuts.
void assign_codings(std::vector<SweepPlan>& sweeps, Quantization mode);

mirvok_radar_base::Result<std::vector<RayTime>, WriteError> ray_times(size_t sweep_index, std::span<const double> times,
                                                                      int64_t reference_ms);
[[nodiscard]] std::vector<size_t> ray_order(size_t rays, std::span<const MomentPlan> moments,
                                            std::span<const RayTime> times, bool rotate);
void note_ray_order(size_t sweep_index, size_t rays, const std::vector<size_t>& order, WriteSummary& summary);
[[nodiscard]] const SweepElevationData* source_blocks(std::span<const SweepElevationData> data, size_t sweep_index,
                                                      std::optional<uint16_t> elevation_number);
[[nodiscard]] CutConstants sweep_constants(const model::Volume& volume, uint16_t vcp, const SweepElevationData* data);
// One entry per source radial of the matched cut, for a sweep read from Level II.
[[nodiscard]] std::vector<SourceHeader> source_headers(const model::Volume& volume, uint16_t vcp,
                                                       const SweepElevationData& data, const CutConstants& cut);
[[nodiscard]] uint8_t azimuthal_spacing(const model::Sweep& sweep, const SweepPlan& plan);
[[nodiscard]] uint8_t waveform(std::span<const MomentPlan> moments);
[[nodiscard]] std::vector<uint16_t> per_ray_raw(const std::optional<std::vector<float>>& values, size_t rays,
                                                std::optional<float> option, double scale);
[[nodiscard]] float azimuth_rate(const model::Sweep& sweep, std::span<const RayTime> times,
                                 std::span<const size_t> order);
[[nodiscard]] float fixed_angle(size_t sweep_index, const model::Sweep& sweep, WriteSummary& summary);
[[nodiscard]] uint8_t azimuth_indexing_raw(const model::Sweep& sweep);
[[nodiscard]] std::vector<uint8_t> source_channels(const model::Sweep& sweep);
[[nodiscard]] std::vector<RayTime> source_message_times(const model::Sweep& sweep);

void ray_order_notes(std::span<const model::Sweep> sweeps, WriteSummary& summary);
void renumbering_note(std::span<const SweepPlan> cuts, WriteSummary& summary);
void nyquist_note(std::span<const SweepPlan> cuts, WriteSummary& summary);
void pyart_spacing_note(std::span<const SweepPlan> cuts, WriteSummary& summary);
// One warning per cut written with a single radial, which readers take for a cut cut short.
void one_radial_cut_warnings(std::span<const SweepPlan> cuts, WriteSummary& summary);

}  // namespace mirvok_radar_io_nexrad::write
