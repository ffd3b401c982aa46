/*
 * Gathers the metadata messages of a Level II volume and writes them out as extra variables.
 * handle copies a message's raw bytes and passes it to collect, which decodes it, drops repeated
 * copies and files it in a list by type, or counts why it was not filed. After the messages have
 * been handled, attach turns the lists into variables through append_variables and then sets the
 * sweeps' pulse parameters from the same records. Message kinds that recur become rows along a
 * message dimension, while patterns, maps and tables get a set of variables for each copy.
 */
#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"

#include <algorithm>
#include <limits>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/passthrough/conventions.h"
#include "mirvok_radar_io_nexrad/passthrough/pulse_params.h"

namespace mirvok_radar_io_nexrad::passthrough {

using namespace messages;

namespace {

// Counts above the range stop at 65535 instead of wrapping: a plain cast would turn 70000 into
// 4464.
uint16_t sat16(uint64_t n) { return static_cast<uint16_t>(std::min<uint64_t>(n, 65535)); }

// Builds the source reference for a variable's attributes; icd("Table XI", "halfword 1") gives
// "ICD 2620002AA Table XI halfword 1".
std::string icd(std::string_view table, std::string_view place) {
  return fmt::format("ICD 2620002AA {} {}", table, place);
}

// ---- table-driven messages (3, 18)

MessageValue table_value(const TableValue& v) {
  return std::visit(
      [](const auto& x) -> MessageValue {
        using T = std::decay_t<decltype(x)>;
        // The branch is chosen at compile time from the type of the alternative. Text passes
        // through, an optional bool becomes a Flag so that its empty state is kept, and the two
        // vector types become arrays. Everything else has to be a number that ScalarValue accepts,
        // so a new alternative of another kind needs its own branch.
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, std::optional<bool>>) return Flag{x};
        else if constexpr (std::is_same_v<T, std::vector<uint16_t>> || std::is_same_v<T, std::vector<float>>)
          return ArrayBuf(x);
        else return ScalarValue(x);
      },
      v);
}

// Value i is described by row i of the table, so the decoder and the table have to agree on the
// order.
template <size_t N>
Fields table_fields(const std::array<TableField, N>& table, const std::vector<TableValue>& values) {
  Fields f;
  f.reserve(N);
  // Stops at the shorter of the two: a record with fewer values than the table has rows gives
  // fewer fields, with no padding.
  for (size_t i = 0; i < N && i < values.size(); ++i) {
    f.push_back({table[i].name, table[i].long_name, table[i].units, table[i].place, table_value(values[i])});
  }
  return f;
}

// ---- RDA status (2)

Fields rda_status_fields(const RdaStatus& status) {
  // Fields are added in halfword order. The two layouts agree on most halfwords but differ at 6,
  // 10, 12 to 14, 21 to 23 and 26, which is why shared visits and layout branches alternate below
  // instead of forming two separate lists.
  Fields f;
  auto add = [&](std::string_view name, std::string_view long_name, std::string_view units,
                 uint16_t halfword, MessageValue v) {
    f.push_back({name, long_name, units, FieldPlace::halfword(halfword), std::move(v)});
  };
  auto u16 = [](uint16_t v) { return MessageValue(ScalarValue(v)); };
  // Generic, because the two status types are read through equal member names. A member renamed in
  // one of them stops this from compiling.
  auto common_head = [&](const auto& s) {
    add("rda_status", "RDA status", "", 1, u16(s.rda_state.code));
    add("operability_status", "Operability status", "", 2, u16(s.operability.code()));
    add("control_status", "Control status", "", 3, u16(s.control_status.code));
    add("auxiliary_power_generator_state", "Auxiliary power generator state", "", 4, u16(s.auxiliary_power.value));
    add("average_transmitter_power", "Average transmitter power", "W", 5, u16(s.average_transmitter_power));
  };
  if (const auto* l = std::get_if<LegacyRdaStatus>(&status)) {
    common_head(*l);
    add("reflectivity_calibration_correction",
        "Reflectivity calibration correction, as sent (ICD 2620002B gives no scale)", "", 6,
        ScalarValue(l->reflectivity_calibration_correction_raw));
  } else {
    // The variant holds one of two layouts, so once get_if has ruled out the legacy one, this get
    // finds its type.
    const auto& o = std::get<OrdaRdaStatus>(status);
    common_head(o);
    add("horizontal_reflectivity_calibration_correction",
        "Horizontal reflectivity calibration correction (delta dBZ0)", "dB", 6,
        ScalarValue(o.horizontal_reflectivity_calibration_correction));
  }
  std::visit(
      [&](const auto& s) {
        add("data_transmission_enabled", "Data transmission enabled", "", 7, u16(s.data_transmission.value));
        // Goes through ScalarValue and not u16, because the code is signed: u16 would turn -35
        // into 65501.
        add("volume_coverage_pattern", "Volume coverage pattern number (negative when selected locally)", "",
            8, ScalarValue(s.volume_coverage_pattern.code()));
        add("rda_control_authorization", "RDA control authorization", "", 9, u16(s.control_authorization.code));
      },
      status);
  if (const auto* l = std::get_if<LegacyRdaStatus>(&status)) {
    add("interference_detection_rate", "Interference detection rate (pulses per second)", "s-1", 10,
        u16(l->interference_detection_rate));
    add("operational_mode", "Operational mode", "", 11, u16(l->operational_mode.code));
    add("interference_suppression_unit", "Interference suppression unit", "", 12,
        u16(l->interference_suppression_unit.code));
    add("archive_ii_status", "Archive II status", "", 13, u16(l->archive_ii_status));
    add("archive_ii_remaining_capacity", "Archive II estimated remaining capacity (volume scans)", "", 14,
        u16(l->archive_ii_remaining_capacity));
  } else {
    const auto& o = std::get<OrdaRdaStatus>(status);
    add("rda_build_number", "RDA build number", "", 10, u16(o.rda_build.value));
    add("operational_mode", "Operational mode", "", 11, u16(o.operational_mode.code));
    add("super_resolution_status", "Super resolution status", "", 12, u16(o.super_resolution.code));
    add("clutter_mitigation_decision_status", "Clutter mitigation decision status", "", 13,
        u16(o.clutter_mitigation_decision.value));
    add("rda_scan_and_data_flags", "RDA scan and data flags (AVSET, EBC, RDA log data, time series recording)",
        "", 14, u16(o.scan_data_flags.value));
  }
  std::visit(
      [&](const auto& s) {
        add("rda_alarm_summary", "RDA alarm summary", "", 15, u16(s.alarm_summary.value));
        add("command_acknowledgment", "Command acknowledgment", "", 16, u16(s.command_acknowledgment.code));
        add("channel_control_status", "Channel control status", "", 17, u16(s.channel_control.code));
        add("spot_blanking_status", "Spot blanking status", "", 18, u16(s.spot_blanking.code));
        add("bypass_map_generation_date", "Bypass map generation date (days, 1 January 1970 = 1)", "", 19,
            u16(s.bypass_map_generation.date));
        add("bypass_map_generation_time", "Bypass map generation time (minutes after midnight UTC)", "min", 20,
            u16(s.bypass_map_generation.minutes));
      },
      status);
  if (const auto* l = std::get_if<LegacyRdaStatus>(&status)) {
    add("notch_width_map_generation_date", "Notch width map generation date (days, 1 January 1970 = 1)", "",
        21, u16(l->notch_width_map_generation.date));
    add("notch_width_map_generation_time", "Notch width map generation time (minutes after midnight UTC)",
        "min", 22, u16(l->notch_width_map_generation.minutes));
  } else {
    const auto& o = std::get<OrdaRdaStatus>(status);
    add("clutter_filter_map_generation_date", "Clutter filter map generation date (days, 1 January 1970 = 1)",
        "", 21, u16(o.clutter_filter_map_generation.date));
    add("clutter_filter_map_generation_time",
        "Clutter filter map generation time (minutes after midnight UTC)", "min", 22,
        u16(o.clutter_filter_map_generation.minutes));
    add("vertical_reflectivity_calibration_correction",
        "Vertical reflectivity calibration correction (delta dBZ0)", "dB", 23,
        ScalarValue(o.vertical_reflectivity_calibration_correction));
  }
  std::visit(
      [&](const auto& s) {
        add("transition_power_source_status", "Transition power source status", "", 24,
            u16(s.transition_power_source.code));
        add("rms_control_status", "RMS control status", "", 25, u16(s.rms_control.code));
      },
      status);
  // Looked up once for the four ORDA fields that follow; the pointer is null for a legacy status
  // and each use tests it first.
  const OrdaRdaStatus* orda = std::get_if<OrdaRdaStatus>(&status);
  if (orda) add("performance_check_status", "Performance check status", "", 26, u16(orda->performance_check.code));
  std::visit(
      [&](const auto& s) {
        // The one array among the status fields. It is copied into a vector because ArrayBuf is
        // built from one.
        add("alarm_codes", "RDA alarm codes (bit 15 set: alarm cleared; 0: slot unused)", "", 27,
            ArrayBuf(std::vector<uint16_t>(s.alarm_codes.begin(), s.alarm_codes.end())));
      },
      status);
  // This and the next two fields may have no value even in an ORDA status. They are then left out,
  // not written as 0, since 0 can be a real value: for the pattern number it means none.
  if (orda && orda->signal_processing_options) {
    add("signal_processor_options", "Signal processor options", "", 41, u16(orda->signal_processing_options->value));
  }
  if (orda && orda->downloaded_pattern_number) {
    add("downloaded_pattern_number", "Remote VCP number the RDA acknowledges (0 for none)", "", 59,
        u16(*orda->downloaded_pattern_number));
  }
  if (orda && orda->status_version) {
    add("status_version", "RDA status message version", "", 60, u16(*orda->status_version));
  }
  return f;
}

void rda_status_rows(const std::vector<Kept<RdaStatus>>& list, std::vector<ExtraVariable>& out,
                     ReferenceMs reference) {
  // Without a status message there are no variables, so no dimension of length zero appears in the
  // output.
  if (list.empty()) return;
  const std::string dim = "nexrad_rda_status";
  std::vector<Fields> all;
  std::vector<MessageHeader> headers;
  std::vector<std::string> layouts;
  // The three lists are filled in one loop so that index i means the same message in each of them,
  // and thus in each variable along the dimension.
  for (const auto& m : list) {
    all.push_back(rda_status_fields(m.record));
    headers.push_back(m.header);
    layouts.emplace_back(std::holds_alternative<LegacyRdaStatus>(m.record) ? "legacy" : "orda");
  }
  push_time_and_channels(out, headers, dim, "RDA status message", reference);
  VariableAttrs layout_attrs;
  layout_attrs.emplace_back(
      "long_name",
      AttrValue("Table IV layout: orda (ICD 2620002AA) or legacy (ICD 2620002B), from the message header channel byte"));
  out.push_back(vector(dim + "_layout", dim, std::move(layouts), std::move(layout_attrs)));
  // The messages may mix both layouts, so a column's field may be absent from some rows; a legacy
  // status has no rda_build_number, for instance.
  for (Column& c : columns(all)) {
    VariableAttrs a = attrs(c.units, c.long_name, fmt::format("ICD 2620002 Table IV {}", c.place.text()));
    // The fill value is declared only for a column that holds it. Otherwise a status that really
    // sent 65535 would be read as missing.
    if (c.holds_fill && c.kind == Column::Kind::U16) a.emplace_back("_FillValue", AttrValue(ScalarValue(uint16_t{65535})));
    if (c.holds_fill && c.kind == Column::Kind::I16) a.emplace_back("_FillValue", AttrValue(ScalarValue(int16_t{-32768})));
    std::string name = fmt::format("{}_{}", dim, c.name);
    // The alarm codes are the only array field, so the second dimension can have a fixed name.
    // Another array field would need a dimension of its own, as its width could differ.
    if (c.kind == Column::Kind::Rows) {
      out.push_back(matrix(std::move(name), {dim, dim + "_alarm_slot"}, list.size(), c.width, std::move(c.values),
                           std::move(a)));
    } else {
      out.push_back(vector(std::move(name), dim, std::move(c.values), std::move(a)));
    }
  }
}

// ---- volume coverage pattern (5, 7)

std::vector<ExtraVariable> vcp_variables(const MessageHeader& header, const VolumeCoveragePattern& p) {
  // Header words become scalar variables, per-cut values become vectors along the cut dimension,
  // and the Doppler sectors become matrices of cut by sector. All per-cut variables follow the
  // order of p.cuts, so one index selects the same cut in each.
  std::vector<ExtraVariable> v;
  const std::string cut_dim = "nexrad_vcp_cut";
  const std::string sector_dim = "nexrad_vcp_sector";
  v.push_back(scalar_variable("nexrad_vcp_message_type", ScalarValue(header.message_type),
                              attrs("", "Message type (5 RDA to RPG, 7 RPG to RDA)", icd("Table II", "message header"))));
  // Adds one scalar named with the common prefix. The prefix matters later: append_variables
  // passes the same "nexrad_vcp_" to push_copy together with these variables.
  auto head = [&](std::string_view suffix, ScalarValue value, std::string_view long_name, std::string_view place) {
    v.push_back(scalar_variable(fmt::format("nexrad_vcp_{}", suffix), value, attrs("", long_name, icd("Table XI", place))));
  };
  head("message_size", p.message_size, "Message size in halfwords", "halfword 1");
  head("pattern_type", icd_code(p.pattern_type), "Pattern type", "halfword 2");
  head("pattern_number", p.pattern_number, "Pattern number", "halfword 3");
  // The count as the message states it. The length of the cut dimension comes from p.cuts instead.
  head("number_of_cuts", p.number_of_cuts, "Number of elevation cuts", "halfword 4");
  head("version", p.version, "VCP version", "halfword 5 byte 0");
  head("clutter_map_group", p.clutter_map_group, "Clutter map group number", "halfword 5 byte 1");
  head("doppler_velocity_resolution", icd_code(p.doppler_velocity_resolution),
       "Doppler velocity resolution code (2 = 0.5 m/s, 4 = 1.0 m/s)", "halfword 6 byte 0");
  head("pulse_width", icd_code(p.pulse_width), "Pulse width code (2 = short, 4 = long)", "halfword 6 byte 1");
  head("sequencing", p.sequencing.code, "VCP sequencing", "halfword 9");
  head("supplemental_data", p.supplemental.code, "VCP supplemental data", "halfword 10");
  // The element type follows from what the getter returns, so codes stay integers and angles keep
  // their floating type. front() stands inside decltype and is not evaluated, so a pattern without
  // cuts is fine here and gives empty vectors.
  auto cuts = [&](std::string_view suffix, std::string_view units, std::string_view long_name,
                  std::string_view place, auto get) {
    using T = decltype(get(p.cuts.front()));
    std::vector<T> values;
    values.reserve(p.cuts.size());
    for (const VcpCut& c : p.cuts) values.push_back(get(c));
    v.push_back(vector(fmt::format("nexrad_vcp_{}", suffix), cut_dim, std::move(values),
                       attrs(units, long_name, icd("Table XI", place))));
  };
  cuts("elevation_angle", "degree", "Elevation angle", "E1", [](const VcpCut& c) { return c.elevation_angle_deg; });
  cuts("channel_configuration", "", "Channel configuration", "E2 byte 0",
       [](const VcpCut& c) { return icd_code(c.channel_configuration); });
  cuts("waveform_type", "", "Waveform type", "E2 byte 1", [](const VcpCut& c) { return icd_code(c.waveform); });
  cuts("super_resolution_control", "", "Super resolution control bits", "E3 byte 0",
       [](const VcpCut& c) { return c.super_resolution.code; });
  cuts("surveillance_prf_number", "", "Surveillance PRF number", "E3 byte 1",
       [](const VcpCut& c) { return c.surveillance_prf_number; });
  cuts("surveillance_pulse_count", "", "Surveillance pulse count per radial", "E4",
       [](const VcpCut& c) { return c.surveillance_pulse_count; });
  cuts("azimuth_rate", "degree s-1", "Azimuth rate", "E5", [](const VcpCut& c) { return c.azimuth_rate_deg_per_s; });
  cuts("snr_threshold_reflectivity", "dB", "Reflectivity SNR threshold", "E6",
       [](const VcpCut& c) { return c.snr_threshold_db.reflectivity; });
  cuts("snr_threshold_velocity", "dB", "Velocity SNR threshold", "E7",
       [](const VcpCut& c) { return c.snr_threshold_db.velocity; });
  cuts("snr_threshold_spectrum_width", "dB", "Spectrum width SNR threshold", "E8",
       [](const VcpCut& c) { return c.snr_threshold_db.spectrum_width; });
  cuts("snr_threshold_differential_reflectivity", "dB", "Differential reflectivity SNR threshold", "E9",
       [](const VcpCut& c) { return c.snr_threshold_db.differential_reflectivity; });
  cuts("snr_threshold_differential_phase", "dB", "Differential phase SNR threshold", "E10",
       [](const VcpCut& c) { return c.snr_threshold_db.differential_phase; });
  cuts("snr_threshold_correlation_coefficient", "dB", "Correlation coefficient SNR threshold", "E11",
       [](const VcpCut& c) { return c.snr_threshold_db.correlation_coefficient; });
  cuts("cut_supplemental_data", "", "Cut supplemental data", "E15", [](const VcpCut& c) { return c.supplemental.code; });
  cuts("ebc_angle", "degree", "Elevation-based clutter (EBC) angle correction", "E19",
       [](const VcpCut& c) { return c.ebc_angle_deg; });
  auto sectors = [&](std::string_view name, std::string_view units, std::string_view long_name,
                     std::string_view place, auto get) {
    using T = decltype(get(DopplerSector{}));
    std::vector<T> values;
    // Three sectors for each cut, stored cut after cut: sector s of cut c lands at index c * 3 +
    // s. The matrix below declares the same 3, so doppler_sectors must have exactly that many
    // entries.
    values.reserve(p.cuts.size() * 3);
    for (const VcpCut& c : p.cuts) {
      for (const DopplerSector& s : c.doppler_sectors) values.push_back(get(s));
    }
    v.push_back(matrix(std::string(name), {cut_dim, sector_dim}, p.cuts.size(), 3, std::move(values),
                       attrs(units, long_name, icd("Table XI", place))));
  };
  // The three places named are the same field in sectors 1, 2 and 3, whose halfwords lie four
  // apart.
  sectors("nexrad_vcp_doppler_edge_angle", "degree", "Doppler sector clockwise edge angle", "E12, E16, E20",
          [](const DopplerSector& s) { return s.edge_angle_deg; });
  sectors("nexrad_vcp_doppler_prf_number", "", "Doppler PRF number", "E13, E17, E21",
          [](const DopplerSector& s) { return s.prf_number; });
  sectors("nexrad_vcp_doppler_pulse_count", "", "Doppler pulse count per radial", "E14, E18, E22",
          [](const DopplerSector& s) { return s.pulse_count; });
  return v;
}

// ---- censor zones (8), bypass map (13), clutter filter map (15), PRF data (32)

std::vector<ExtraVariable> censor_variables(const ClutterCensorZones& z) {
  std::vector<ExtraVariable> v;
  const std::string dim = "nexrad_clutter_censor_zone";
  // The number of decoded regions, which is also the length of the columns below.
  v.push_back(scalar_variable("nexrad_clutter_censor_number_of_regions", ScalarValue(sat16(z.regions.size())),
                              attrs("", "Number of override regions", icd("Table XII", "halfword 1"))));
  // All columns are 16-bit, whatever type the getter returns, and a region keeps its index across
  // them.
  auto col = [&](std::string_view suffix, std::string_view units, std::string_view long_name,
                 std::string_view place, auto get) {
    std::vector<uint16_t> values;
    values.reserve(z.regions.size());
    for (const CensorZone& r : z.regions) values.push_back(get(r));
    v.push_back(vector(fmt::format("nexrad_clutter_censor_{}", suffix), dim, std::move(values),
                       attrs(units, long_name, icd("Table XII", place))));
  };
  col("start_range", "km", "Start range", "R1", [](const CensorZone& r) { return r.start_range_km; });
  col("stop_range", "km", "Stop range", "R2", [](const CensorZone& r) { return r.stop_range_km; });
  col("start_azimuth", "degree", "Start azimuth", "R3", [](const CensorZone& r) { return r.start_azimuth_deg; });
  col("stop_azimuth", "degree", "Stop azimuth", "R4", [](const CensorZone& r) { return r.stop_azimuth_deg; });
  col("elevation_segment", "", "Elevation segment number", "R5", [](const CensorZone& r) { return r.elevation_segment; });
  col("operator_select_code", "",
      "Operator select code (0 bypass filter, 1 bypass map in control, 2 force filter)", "R6",
      [](const CensorZone& r) { return r.operator_select.code; });
  return v;
}

std::vector<ExtraVariable> bypass_variables(const KeptMap<ClutterFilterBypassMap>& kept) {
  const ClutterFilterBypassMap& m = kept.record;
  // The layout decides both the table that the attributes refer to and the number of radials
  // written below.
  const bool legacy = m.layout == BypassMapLayout::Legacy;
  const std::string table = legacy ? "ICD 2620002B Table IX" : "ICD 2620002AA Table IX";
  auto comment = [&](std::string_view place) { return fmt::format("{} {}", table, place); };
  std::vector<ExtraVariable> v;
  v.push_back(variable("nexrad_bypass_map_layout", {}, std::vector<std::string>{legacy ? "legacy" : "current"},
                       attrs("", "Table IX revision: current (360 radials of 1 degree) or legacy (256 radials of 1.40625 degrees)",
                             comment("layout"))));
  // The date and the minutes can each be absent on their own. The variable is then omitted, so
  // that no invented time appears.
  if (m.generation_date) {
    v.push_back(scalar_variable("nexrad_bypass_map_generation_date", ScalarValue(*m.generation_date),
                                attrs("", "Generation date (days, 1 January 1970 = 1)", comment("halfword 1"))));
  }
  if (m.generation_minutes) {
    v.push_back(scalar_variable("nexrad_bypass_map_generation_time", ScalarValue(*m.generation_minutes),
                                attrs("min", "Generation time (minutes after midnight UTC)", comment("halfword 2"))));
  }
  std::vector<uint16_t> numbers;
  for (const BypassMapSegment& s : m.segments) numbers.push_back(s.segment_number);
  v.push_back(vector("nexrad_bypass_map_segment_number", "nexrad_bypass_map_segment", std::move(numbers),
                     attrs("", "Elevation segment number", comment("segment number"))));
  // Fixed by the layout, not by the segments found, so that all segments share one radial
  // dimension.
  const size_t rm = legacy ? 256 : 360;
  std::vector<uint16_t> bins;
  // 32 halfwords are 512 bits for each radial. A segment takes 256 * 32 = 8192 halfwords in the
  // legacy layout and 360 * 32 = 11520 in the current one.
  bins.reserve(m.segments.size() * rm * 32);
  for (const BypassMapSegment& s : m.segments) {
    for (size_t r = 0; r < rm; ++r) {
      // A segment with fewer radials is filled up with zero halfwords, and radials past rm are
      // left out. Either way it adds rm * 32 values, as the shape below requires; a short segment
      // would otherwise shift all later ones.
      if (r < s.radials.size()) bins.insert(bins.end(), s.radials[r].begin(), s.radials[r].end());
      else bins.insert(bins.end(), 32, uint16_t{0});
    }
  }
  // Filled in by hand because it has three dimensions, while the matrix helper used elsewhere
  // takes two.
  ExtraVariable b;
  b.name = "nexrad_bypass_map_bins";
  b.dims = {"nexrad_bypass_map_segment", "nexrad_bypass_map_radial", "nexrad_bypass_map_halfword"};
  b.shape = {sat32(m.segments.size()), static_cast<uint32_t>(rm), 32};
  b.values = std::move(bins);
  b.attrs = attrs("", "Range bin bits of each radial: bin 0 (1 km) is the most significant bit of halfword 0; 1 = bypass the clutter filters",
                  comment("radial data"));
  v.push_back(std::move(b));
  // Bytes that followed the decoded map are passed on too, so the part of the message that was not
  // understood is not lost.
  trailing_variable("nexrad_bypass_map_", "Table IX", kept.trailing, v);
  return v;
}

std::vector<ExtraVariable> clutter_filter_map_variables(const KeptMap<ClutterFilterMap>& kept) {
  const ClutterFilterMap& m = kept.record;
  std::vector<ExtraVariable> v;
  v.push_back(scalar_variable("nexrad_clutter_filter_map_generation_date", ScalarValue(m.generation_date),
                              attrs("", "Generation date (days, 1 January 1970 = 1)", icd("Table XIV", "halfword 1"))));
  v.push_back(scalar_variable("nexrad_clutter_filter_map_generation_time", ScalarValue(m.generation_minutes),
                              attrs("min", "Generation time (minutes after midnight UTC)", icd("Table XIV", "halfword 2"))));
  // azimuth_start has one entry more than there are azimuths: {0, 2, 5} describes two, with zones
  // 0 to 1 and 2 to 4. The largest number over all segments becomes the width of the count matrix.
  // The test for an empty list keeps the unsigned subtraction from wrapping.
  size_t a_max = 0;
  for (const ClutterMapSegment& s : m.segments) {
    a_max = std::max(a_max, s.azimuth_start.empty() ? size_t{0} : s.azimuth_start.size() - 1);
  }
  std::vector<uint16_t> counts, ops, ends;
  counts.reserve(m.segments.size() * a_max);
  for (const ClutterMapSegment& s : m.segments) {
    const size_t own = s.azimuth_start.empty() ? 0 : s.azimuth_start.size() - 1;
    // Runs to the common width and not to the segment's own, so every row of the matrix has a_max
    // counts. Azimuths that a segment lacks get a count of 0.
    for (size_t i = 0; i < a_max; ++i) {
      size_t n = 0;
      if (i < own) {
        const size_t lo = s.azimuth_start[i], hi = s.azimuth_start[i + 1];
        // A start index that runs backwards or past the zones gives a count of 0 and adds no
        // zones. That keeps the counts in step with the flat lists; reading such a range would go
        // beyond the vector.
        if (lo <= hi && hi <= s.zones.size()) {
          n = hi - lo;
          for (size_t z = lo; z < hi; ++z) {
            ops.push_back(s.zones[z].op_code.code);
            ends.push_back(s.zones[z].end_range_km);
          }
        }
      }
      // One count for each azimuth slot, also when no zone was added. With {0, 2, 5} the counts
      // are 2 and 3, and five zones are appended.
      counts.push_back(sat16(n));
    }
  }
  VariableAttrs ca = attrs("", "Number of range zones of each azimuth segment (1 degree) of each elevation segment",
                           icd("Table XIV", "range zone count"));
  // Tells a reader that the counts divide the flat zone dimension. The zones of a slot start at
  // the sum of all counts before it, row by row, so the order of the loops above must not change.
  ca.emplace_back("sample_dimension", AttrValue("nexrad_clutter_filter_map_zone"));
  v.push_back(matrix("nexrad_clutter_filter_map_zone_count",
                     {"nexrad_clutter_filter_map_segment", "nexrad_clutter_filter_map_azimuth"}, m.segments.size(),
                     a_max, std::move(counts), std::move(ca)));
  v.push_back(vector("nexrad_clutter_filter_map_op_code", "nexrad_clutter_filter_map_zone", std::move(ops),
                     attrs("", "Range zone op code (0 bypass filter, 1 bypass map in control, 2 force filter), zones of every azimuth segment in order",
                           icd("Table XIV", "R1"))));
  v.push_back(vector("nexrad_clutter_filter_map_end_range", "nexrad_clutter_filter_map_zone", std::move(ends),
                     attrs("km", "Range zone stop range", icd("Table XIV", "R2"))));
  trailing_variable("nexrad_clutter_filter_map_", "Table XIV", kept.trailing, v);
  return v;
}

// Waveforms may have different numbers of PRFs, so the values are stored as a rectangle as wide as
// the longest list, with a separate count for each waveform.
std::vector<ExtraVariable> prf_variables(const RdaPrfData& d) {
  std::vector<ExtraVariable> v;
  v.push_back(scalar_variable("nexrad_prf_number_of_waveforms", ScalarValue(d.number_of_waveforms),
                              attrs("", "Number of waveforms", icd("Table XVIII", "halfword 1"))));
  size_t p = 0;
  std::vector<uint16_t> types, counts;
  for (const WaveformPrfs& w : d.waveforms) {
    p = std::max(p, w.prfs_mhz.size());
    types.push_back(icd_code(w.waveform));
    counts.push_back(sat16(w.prfs_mhz.size()));
  }
  v.push_back(vector("nexrad_prf_waveform_type", "nexrad_prf_waveform", std::move(types),
                     attrs("", "Waveform type", icd("Table XVIII", "P1"))));
  v.push_back(vector("nexrad_prf_count", "nexrad_prf_waveform", std::move(counts),
                     attrs("", "Number of PRFs", icd("Table XVIII", "P2"))));
  std::vector<uint32_t> values;
  values.reserve(d.waveforms.size() * p);
  // Remembers whether padding was needed, because the fill attribute is written only in that case.
  bool filled = false;
  for (const WaveformPrfs& w : d.waveforms) {
    values.insert(values.end(), w.prfs_mhz.begin(), w.prfs_mhz.end());
    // With lists of 8 and 5 PRFs, p is 8 and the second row gets three fill values. The largest
    // 32-bit number is used so that a PRF of 0 stays distinguishable from a missing one.
    if (w.prfs_mhz.size() < p) {
      filled = true;
      values.insert(values.end(), p - w.prfs_mhz.size(), uint32_t{4294967295u});
    }
  }
  VariableAttrs a = attrs("mHz", "PRF of each PRF number (index 0 is PRF number 1)", icd("Table XVIII", "P3 onward"));
  if (filled) a.emplace_back("_FillValue", AttrValue(ScalarValue(uint32_t{4294967295u})));
  v.push_back(matrix("nexrad_prf_value", {"nexrad_prf_waveform", "nexrad_prf_number"}, d.waveforms.size(), p,
                     std::move(values), std::move(a)));
  return v;
}

// ---- rows: console (4, 10), control commands (6), requests (9), loopback (11, 12), log (33)

template <class T>
std::vector<MessageHeader> headers_of(const std::vector<Kept<T>>& list) {
  // Row writers pass the headers on for the time and channel variables, so the order must be that
  // of the list.
  std::vector<MessageHeader> h;
  h.reserve(list.size());
  for (const auto& m : list) h.push_back(m.header);
  return h;
}

// For lists that mix both directions of a message, such as types 4 and 10. The type is what tells
// the rows apart.
template <class T>
ExtraVariable message_types(const std::vector<Kept<T>>& list, std::string_view dim, std::string_view long_name,
                            std::string_view table) {
  std::vector<uint8_t> t;
  for (const auto& m : list) t.push_back(m.header.message_type);
  return vector(fmt::format("{}_type", dim), std::string(dim), std::move(t),
                attrs("", long_name, icd(table, "message header")));
}

void console_rows(const std::vector<Kept<ConsoleMessage>>& list, std::vector<ExtraVariable>& out, ReferenceMs r) {
  // No message, no variables; the other row writers below begin with the same test.
  if (list.empty()) return;
  const std::string dim = "nexrad_console_message";
  out.push_back(message_types(list, dim, "Message type (4 RDA to RPG, 10 RPG to RDA)", "Table VI"));
  push_time_and_channels(out, headers_of(list), dim, "console message", r);
  std::vector<uint16_t> sizes;
  std::vector<uint8_t> text;
  for (const auto& m : list) {
    // The count is the message's own size field, and sample_dimension makes readers divide the
    // text by it, so this relies on the field matching the length of the text.
    sizes.push_back(m.record.message_size);
    // The texts are joined without separators and as bytes, not as a string, so no assumption
    // about the character set is made.
    for (std::byte b : m.record.text) text.push_back(static_cast<uint8_t>(b));
  }
  VariableAttrs a = attrs("byte", "Number of bytes of text", icd("Table VI", "halfword 1"));
  a.emplace_back("sample_dimension", AttrValue("nexrad_console_byte"));
  out.push_back(vector("nexrad_console_message_size", dim, std::move(sizes), std::move(a)));
  out.push_back(vector("nexrad_console_text", "nexrad_console_byte", std::move(text),
                       attrs("", "Message text bytes of every message in order", icd("Table VI", "halfwords 2 to 203"))));
}

void control_rows(const std::vector<Kept<RdaControlCommands>>& list, std::vector<ExtraVariable>& out, ReferenceMs r) {
  if (list.empty()) return;
  const std::string dim = "nexrad_control_commands";
  push_time_and_channels(out, headers_of(list), dim, "RDA control commands message", r);
  // Each getter returns a coded command, and its code is written as received. The halfword number
  // serves only the reference in the attributes; it does not choose the data.
  auto col = [&](std::string_view suffix, uint16_t halfword, std::string_view long_name, auto get) {
    std::vector<uint16_t> values;
    for (const auto& m : list) values.push_back(get(m.record).code);
    out.push_back(vector(fmt::format("{}_{}", dim, suffix), dim, std::move(values),
                         attrs("", long_name, icd("Table X", fmt::format("halfword {}", halfword)))));
  };
  using C = RdaControlCommands;
  col("rda_state", 1, "RDA state command (0 no change, 32769 standby, 32772 operate, 32776 restart)",
      [](const C& c) { return c.rda_state; });
  col("rda_log", 2, "RDA log command (0 no change, 1 enable, 2 disable)", [](const C& c) { return c.rda_log; });
  col("auxiliary_power", 3,
      "Auxiliary power generator control (0 no change, 32770 switch to utility, 32772 switch to auxiliary)",
      [](const C& c) { return c.auxiliary_power; });
  col("control_authorization", 4, "RDA control commands and authorization",
      [](const C& c) { return c.control_authorization; });
  col("restart", 5, "Restart VCP or elevation cut (32768 restart VCP; plus the cut number to restart a cut)",
      [](const C& c) { return c.restart; });
  // The halfword numbers below have gaps, for instance 7 and 11. No column is written for those
  // places.
  col("select_local_vcp", 6, "Select local VCP number for the next volume scan (0 use remote pattern, 32767 no change)",
      [](const C& c) { return c.volume_coverage_pattern; });
  col("super_resolution", 8, "Super resolution control (0 no change, 2 enable, 4 disable)",
      [](const C& c) { return c.super_resolution; });
  col("clutter_mitigation_decision", 9, "Clutter mitigation decision (CMD) control (0 no change, 2 enable, 4 disable)",
      [](const C& c) { return c.clutter_mitigation_decision; });
  col("avset", 10, "AVSET control (0 no change, 2 enable, 4 disable)", [](const C& c) { return c.avset; });
  col("channel_control", 12, "Channel control command (0 no change, 1 set controlling, 2 set non-controlling)",
      [](const C& c) { return c.channel_control; });
  col("performance_check", 13, "Performance check control (0 no change, 1 force a performance check)",
      [](const C& c) { return c.performance_check; });
  // The code is written unscaled, since 0 and 1 have meanings of their own. By the stated formula
  // code 450 is (450 - 418) / 32 = 1 dB, and 418 is 0 dB.
  col("zdr_bias_estimate", 14,
      "ZDR bias estimate weighted mean (0 not available, 1 no change, 2 to 1058 coded as (code - 418) / 32 dB)",
      [](const C& c) { return c.zdr_bias_estimate; });
  col("spot_blanking", 21, "Spot blanking control (0 no change, 2 enable, 4 disable)",
      [](const C& c) { return c.spot_blanking; });
}

void request_rows(const std::vector<Kept<RequestForData>>& list, std::vector<ExtraVariable>& out, ReferenceMs r) {
  if (list.empty()) return;
  const std::string dim = "nexrad_request_for_data";
  push_time_and_channels(out, headers_of(list), dim, "request for data message", r);
  // One code for each request, at the same index as the request's time and channel.
  std::vector<uint16_t> types;
  for (const auto& m : list) types.push_back(m.record.code);
  out.push_back(vector(dim + "_type", dim, std::move(types),
                       attrs("", "Data request type (129 RDA status, 130 performance/maintenance data, 132 clutter filter bypass map, 136 clutter filter map, 144 RDA adaptation data, 160 volume coverage pattern)",
                             icd("Table XIII", "halfword 1"))));
}

void loopback_rows(const std::vector<Kept<LoopbackMessage>>& list, std::vector<ExtraVariable>& out, ReferenceMs r) {
  if (list.empty()) return;
  const std::string dim = "nexrad_loopback";
  out.push_back(vector("nexrad_loopback_message_type", dim,
                       [&] {
                         // Done inline and not through message_types, because this variable is
                         // called nexrad_loopback_message_type, whereas the helper would append
                         // "_type" straight to the dimension name.
                         std::vector<uint8_t> t;
                         for (const auto& m : list) t.push_back(m.header.message_type);
                         return t;
                       }(),
                       attrs("", "Message type (11 RDA to RPG, 12 RPG to RDA)", icd("Table VIII", "message header"))));
  push_time_and_channels(out, headers_of(list), dim, "loop back test message", r);
  std::vector<uint16_t> sizes;
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> bytes;
  for (const auto& m : list) {
    sizes.push_back(m.record.message_size);
    // The length of the pattern is measured from the bytes themselves, so the lengths add up to
    // the flat byte dimension. message_size is kept beside it as sent, in halfwords.
    lengths.push_back(sat32(m.record.bit_pattern.size()));
    for (std::byte b : m.record.bit_pattern) bytes.push_back(static_cast<uint8_t>(b));
  }
  out.push_back(vector("nexrad_loopback_message_size", dim, std::move(sizes),
                       attrs("", "Message size in halfwords, including this one and not the message header",
                             icd("Table VIII", "halfword 1"))));
  VariableAttrs a = attrs("byte", "Length of the bit pattern", icd("Table VIII", "halfword 1"));
  a.emplace_back("sample_dimension", AttrValue("nexrad_loopback_byte"));
  out.push_back(vector("nexrad_loopback_pattern_length", dim, std::move(lengths), std::move(a)));
  out.push_back(vector("nexrad_loopback_bit_pattern", "nexrad_loopback_byte", std::move(bytes),
                       attrs("", "Test bit pattern of every message in order", icd("Table VIII", "halfwords 2 onward"))));
}

void log_rows(const std::vector<Kept<RdaLogData>>& list, std::vector<ExtraVariable>& out, ReferenceMs r) {
  if (list.empty()) return;
  const std::string dim = "nexrad_rda_log";
  const std::string_view table = "Table XVIV";
  push_time_and_channels(out, headers_of(list), dim, "RDA log data message", r);
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.record.identifier);
  out.push_back(vector("nexrad_rda_log_identifier", dim, std::move(ids),
                       attrs("", "Log file name", icd(table, "halfwords 2 to 14"))));
  auto col = [&](std::string_view suffix, std::string_view units, std::string_view long_name,
                 std::string_view place, auto get) {
    // All these log header columns are widened to 32 bits, so one lambda can serve versions, codes
    // and sizes.
    std::vector<uint32_t> values;
    for (const auto& m : list) values.push_back(get(m.record));
    out.push_back(vector(fmt::format("nexrad_rda_log_{}", suffix), dim, std::move(values),
                         attrs(units, long_name, icd(table, place))));
  };
  col("version", "", "Message format version", "halfwords 0 to 1", [](const RdaLogData& l) { return l.version; });
  col("data_version", "", "Log version", "halfwords 15 to 16", [](const RdaLogData& l) { return l.data_version; });
  col("compression", "", "Compression type (0 none, 1 gzip, 2 bzip2, 3 zip)", "halfwords 17 to 18",
      [](const RdaLogData& l) { return l.compression; });
  col("compressed_size", "byte", "Compressed size", "halfwords 19 to 20",
      [](const RdaLogData& l) { return l.compressed_size; });
  col("decompressed_size", "byte", "Decompressed size", "halfwords 21 to 22",
      [](const RdaLogData& l) { return l.decompressed_size; });
  std::vector<uint32_t> lengths;
  size_t total = 0;
  for (const auto& m : list) {
    lengths.push_back(sat32(m.record.data.size()));
    // Summed up front so that the joined buffer can be allocated once; log data can be large.
    total += m.record.data.size();
  }
  VariableAttrs a = attrs("byte", "Length of the decompressed log data", icd(table, "data"));
  a.emplace_back("sample_dimension", AttrValue("nexrad_rda_log_byte"));
  out.push_back(vector("nexrad_rda_log_data_length", dim, std::move(lengths), std::move(a)));
  std::vector<uint8_t> data;
  data.reserve(total);
  for (const auto& m : list) {
    const size_t at = data.size();
    data.resize(at + m.record.data.size());
    // An empty log is skipped because its data() may be null, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (!m.record.data.empty()) std::memcpy(data.data() + at, m.record.data.data(), m.record.data.size());
  }
  out.push_back(vector("nexrad_rda_log_data", "nexrad_rda_log_byte", std::move(data),
                       attrs("", "Decompressed log data of every message in order", icd(table, "halfword 34 onward"))));
}

void unparsed_rows(const std::vector<KeptBytes>& list, std::vector<ExtraVariable>& out, ReferenceMs r) {
  if (list.empty()) return;
  const std::string dim = "nexrad_unparsed_message";
  auto comment = [](std::string_view place) { return fmt::format("ICD 2620002AA Table II {}", place); };
  std::vector<uint8_t> types, channels, frames;
  std::vector<double> times;
  std::vector<uint32_t> lengths;
  size_t total = 0;
  // A first pass for the total size, so that the byte buffer does not grow again and again while
  // the frames are joined.
  for (const KeptBytes& m : list) total += m.bytes.size();
  frames.reserve(total);
  for (const KeptBytes& m : list) {
    types.push_back(m.header.message_type);
    channels.push_back(m.header.channel);
    // The row writers above leave times to push_time_and_channels. Here the time is computed
    // directly, relative to the same reference that time_attrs describes below.
    times.push_back(message_time(m.header, r));
    lengths.push_back(sat32(m.bytes.size()));
    // Frames are joined in message order. The lengths recorded above are the way to find where
    // each message starts: lengths 2420 and 4840 put the second one at byte 2420.
    for (std::byte b : m.bytes) frames.push_back(static_cast<uint8_t>(b));
  }
  out.push_back(vector(dim + "_type", dim, std::move(types), attrs("", "Message type", comment("message header"))));
  out.push_back(vector(dim + "_channels", dim, std::move(channels),
                       attrs("", "RDA redundant channel byte (for messages 3 and 18, bit 3 clear: a legacy RDA, whose layout of these messages is not decoded)",
                             comment("message header"))));
  out.push_back(vector(dim + "_time", dim, std::move(times), time_attrs(r, "message")));
  VariableAttrs la = attrs("byte", "Length of the message's bytes: 2420 per fixed frame, the message size of a variable-length message",
                           comment("frames"));
  la.emplace_back("sample_dimension", AttrValue("nexrad_unparsed_message_byte"));
  out.push_back(vector(dim + "_length", dim, std::move(lengths), std::move(la)));
  out.push_back(vector(dim + "_frames", "nexrad_unparsed_message_byte", std::move(frames),
                       attrs("", "Every frame of every message in order, verbatim from the 16-byte message header to the end of the 2432-byte frame (each segment's header gives its declared size and segment number); a variable-length message (a size of 65535, or message 29) is its message header and body",
                             comment("frames"))));
}

// Types 5 and 7 both carry a volume coverage pattern, so they share one pool: a type 7 pattern
// with the same body as an earlier type 5 counts as a repeat.
uint8_t copy_pool(uint8_t type) { return type == 7 ? 5 : type; }

}  // namespace

// Types of which one copy is enough when the content is the same. Type 2, the RDA status, is not
// among them, so each status message is kept even if nothing changed.
bool is_copy_type(uint8_t t) {
  return t == 3 || t == 5 || t == 7 || t == 8 || t == 13 || t == 15 || t == 18 || t == 32;
}

// Decides whether a body is new within its pool and updates the matching counter when it is not. A
// body judged new is remembered at once, so the caller must go on to keep the message. The header
// is not compared, so the same content sent later is a repeat.
CopyVerdict MetadataMessages::distinct(uint8_t message_type, Bytes body) {
  const uint8_t pool = copy_pool(message_type);
  // Counts the remembered bodies of this pool alone; the list holds all pools together, and the
  // cap applies to each separately.
  size_t kept = 0;
  for (const auto& [t, b] : carried_bodies) {
    if (t != pool) continue;
    ++kept;
    // The sizes are compared first, because this form of std::equal takes no end for the second
    // range and would read past a shorter body.
    if (b.size() == body.size() && std::equal(b.begin(), b.end(), body.begin())) {
      ++messages_repeated;
      return CopyVerdict::Repeated;
    }
  }
  // Tested after the search, so a repeat that arrives when the pool is full still counts as
  // repeated and not as left out.
  if (kept >= MAX_DISTINCT_COPIES) {
    ++messages_not_carried;
    return CopyVerdict::NotCarried;
  }
  // Stored as a copy, since the argument is a view of bytes owned by the caller.
  carried_bodies.emplace_back(pool, std::vector<std::byte>(body.begin(), body.end()));
  return CopyVerdict::New;
}

void MetadataMessages::collect(RawMessage message, std::vector<std::byte> kept_bytes, uint64_t& log_allowance) {
  // Taken before the message is moved into decode below; reading message.header after that would
  // look at a moved-from object.
  const MessageHeader header = message.header;
  const uint8_t type = header.message_type;
  // Radial data, not metadata. These types return before anything is decoded or counted.
  if (type == 1 || type == 31) return;
  // Copied because decode takes the message away, while the body is still needed for the
  // comparison of copies, for trailing bytes and for the adaptation record.
  const std::vector<std::byte> body(message.body.begin(), message.body.end());
  // Logs are decompressed, so they take their own path with a limit on the output. On success the
  // allowance shrinks by the amount that was decoded, which is how handle learns what to charge.
  if (type == 33) {
    auto log = RdaLogData::decode_limited(body, log_allowance);
    if (!log) {
      ++messages_not_decoded;
      return;
    }
    // The min keeps the unsigned subtraction from wrapping below zero.
    log_allowance -= std::min(log_allowance, log->second);
    rda_log.push_back({header, std::move(log->first)});
    return;
  }
  auto decoded = messages::decode(std::move(message));
  if (!decoded) {
    ++messages_not_decoded;
    // The types of which the text of a decoding error is kept too: the copy types plus type 2.
    // Failures of other types are only counted. MAX_PROBLEMS bounds the list, while the counter
    // goes on.
    static constexpr std::array<uint8_t, 9> RECORD_TYPES = {2, 3, 5, 7, 8, 13, 15, 18, 32};
    if (std::find(RECORD_TYPES.begin(), RECORD_TYPES.end(), type) != RECORD_TYPES.end() &&
        problems.size() < MAX_PROBLEMS) {
      problems.push_back(decoded.error().message());
    }
    return;
  }
  MessageBody& b = decoded->second;
  // A type without a parser is not a failure. Its raw bytes are kept and written out by
  // unparsed_rows.
  if (std::holds_alternative<NotParsed>(b)) {
    unparsed.push_back({header, std::move(kept_bytes)});
    return;
  }
  // Comes after decoding, so a body that failed to decode is not remembered and takes no place
  // under the cap.
  if (is_copy_type(type) && distinct(type, body) != CopyVerdict::New) return;
  // Files the record in the list for its type, together with the header that gives its time. The
  // two large records arrive behind a unique_ptr and are moved out of it.
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RdaStatus>) rda_status.push_back({header, std::move(x)});
        else if constexpr (std::is_same_v<T, std::unique_ptr<PerformanceMaintenance>>) performance.push_back({header, std::move(*x)});
        else if constexpr (std::is_same_v<T, ConsoleMessage>) console.push_back({header, std::move(x)});
        else if constexpr (std::is_same_v<T, VolumeCoveragePattern>) vcp.push_back({header, std::move(x)});
        else if constexpr (std::is_same_v<T, RdaControlCommands>) control_commands.push_back({header, x});
        else if constexpr (std::is_same_v<T, ClutterCensorZones>) censor_zones.push_back({header, std::move(x)});
        else if constexpr (std::is_same_v<T, RequestForData>) requests.push_back({header, x});
        else if constexpr (std::is_same_v<T, LoopbackMessage>) loopback.push_back({header, std::move(x)});
        else if constexpr (std::is_same_v<T, ClutterFilterBypassMap>) {
          // The last trailing_bytes bytes of the body: with 100 bytes and a count of 4, those from
          // 96 on. The tail is taken before x is moved, and the count must not exceed the size of
          // the body.
          std::vector<std::byte> tail(body.end() - static_cast<std::ptrdiff_t>(x.trailing_bytes), body.end());
          bypass_maps.push_back({header, std::move(x), std::move(tail)});
        } else if constexpr (std::is_same_v<T, ClutterFilterMap>) {
          std::vector<std::byte> tail(body.end() - static_cast<std::ptrdiff_t>(x.trailing_bytes), body.end());
          clutter_filter_maps.push_back({header, std::move(x), std::move(tail)});
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RdaAdaptationData>>) {
          // The whole body goes along, because append_variables hands it to single_message beside
          // the decoded fields.
          adaptation.push_back({header, std::move(*x), body});
        } else if constexpr (std::is_same_v<T, RdaPrfData>) prf.push_back({header, std::move(x)});
        else if constexpr (std::is_same_v<T, RdaLogData>) rda_log.push_back({header, std::move(x)});
      },
      b);
}

// Entry point for one message. kept_frames are the bytes that message.offset refers to, budget is
// the shared decoding limit, and rda_allowance is a further limit for log data that is lowered
// here across calls.
void MetadataMessages::handle(RawMessage message, std::span<const uint8_t> kept_frames,
                              mirvok_radar_core::DecodeBudget& budget, uint64_t& rda_allowance) {
  // The message's kept bytes: each fixed frame from its message header to the end of the
  // 2432-byte frame, or a variable-length message's header and body.
  std::vector<std::byte> kept;
  const auto* base = reinterpret_cast<const std::byte*>(kept_frames.data());
  // A start past the end adds nothing, and a length that reaches past the end is cut short, so a
  // truncated buffer yields fewer bytes and no read beyond it.
  auto take = [&](uint64_t from, uint64_t length) {
    if (from >= kept_frames.size()) return;
    const uint64_t n = std::min<uint64_t>(length, kept_frames.size() - from);
    kept.insert(kept.end(), base + from, base + from + n);
  };
  // Variable-length messages are stored in one piece, so header and body can be copied together.
  if (message.header.variable_length()) {
    take(message.offset, MESSAGE_HEADER_BYTES + message.body.size());
  } else {
    // Frames follow each other every 2432 bytes, but 2420 are taken, because offset points to the
    // message header 12 bytes into the frame. Frame 1 thus starts at offset + 2432.
    for (uint64_t k = 0; k < message.segment_frames; ++k) take(message.offset + 2432 * k, 2420);
  }
  // A log may use no more than the smaller of the two limits. collect lowers this local copy, so
  // the real limits are untouched until the amount is known.
  uint64_t limit = std::min<uint64_t>(budget.remaining(), rda_allowance);
  const uint64_t before = limit;
  const uint64_t not_decoded = messages_not_decoded;
  collect(std::move(message), std::move(kept), limit);
  const uint64_t decoded = before - limit;
  // Only log data lowers the limit. If it was 1000 and collect left 700, then 300 bytes were
  // decoded and are taken from both the allowance and the budget.
  if (decoded > 0) {
    rda_allowance -= std::min(rda_allowance, decoded);
    if (!budget.charge(decoded, 1, "RDA log data")) {
      // Cannot happen (the log was decoded within the remaining bytes); count it as not decoded.
      rda_log.pop_back();
      messages_not_decoded = not_decoded + 1;
    }
  }
}

// Adds the counters first, then the status rows, the per-copy records and the row-shaped messages.
// It changes none of the lists. The reference is the instant from which the time variables count,
// so it has to be the volume's own.
void MetadataMessages::append_variables(std::vector<ExtraVariable>& out, ReferenceMs reference) const {
  auto count = [&](std::string_view name, uint64_t n, std::string_view long_name) {
    // A zero count is left out, so the presence of one of these variables already says that
    // something was dropped or repeated.
    if (n == 0) return;
    VariableAttrs a;
    a.emplace_back("long_name", AttrValue(long_name));
    out.push_back(scalar_variable(std::string(name), ScalarValue(sat32(n)), std::move(a)));
  };
  count("nexrad_metadata_messages_not_decoded", messages_not_decoded,
        "Metadata messages that did not decode (framing or table errors, RDA log data beyond the limits)");
  count("nexrad_metadata_messages_repeated", messages_repeated,
        "Later messages 3, 5 or 7, 8, 13, 15, 18 or 32 identical to a carried one apart from the message header");
  count("nexrad_metadata_messages_not_carried", messages_not_carried,
        "Later messages 3, 5 or 7, 8, 13, 15, 18 or 32 past the decoder's cap of distinct copies of a type");
  count("nexrad_metadata_frames_not_kept", frames_not_kept,
        "Metadata frames past the decoder's caps (1024 fixed frames; 1024 variable-length messages or 16 MiB of them), not kept");
  rda_status_rows(rda_status, out, reference);
  // One round for each distinct copy. The index k goes to push_copy along with the name prefix, so
  // that the copies can be told apart; k is 0 for the first.
  for (size_t k = 0; k < performance.size(); ++k) {
    std::vector<ExtraVariable> v;
    single_message("nexrad_performance_", "ICD 2620002AA Table V",
                   table_fields(PERFORMANCE_TABLE, performance[k].record.values), {}, v);
    push_copy(out, std::move(v), "nexrad_performance_", performance[k].header, reference, k);
  }
  for (size_t k = 0; k < vcp.size(); ++k) {
    push_copy(out, vcp_variables(vcp[k].header, vcp[k].record), "nexrad_vcp_", vcp[k].header, reference, k);
  }
  // Unlike the performance record, which passes an empty body, this one passes the message's bytes
  // as well as its fields.
  for (size_t k = 0; k < adaptation.size(); ++k) {
    std::vector<ExtraVariable> v;
    single_message("nexrad_adaptation_", "ICD 2620002AA Table XV",
                   table_fields(ADAPTATION_TABLE, adaptation[k].record.values), adaptation[k].body, v);
    push_copy(out, std::move(v), "nexrad_adaptation_", adaptation[k].header, reference, k);
  }
  for (size_t k = 0; k < censor_zones.size(); ++k) {
    push_copy(out, censor_variables(censor_zones[k].record), "nexrad_clutter_censor_", censor_zones[k].header,
              reference, k);
  }
  // The whole kept entry is passed, not just its record, because the bytes after the map are
  // stored beside it. The clutter filter maps below work alike.
  for (size_t k = 0; k < bypass_maps.size(); ++k) {
    push_copy(out, bypass_variables(bypass_maps[k]), "nexrad_bypass_map_", bypass_maps[k].header, reference, k);
  }
  for (size_t k = 0; k < clutter_filter_maps.size(); ++k) {
    push_copy(out, clutter_filter_map_variables(clutter_filter_maps[k]), "nexrad_clutter_filter_map_",
              clutter_filter_maps[k].header, reference, k);
  }
  for (size_t k = 0; k < prf.size(); ++k) {
    push_copy(out, prf_variables(prf[k].record), "nexrad_prf_", prf[k].header, reference, k);
  }
  // From here on each call handles a complete list, since all messages of a kind share one set of
  // variables.
  console_rows(console, out, reference);
  control_rows(control_commands, out, reference);
  request_rows(requests, out, reference);
  loopback_rows(loopback, out, reference);
  unparsed_rows(unparsed, out, reference);
  log_rows(rda_log, out, reference);
}

ReferenceMs reference_ms(const model::Instant& t) {
  // Widened to 64 bits before multiplying, since 25 days in milliseconds already exceed the 32-bit
  // range. Day 1, second 2 and 5,000,000 ns give 86,400,000 + 2,000 + 5 = 86,402,005. Fractions of
  // a millisecond are dropped.
  return int64_t{t.days} * 86'400'000 + int64_t{t.second_of_day} * 1000 + int64_t{t.nanosecond / 1'000'000};
}

// Takes the messages by value, so the pointers into its lists below stay valid until the call
// ends. The volume must already have its sweeps and its time reference.
void MetadataMessages::attach(MetadataMessages messages, model::Volume& volume) {
  // Done before the early return, so the variables are written even when there is no pattern to
  // take pulse parameters from.
  messages.append_variables(volume.extra_variables, reference_ms(volume.time_reference));
  if (messages.vcp.empty()) return;
  // The first pattern of type 5 is preferred, wherever it stands in the list. If there is none,
  // the first pattern of the list, a type 7, is used.
  const VolumeCoveragePattern* pattern = &messages.vcp.front().record;
  for (const auto& m : messages.vcp) {
    if (m.header.message_type == 5) {
      pattern = &m.record;
      break;
    }
  }
  // The adaptation data and the PRF table are optional; a null pointer says that the volume had
  // none. Of several copies the first is used.
  set_pulse_parameters(*pattern, messages.adaptation.empty() ? nullptr : &messages.adaptation.front().record,
                       messages.prf.empty() ? nullptr : &messages.prf.front().record, volume.sweeps);
}

}  // namespace mirvok_radar_io_nexrad::passthrough
