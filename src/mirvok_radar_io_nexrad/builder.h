// The accumulator of one Level II read: sweeps, rays and fields of the volume as radials
// arrive, the per-ray header columns, and the metadata messages kept for the finishing step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"
#include "mirvok_radar_io_nexrad/radial_extras.h"
#include "mirvok_radar_io_nexrad/ray_values.h"

namespace mirvok_radar_io_nexrad {
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;
}  // namespace mirvok_radar_io_nexrad

namespace mirvok_radar_io_nexrad::builder {

namespace model = mirvok_radar_core::model;

inline constexpr size_t MAX_SWEEPS = 1024;
// How far a radial without a usable elevation number may lie from the radial before it and still
// join that radial's open cut. Neighbouring radials of a cut lie within 0.1 deg of each other,
// also while the antenna settles on the cut's angle at its start; neighbouring cuts are at least
// 0.4 deg apart.
inline constexpr float CUT_TOLERANCE_DEG = 0.25f;
inline constexpr uint64_t BUDGET_LIMIT = 1'073'741'824;
inline constexpr uint64_t FIXED_KEPT_MAX = 1024;

using MomentName = std::array<uint8_t, 3>;

struct MomentDeviation {
  uint64_t ray = 0;
  uint16_t tover_raw = 0;
  int16_t snr_threshold_raw = 0;
  uint8_t control_flags = 0;
  uint8_t data_word_size = 0;
};

// The Message 31 moment header values of one moment of a sweep: those of its first ray, and
// every ray that differs from them.
struct MomentExtrasRecord {
  std::vector<MomentDeviation> deviations;
  uint64_t field_index = 0;
  uint16_t tover_raw = 0;
  int16_t snr_threshold_raw = 0;
  uint8_t control_flags = 0;
  uint8_t data_word_size = 0;
  MomentName name{};
};

// Gates of one moment of a sweep that the read could not place and left out: either the whole
// moment, whose geometry the sweep's range refused, or rays whose own gate geometry differs from
// their field's and cannot be re-sampled onto it. The finishing step reports each record.
struct LeftOutGates {
  MomentName name{};
  std::string field;  // the field name the moment maps to
  bool whole_moment = false;
  double first_m = 0, spacing_m = 0;            // the rays' own first gate centre and spacing
  double grid_first_m = 0, grid_spacing_m = 0;  // the geometry they would have had to fit
  std::string reason;                           // why the sweep's range refused the moment
  uint64_t first_ray = 0;
  uint64_t rays = 0;
};

// The field gates each row of one field really holds, [begin, end) per row in ray order (an
// absent row holds none). Kept only for a field some ray does not fill: a shorter ray, one
// starting further out, or a longer one widening the rows before it.
struct RowExtents {
  size_t field = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rows;
};

struct SweepState {
  // (raw moment name, sweep field index) or none for a moment the sweep's range refused.
  std::vector<std::pair<MomentName, std::optional<size_t>>> moment_slots;
  radial_extras::RayColumns columns;
  std::vector<MomentExtrasRecord> moment_headers;
  std::vector<RowExtents> row_extents;
  float opening_elevation = 0;
  // The radial that opened the sweep starts a cut (start of elevation or of the volume); a sweep
  // of one radial that does not is a lone radial, no cut read.
  bool opened_by_start = false;
  // A radial marking the end of an elevation or of the volume was met. A cut of one radial has
  // only its start radial, so nothing tells it from a cut whose other radials were lost: it never
  // counts as ended.
  bool saw_end = false;
  // What the sweep left out, at most LEFT_OUT_KEPT records; further distinct cases are counted.
  std::vector<LeftOutGates> left_out;
  uint64_t left_out_more = 0;
};

inline constexpr size_t LEFT_OUT_KEPT = 32;
// The longest row a ray with a coarser gate spacing than its field's is re-sampled into.
inline constexpr uint64_t MAX_RESAMPLED_GATES = uint64_t{1} << 18;

// What a finished read yields: the volume, what is left of the per-sweep states, and the
// metadata record taken from the metadata messages the read decoded.
struct Finished {
  model::Volume volume;
  std::vector<SweepState> sweep_states;
  passthrough::NexradMetadata metadata;
};

class VolumeBuilder {
 public:
  VolumeBuilder(std::string icao, std::string archive_name, InstantMs header_time, Level2Wrapper wrapper);
  VolumeBuilder(VolumeBuilder&&) noexcept = default;
  VolumeBuilder& operator=(VolumeBuilder&&) noexcept = default;

  void record_volume_header(uint32_t julian_date, uint32_t milliseconds);

  Result<size_t, NexradError> sweep_for_radial(uint8_t status_code, uint8_t raw_status,
                                               uint8_t elevation_number, float elevation_deg);
  Result<size_t, NexradError> push_ray(size_t sweep, uint16_t julian_date, uint32_t milliseconds,
                                       uint32_t flags, float azimuth_deg, float elevation_deg,
                                       float nyquist_m_s, float unambiguous_range_m,
                                       bool unambiguous_range_present, uint8_t status_code,
                                       uint8_t raw_status, const RayHeaderValues& values,
                                       size_t rays_hint);
  Status<NexradError> push_moment(size_t sweep, size_t ray, const MomentData& moment, size_t rays_hint);

  void metadata_message(Bytes header_bytes, const MessageHeader& header, Bytes body, Bytes frame_rest);
  void variable_message(Bytes header_bytes, const MessageHeader& header, Bytes body);
  // Keeps a non-radial message met among the radials (its whole frame) with where it stood.
  void in_volume_message(Bytes frame);

  // Ends the read: per-ray variables, time reference, metadata passthrough, sweep completion,
  // invariants, scan identity. Answers the volume and what is left of the sweep states.
  Result<Finished, NexradError> finish() &&;

  // Volume slots the radial decoders set.
  void set_vcp_number(uint16_t vcp) { volume.scan_strategy.vcp = vcp; }
  void set_radar_identifier(std::string id);
  // The VOL block's position and heights, as far as they are true (problems say what was not).
  void set_volume_position(double latitude, double longitude, int16_t site_height_m, uint16_t feedhorn_height_m);
  // A TDWR volume: archive name AR2V0008 and a site identifier starting with "T".
  [[nodiscard]] bool is_tdwr() const;
  [[nodiscard]] bool volume_constants_complete() const {
    return volume.latitude && volume.longitude && volume.altitude && volume.scan_strategy.vcp;
  }
  [[nodiscard]] uint64_t budget_left() const {
    return budget.used > budget.limit ? 0 : budget.limit - budget.used;
  }
  // The walk ended because the data ran out inside a message: the sweep being filled is cut.
  void mark_cut_short() { cut_short = true; }

  model::Volume volume;
  std::vector<SweepState> sweep_states;
  std::vector<float> vcp_cut_angles;
  std::vector<uint8_t> kept_frames;
  std::vector<MessageHeader> kept_headers;
  std::optional<passthrough::KeptMessage> first_rda_status;
  std::optional<passthrough::KeptMessage> first_vcp;
  std::optional<passthrough::KeptMessage> first_adaptation;
  passthrough::KeptMessage adaptation_segments;  // the segments of Message 18 met so far
  uint16_t adaptation_next_segment = 1;
  std::vector<passthrough::InVolumeMessage> in_volume;
  size_t in_volume_bytes = 0;
  bool in_volume_full = false;
  int64_t reference_ms = 0;
  uint64_t kept_fixed_count = 0;
  uint64_t variable_kept_bytes = 0;
  uint64_t variable_kept_count = 0;
  uint64_t frames_not_kept = 0;
  mirvok_radar_core::DecodeBudget budget;
  InstantMs header_time = 0;
  bool reference_set = false;
  bool adaptation_taken = false;
  // Counters of the volume's provenance, copied into it by finish.
  uint64_t message_count = 0;
  uint64_t decoded_ray_count = 0;
  uint64_t skipped_message_count = 0;
  // The sweep, ray and status code of the last radial pushed; a whole volume ends with an
  // end-of-volume radial (status 4).
  std::optional<size_t> last_sweep;
  size_t last_ray = 0;
  uint8_t last_status = 0;
  bool cut_short = false;
  // A VOL block position off the Earth was met (reported once; the volume keeps no position).
  bool position_refused = false;
  // A TDWR position in thousandths of a degree was met (reported once).
  bool position_scaled = false;
  // The refused position's report while no radial has given a true one: its place in `problems`
  // and its text up to what the volume did.
  struct RefusedPosition {
    size_t problem = 0;
    std::string head;
  };
  std::optional<RefusedPosition> refused_position;
  // Radials numbered 0, and the numbers beyond the coverage pattern's cuts with how many
  // radials carried each and the sweep the first went to.
  struct StrayNumber {
    uint8_t number = 0;
    uint64_t radials = 0;
    size_t sweep = 0;
  };
  uint64_t placed_radials = 0;
  uint64_t unnumbered_radials = 0;
  std::vector<StrayNumber> stray_numbers;
  // What the read met and went on from (a cut at the end of the input), for the metadata's errors.
  std::vector<std::string> problems;

 private:
  // The sweep a radial goes to (see sweep_for_radial).
  Result<size_t, NexradError> choose_sweep(uint8_t status_code, uint8_t elevation_number, float elevation_deg);
  // An elevation number that names a cut: not 0, and within the coverage pattern's cuts when
  // the volume carries its pattern.
  [[nodiscard]] bool usable_elevation_number(uint8_t number) const;
  // The sweep the last radial went to, while it has no end radial and `elevation_deg` lies at
  // its angle.
  [[nodiscard]] std::optional<size_t> open_cut_at(float elevation_deg) const;
  // The open cut at `elevation_deg` (as open_cut_at) when its start radial opened it without a
  // usable elevation number: the cut the numbered radials after that start belong to.
  [[nodiscard]] std::optional<size_t> unnumbered_cut_at(float elevation_deg) const;
  // Counts a radial without a usable elevation number.
  void note_elevation_number(uint8_t number, size_t sweep);
  // What the read says of the radials without a usable elevation number: a few texts at most.
  void elevation_number_texts(std::vector<std::string>& out) const;
  Status<NexradError> charge(uint64_t bytes, std::string_view label);
  // Counts a ray (or a whole moment) left out in the sweep's records.
  static void leave_out(SweepState& st, LeftOutGates what, uint64_t ray);
  // Keeps the first RDA status, coverage pattern and adaptation data of the metadata record.
  void keep_first(const MessageHeader& header, Bytes body);
};

// Gates of `field` outside each row's extent become no data. Level II codes leave no code free
// (0 below threshold, 1 range folded, the rest values), so the codes move to the next wider
// storage, whose fill code is one past the widest code of the moment's word size: 8-bit codes to
// uint16 with fill 256, 16-bit codes to int32 with fill 65536. The budget is charged the new
// storage in place of the old.
Status<NexradError> mark_unfilled_gates(model::Field& field, const RowExtents& extents,
                                        mirvok_radar_core::DecodeBudget& budget);

// The budget's refusal text: "{} needs {} more decoded bytes with {} of the {}-byte limit
// already used".
[[nodiscard]] std::string budget_refusal(std::string_view label, uint64_t bytes, uint64_t used, uint64_t limit);

// Milliseconds since the epoch as a model instant; none outside the calendar's range.
[[nodiscard]] std::optional<model::Instant> instant_from_ms(InstantMs ms);
[[nodiscard]] InstantMs instant_to_ms(const model::Instant& t);

}  // namespace mirvok_radar_io_nexrad::builder
