// Message 31 (digital radar data, generic format) decoded block by block: the data header, the
// volume, elevation and radial constant blocks, every moment block with its gate bytes and any
// other block as bytes; bzip2- or zlib-compressed radials are decompressed first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::Bytes;

enum class CompressionKind : uint8_t { None, Bzip2, Zlib, NotDefined };
enum class AzimuthResolution : uint8_t { HalfDegree, OneDegree, Other };
enum class Moment : uint8_t { Ref, Vel, Sw, Zdr, Phi, Rho, Cfp };
enum class ControlFlags : uint8_t { None, RecombinedAzimuthal, RecombinedRange, RecombinedBoth, Other };

struct SpotBlankingStatus {
  uint8_t bits = 0;
  friend bool operator==(const SpotBlankingStatus&, const SpotBlankingStatus&) = default;
};
struct ProcessingStatus {
  uint16_t bits = 0;
  friend bool operator==(const ProcessingStatus&, const ProcessingStatus&) = default;
};

struct DataHeaderBlock {
  std::array<uint8_t, 4> radar_identifier{};
  uint32_t collection_time_ms = 0;
  uint16_t julian_date = 0;
  uint16_t azimuth_number = 0;
  float azimuth_angle_deg = 0;
  uint8_t compression_code = 0;
  uint8_t spare = 0;
  uint16_t radial_length = 0;
  uint8_t azimuth_resolution_code = 0;
  uint8_t radial_status_code = 0;
  uint8_t elevation_number = 0;
  uint8_t cut_sector_number = 0;
  float elevation_angle_deg = 0;
  SpotBlankingStatus spot_blanking;
  uint8_t azimuth_indexing_raw = 0;
  std::vector<uint32_t> block_pointers;

  [[nodiscard]] CompressionKind compression() const {
    return compression_code <= 2 ? static_cast<CompressionKind>(compression_code) : CompressionKind::NotDefined;
  }
  [[nodiscard]] AzimuthResolution azimuth_resolution() const {
    return azimuth_resolution_code == 1   ? AzimuthResolution::HalfDegree
           : azimuth_resolution_code == 2 ? AzimuthResolution::OneDegree
                                          : AzimuthResolution::Other;
  }
  // The data header and the pointer table only.
  static mirvok_radar_base::Result<DataHeaderBlock, NexradError> decode(Bytes body);
};

struct VolumeDataBlock {
  uint16_t block_size = 0;
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  float latitude_deg = 0;
  float longitude_deg = 0;
  int16_t site_height_m = 0;
  uint16_t feedhorn_height_m = 0;
  float calibration_constant_db = 0;
  float horizontal_shv_tx_power_kw = 0;
  float vertical_shv_tx_power_kw = 0;
  float system_differential_reflectivity_db = 0;
  float initial_system_differential_phase_deg = 0;
  uint16_t vcp_number = 0;
  ProcessingStatus processing_status;
  std::optional<uint16_t> zdr_bias_estimate_raw;  // only in blocks of at least 52 bytes
};

struct ElevationDataBlock {
  uint16_t block_size = 0;
  int16_t atmospheric_attenuation_raw = 0;
  float calibration_constant_db = 0;
};

struct RadialDataBlock {
  uint16_t block_size = 0;
  uint16_t unambiguous_range_raw = 0;
  float horizontal_noise_level_dbm = 0;
  float vertical_noise_level_dbm = 0;
  uint16_t nyquist_velocity_raw = 0;
  uint16_t radial_flags = 0;
  std::optional<float> horizontal_calibration_constant_dbz;  // only in blocks of at least 28 bytes
  std::optional<float> vertical_calibration_constant_dbz;
};

struct DataMomentBlock {
  std::array<uint8_t, 3> name{};
  std::optional<Moment> moment;
  uint32_t reserved = 0;
  uint16_t gate_count = 0;
  uint16_t first_gate_range = 0;  // metres to the centre of the first gate
  uint16_t gate_spacing = 0;      // metres
  uint16_t tover = 0;
  int16_t snr_threshold = 0;
  uint8_t control_flags = 0;
  uint8_t word_size = 0;  // bits per gate
  float scale = 0;
  float offset = 0;
  Bytes data;  // gate_count × word_size / 8 bytes

  [[nodiscard]] ControlFlags control_flags_kind() const {
    return control_flags <= 3 ? static_cast<ControlFlags>(control_flags) : ControlFlags::Other;
  }
};

struct OtherDataBlock {
  std::array<uint8_t, 4> type_and_name{};
  uint32_t offset = 0;
  Bytes bytes;
};

// The moment a block name stands for ("SW" followed by a space or a NUL is spectrum width).
[[nodiscard]] std::optional<Moment> moment_of(const std::array<uint8_t, 3>& name);

// A decoded radial. Block bytes refer to the body it was decoded from until `into_owned`, which
// copies them into the record; a decompressed radial owns its bytes already.
struct DigitalRadarDataGeneric {
  DataHeaderBlock header;
  std::optional<VolumeDataBlock> volume;
  std::optional<ElevationDataBlock> elevation;
  std::optional<RadialDataBlock> radial;
  std::vector<DataMomentBlock> moments;
  std::vector<OtherDataBlock> other_blocks;

  DigitalRadarDataGeneric() = default;
  DigitalRadarDataGeneric(DigitalRadarDataGeneric&&) noexcept = default;
  DigitalRadarDataGeneric& operator=(DigitalRadarDataGeneric&&) noexcept = default;
  DigitalRadarDataGeneric(const DigitalRadarDataGeneric&) = delete;
  DigitalRadarDataGeneric& operator=(const DigitalRadarDataGeneric&) = delete;

  // The whole message, decompressed when its header says so.
  static mirvok_radar_base::Result<DigitalRadarDataGeneric, NexradError> decode(Bytes body);
  // Copies every borrowed block into the record's own storage.
  static DigitalRadarDataGeneric into_owned(DigitalRadarDataGeneric record);
  [[nodiscard]] bool owns_bytes() const { return !storage.empty(); }

  std::vector<uint8_t> storage;  // the bytes the blocks refer to once owned
};

// The fields of one block read from its first byte through the bounds-checked cursor; `block`
// must hold the block's layout (44, 12, 20 or 28 bytes), else a Truncated error names the block
// and the offset (`at`, the block's offset in the body). Optional fields are read only when the
// declared size and `block` both hold them. A moment header leaves `data` empty.
mirvok_radar_base::Result<VolumeDataBlock, NexradError> volume_block_fields(Bytes block, uint64_t at);
mirvok_radar_base::Result<ElevationDataBlock, NexradError> elevation_block_fields(Bytes block, uint64_t at);
mirvok_radar_base::Result<RadialDataBlock, NexradError> radial_block_fields(Bytes block, uint64_t at);
mirvok_radar_base::Result<DataMomentBlock, NexradError> moment_block_header(Bytes block, uint64_t at);

// What the walk hands the volume read, block by block in pointer order; moment bytes borrow the
// body.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual void volume(const VolumeDataBlock& block) = 0;
  virtual void elevation(const ElevationDataBlock& block) = 0;
  virtual void radial(const RadialDataBlock& block) = 0;
  virtual void moment(const DataMomentBlock& block) = 0;
};

// The most moments, and gates per moment, the volume read takes from one radial.
inline constexpr size_t VOLUME_MOMENTS_MAX = 10;
inline constexpr uint64_t VOLUME_GATES_MAX = 16384;

// The blocks of an uncompressed body whose header is decoded; without `full` only the constant
// blocks, every other block skipped.
mirvok_radar_base::Result<DigitalRadarDataGeneric, NexradError> decode_blocks(Bytes body, const DataHeaderBlock& header,
                                                                              bool full);

// One radial as the message decoding reads it, with where its rules fail: `record` is whole when
// `fault` is none, and its header and constant blocks are whole when `constants_fault` is none
// (the first fault of the pointers and constant blocks, moment blocks not decoded).
struct DecodedRadial {
  DigitalRadarDataGeneric record;
  std::optional<NexradError> fault;
  std::optional<NexradError> constants_fault;
};

// The volume read's rules: it takes the first ten pointers, skips pointers outside the body and
// blocks it does not use, takes moments of 8- or 16-bit words and at most 16384 gates, lets a
// later constant block replace an earlier one, and ignores a short VOL block once the volume's
// constants are known. A compressed radial's blocks are read from the body as it stands; the
// message decoding decompresses it only when `decompress` is set.
struct VolumeRules {
  bool volume_constants_known = false;
  bool decompress = true;
};

// One walk over the blocks of a radial whose header is decoded (moved into `radial.record`): the
// message decoding's view into `radial`, and with `read` the volume read's view handed to it under
// `rules`, whose first fault is the result. `radial`'s lists are emptied and reused, so a walk over
// many radials decodes each into one record.
mirvok_radar_base::Status<NexradError> decode_radial_into(Bytes body, DataHeaderBlock header, BlockSink* read,
                                                          const VolumeRules& rules, DecodedRadial& radial);

// The checked bytes of one constant block ("VOL", "ELV" or "RAD") at `offset`.
mirvok_radar_base::Result<Bytes, NexradError> constant_block(Bytes body, uint64_t offset, std::string_view name);

}  // namespace mirvok_radar_io_nexrad::messages
