// The decoded bodies of the Level II metadata messages other than the table-driven Messages 3
// and 18 and the volume coverage pattern: RDA status (2), console (4, 10), control commands (6),
// clutter censor zones (8), request for data (9), loop-back test (11, 12), clutter filter bypass
// map (13), clutter filter map (15), PRF data (32) and RDA log data (33).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"
#include "mirvok_radar_io_nexrad/messages/coded.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::Bytes;
// Fixes the error type at NexradError, so each decoder below names just the record it yields.
template <class T>
using Decoded = mirvok_radar_base::Result<T, NexradError>;

// ---- RDA status (Message 2)

enum class RdaStateKind : uint8_t { StartUp, Standby, Restart, Operate, Playback, OfflineOperate, Unknown };
using RdaState = Coded<RdaStateKind, uint16_t>;
// These kinds describe the halfword after its calibration bit has been split off;
// OperabilityStatus carries that bit separately.
enum class OperabilityKind : uint8_t {
  OnLine, MaintenanceActionRequired, MaintenanceActionMandatory, CommandedShutDown, Inoperable, Unknown
};
using OperabilityState = Coded<OperabilityKind, uint16_t>;
enum class ControlStatusKind : uint8_t { LocalOnly, RemoteOnly, Either, Unknown };
using ControlStatus = Coded<ControlStatusKind, uint16_t>;
enum class ControlAuthorizationKind : uint8_t {
  NoAction, LocalControlRequested, RemoteControlRequested, Unknown
};
using ControlAuthorization = Coded<ControlAuthorizationKind, uint16_t>;
enum class OperationalModeKind : uint8_t { Test, Operational, Maintenance, Unknown };
using OperationalMode = Coded<OperationalModeKind, uint16_t>;
// Has no "not installed" case; spot blanking needs one and therefore uses SpotBlankingKind
// instead.
enum class EnableStatusKind : uint8_t { Enabled, Disabled, Unknown };
using EnableStatus = Coded<EnableStatusKind, uint16_t>;
enum class CommandAcknowledgmentKind : uint8_t {
  None, RemoteVcpReceived, BypassMapReceived, CensorZonesReceived, RedundantChannelControlAccepted, Unknown
};
using CommandAcknowledgment = Coded<CommandAcknowledgmentKind, uint16_t>;
enum class ChannelControlStatusKind : uint8_t { Controlling, NonControlling, Unknown };
using ChannelControlStatus = Coded<ChannelControlStatusKind, uint16_t>;
enum class SpotBlankingKind : uint8_t { NotInstalled, Enabled, Disabled, Unknown };
using SpotBlanking = Coded<SpotBlankingKind, uint16_t>;
// StateUnknown is a value of its own beside the closing Unknown, so a switch has to treat the two
// separately.
enum class TransitionPowerSourceKind : uint8_t { NotInstalled, Off, Ok, StateUnknown, Unknown };
using TransitionPowerSource = Coded<TransitionPowerSourceKind, uint16_t>;
enum class RmsControlKind : uint8_t { NonRms, RmsInControl, RdaInControl, Unknown };
using RmsControl = Coded<RmsControlKind, uint16_t>;
enum class PerformanceCheckStatusKind : uint8_t {
  NoCommandPending, ForcePerformanceCheckPending, InProgress, Unknown
};
using PerformanceCheckStatus = Coded<PerformanceCheckStatusKind, uint16_t>;

// One stored halfword held as two values. Bit 0 of state.code must stay clear: a state code of 5
// with the flag false would still encode as 5, which reads back as calibration disabled.
struct OperabilityStatus {
  OperabilityState state;  // from the halfword with bit 0 cleared
  bool automatic_calibration_disabled = false;  // bit 0
  // Rebuilds the halfword by putting the flag back into bit 0: state code 4 gives 5 with the flag
  // set and 4 without it.
  [[nodiscard]] uint16_t code() const {
    return static_cast<uint16_t>(state.code | (automatic_calibration_disabled ? 1 : 0));
  }
  friend bool operator==(const OperabilityStatus&, const OperabilityStatus&) = default;
};

// The pattern selection: none (0), local (a negative halfword, selected at the RDA) or remote.
struct VcpSelection {
  enum class Kind : uint8_t { NoPattern, Local, Remote };
  // The sign of the stored halfword lives here, not in number.
  Kind kind = Kind::NoPattern;
  // Magnitude only. It has to stay 0 for NoPattern, because code() returns it unchanged for that
  // kind.
  uint16_t number = 0;
  // Restores the signed halfword: Local 35 gives -35, Remote 35 gives 35. A Remote number above
  // 32767 would come out negative and so read as local.
  [[nodiscard]] int16_t code() const {
    if (kind == Kind::Local) return static_cast<int16_t>(-static_cast<int32_t>(number));
    return static_cast<int16_t>(number);
  }
  friend bool operator==(const VcpSelection&, const VcpSelection&) = default;
};

// Day 1 is the epoch itself, so Unix seconds are (date - 1) * 86400 + minutes * 60. Date 2 with
// minutes 90 gives 86400 + 5400 = 91800.
struct MapGenerationTime {
  uint16_t date = 0;     // days, 1 January 1970 = day 1
  uint16_t minutes = 0;  // after midnight UTC
  friend bool operator==(const MapGenerationTime&, const MapGenerationTime&) = default;
};

// Bit-field words carried as stored.
#define MIRVOK_NEXRAD_WORD(Name)                                   \
  struct Name {                                                    \
    uint16_t value = 0;                                            \
    friend bool operator==(const Name&, const Name&) = default;    \
  }
// A separate struct per word keeps the compiler from accepting an AlarmSummary variable where an
// AuxiliaryPower is expected, though both hold one uint16_t. The semicolon after each use ends the
// struct definition that the macro leaves open.
MIRVOK_NEXRAD_WORD(AuxiliaryPower);
MIRVOK_NEXRAD_WORD(DataTransmission);
MIRVOK_NEXRAD_WORD(AlarmSummary);
MIRVOK_NEXRAD_WORD(LegacyAlarmSummary);
MIRVOK_NEXRAD_WORD(ScanDataFlags);
MIRVOK_NEXRAD_WORD(ClutterMitigationDecision);
MIRVOK_NEXRAD_WORD(SignalProcessingOptions);
MIRVOK_NEXRAD_WORD(RdaBuild);
#undef MIRVOK_NEXRAD_WORD

// Shares many field names with OrdaRdaStatus but no base class, so code holding an RdaStatus has
// to visit the variant even for the common fields.
struct LegacyRdaStatus {
  RdaState rda_state;
  OperabilityStatus operability;
  ControlStatus control_status;
  AuxiliaryPower auxiliary_power;
  uint16_t average_transmitter_power = 0;
  // An unscaled signed integer, unlike the dB floats of the Open RDA record; the two must not be
  // compared directly.
  int16_t reflectivity_calibration_correction_raw = 0;
  DataTransmission data_transmission;
  VcpSelection volume_coverage_pattern;
  ControlAuthorization control_authorization;
  uint16_t interference_detection_rate = 0;
  OperationalMode operational_mode;
  EnableStatus interference_suppression_unit;
  uint16_t archive_ii_status = 0;
  uint16_t archive_ii_remaining_capacity = 0;
  LegacyAlarmSummary alarm_summary;
  CommandAcknowledgment command_acknowledgment;
  ChannelControlStatus channel_control;
  SpotBlanking spot_blanking;
  MapGenerationTime bypass_map_generation;
  // This slot is the clutter filter map's time in the Open RDA record.
  MapGenerationTime notch_width_map_generation;
  TransitionPowerSource transition_power_source;
  RmsControl rms_control;
  // The braces zero the array, so a slot that was not filled reads 0 instead of an indeterminate
  // value.
  std::array<uint16_t, 14> alarm_codes{};
  friend bool operator==(const LegacyRdaStatus&, const LegacyRdaStatus&) = default;
};

// Differs from the legacy record in having calibration corrections as floats, for horizontal and
// vertical separately, a build word and super resolution in place of the interference fields, and
// a tail that may be absent.
struct OrdaRdaStatus {
  RdaState rda_state;
  OperabilityStatus operability;
  ControlStatus control_status;
  AuxiliaryPower auxiliary_power;
  uint16_t average_transmitter_power = 0;
  float horizontal_reflectivity_calibration_correction = 0;  // dB
  DataTransmission data_transmission;
  VcpSelection volume_coverage_pattern;
  ControlAuthorization control_authorization;
  RdaBuild rda_build;
  OperationalMode operational_mode;
  EnableStatus super_resolution;
  ClutterMitigationDecision clutter_mitigation_decision;
  ScanDataFlags scan_data_flags;
  AlarmSummary alarm_summary;
  CommandAcknowledgment command_acknowledgment;
  ChannelControlStatus channel_control;
  SpotBlanking spot_blanking;
  MapGenerationTime bypass_map_generation;
  MapGenerationTime clutter_filter_map_generation;
  float vertical_reflectivity_calibration_correction = 0;  // dB
  TransitionPowerSource transition_power_source;
  RmsControl rms_control;
  PerformanceCheckStatus performance_check;
  std::array<uint16_t, 14> alarm_codes{};
  // Present together when the body holds 120 bytes or more.
  std::optional<SignalProcessingOptions> signal_processing_options;
  // An empty optional means the body was too short to hold the value, which is different from a
  // stored 0; test before reading.
  std::optional<uint16_t> downloaded_pattern_number;
  std::optional<uint16_t> status_version;
  // Compares member by member, floats included, so a record whose calibration correction is NaN is
  // unequal even to its own copy.
  friend bool operator==(const OrdaRdaStatus&, const OrdaRdaStatus&) = default;
};

using RdaStatus = std::variant<LegacyRdaStatus, OrdaRdaStatus>;

// Decodes a Message 2 body in the Open RDA layout when `open_rda`, else the legacy layout.
[[nodiscard]] Decoded<RdaStatus> decode_rda_status(Bytes body, bool open_rda);

// ---- Console (4, 10) and loop-back test (11, 12)

struct ConsoleMessage {
  // Counted in bytes, whereas LoopbackMessage counts its size in halfwords.
  uint16_t message_size = 0;  // text bytes
  // Kept as bytes, so no character set or terminator is implied; the vector's size gives the
  // length held.
  std::vector<std::byte> text;
  friend bool operator==(const ConsoleMessage&, const ConsoleMessage&) = default;
};
// Serves Messages 4 and 10 alike. The record does not say which one it came from, so a caller that
// cares must keep the message type.
[[nodiscard]] Decoded<ConsoleMessage> decode_console(Bytes body);

struct LoopbackMessage {
  // A value of 5 means 10 bytes: 2 for this field and 8 for the pattern.
  uint16_t message_size = 0;  // halfwords, counting itself
  std::vector<std::byte> bit_pattern;
  friend bool operator==(const LoopbackMessage&, const LoopbackMessage&) = default;
};
// Serves Messages 11 and 12 with one record type; as with the console text, the message type is
// not kept in the result.
[[nodiscard]] Decoded<LoopbackMessage> decode_loopback(Bytes body);

// ---- RDA control commands (6)

enum class RdaStateCommandKind : uint8_t { NoChange, Standby, Operate, Restart, Unknown };
enum class RdaLogCommandKind : uint8_t { NoChange, Enable, Disable, Unknown };
enum class AuxiliaryPowerCommandKind : uint8_t { NoChange, SwitchToAuxiliary, SwitchToUtility, Unknown };
// Four of the commands are identified by their code number alone; no meaning is attached to them
// here.
enum class ControlAuthorizationCommandKind : uint8_t { NoAction, Code2, Code4, Code8, Code16, Unknown };
enum class RestartCommandKind : uint8_t { NoChange, RestartVcp, RestartCut, Unknown };
enum class VcpCommandKind : uint8_t { UseRemote, Local, NoChange, Unknown };
// Shared by super resolution, clutter mitigation, AVSET and spot blanking. Unlike EnableStatusKind
// it has NoChange, since a command may leave the setting alone.
enum class EnableCommandKind : uint8_t { NoChange, Enable, Disable, Unknown };
enum class ChannelCommandKind : uint8_t { NoChange, SetControlling, SetNonControlling, Unknown };
enum class PerformanceCheckCommandKind : uint8_t { NoChange, ForceCheck, Unknown };
enum class ZdrBiasCommandKind : uint8_t { NotAvailable, NoChange, Value, Unknown };

// Each command keeps its code: RestartCut's cut is code - 32768, Local's pattern the code, a ZDR
// bias Value (code - 418) / 32 dB.
struct RdaControlCommands {
  Coded<RdaStateCommandKind, uint16_t> rda_state;
  Coded<RdaLogCommandKind, uint16_t> rda_log;
  Coded<AuxiliaryPowerCommandKind, uint16_t> auxiliary_power;
  Coded<ControlAuthorizationCommandKind, uint16_t> control_authorization;
  // For RestartCut the cut is packed into the code: 32771 means cut 3. Check the kind before
  // subtracting, as the difference means nothing for the other kinds.
  Coded<RestartCommandKind, uint16_t> restart;
  // A Local pattern is the plain positive code here, 35 for pattern 35, while VcpSelection's
  // halfword marks a local pattern by a negative sign.
  Coded<VcpCommandKind, uint16_t> volume_coverage_pattern;
  Coded<EnableCommandKind, uint16_t> super_resolution;
  Coded<EnableCommandKind, uint16_t> clutter_mitigation_decision;
  Coded<EnableCommandKind, uint16_t> avset;
  Coded<ChannelCommandKind, uint16_t> channel_control;
  Coded<PerformanceCheckCommandKind, uint16_t> performance_check;
  // For Value, code 450 gives (450 - 418) / 32 = 1 dB and code 402 gives -0.5 dB. Divide in
  // floating point: integer division would turn -0.5 into 0.
  Coded<ZdrBiasCommandKind, uint16_t> zdr_bias_estimate;
  Coded<EnableCommandKind, uint16_t> spot_blanking;
  friend bool operator==(const RdaControlCommands&, const RdaControlCommands&) = default;
};
[[nodiscard]] Decoded<RdaControlCommands> decode_control_commands(Bytes body);

// ---- Request for data (9)

enum class RequestKind : uint8_t {
  RdaStatus, PerformanceMaintenance, ClutterFilterBypassMap, ClutterFilterMap,
  RdaAdaptationData, VolumeCoveragePattern, Unknown
};
using RequestForData = Coded<RequestKind, uint16_t>;
// The record is the coded value itself, with no struct around it, since one halfword is the whole
// result.
[[nodiscard]] Decoded<RequestForData> decode_request(Bytes body);

// ---- Clutter censor zones (8), bypass map (13), clutter filter map (15)

enum class OperatorSelectKind : uint8_t { BypassFilter, BypassMapInControl, ForceFilter, Unknown };
using OperatorSelectCode = Coded<OperatorSelectKind, uint16_t>;

// Ranges and azimuths are whole kilometres and degrees. Nothing in the type puts start before
// stop, so code that walks a zone must not assume that order.
struct CensorZone {
  uint16_t start_range_km = 0;
  uint16_t stop_range_km = 0;
  uint16_t start_azimuth_deg = 0;
  uint16_t stop_azimuth_deg = 0;
  uint16_t elevation_segment = 0;
  // The same code type as RangeZone::op_code, so both records share one set of filter choices.
  OperatorSelectCode operator_select;
  friend bool operator==(const CensorZone&, const CensorZone&) = default;
};
struct ClutterCensorZones {
  // No separate count is stored; the vector's size is the number of zones.
  std::vector<CensorZone> regions;
  friend bool operator==(const ClutterCensorZones&, const ClutterCensorZones&) = default;
};
[[nodiscard]] Decoded<ClutterCensorZones> decode_censor_zones(Bytes body);

// Tells a reader how many radial rows to expect in each segment.
enum class BypassMapLayout : uint8_t { Current, Legacy };

struct BypassMapSegment {
  uint16_t segment_number = 0;
  // A row is 32 halfwords, 64 bytes or 512 bits, so a segment's rows take 360 * 64 = 23040 bytes
  // in the current layout and 256 * 64 = 16384 in the legacy one.
  std::vector<std::array<uint16_t, 32>> radials;  // 360 (current) or 256 (legacy) rows
  friend bool operator==(const BypassMapSegment&, const BypassMapSegment&) = default;
};
struct ClutterFilterBypassMap {
  BypassMapLayout layout = BypassMapLayout::Current;
  // Optional here, while ClutterFilterMap holds the same pair as plain values; an empty one is not
  // the same as a stored 0.
  std::optional<uint16_t> generation_date;
  std::optional<uint16_t> generation_minutes;
  std::vector<BypassMapSegment> segments;
  // Only the count is kept, not the bytes. It takes part in equality, so two maps with identical
  // segments still differ when this count does.
  size_t trailing_bytes = 0;
  friend bool operator==(const ClutterFilterBypassMap&, const ClutterFilterBypassMap&) = default;
};
// Takes no layout argument, unlike decode_rda_status; the caller learns the layout from the
// returned record.
[[nodiscard]] Decoded<ClutterFilterBypassMap> decode_bypass_map(Bytes body);

// Stores only where the zone ends, so its start has to be worked out from its neighbours.
struct RangeZone {
  OperatorSelectCode op_code;
  uint16_t end_range_km = 0;
  friend bool operator==(const RangeZone&, const RangeZone&) = default;
};
struct ClutterMapSegment {
  // The zones of all azimuths laid end to end; azimuth_start is needed to tell them apart.
  std::vector<RangeZone> zones;
  // With 2 zones at azimuth 0 and 3 at azimuth 1 the entries begin 0, 2, 5, and azimuth 1 owns
  // zones 2 to 4. Equal neighbours mean an azimuth without zones. The extra last entry lets
  // azimuth 359 use the same formula. A default-constructed segment has no entries, so it must be
  // filled before indexing.
  std::vector<size_t> azimuth_start;  // 361 entries: zones of azimuth i are [start[i], start[i+1])
  friend bool operator==(const ClutterMapSegment&, const ClutterMapSegment&) = default;
};
struct ClutterFilterMap {
  uint16_t generation_date = 0;
  uint16_t generation_minutes = 0;
  std::vector<ClutterMapSegment> segments;
  size_t trailing_bytes = 0;
  friend bool operator==(const ClutterFilterMap&, const ClutterFilterMap&) = default;
};
[[nodiscard]] Decoded<ClutterFilterMap> decode_clutter_filter_map(Bytes body);

// ---- PRF data (32)

struct WaveformPrfs {
  WaveformType waveform;
  // The unit is millihertz, not megahertz: 1282000 is 1282 Hz. PRF number n sits at index n - 1,
  // so a number of 0 must be ruled out before the subtraction.
  std::vector<uint32_t> prfs_mhz;  // millihertz; entry 0 is PRF number 1
  friend bool operator==(const WaveformPrfs&, const WaveformPrfs&) = default;
};
struct RdaPrfData {
  // Held beside the vector; loops should go by waveforms.size().
  uint16_t number_of_waveforms = 0;
  std::vector<WaveformPrfs> waveforms;
  friend bool operator==(const RdaPrfData&, const RdaPrfData&) = default;
};
[[nodiscard]] Decoded<RdaPrfData> decode_prf_data(Bytes body);

// ---- RDA log data (33)

inline constexpr uint64_t RDA_LOG_LIMIT = 67'108'864;

struct RdaLogData {
  uint32_t version = 0;
  std::string identifier;
  uint32_t data_version = 0;
  // Says how the log was packed in the message; data is already unpacked whatever the value.
  uint32_t compression = 0;  // 0 none, 1 gzip, 2 bzip2, 3 ZIP
  uint32_t compressed_size = 0;
  // Comes from the message, so it need not match data.size(), which is the length to use when
  // reading the log.
  uint32_t decompressed_size = 0;  // as stored
  std::vector<std::byte> data;     // the decompressed log
  friend bool operator==(const RdaLogData&, const RdaLogData&) = default;

  // Decodes a Message 33 body, decompressing the log, never producing more than `limit` bytes;
  // gives the record and its decoded size.
  [[nodiscard]] static Decoded<std::pair<RdaLogData, uint64_t>> decode_limited(Bytes body,
                                                                              uint64_t limit);
};

}  // namespace mirvok_radar_io_nexrad::messages
