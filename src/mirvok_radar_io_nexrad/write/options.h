// The vocabulary of the Level II writer: its options, the moments a Message 31 radial carries,
// the report every write returns and the writer's one error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/cycles.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"

namespace mirvok_radar_io_nexrad::write {

namespace model = mirvok_radar_core::model;

// REF, VEL, SW, ZDR, PHI, RHO, CFP: also the order of the moment blocks in a radial.
using Moment = messages::Moment;
inline constexpr size_t MOMENT_COUNT = 7;

// "REF", "VEL", "SW", ...
[[nodiscard]] std::string_view moment_name(Moment m);
// The three bytes of the block name ("SW " with a trailing space).
[[nodiscard]] std::string_view moment_block_name(Moment m);

enum class Compression : uint8_t { Bzip2LdmRecords, Uncompressed };
enum class Quantization : uint8_t { Precise, Compatible, Standard };

// "precise", "compatible" or "standard".
[[nodiscard]] std::string_view quantization_word(Quantization q);
[[nodiscard]] std::optional<Quantization> parse_quantization(std::string_view word);

struct WriteOptions {
  std::optional<double> max_range_error_m;
  std::vector<std::pair<model::FieldName, Moment>> field_map;
  std::optional<std::string> icao;
  std::optional<float> nyquist_velocity_mps;
  std::optional<float> unambiguous_range_m;
  size_t radials_per_record = 120;
  // Start a new LDM record at the first radial of every cut after the first; by default records
  // run on across cuts.
  bool record_per_sweep = false;
  std::optional<uint16_t> vcp;
  std::optional<uint16_t> volume_number;
  Compression compression = Compression::Bzip2LdmRecords;
  bool gzip = false;
  bool drop_negative_range_gates = false;
  Quantization quantization = Quantization::Precise;
};

struct MomentReport {
  model::FieldName field;
  size_t sweep = 0;
  Moment moment = Moment::Ref;
  uint8_t word_bits = 8;
  float scale = 1.0f;
  float offset = 0.0f;
  float max_error = 0.0f;
  bool exact = true;
  size_t dropped_gates = 0;
};

struct SkippedField {
  model::FieldName field;
  std::string reason;
  size_t sweep = 0;
};

struct WrittenRays {
  std::vector<size_t> order;
  size_t sweep = 0;
};

struct WriteSummary {
  std::string site;
  size_t cut_count = 0;
  size_t ray_count = 0;
  std::optional<model::Instant> header_time;
  std::vector<size_t> cut_sweeps;
  std::vector<size_t> skipped_sweeps;
  std::vector<MomentReport> moments;
  std::vector<SkippedField> skipped_fields;
  std::vector<WrittenRays> written_rays;
  std::vector<std::string> notes;
  // What readers of the file will take for something the volume is not (a cut of one radial
  // read as cut short): the commands print these as notes, Python raises each as a warning.
  std::vector<std::string> warnings;
  double max_range_error = 0.0;
};

// An I/O failure of the sink: the operating system's code and its message.
struct IoFailure {
  std::error_code code;
  std::string message;
};

struct WriteError {
  enum class Kind : uint8_t {
    EmptyVolume,
    NoMoments,
    UnplannedMoment,
    ValueOutsideCoding,
    UnsupportedSweepMode,
    TooManySweeps,
    InvalidSiteId,
    Geometry,
    Ray,
    Inconsistent,
    RadialTooLarge,
    MixedScanCycles,
    InvalidOption,
    MissingLocation,
    LimitExceeded,
    Compression,
    Io,
  };
  Kind kind = Kind::EmptyVolume;
  size_t sweep = 0;
  size_t ray = 0;           // Ray, RadialTooLarge
  Moment moment = Moment::Ref;
  std::string field;        // UnplannedMoment, ValueOutsideCoding, Geometry
  uint64_t count = 0;       // gates (ValueOutsideCoding), count (TooManySweeps), bytes (RadialTooLarge)
  uint64_t max = 0;         // TooManySweeps
  float low = 0.0f;
  float high = 0.0f;
  bool planned = false;
  std::string text;         // mode, reason, option or limit text, site text, location word
  std::optional<model::CycleBreak> begins;
  std::optional<double> location;  // MissingLocation: the coordinate present but out of range
  IoFailure io;

  static WriteError empty_volume() { return {}; }
  static WriteError no_moments();
  static WriteError unplanned_moment(size_t sweep, Moment moment, std::string field);
  static WriteError value_outside_coding(size_t sweep, Moment moment, std::string field, uint64_t gates,
                                         float low, float high, bool planned);
  static WriteError unsupported_sweep_mode(size_t sweep, std::string mode);
  static WriteError too_many_sweeps(uint64_t count, uint64_t max);
  static WriteError invalid_site_id(std::string text);
  static WriteError geometry(size_t sweep, std::string field, std::string reason);
  static WriteError ray_error(size_t sweep, size_t ray, std::string reason);
  static WriteError inconsistent(size_t sweep, std::string reason);
  static WriteError radial_too_large(size_t sweep, size_t ray, uint64_t bytes);
  static WriteError mixed_scan_cycles(model::CycleBreak begins);
  static WriteError invalid_option(std::string text);
  // The coordinate ("latitude", "longitude" or "height") absent, or present with a value no
  // position has (`value`).
  static WriteError missing_location(std::string_view what, std::optional<double> value = std::nullopt);
  // The range a position keeps to, as the out-of-range messages name it.
  static constexpr std::string_view POSITION_RANGE = "latitude within 90 degrees, longitude within 360 and a finite height";
  static WriteError limit_exceeded(std::string text);
  static WriteError compression(std::string text);
  static WriteError io_error(IoFailure failure);

  [[nodiscard]] std::string message() const;
  // The cause: the I/O failure for `Io`, nothing for the rest.
  [[nodiscard]] const IoFailure* source() const { return kind == Kind::Io ? &io : nullptr; }
};

}  // namespace mirvok_radar_io_nexrad::write
