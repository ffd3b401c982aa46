// Field lists of the Level II metadata records: each record names itself and lists its fields
// (name, member) once, each enumeration its variant names, and one generic walker (the JSON form
// of the format metadata) renders any of them. A record without a list here does not render.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_io_nexrad::describe {

// Holding the pointer to member, rather than a getter, lets a walker write record.*member and
// choose the rendering from M at compile time. The name is a view, so it must refer to storage
// that outlives the Field; the macros below pass string literals.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};
// T and M are deduced from the pointer, so a list entry spells neither type. It is constexpr
// because the results are stored in the static constexpr tuple of a Record.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

// Record<T>: `name` and `fields` (a tuple of Field). Newtype<T>: a one-value wrapper shown as
// {name: value}. Table<T>: a table-driven record (its values follow the rows of `rows`).
// Enum<E>: the variant names in declaration order. Variant<V>: the names of V's alternatives.
template <class T>
struct Record;
template <class T>
struct Newtype;
template <class T>
struct Table;
// A name is tied to its enumerator by position alone, so adding, removing or reordering an
// enumerator needs the same change in its list. Nothing here checks the spelling or the count.
template <class E>
struct Enum;
// Entry i names alternative i of the variant, so the list has to follow the order of the variant's
// template arguments.
template <class V>
struct Variant;

// The primary templates are declared but not defined, so for a type without a specialization the
// nested member is ill-formed and the concept is simply false, not a compile error. A
// specialization must be seen before the concept is first tested for its type, because the answer
// for a given type may not change later in a program.
template <class T>
concept IsRecord = requires { Record<T>::fields; };
// Record and Table specializations have a `name` too, but the test looks at Newtype<T> itself, so
// a record is not taken for a newtype.
template <class T>
concept IsNewtype = requires { Newtype<T>::name; };
template <class T>
concept IsTable = requires { Table<T>::rows; };
template <class E>
concept IsEnum = requires { Enum<E>::names; };

// The name after the last "::".
consteval std::string_view bare_name(std::string_view qualified) {
  // With "m::AuxiliaryPower" the last "::" is at index 1, so the text from index 3 is kept:
  // "AuxiliaryPower". The search runs from the end, so of several qualifiers the last one counts,
  // and a name without "::" comes back whole.
  const size_t at = qualified.rfind("::");
  return at == std::string_view::npos ? qualified : qualified.substr(at + 2);
}

// Use it inside this namespace, where Record is declared, and with a complete type, since the
// member pointers need one. #Type gives the type as spelled at the use, alias included, and
// bare_name strips the qualifier. The tuple keeps the order of the arguments, so that order is the
// one a walker meets. The alias R is there for MIRVOK_FIELD.
#define MIRVOK_RECORD(Type, ...)                                  \
  template <>                                                     \
  struct Record<Type> {                                           \
    using R = Type;                                               \
    static constexpr std::string_view name = bare_name(#Type);               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }
// Works only among the arguments of MIRVOK_RECORD, whose alias R it needs. MIRVOK_FIELD(state)
// becomes field("state", &R::state), so renaming a member renames the listed field as well.
#define MIRVOK_FIELD(member) field(#member, &R::member)
// `value` here is a pointer to the wrapped member, not the wrapped value, so the member itself may
// have another name: two of the uses below wrap one called `bits`. The listed name comes from the
// type, not from the member.
#define MIRVOK_NEWTYPE(Type, member)                    \
  template <>                                           \
  struct Newtype<Type> {                                \
    static constexpr std::string_view name = bare_name(#Type);     \
    static constexpr auto value = &Type::member;        \
  }
// to_array takes the length from the list, so adding a name needs no size to be kept in step.
// Unlike the record and newtype macros it stores no type name.
#define MIRVOK_ENUM(Type, ...)                                                      \
  template <>                                                                       \
  struct Enum<Type> {                                                               \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

namespace m = messages;
namespace md = metadata;

// ---- RDA status
MIRVOK_ENUM(m::RdaStateKind, "StartUp", "Standby", "Restart", "Operate", "Playback", "OfflineOperate", "Unknown");
MIRVOK_ENUM(m::OperabilityKind, "OnLine", "MaintenanceActionRequired", "MaintenanceActionMandatory",
            "CommandedShutDown", "Inoperable", "Unknown");
MIRVOK_ENUM(m::ControlStatusKind, "LocalOnly", "RemoteOnly", "Either", "Unknown");
MIRVOK_ENUM(m::ControlAuthorizationKind, "NoAction", "LocalControlRequested", "RemoteControlRequested", "Unknown");
MIRVOK_ENUM(m::OperationalModeKind, "Test", "Operational", "Maintenance", "Unknown");
MIRVOK_ENUM(m::EnableStatusKind, "Enabled", "Disabled", "Unknown");
MIRVOK_ENUM(m::CommandAcknowledgmentKind, "None", "RemoteVcpReceived", "BypassMapReceived", "CensorZonesReceived",
            "RedundantChannelControlAccepted", "Unknown");
MIRVOK_ENUM(m::ChannelControlStatusKind, "Controlling", "NonControlling", "Unknown");
MIRVOK_ENUM(m::SpotBlankingKind, "NotInstalled", "Enabled", "Disabled", "Unknown");
// "StateUnknown" and "Unknown" are two variants, at positions 3 and 4 of the list. Merging them
// would shift the names against the enumerators.
MIRVOK_ENUM(m::TransitionPowerSourceKind, "NotInstalled", "Off", "Ok", "StateUnknown", "Unknown");
MIRVOK_ENUM(m::RmsControlKind, "NonRms", "RmsInControl", "RdaInControl", "Unknown");
MIRVOK_ENUM(m::PerformanceCheckStatusKind, "NoCommandPending", "ForcePerformanceCheckPending", "InProgress", "Unknown");
// The one status enumeration in this group without an "Unknown" entry. Its value is listed next to
// the pattern number by the VcpSelection record below.
MIRVOK_ENUM(m::VcpSelection::Kind, "NoPattern", "Local", "Remote");
MIRVOK_NEWTYPE(m::AuxiliaryPower, value);
MIRVOK_NEWTYPE(m::DataTransmission, value);
MIRVOK_NEWTYPE(m::AlarmSummary, value);
MIRVOK_NEWTYPE(m::LegacyAlarmSummary, value);
MIRVOK_NEWTYPE(m::ScanDataFlags, value);
MIRVOK_NEWTYPE(m::ClutterMitigationDecision, value);
MIRVOK_NEWTYPE(m::SignalProcessingOptions, value);
MIRVOK_NEWTYPE(m::RdaBuild, value);
// The state and the calibration flag are listed apart here, whereas the RDA status variables in
// metadata_messages.cc write both through a single code().
MIRVOK_RECORD(m::OperabilityStatus, MIRVOK_FIELD(state), MIRVOK_FIELD(automatic_calibration_disabled));
// Kind and number stay two fields in this form. The status variables instead write one signed
// number from code(), negative when the pattern was selected locally.
MIRVOK_RECORD(m::VcpSelection, MIRVOK_FIELD(kind), MIRVOK_FIELD(number));
MIRVOK_RECORD(m::MapGenerationTime, MIRVOK_FIELD(date), MIRVOK_FIELD(minutes));
// The fields stand in the order of the message's halfwords, as written out by rda_status_fields in
// metadata_messages.cc. A generation time is one entry here although it covers two halfwords, the
// date and the minutes.
MIRVOK_RECORD(m::LegacyRdaStatus, MIRVOK_FIELD(rda_state), MIRVOK_FIELD(operability), MIRVOK_FIELD(control_status),
              MIRVOK_FIELD(auxiliary_power), MIRVOK_FIELD(average_transmitter_power),
              MIRVOK_FIELD(reflectivity_calibration_correction_raw), MIRVOK_FIELD(data_transmission),
              MIRVOK_FIELD(volume_coverage_pattern), MIRVOK_FIELD(control_authorization),
              MIRVOK_FIELD(interference_detection_rate), MIRVOK_FIELD(operational_mode),
              MIRVOK_FIELD(interference_suppression_unit), MIRVOK_FIELD(archive_ii_status),
              MIRVOK_FIELD(archive_ii_remaining_capacity), MIRVOK_FIELD(alarm_summary),
              MIRVOK_FIELD(command_acknowledgment), MIRVOK_FIELD(channel_control), MIRVOK_FIELD(spot_blanking),
              MIRVOK_FIELD(bypass_map_generation), MIRVOK_FIELD(notch_width_map_generation),
              MIRVOK_FIELD(transition_power_source), MIRVOK_FIELD(rms_control), MIRVOK_FIELD(alarm_codes));
// Members that both layouts share have the same names as in LegacyRdaStatus, which lets generic
// code visit either one. The last three entries may have no value in a message, and the status
// variables then leave them out.
MIRVOK_RECORD(m::OrdaRdaStatus, MIRVOK_FIELD(rda_state), MIRVOK_FIELD(operability), MIRVOK_FIELD(control_status),
              MIRVOK_FIELD(auxiliary_power), MIRVOK_FIELD(average_transmitter_power),
              MIRVOK_FIELD(horizontal_reflectivity_calibration_correction), MIRVOK_FIELD(data_transmission),
              MIRVOK_FIELD(volume_coverage_pattern), MIRVOK_FIELD(control_authorization), MIRVOK_FIELD(rda_build),
              MIRVOK_FIELD(operational_mode), MIRVOK_FIELD(super_resolution),
              MIRVOK_FIELD(clutter_mitigation_decision), MIRVOK_FIELD(scan_data_flags), MIRVOK_FIELD(alarm_summary),
              MIRVOK_FIELD(command_acknowledgment), MIRVOK_FIELD(channel_control), MIRVOK_FIELD(spot_blanking),
              MIRVOK_FIELD(bypass_map_generation), MIRVOK_FIELD(clutter_filter_map_generation),
              MIRVOK_FIELD(vertical_reflectivity_calibration_correction), MIRVOK_FIELD(transition_power_source),
              MIRVOK_FIELD(rms_control), MIRVOK_FIELD(performance_check), MIRVOK_FIELD(alarm_codes),
              MIRVOK_FIELD(signal_processing_options), MIRVOK_FIELD(downloaded_pattern_number),
              MIRVOK_FIELD(status_version));
template <>
struct Variant<m::RdaStatus> {
  // Written by hand, as there is no macro for variants. The two names must stand in the order in
  // which RdaStatus lists its legacy and ORDA alternatives.
  static constexpr std::array<std::string_view, 2> names = {"Legacy", "Orda"};
};

// ---- Clutter censor zones, bypass map, clutter filter map, PRF data
MIRVOK_ENUM(m::OperatorSelectKind, "BypassFilter", "BypassMapInControl", "ForceFilter", "Unknown");
// The layout fixes the number of radials written for a segment: 256 for "Legacy" and 360 for
// "Current".
MIRVOK_ENUM(m::BypassMapLayout, "Current", "Legacy");
MIRVOK_RECORD(m::CensorZone, MIRVOK_FIELD(start_range_km), MIRVOK_FIELD(stop_range_km),
              MIRVOK_FIELD(start_azimuth_deg), MIRVOK_FIELD(stop_azimuth_deg), MIRVOK_FIELD(elevation_segment),
              MIRVOK_FIELD(operator_select));
MIRVOK_RECORD(m::ClutterCensorZones, MIRVOK_FIELD(regions));
MIRVOK_RECORD(m::BypassMapSegment, MIRVOK_FIELD(segment_number), MIRVOK_FIELD(radials));
// trailing_bytes is a count, not the bytes: collect in metadata_messages.cc uses it to cut that
// many bytes from the end of the message body.
MIRVOK_RECORD(m::ClutterFilterBypassMap, MIRVOK_FIELD(layout), MIRVOK_FIELD(generation_date),
              MIRVOK_FIELD(generation_minutes), MIRVOK_FIELD(segments), MIRVOK_FIELD(trailing_bytes));
MIRVOK_RECORD(m::RangeZone, MIRVOK_FIELD(op_code), MIRVOK_FIELD(end_range_km));
// zones is one flat list for the whole segment. azimuth_start holds indexes into it, with one
// closing entry, so azimuth i owns the zones from azimuth_start[i] up to, but not including,
// azimuth_start[i + 1].
MIRVOK_RECORD(m::ClutterMapSegment, MIRVOK_FIELD(zones), MIRVOK_FIELD(azimuth_start));
MIRVOK_RECORD(m::ClutterFilterMap, MIRVOK_FIELD(generation_date), MIRVOK_FIELD(generation_minutes),
              MIRVOK_FIELD(segments), MIRVOK_FIELD(trailing_bytes));
// The suffix mhz means millihertz: the variable written from the same values has the unit mHz.
MIRVOK_RECORD(m::WaveformPrfs, MIRVOK_FIELD(waveform), MIRVOK_FIELD(prfs_mhz));
MIRVOK_RECORD(m::RdaPrfData, MIRVOK_FIELD(number_of_waveforms), MIRVOK_FIELD(waveforms));

// ---- Volume coverage pattern
MIRVOK_ENUM(m::PatternTypeKnown, "ConstantElevationCut");
// The Known enumerations cover just the codes that have a meaning, hence no "Unknown" entry. For
// waveforms and channel configurations, fm301_attrs.cc shows the field as a variant with the Known
// enumeration as its first alternative; other codes are kept as numbers.
MIRVOK_ENUM(m::DopplerVelocityResolutionKnown, "HalfMetrePerSecond", "OneMetrePerSecond");
MIRVOK_ENUM(m::PulseWidthKnown, "Short", "Long");
MIRVOK_ENUM(m::ChannelConfigurationKnown, "ConstantPhase", "RandomPhase", "Sz2Phase");
MIRVOK_ENUM(m::WaveformTypeKnown, "ContiguousSurveillance", "ContiguousDopplerWithAmbiguityResolution",
            "ContiguousDopplerWithoutAmbiguityResolution", "Batch", "StaggeredPulsePair");
// This and the next three are records with one field, not newtypes, so their word appears under
// the key "code". The words are listed undecoded; fm301_attrs.cc picks single bits out of three of
// them.
MIRVOK_RECORD(m::VcpSequencing, MIRVOK_FIELD(code));
MIRVOK_RECORD(m::VcpSupplemental, MIRVOK_FIELD(code));
MIRVOK_RECORD(m::SuperResolutionControl, MIRVOK_FIELD(code));
MIRVOK_RECORD(m::CutSupplemental, MIRVOK_FIELD(code));
MIRVOK_RECORD(m::SnrThresholds, MIRVOK_FIELD(reflectivity), MIRVOK_FIELD(velocity), MIRVOK_FIELD(spectrum_width),
              MIRVOK_FIELD(differential_reflectivity), MIRVOK_FIELD(differential_phase),
              MIRVOK_FIELD(correlation_coefficient));
MIRVOK_RECORD(m::DopplerSector, MIRVOK_FIELD(edge_angle_deg), MIRVOK_FIELD(prf_number), MIRVOK_FIELD(pulse_count));
// Nested types such as SnrThresholds, DopplerSector and CutSupplemental have their own lists
// above. A new nested type needs one as well before the cut can render.
MIRVOK_RECORD(m::VcpCut, MIRVOK_FIELD(elevation_angle_deg), MIRVOK_FIELD(channel_configuration),
              MIRVOK_FIELD(waveform), MIRVOK_FIELD(super_resolution), MIRVOK_FIELD(surveillance_prf_number),
              MIRVOK_FIELD(surveillance_pulse_count), MIRVOK_FIELD(azimuth_rate_deg_per_s),
              MIRVOK_FIELD(snr_threshold_db), MIRVOK_FIELD(doppler_sectors), MIRVOK_FIELD(supplemental),
              MIRVOK_FIELD(ebc_angle_deg));
// number_of_cuts is listed beside cuts because it is a field of its own, not the length of that
// list, and the two can differ.
MIRVOK_RECORD(m::VolumeCoveragePattern, MIRVOK_FIELD(message_size), MIRVOK_FIELD(pattern_type),
              MIRVOK_FIELD(pattern_number), MIRVOK_FIELD(number_of_cuts), MIRVOK_FIELD(version),
              MIRVOK_FIELD(clutter_map_group), MIRVOK_FIELD(doppler_velocity_resolution), MIRVOK_FIELD(pulse_width),
              MIRVOK_FIELD(sequencing), MIRVOK_FIELD(supplemental), MIRVOK_FIELD(cuts));

// ---- Table-driven messages: a value per row; rows of one record part form a nested record.
template <>
struct Table<m::PerformanceMaintenance> {
  static constexpr std::string_view name = "PerformanceMaintenance";
  // A reference, so the table is not copied. Value i of the record belongs to row i, which means
  // that a row added, removed or moved changes the meaning of every later value.
  static constexpr const auto& rows = m::PERFORMANCE_TABLE;
};
template <>
struct Table<m::RdaAdaptationData> {
  static constexpr std::string_view name = "RdaAdaptationData";
  // Same pairing by position as above, with the table that also names the adaptation variables.
  static constexpr const auto& rows = m::ADAPTATION_TABLE;
};

// ---- Message 31 constant blocks and the per-sweep elevation data
MIRVOK_NEWTYPE(m::SpotBlankingStatus, bits);
// The wrapped member is called bits, but the shown form has just the type's name as its key.
MIRVOK_NEWTYPE(m::ProcessingStatus, bits);
MIRVOK_RECORD(m::VolumeDataBlock, MIRVOK_FIELD(block_size), MIRVOK_FIELD(version_major), MIRVOK_FIELD(version_minor),
              MIRVOK_FIELD(latitude_deg), MIRVOK_FIELD(longitude_deg), MIRVOK_FIELD(site_height_m),
              MIRVOK_FIELD(feedhorn_height_m), MIRVOK_FIELD(calibration_constant_db),
              MIRVOK_FIELD(horizontal_shv_tx_power_kw), MIRVOK_FIELD(vertical_shv_tx_power_kw),
              MIRVOK_FIELD(system_differential_reflectivity_db), MIRVOK_FIELD(initial_system_differential_phase_deg),
              MIRVOK_FIELD(vcp_number), MIRVOK_FIELD(processing_status), MIRVOK_FIELD(zdr_bias_estimate_raw));
MIRVOK_RECORD(m::ElevationDataBlock, MIRVOK_FIELD(block_size), MIRVOK_FIELD(atmospheric_attenuation_raw),
              MIRVOK_FIELD(calibration_constant_db));
MIRVOK_RECORD(m::RadialDataBlock, MIRVOK_FIELD(block_size), MIRVOK_FIELD(unambiguous_range_raw),
              MIRVOK_FIELD(horizontal_noise_level_dbm), MIRVOK_FIELD(vertical_noise_level_dbm),
              MIRVOK_FIELD(nyquist_velocity_raw), MIRVOK_FIELD(radial_flags),
              MIRVOK_FIELD(horizontal_calibration_constant_dbz), MIRVOK_FIELD(vertical_calibration_constant_dbz));
MIRVOK_RECORD(md::RadialConstants, MIRVOK_FIELD(radar_identifier), MIRVOK_FIELD(azimuth_number), MIRVOK_FIELD(spare),
              MIRVOK_FIELD(azimuth_resolution_code), MIRVOK_FIELD(radial_status_code),
              MIRVOK_FIELD(cut_sector_number), MIRVOK_FIELD(spot_blanking), MIRVOK_FIELD(azimuth_indexing_raw),
              MIRVOK_FIELD(elevation), MIRVOK_FIELD(volume), MIRVOK_FIELD(radial));
// sweep_index and elevation_number are both needed: the index is the sweep's place in the volume,
// while the elevation number names the pattern's cut. They drift apart when a tilt is skipped or
// repeated.
MIRVOK_RECORD(md::SweepElevationData, MIRVOK_FIELD(sweep_index), MIRVOK_FIELD(elevation_number),
              MIRVOK_FIELD(elevation_angle_deg), MIRVOK_FIELD(elevation), MIRVOK_FIELD(volume), MIRVOK_FIELD(radial),
              MIRVOK_FIELD(zdr_bias_estimate_db), MIRVOK_FIELD(radials));

// ---- The metadata record itself
MIRVOK_RECORD(passthrough::NexradMetadata, MIRVOK_FIELD(volume_header_time), MIRVOK_FIELD(rda_status),
              MIRVOK_FIELD(performance), MIRVOK_FIELD(vcp), MIRVOK_FIELD(adaptation), MIRVOK_FIELD(clutter_filter_map),
              MIRVOK_FIELD(bypass_map), MIRVOK_FIELD(clutter_censor_zones), MIRVOK_FIELD(prf),
              MIRVOK_FIELD(per_sweep_elevation_data), MIRVOK_FIELD(build), MIRVOK_FIELD(errors));

#undef MIRVOK_RECORD
#undef MIRVOK_FIELD
#undef MIRVOK_NEWTYPE
#undef MIRVOK_ENUM

}  // namespace mirvok_radar_io_nexrad::describe
