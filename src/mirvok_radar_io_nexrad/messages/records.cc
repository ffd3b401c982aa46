/*
 * Decodes the bodies of RDA messages, such as status, console text, loopback, control commands,
 * censor zones, clutter maps and PRF data, from big-endian halfwords into typed structs. Each
 * decoder first compares the body size with what it is about to read, rejects counts outside their
 * range, then reads through a FieldReader and ends its reads with f.check, so a missed bound still
 * becomes an error. Small helpers turn raw codes into kinds paired with the code. Variable-length
 * messages are walked in order, because where one section starts depends on the counts before it.
 */
#include "mirvok_radar_io_nexrad/messages/records.h"

#include <bit>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/header.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {

// Halfword n (from 1), and the halfword at a byte offset, of a body whose size was checked; read
// through the bounds-checked reader, so a read the check missed is a Truncated error naming the
// message part and the offset (`FieldReader::check` before a decoder returns).
uint16_t hw(FieldReader& f, size_t n) { return f.at<uint16_t>(2 * (n - 1)); }
int16_t hw_i16(FieldReader& f, size_t n) { return f.at<int16_t>(2 * (n - 1)); }
uint16_t u16_at(FieldReader& f, size_t o) { return f.at<uint16_t>(o); }

// What the body holds from `offset`, 0 beyond its end.
size_t have_from(Bytes b, size_t offset) { return offset < b.size() ? b.size() - offset : 0; }

// The amount reported as present is counted from `offset`, not from the start of the body, so it
// compares directly with `need`.
NexradError truncated(std::string_view what, size_t offset, size_t need, Bytes b) {
  return NexradError::truncated(what, offset, need, have_from(b, offset));
}

std::vector<std::byte> copy(Bytes b) { return {b.begin(), b.end()}; }

// A power of two between 2^lo and 2^hi selects variant (bit - lo); anything else is Unknown.
template <class Kind>
Coded<Kind, uint16_t> by_bit(uint16_t code, int lo, int hi) {
  // The cast relies on the enumerators of Kind following bit order without gaps from value 0. With
  // lo = 1, code 16 has bit 4 set and gives the enumerator of value 3; code 0, code 18 with two
  // bits set, and a bit outside lo..hi give Unknown.
  if (code != 0 && std::has_single_bit(code)) {
    int bit = std::countr_zero(code);
    if (bit >= lo && bit <= hi) return {static_cast<Kind>(bit - lo), code};
  }
  return {Kind::Unknown, code};
}

RdaState rda_state(uint16_t c) { return by_bit<RdaStateKind>(c, 1, 6); }

OperabilityStatus operability(uint16_t c) {
  // Bit 0 is a separate flag and must be masked off first, or by_bit would see two bits and answer
  // Unknown. Code 5 becomes code 4, which is bit 2, with the flag true; the stored code is the
  // masked one.
  return {by_bit<OperabilityKind>(static_cast<uint16_t>(c & ~1u), 1, 5), (c & 1u) != 0};
}

ControlStatus control_status(uint16_t c) {
  using K = ControlStatusKind;
  return decode_coded<K, uint16_t>(c, {{2, K::LocalOnly}, {4, K::RemoteOnly}, {8, K::Either}});
}
ControlAuthorization control_authorization(uint16_t c) {
  using K = ControlAuthorizationKind;
  return decode_coded<K, uint16_t>(
      c, {{0, K::NoAction}, {2, K::LocalControlRequested}, {4, K::RemoteControlRequested}});
}
OperationalMode operational_mode(uint16_t c) {
  using K = OperationalModeKind;
  return decode_coded<K, uint16_t>(c, {{2, K::Test}, {4, K::Operational}, {8, K::Maintenance}});
}
EnableStatus enable_status(uint16_t c) {
  using K = EnableStatusKind;
  return decode_coded<K, uint16_t>(c, {{2, K::Enabled}, {4, K::Disabled}});
}
CommandAcknowledgment command_ack(uint16_t c) {
  using K = CommandAcknowledgmentKind;
  return decode_coded<K, uint16_t>(c, {{0, K::None},
                                       {1, K::RemoteVcpReceived},
                                       {2, K::BypassMapReceived},
                                       {3, K::CensorZonesReceived},
                                       {4, K::RedundantChannelControlAccepted}});
}
ChannelControlStatus channel_control(uint16_t c) {
  using K = ChannelControlStatusKind;
  return decode_coded<K, uint16_t>(c, {{0, K::Controlling}, {1, K::NonControlling}});
}
SpotBlanking spot_blanking(uint16_t c) {
  using K = SpotBlankingKind;
  return decode_coded<K, uint16_t>(c, {{0, K::NotInstalled}, {2, K::Enabled}, {4, K::Disabled}});
}
TransitionPowerSource transition_power(uint16_t c) {
  using K = TransitionPowerSourceKind;
  return decode_coded<K, uint16_t>(
      c, {{0, K::NotInstalled}, {1, K::Off}, {3, K::Ok}, {4, K::StateUnknown}});
}
RmsControl rms_control(uint16_t c) {
  using K = RmsControlKind;
  return decode_coded<K, uint16_t>(c, {{0, K::NonRms}, {2, K::RmsInControl}, {4, K::RdaInControl}});
}
PerformanceCheckStatus performance_check(uint16_t c) {
  using K = PerformanceCheckStatusKind;
  return decode_coded<K, uint16_t>(
      c, {{0, K::NoCommandPending}, {1, K::ForcePerformanceCheckPending}, {2, K::InProgress}});
}

VcpSelection vcp_selection(int16_t v) {
  if (v == 0) return {};
  // The sign carries the origin and the magnitude the pattern: -21 is Local 21 and 21 is Remote
  // 21. Widening before the negation lets -32768 become 32768, which still fits in uint16_t.
  if (v < 0) return {VcpSelection::Kind::Local, static_cast<uint16_t>(-static_cast<int32_t>(v))};
  return {VcpSelection::Kind::Remote, static_cast<uint16_t>(v)};
}

MapGenerationTime map_time(FieldReader& b, size_t n) { return {hw(b, n), hw(b, n + 1)}; }

std::array<uint16_t, 14> alarm_codes(FieldReader& b) {
  std::array<uint16_t, 14> a{};
  // Reads halfwords 27 to 40, bytes 52 to 79, so the last code ends exactly at the 80 bytes that
  // decode_rda_status requires.
  for (size_t i = 0; i < a.size(); ++i) a[i] = hw(b, 27 + i);
  return a;
}

// The halfword is signed and counts hundredths: -150 becomes -1.5.
float correction(FieldReader& b, size_t n) { return static_cast<float>(hw_i16(b, n)) / 100.0f; }

OperatorSelectCode operator_select(uint16_t c) {
  using K = OperatorSelectKind;
  return decode_coded<K, uint16_t>(
      c, {{0, K::BypassFilter}, {1, K::BypassMapInControl}, {2, K::ForceFilter}});
}

Coded<EnableCommandKind, uint16_t> enable_command(uint16_t c) {
  using K = EnableCommandKind;
  return decode_coded<K, uint16_t>(c, {{0, K::NoChange}, {2, K::Enable}, {4, K::Disable}});
}

}  // namespace

Decoded<RdaStatus> decode_rda_status(Bytes b, bool open_rda) {
  FieldReader f(b);
  // Eighty bytes are 40 halfwords, enough for the fields both layouts read unconditionally.
  constexpr size_t NEED = 80;
  if (b.size() < NEED) {
    return fail(truncated(open_rda ? "RDA status data" : "legacy RDA status data", 0, NEED, b));
  }
  // The two layouts share most positions but not their meaning. Halfword 6 stays raw here and is
  // scaled to hundredths in the other branch; halfwords 10, 12, 13, 14 and 21 fill different
  // fields, and 23 and 26 are read only for the open RDA. The caller chooses the layout, as
  // nothing in the body is examined to tell them apart.
  if (!open_rda) {
    LegacyRdaStatus s;
    s.rda_state = rda_state(hw(f, 1));
    s.operability = operability(hw(f, 2));
    s.control_status = control_status(hw(f, 3));
    s.auxiliary_power = {hw(f, 4)};
    s.average_transmitter_power = hw(f, 5);
    s.reflectivity_calibration_correction_raw = hw_i16(f, 6);
    s.data_transmission = {hw(f, 7)};
    s.volume_coverage_pattern = vcp_selection(hw_i16(f, 8));
    s.control_authorization = control_authorization(hw(f, 9));
    s.interference_detection_rate = hw(f, 10);
    s.operational_mode = operational_mode(hw(f, 11));
    s.interference_suppression_unit = enable_status(hw(f, 12));
    s.archive_ii_status = hw(f, 13);
    s.archive_ii_remaining_capacity = hw(f, 14);
    s.alarm_summary = {hw(f, 15)};
    s.command_acknowledgment = command_ack(hw(f, 16));
    s.channel_control = channel_control(hw(f, 17));
    s.spot_blanking = spot_blanking(hw(f, 18));
    s.bypass_map_generation = map_time(f, 19);
    s.notch_width_map_generation = map_time(f, 21);
    s.transition_power_source = transition_power(hw(f, 24));
    s.rms_control = rms_control(hw(f, 25));
    s.alarm_codes = alarm_codes(f);
    MIRVOK_TRY(f.check("legacy RDA status data"));
    return RdaStatus{s};
  }
  OrdaRdaStatus s;
  s.rda_state = rda_state(hw(f, 1));
  s.operability = operability(hw(f, 2));
  s.control_status = control_status(hw(f, 3));
  s.auxiliary_power = {hw(f, 4)};
  s.average_transmitter_power = hw(f, 5);
  s.horizontal_reflectivity_calibration_correction = correction(f, 6);
  s.data_transmission = {hw(f, 7)};
  s.volume_coverage_pattern = vcp_selection(hw_i16(f, 8));
  s.control_authorization = control_authorization(hw(f, 9));
  s.rda_build = {hw(f, 10)};
  s.operational_mode = operational_mode(hw(f, 11));
  s.super_resolution = enable_status(hw(f, 12));
  s.clutter_mitigation_decision = {hw(f, 13)};
  s.scan_data_flags = {hw(f, 14)};
  s.alarm_summary = {hw(f, 15)};
  s.command_acknowledgment = command_ack(hw(f, 16));
  s.channel_control = channel_control(hw(f, 17));
  s.spot_blanking = spot_blanking(hw(f, 18));
  s.bypass_map_generation = map_time(f, 19);
  s.clutter_filter_map_generation = map_time(f, 21);
  s.vertical_reflectivity_calibration_correction = correction(f, 23);
  s.transition_power_source = transition_power(hw(f, 24));
  s.rms_control = rms_control(hw(f, 25));
  s.performance_check = performance_check(hw(f, 26));
  s.alarm_codes = alarm_codes(f);
  // Halfword 60 ends at byte 120, so the three later fields are read together or not at all. A
  // body of 80 to 119 bytes is still valid and leaves them at their defaults.
  if (b.size() >= 120) {
    s.signal_processing_options = SignalProcessingOptions{hw(f, 41)};
    s.downloaded_pattern_number = hw(f, 59);
    s.status_version = hw(f, 60);
  }
  MIRVOK_TRY(f.check("RDA status data"));
  return RdaStatus{s};
}

Decoded<ConsoleMessage> decode_console(Bytes b) {
  FieldReader f(b);
  if (b.size() < 2) return fail(truncated("console message size", 0, 2, b));
  ConsoleMessage m;
  m.message_size = hw(f, 1);
  // The size is held to its range before it is compared with the body, so an impossible size is
  // reported as invalid rather than as a truncated message.
  if (m.message_size > 404) {
    return fail(NexradError::invalid(
        0, fmt::format("console message size {} exceeds {} bytes", m.message_size, 404)));
  }
  // Subtracting 2 cannot wrap, because a body shorter than the size halfword has already been
  // refused. A size of 0 passes and gives empty text; bytes behind the text are not kept.
  if (b.size() - 2 < m.message_size) {
    return fail(truncated("console message text", 2, m.message_size, b));
  }
  m.text = copy(b.subspan(2, m.message_size));
  MIRVOK_TRY(f.check("console message"));
  return m;
}

Decoded<LoopbackMessage> decode_loopback(Bytes b) {
  FieldReader f(b);
  if (b.size() < 2) return fail(truncated("loopback message size", 0, 2, b));
  LoopbackMessage m;
  m.message_size = hw(f, 1);
  if (m.message_size > 1200) {
    return fail(NexradError::invalid(
        0, fmt::format("loopback message size {} exceeds {} halfwords", m.message_size, 1200)));
  }
  // The size counts halfwords and includes the size halfword itself. A size of 5 needs 10 bytes
  // and yields an 8-byte pattern; sizes 0 and 1 both yield an empty one, and raising 0 to 1 keeps
  // 2 * s - 2 below from wrapping.
  const size_t s = std::max<size_t>(m.message_size, 1);
  if (b.size() < 2 * s) return fail(truncated("loopback bit pattern", 0, 2 * s, b));
  m.bit_pattern = copy(b.subspan(2, 2 * s - 2));
  MIRVOK_TRY(f.check("loopback message"));
  return m;
}

Decoded<RequestForData> decode_request(Bytes b) {
  FieldReader f(b);
  if (b.size() < 2) return fail(truncated("request for data", 0, 2, b));
  using K = RequestKind;
  // Only the first halfword is used, and it is checked before the code is looked up. The known
  // codes are 128 plus a single lower bit: 129 is 128 + 1 and 160 is 128 + 32.
  const uint16_t code = hw(f, 1);
  MIRVOK_TRY(f.check("request for data"));
  return decode_coded<K, uint16_t>(code, {{129, K::RdaStatus},
                                              {130, K::PerformanceMaintenance},
                                              {132, K::ClutterFilterBypassMap},
                                              {136, K::ClutterFilterMap},
                                              {144, K::RdaAdaptationData},
                                              {160, K::VolumeCoveragePattern}});
}

Decoded<RdaControlCommands> decode_control_commands(Bytes b) {
  FieldReader f(b);
  // The body must have all 26 halfwords although the last one read is 21. Halfwords that are
  // passed over, such as 7 and 11, leave no trace in the result.
  if (b.size() < 52) return fail(truncated("RDA control commands", 0, 52, b));
  RdaControlCommands c;
  {
    using K = RdaStateCommandKind;
    c.rda_state = decode_coded<K, uint16_t>(
        hw(f, 1), {{0, K::NoChange}, {32769, K::Standby}, {32772, K::Operate}, {32776, K::Restart}});
  }
  {
    using K = RdaLogCommandKind;
    c.rda_log = decode_coded<K, uint16_t>(hw(f, 2), {{0, K::NoChange}, {1, K::Enable}, {2, K::Disable}});
  }
  {
    using K = AuxiliaryPowerCommandKind;
    c.auxiliary_power = decode_coded<K, uint16_t>(
        hw(f, 3), {{0, K::NoChange}, {32772, K::SwitchToAuxiliary}, {32770, K::SwitchToUtility}});
  }
  {
    using K = ControlAuthorizationCommandKind;
    c.control_authorization = decode_coded<K, uint16_t>(
        hw(f, 4), {{0, K::NoAction}, {2, K::Code2}, {4, K::Code4}, {8, K::Code8}, {16, K::Code16}});
  }
  {
    using K = RestartCommandKind;
    // This command mixes fixed codes with a range, so it is tested by hand. 32768 alone restarts
    // the pattern, while 32769 to 33023 are 32768 plus 1 to 255 and restart a cut; the raw value
    // is kept, so the low part can be recovered from it.
    uint16_t v = hw(f, 5);
    if (v == 0) c.restart = {K::NoChange, v};
    else if (v == 32768) c.restart = {K::RestartVcp, v};
    else if (v >= 32769 && v <= 33023) c.restart = {K::RestartCut, v};
    else c.restart = {K::Unknown, v};
  }
  {
    using K = VcpCommandKind;
    // Zero does not mean "no change" here: it selects the remote pattern, and 32767 is the code
    // that changes nothing. Values 1 to 767 are Local, and the rest, 768 for example, become
    // Unknown with their value kept.
    uint16_t v = hw(f, 6);
    if (v == 0) c.volume_coverage_pattern = {K::UseRemote, v};
    else if (v >= 1 && v <= 767) c.volume_coverage_pattern = {K::Local, v};
    else if (v == 32767) c.volume_coverage_pattern = {K::NoChange, v};
    else c.volume_coverage_pattern = {K::Unknown, v};
  }
  c.super_resolution = enable_command(hw(f, 8));
  c.clutter_mitigation_decision = enable_command(hw(f, 9));
  c.avset = enable_command(hw(f, 10));
  {
    using K = ChannelCommandKind;
    c.channel_control = decode_coded<K, uint16_t>(
        hw(f, 12), {{0, K::NoChange}, {1, K::SetControlling}, {2, K::SetNonControlling}});
  }
  {
    using K = PerformanceCheckCommandKind;
    c.performance_check = decode_coded<K, uint16_t>(hw(f, 13), {{0, K::NoChange}, {1, K::ForceCheck}});
  }
  {
    using K = ZdrBiasCommandKind;
    // The order of the tests matters: 0 and 1 are codes of their own and must be taken out before
    // the upper bound is tested, which leaves 2 to 1058 as real values.
    uint16_t v = hw(f, 14);
    if (v == 0) c.zdr_bias_estimate = {K::NotAvailable, v};
    else if (v == 1) c.zdr_bias_estimate = {K::NoChange, v};
    else if (v <= 1058) c.zdr_bias_estimate = {K::Value, v};
    else c.zdr_bias_estimate = {K::Unknown, v};
  }
  c.spot_blanking = enable_command(hw(f, 21));
  MIRVOK_TRY(f.check("RDA control commands"));
  return c;
}

Decoded<ClutterCensorZones> decode_censor_zones(Bytes b) {
  FieldReader f(b);
  if (b.size() < 2) return fail(truncated("clutter censor zone count", 0, 2, b));
  const uint16_t n = hw(f, 1);
  // A count of 0 is accepted and gives an empty list; the upper bound also caps the reserve below
  // at 25 regions.
  if (n > 25) {
    return fail(NexradError::invalid(
        0, fmt::format("clutter censor zone count {} exceeds {}", n, 25)));
  }
  // Each zone is six halfwords, 12 bytes. Three zones need 36 bytes after the count, and the third
  // one starts at 2 + 24 = 26.
  if (b.size() - 2 < size_t{12} * n) return fail(truncated("clutter censor zones", 2, 12 * size_t{n}, b));
  ClutterCensorZones z;
  z.regions.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t o = 2 + 12 * i;
    z.regions.push_back({u16_at(f, o), u16_at(f, o + 2), u16_at(f, o + 4), u16_at(f, o + 6),
                         u16_at(f, o + 8), operator_select(u16_at(f, o + 10))});
  }
  MIRVOK_TRY(f.check("clutter censor zones"));
  return z;
}

Decoded<ClutterFilterBypassMap> decode_bypass_map(Bytes b) {
  FieldReader f(b);
  if (b.size() < 2) return fail(truncated("clutter filter bypass map header", 0, 2, b));
  ClutterFilterBypassMap m;
  const uint16_t v = hw(f, 1);
  size_t c = 0;
  // The first halfword decides the layout. From 1 to 5 it is itself the segment count and the map
  // is Legacy; any other value, 0 included, is taken as the date of a Current map, whose count
  // then stands at byte 4. `c` holds the offset of the count for both.
  if (v >= 1 && v <= 5) {
    m.layout = BypassMapLayout::Legacy;
  } else {
    if (b.size() < 6) return fail(truncated("clutter filter bypass map header", 0, 6, b));
    m.layout = BypassMapLayout::Current;
    m.generation_date = hw(f, 1);
    m.generation_minutes = hw(f, 2);
    c = 4;
  }
  const uint16_t s = u16_at(f, c);
  if (s == 0 || s > 5) {
    return fail(NexradError::invalid(
        c, fmt::format("clutter filter bypass map elevation segment count {} outside 1..={}", s, 5)));
  }
  const size_t radials = m.layout == BypassMapLayout::Legacy ? 256 : 360;
  // A segment is its number and 64 bytes for each radial: 2 + 256 * 64 = 16386 bytes for Legacy
  // and 2 + 360 * 64 = 23042 for Current.
  const size_t z = 2 + radials * 64;
  // The header checks above guarantee at least c + 2 bytes, so the subtraction cannot wrap.
  // Testing all segments at once lets the loops below compute offsets without further size checks.
  if (b.size() - (c + 2) < s * z) {
    return fail(truncated("clutter filter bypass map segments", c + 2, s * z, b));
  }
  m.segments.reserve(s);
  for (size_t k = 0; k < s; ++k) {
    const size_t p = c + 2 + k * z;
    BypassMapSegment seg;
    seg.segment_number = u16_at(f, p);
    seg.radials.resize(radials);
    for (size_t r = 0; r < radials; ++r) {
      // Each radial fills 64 bytes as 32 halfwords. Halfword i of radial r lies 2 bytes past the
      // segment start for the number, then 64 * r + 2 * i further on.
      for (size_t i = 0; i < 32; ++i) seg.radials[r][i] = u16_at(f, p + 2 + 64 * r + 2 * i);
    }
    m.segments.push_back(std::move(seg));
  }
  // Extra bytes after the last segment are counted, not rejected; the size check above keeps this
  // from going below zero.
  m.trailing_bytes = b.size() - (c + 2 + s * z);
  MIRVOK_TRY(f.check("clutter filter bypass map"));
  return m;
}

Decoded<ClutterFilterMap> decode_clutter_filter_map(Bytes b) {
  FieldReader f(b);
  if (b.size() < 6) return fail(truncated("clutter filter map header", 0, 6, b));
  const uint16_t e = hw(f, 3);
  if (e == 0 || e > 5) {
    return fail(NexradError::invalid(
        4, fmt::format("clutter filter map elevation segment count {} outside 1..={}", e, 5)));
  }
  ClutterFilterMap m;
  m.generation_date = hw(f, 1);
  m.generation_minutes = hw(f, 2);
  m.segments.reserve(e);
  // Segments have no fixed length, so `p` moves along the body and each part is checked just
  // before it is read.
  size_t p = 6;
  for (size_t s = 0; s < e; ++s) {
    ClutterMapSegment seg;
    seg.zones.reserve(360);
    // The zones of all azimuths lie in one vector, and azimuth_start marks the borders: azimuth a
    // owns entries azimuth_start[a] up to, not including, azimuth_start[a + 1]. That takes 361
    // entries for 360 azimuths. If the first two azimuths have 2 and 3 zones, it begins 0, 2, 5.
    seg.azimuth_start.reserve(361);
    seg.azimuth_start.push_back(0);
    for (size_t a = 0; a < 360; ++a) {
      if (have_from(b, p) < 2) return fail(truncated("clutter filter map range zone count", p, 2, b));
      const uint16_t count = u16_at(f, p);
      // Zero is refused too, so each azimuth in a decoded segment has at least one zone.
      if (count == 0 || count > 20) {
        return fail(NexradError::invalid(
            p, fmt::format("clutter filter map range zone count {} outside 1..={}", count, 20)));
      }
      // Must precede the reads below: a zone takes two halfwords, so 20 zones need 80 bytes after
      // the count.
      if (have_from(b, p + 2) < size_t{4} * count) {
        return fail(truncated("clutter filter map range zones", p + 2, 4 * size_t{count}, b));
      }
      for (size_t i = 0; i < count; ++i) {
        const size_t o = p + 2 + 4 * i;
        seg.zones.push_back({operator_select(u16_at(f, o)), u16_at(f, o + 2)});
      }
      seg.azimuth_start.push_back(seg.zones.size());
      // Steps over the count and its zones to the next azimuth, or to the next segment, as nothing
      // stands between segments: 3 zones move `p` by 14.
      p += 2 + 4 * size_t{count};
    }
    m.segments.push_back(std::move(seg));
  }
  // Each step of `p` was checked against the body first, so `p` is at most the body size and the
  // difference cannot wrap.
  m.trailing_bytes = b.size() - p;
  MIRVOK_TRY(f.check("clutter filter map"));
  return m;
}

Decoded<RdaPrfData> decode_prf_data(Bytes b) {
  FieldReader f(b);
  if (b.size() < 4) return fail(truncated("PRF data header", 0, 4, b));
  RdaPrfData d;
  d.number_of_waveforms = hw(f, 1);
  if (d.number_of_waveforms == 0) return fail(NexradError::invalid(0, "PRF data has no waveforms"));
  // The sections start at byte 4; halfword 2 of the header is not read.
  size_t p = 4;
  for (size_t w = 0; w < d.number_of_waveforms; ++w) {
    // The waveform count has no fixed upper limit, but each section needs at least 4 bytes, so a
    // count too large for the body ends here as a truncation.
    if (have_from(b, p) < 4) return fail(truncated("PRF data waveform section", p, 4, b));
    WaveformPrfs section;
    section.waveform = waveform_from_code(u16_at(f, p));
    const size_t k = u16_at(f, p + 2);
    // Checked before the reserve, so the memory asked for is bounded by bytes that are present. A
    // count of 0 is allowed and gives a waveform without values.
    if (have_from(b, p + 4) < 4 * k) return fail(truncated("PRF data values", p + 4, 4 * k, b));
    section.prfs_mhz.reserve(k);
    for (size_t i = 0; i < k; ++i) section.prfs_mhz.push_back(f.at<uint32_t>(p + 4 + 4 * i));
    d.waveforms.push_back(std::move(section));
    // The next section follows directly: with 3 values this one takes 4 + 12 = 16 bytes, so the
    // first section at 4 puts the second at 20.
    p += 4 + 4 * k;
  }
  MIRVOK_TRY(f.check("PRF data"));
  return d;
}

}  // namespace mirvok_radar_io_nexrad::messages
