// The parse state of one DORADE sweep file: the descriptors as typed values and attributes, and
// the rays with one row per recorded parameter. Filled by the block walk, consumed by the sweep
// assembly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/values.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_dorade/error.h"

namespace mirvok_radar_io_dorade {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::Status;
namespace model = mirvok_radar_core::model;

inline constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
inline constexpr uint64_t MAX_GATES_PER_RAY = 16384;
inline constexpr uint64_t MAX_SWEEP_CELLS = 67'108'864;
inline constexpr size_t RAY_WALK_BYTES = 136;     // charged per completed ray during the walk
inline constexpr size_t RAY_RECORD_BYTES = 233;   // charged per ray when the sweep is assembled
inline constexpr size_t ASIB_VALUES = 18;

class DoradeVolumeBuilder;

// One ray's cells of one parameter: raw 8- or 16-bit codes, or physical values (bad data NaN).
using ParamRow = std::variant<std::vector<int8_t>, std::vector<int16_t>, std::vector<float>>;

// The ray opened by a RYIB block.
struct PendingRay {
  std::optional<std::array<float, ASIB_VALUES>> asib;
  float azimuth_deg = 0.0f;    // with the CFAC azimuth correction
  float elevation_deg = 0.0f;  // with the CFAC elevation correction
  int32_t ray_status = 0;
  std::optional<model::Instant> time;
  float peak_power_kw = 0.0f;
  int32_t sweep_num = 0;
  float true_scan_rate = 0.0f;  // degrees per second
};

// A completed ray and the rows its parameters received, in parameter order.
struct RayRecord {
  PendingRay ray;
  std::vector<std::pair<size_t, ParamRow>> rows;
};

// One PARM block.
struct ParamState {
  std::optional<uint32_t> cell_count;  // only from a PARM of at least 212 bytes
  std::optional<ParamRow> row;         // the pending ray's row
  bool claimed = false;                // an RDAT block of the pending ray was given to it
  std::optional<model::Field> field;   // built by the sweep assembly
  std::string name;
  std::string description;
  std::string units;
  model::Attrs attrs;
  std::optional<float> first_cell_m;
  std::optional<float> cell_spacing_m;
  float recvr_bandwidth_mhz = NAN_F;
  float scale = 1.0f;  // 1 when the stored scale is not above 1e-6 in magnitude
  float bias = 0.0f;
  int32_t bad_data = 0;
  int16_t pulse_width_m = 0;
  int16_t num_samples = 0;
  uint16_t binary_format = 0;  // 1, 2, 3 or 4 bytes of integer, or 4-byte float
};

// The walk state of one sweep file. Created in this initial state, with `big_endian` and the
// budget's used bytes set by the caller; walked once, then consumed or dropped.
struct SweepParse {
  std::string instrument_name;
  std::vector<std::pair<std::string, std::string>> volume_texts;
  std::vector<ParamState> params;
  std::vector<RayRecord> rays;
  model::Attrs attrs;
  std::optional<std::vector<float>> cell_ranges;  // metres, from the last CELV or CSFD
  std::optional<std::vector<float>> celv_ranges;  // the last CELV's, as stored
  std::optional<float> radar_const_db, peak_power_kw, noise_power_dbm, receiver_gain_db, antenna_gain_db,
      system_gain_db, horz_beam_width_deg, vert_beam_width_deg, req_rotat_vel_deg_per_s, eff_unamb_range_km,
      eff_unamb_vel_mps, frequency_ghz, first_ipp_ms, second_ipp_ms;
  std::optional<PendingRay> pending_ray;  // its rows stay in `params` until it completes
  size_t comment_count = 0;
  size_t seds_count = 0;
  mirvok_radar_core::DecodeBudget budget;
  size_t skipped_rdat = 0;
  uint64_t decoded_cells = 0;
  std::optional<std::array<float, 10>> cfac_extra;
  float azimuth_corr_deg = 0.0f, elevation_corr_deg = 0.0f, range_delay_corr_m = 0.0f, longitude_corr_deg = 0.0f,
        latitude_corr_deg = 0.0f, radar_alt_corr_km = 0.0f;
  std::optional<int16_t> num_ipps_trans;
  std::optional<int16_t> radar_type;
  int32_t volume_num = 0;
  int32_t sweep_num = 0;
  float fixed_angle_deg = NAN_F;
  float radar_longitude_deg = NAN_F, radar_latitude_deg = NAN_F, radar_altitude_km = NAN_F;
  std::optional<model::Instant> volume_time;
  std::optional<model::Instant> vold_date;  // midnight of the VOLD date
  uint16_t scan_mode = 8;
  uint16_t data_compress = 0;  // 1: HRD run-length coding of 2-byte data
  bool big_endian = true;
  // The walk ended at a block cut off by the end of the file: the rays read are kept, but the
  // sweep is not whole.
  bool cut_short = false;
  // The ray count the last SWIB declares.
  std::optional<int32_t> swib_num_rays;
  // Completed rays without an RDAT block for some declared parameter, and the first of them
  // with the parameters it lacks: a file cut on a block boundary ends in such a ray.
  size_t short_rays = 0;
  std::optional<std::pair<size_t, std::vector<size_t>>> first_short_ray;

  // Walks every block of one whole sweep file (at least 8 bytes). With `headers_only` it stops
  // at the first RYIB, before reading it.
  Status<DoradeError> run(Bytes data, bool headers_only);
  // Decodes one RDAT block (up to its declared end, at least 16 bytes) of the pending ray.
  Status<DoradeError> parse_rdat(Bytes block, size_t offset);
  // Completes the pending ray, if any: charges it and moves it with its rows into `rays`.
  Status<DoradeError> finish_current_ray();
  // 2 × pulse_width_m / c in seconds when every parameter has the same positive pulse width.
  [[nodiscard]] static std::optional<float> common_pulse_width_s(std::span<const ParamState> params);
  // The radar calibration the radar descriptor describes, if any.
  [[nodiscard]] std::optional<model::RadarCalibration> calibration() const;
  // Turns the parse into one more sweep of the builder's volume; consumes the parse.
  Status<DoradeError> finish_into(DoradeVolumeBuilder& builder) &&;
};

// The byte order of a sweep file from the length word of its first block: true for big-endian.
mirvok_radar_base::Result<bool, DoradeError> detect_byte_order(Bytes data);

// At most 16384 cells per ray; `what` names the block ("PARM", "CELV", "CSFD", "RDAT", "HRD RLE").
Status<DoradeError> validate_gate_count(uint64_t count, uint64_t offset, std::string_view what);

// HRD run-length coded 16-bit words expanded into exactly `cells` codes (bad where not reached).
mirvok_radar_base::Result<std::vector<int16_t>, DoradeError> decode_hrd_rle(std::span<const uint16_t> words,
                                                                           uint64_t cells, int16_t bad);

// A fixed-width text field: lossy UTF-8, NULs and then white space trimmed at both ends.
[[nodiscard]] std::string text(Bytes bytes);

// The index that `calibration` (its own index ignored) has in the volume's list, appending it
// when no earlier record is equal.
int32_t calibration_index(std::vector<model::RadarCalibration>& calibrations, const model::RadarCalibration& calibration);

namespace descriptors {

// Turns the fixed fields of one block into attributes named prefix + field name; a field is
// read only when it lies within the block's declared length.
struct Reader {
  Bytes data;  // the block, from its identifier to its declared end
  std::string_view prefix;
  bool big_endian = true;
  model::Attrs attrs;

  void push(std::string_view name, model::AttrValue value);
  void text(std::string_view name, size_t offset, size_t width);
  void f32_array(std::string_view name, size_t offset, size_t n);
  void i32_array(std::string_view name, size_t offset, size_t n);
  void i16_array(std::string_view name, size_t offset, size_t n);
  void i16(std::string_view name, size_t offset);
  void i32(std::string_view name, size_t offset);
  void f32(std::string_view name, size_t offset);
  void f64(std::string_view name, size_t offset);
};

}  // namespace descriptors

// A number of the file's byte order at `offset`; none when it does not fit.
template <class T>
[[nodiscard]] inline std::optional<T> read_num(Bytes data, size_t offset, bool big_endian) {
  return big_endian ? mirvok_radar_base::load_be<T>(data, offset) : mirvok_radar_base::load_le<T>(data, offset);
}

}  // namespace mirvok_radar_io_dorade
