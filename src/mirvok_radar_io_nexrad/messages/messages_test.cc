/*
 * Checks the message decoder from both sides: what it refuses, word for word, and which field
 * values come out of bodies built byte by byte. A test sets a few halfwords, bytes or texts in a
 * zeroed Body, wraps it with a message type and a channel, and hands it to decode, mostly through
 * the helper decoded, which picks the parsed body out of the result. Two tests call the table
 * decoder directly, and the last one feeds in corpus files from disk. Sizes in the bodies sit on
 * or next to a limit, so changing one usually changes which check is reached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/messages/test_bytes.h"

namespace mirvok_radar_io_nexrad::messages {
namespace {

using testing::Body;
using testing::message;

// A refused message is recorded as a test failure here and becomes NotParsed, so the helper can
// still return a value. A caller that then asks std::get for another type gets
// std::bad_variant_access, which ends that test rather than reading a wrong body.
MessageBody decoded(uint8_t type, uint8_t channel, const Body& body) {
  auto r = messages::decode(message(type, channel, body));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return NotParsed{};
  return std::move(r->second);
}

// One refusal: the input to decode and the exact text expected back. The name is only printed on
// failure, to tell the rows of the table apart.
struct ErrorCase {
  const char* name;
  uint8_t type;
  uint8_t channel;
  Body body;
  std::string text;
};

// Every decoder's refusal, wrapped with the message type at the message's stream offset.
TEST(RawMessageDecode, ErrorsNameTypeOffsetAndPart) {
  // The 4840 must equal the stream offset passed to message in the loop below. It appears only in
  // this outer part; the offsets later in a text count from the start of the body, so a bad log
  // compression is reported at 34, not 4874.
  const std::string at = "invalid message at offset 4840: message type ";
  // hw takes a halfword number starting at 1 and u16 a byte offset: hw(3, 6) writes bytes 4 and 5,
  // which is why that segment count is refused at offset 4. Writing past the initial size
  // lengthens the body, as the zone count at offset 12 of Body(8) shows. The VCP row fails by
  // arithmetic: 11 header halfwords plus 4 cuts of 23 make 103, more than the declared 100.
  const ErrorCase cases[] = {
      {"console one byte", 4, 0, Body(1), at + "4: truncated console message size at offset 0: need 2 bytes, have 1"},
      {"console size 405", 10, 0, Body(500).hw(1, 405), at + "10: invalid message at offset 0: console message size 405 exceeds 404 bytes"},
      {"console text short", 4, 0, Body(5).hw(1, 4), at + "4: truncated console message text at offset 2: need 4 bytes, have 3"},
      {"loopback size", 11, 0, Body(1), at + "11: truncated loopback message size at offset 0: need 2 bytes, have 1"},
      {"loopback 1201", 12, 0, Body(4000).hw(1, 1201), at + "12: invalid message at offset 0: loopback message size 1201 exceeds 1200 halfwords"},
      {"loopback pattern", 11, 0, Body(7).hw(1, 4), at + "11: truncated loopback bit pattern at offset 0: need 8 bytes, have 7"},
      {"request", 9, 0, Body(1), at + "9: truncated request for data at offset 0: need 2 bytes, have 1"},
      {"control commands", 6, 0, Body(51), at + "6: truncated RDA control commands at offset 0: need 52 bytes, have 51"},
      {"prf header", 32, 0, Body(3), at + "32: truncated PRF data header at offset 0: need 4 bytes, have 3"},
      {"prf no waveforms", 32, 0, Body(40), at + "32: invalid message at offset 0: PRF data has no waveforms"},
      {"prf section", 32, 0, Body(12).hw(1, 2).u16(4, 1).u16(6, 1), at + "32: truncated PRF data waveform section at offset 12: need 4 bytes, have 0"},
      {"prf values", 32, 0, Body(10).hw(1, 1).u16(4, 1).u16(6, 2), at + "32: truncated PRF data values at offset 8: need 8 bytes, have 2"},
      {"legacy status", 2, 1, Body(79), at + "2: truncated legacy RDA status data at offset 0: need 80 bytes, have 79"},
      {"orda status", 2, 8, Body(79), at + "2: truncated RDA status data at offset 0: need 80 bytes, have 79"},
      {"performance", 3, 9, Body(959), at + "3: truncated performance/maintenance data at offset 0: need 960 bytes, have 959"},
      {"adaptation", 18, 10, Body(9467), at + "18: truncated RDA adaptation data at offset 0: need 9468 bytes, have 9467"},
      {"censor count", 8, 0, Body(1), at + "8: truncated clutter censor zone count at offset 0: need 2 bytes, have 1"},
      {"censor 26", 8, 0, Body(400).hw(1, 26), at + "8: invalid message at offset 0: clutter censor zone count 26 exceeds 25"},
      {"censor zones", 8, 0, Body(25).hw(1, 2), at + "8: truncated clutter censor zones at offset 2: need 24 bytes, have 23"},
      {"bypass header", 13, 0, Body(1), at + "13: truncated clutter filter bypass map header at offset 0: need 2 bytes, have 1"},
      {"bypass current header", 13, 0, Body(5).hw(1, 6), at + "13: truncated clutter filter bypass map header at offset 0: need 6 bytes, have 5"},
      {"bypass segments 0", 13, 0, Body(6).hw(1, 100), at + "13: invalid message at offset 4: clutter filter bypass map elevation segment count 0 outside 1..=5"},
      {"bypass segments short", 13, 0, Body(2 + 16385).hw(1, 1), at + "13: truncated clutter filter bypass map segments at offset 2: need 16386 bytes, have 16385"},
      {"cfm header", 15, 0, Body(5), at + "15: truncated clutter filter map header at offset 0: need 6 bytes, have 5"},
      {"cfm segments 6", 15, 0, Body(6).hw(3, 6), at + "15: invalid message at offset 4: clutter filter map elevation segment count 6 outside 1..=5"},
      {"cfm zone count", 15, 0, Body(6).hw(3, 1), at + "15: truncated clutter filter map range zone count at offset 6: need 2 bytes, have 0"},
      {"cfm zone 21", 15, 0, Body(8).hw(3, 1).u16(6, 1).u16(8, 0).u16(10, 0).u16(12, 21), at + "15: invalid message at offset 12: clutter filter map range zone count 21 outside 1..=20"},
      {"cfm zones", 15, 0, Body(9).hw(3, 1).u16(6, 1), at + "15: truncated clutter filter map range zones at offset 8: need 4 bytes, have 1"},
      {"vcp header", 5, 0, Body(21), at + "5: truncated VCP header at offset 0: need 22 bytes, have 21"},
      {"vcp size", 7, 0, Body(200).hw(1, 100).hw(4, 4), at + "7: invalid message at offset 0: VCP message size 100 halfwords does not hold 4 cuts of at least 23 halfwords after the 11-halfword header"},
      {"log header", 33, 0, Body(67), at + "33: truncated RDA log data header at offset 0: need 68 bytes, have 67"},
      {"log compression 4", 33, 0, Body(68).u32(34, 4), at + "33: invalid message at offset 34: reserved RDA log compression type 4"},
      {"log data", 33, 0, Body(70).u32(38, 5), at + "33: truncated RDA log data at offset 68: need 5 bytes, have 2"},
  };
  // A row that decodes by mistake stops the loop, since there would be no error to read, while a
  // wrong text only marks its row and the loop goes on.
  for (const ErrorCase& c : cases) {
    auto r = decode(message(c.type, c.channel, c.body, 4840));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

// The channel decides whether types 3 and 18 are parsed: 0, 1 and 2 leave them unparsed, 8 and 9
// do not. Because the choice comes before any size check, bodies of 3 and 0 bytes are accepted on
// the first three channels.
TEST(RawMessageDecode, LegacyPerformanceAndAdaptationAndOtherTypesAreNotParsed) {
  for (uint8_t channel : {0, 1, 2}) {
    EXPECT_TRUE(std::holds_alternative<NotParsed>(decoded(3, channel, Body(3))));
    EXPECT_TRUE(std::holds_alternative<NotParsed>(decoded(18, channel, Body(0))));
  }
  // Types without a decoder are no error. Their body is kept at its full length, here 7 bytes, so
  // a caller can still get at the raw content.
  for (uint8_t type : {0, 1, 14, 29, 34, 255}) {
    MessageBody b = decoded(type, 8, Body(7).u8(6, 0xAB));
    ASSERT_TRUE(std::holds_alternative<NotParsed>(b));
    EXPECT_EQ(std::get<NotParsed>(b).bytes().size(), 7u);
  }
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PerformanceMaintenance>>(decoded(3, 9, Body(960))));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<RdaAdaptationData>>(decoded(18, 8, Body(9468))));
}

// The two sizes count differently. A console size is the number of text bytes after it, so 3 keeps
// "abc" of "abcdef". A loopback size is in halfwords and includes itself, so 3 means 6 bytes, of
// which 4 are pattern; sizes 1 and 0 both give an empty pattern.
TEST(RawMessageDecode, ConsoleAndLoopbackBytes) {
  auto console = std::get<ConsoleMessage>(decoded(4, 0, Body(2)));
  EXPECT_TRUE(console.text.empty());
  console = std::get<ConsoleMessage>(decoded(10, 0, Body(2).hw(1, 3).text(2, "abcdef")));
  EXPECT_EQ(console.text.size(), 3u);
  EXPECT_EQ(console.text[2], std::byte{'c'});
  auto loop = std::get<LoopbackMessage>(decoded(11, 0, Body(2).hw(1, 1)));
  EXPECT_TRUE(loop.bit_pattern.empty());
  loop = std::get<LoopbackMessage>(decoded(12, 0, Body(2)));
  EXPECT_TRUE(loop.bit_pattern.empty());
  // Byte 5 of the body is the last of the four pattern bytes, since the pattern starts at byte 2;
  // hence index 3.
  loop = std::get<LoopbackMessage>(decoded(12, 0, Body(6).hw(1, 3).u8(5, 7)));
  ASSERT_EQ(loop.bit_pattern.size(), 4u);
  EXPECT_EQ(loop.bit_pattern[3], std::byte{7});
}

// Codes are tried on both sides of a range's end. Restart at a cut runs up to 33023, which is
// 32768 plus 255, and 33024 is Unknown; a local pattern runs up to 767. An unknown code is no
// error and keeps its raw number beside the Unknown kind.
TEST(RawMessageDecode, ControlCommandsAndRequests) {
  // Sets one halfword of an otherwise zero 52-byte body, the smallest that type 6 accepts, so each
  // check depends on a single command.
  auto commands = [](size_t halfword, uint16_t code) {
    return std::get<RdaControlCommands>(decoded(6, 0, Body(52).hw(halfword, code)));
  };
  EXPECT_EQ(commands(5, 32769).restart.kind, RestartCommandKind::RestartCut);
  EXPECT_EQ(commands(5, 33023).restart.kind, RestartCommandKind::RestartCut);
  EXPECT_EQ(commands(5, 33023).restart.code - 32768, 255);
  EXPECT_EQ(commands(5, 33024).restart, (Coded<RestartCommandKind, uint16_t>{RestartCommandKind::Unknown, 33024}));
  EXPECT_EQ(commands(6, 767).volume_coverage_pattern.kind, VcpCommandKind::Local);
  EXPECT_EQ(commands(6, 768).volume_coverage_pattern.kind, VcpCommandKind::Unknown);
  EXPECT_EQ(commands(4, 6).control_authorization.kind, ControlAuthorizationCommandKind::Unknown);
  EXPECT_EQ(commands(14, 1058).zdr_bias_estimate.kind, ZdrBiasCommandKind::Value);
  EXPECT_EQ(commands(21, 4).spot_blanking.kind, EnableCommandKind::Disable);
  auto request = std::get<RequestForData>(decoded(9, 0, Body(2).hw(1, 131)));
  EXPECT_EQ(request, (RequestForData{RequestKind::Unknown, 131}));
  EXPECT_EQ(std::get<RequestForData>(decoded(9, 0, Body(2).hw(1, 160))).kind,
            RequestKind::VolumeCoveragePattern);
}

// Each waveform section is a type, a count and that many 32-bit values, so sections have no fixed
// stride. The first has count 0 and ends at byte 8, where the second starts; its two values fill
// bytes 12 to 19. The halfword at 20 lies after the two declared sections and must not be read as
// a third.
TEST(RawMessageDecode, PrfData) {
  Body b(4);
  b.hw(1, 2).u16(4, 0).u16(6, 0).u16(8, 1).u16(10, 2).u32(12, 322000).u32(16, 1000).u16(20, 0xFFFF);
  auto prf = std::get<RdaPrfData>(decoded(32, 0, b));
  ASSERT_EQ(prf.waveforms.size(), 2u);
  EXPECT_EQ(prf.waveforms[0].waveform, WaveformType{uint16_t{0}});
  EXPECT_TRUE(prf.waveforms[0].prfs_mhz.empty());
  EXPECT_TRUE(is_waveform(prf.waveforms[1].waveform, WaveformTypeKnown::ContiguousSurveillance));
  EXPECT_EQ(prf.waveforms[1].prfs_mhz, (std::vector<uint32_t>{322000, 1000}));
}

// Channel 8 selects the ORDA layout and channel 2 the legacy one, both under message type 2. The
// ORDA tail is optional: 80 bytes are enough to decode, and the later fields stay empty unless the
// body reaches them.
TEST(RawMessageDecode, RdaStatusLayouts) {
  auto orda = [](const Body& b) { return std::get<OrdaRdaStatus>(std::get<RdaStatus>(decoded(2, 8, b))); };
  auto legacy = [](const Body& b) { return std::get<LegacyRdaStatus>(std::get<RdaStatus>(decoded(2, 2, b))); };
  EXPECT_FALSE(orda(Body(80)).status_version.has_value());
  // One byte short of 120 must leave the options empty rather than fail or be filled from a
  // partial tail.
  EXPECT_FALSE(orda(Body(119)).signal_processing_options.has_value());
  auto full = orda(Body(120).hw(59, 212).hw(60, 3));
  EXPECT_EQ(full.downloaded_pattern_number, 212);
  EXPECT_EQ(full.status_version, 3);
  EXPECT_TRUE(full.signal_processing_options.has_value());
  // The state is one bit out of a set, not a number: 6 has two bits set and so is Unknown, as are
  // the single bits 1 and 128, while 64 is a known state.
  EXPECT_EQ(orda(Body(80).hw(1, 6)).rda_state, (RdaState{RdaStateKind::Unknown, 6}));
  EXPECT_EQ(orda(Body(80).hw(1, 1)).rda_state.kind, RdaStateKind::Unknown);
  EXPECT_EQ(orda(Body(80).hw(1, 128)).rda_state.kind, RdaStateKind::Unknown);
  EXPECT_EQ(orda(Body(80).hw(1, 64)).rda_state.kind, RdaStateKind::OfflineOperate);
  // The lowest bit is a separate flag and is split off before the state is looked up. Code 3 is
  // state 2 with the flag set, and code() joins them again to 3; code 1 leaves state 0, which is
  // Unknown, with the flag still set.
  auto op3 = orda(Body(80).hw(2, 3)).operability;
  EXPECT_EQ(op3.state.kind, OperabilityKind::OnLine);
  EXPECT_TRUE(op3.automatic_calibration_disabled);
  EXPECT_EQ(op3.code(), 3);
  auto op1 = orda(Body(80).hw(2, 1)).operability;
  EXPECT_EQ(op1.state, (OperabilityState{OperabilityKind::Unknown, 0}));
  EXPECT_TRUE(op1.automatic_calibration_disabled);
  // The sign tells local from remote and the magnitude is the pattern: 0xFFDD is -35, so Local 35,
  // and 0x0023 is Remote 35.
  EXPECT_EQ(orda(Body(80).hw(8, 0xFFDD)).volume_coverage_pattern,
            (VcpSelection{VcpSelection::Kind::Local, 35}));
  EXPECT_EQ(orda(Body(80).hw(8, 0x0023)).volume_coverage_pattern,
            (VcpSelection{VcpSelection::Kind::Remote, 35}));
  // The most negative halfword has a magnitude of 32768, which a signed 16-bit number cannot hold,
  // so this catches a negation done in that type. code() must still give back -32768.
  auto far = orda(Body(80).hw(8, 0x8000)).volume_coverage_pattern;
  EXPECT_EQ(far, (VcpSelection{VcpSelection::Kind::Local, 32768}));
  EXPECT_EQ(far.code(), -32768);
  EXPECT_EQ(orda(Body(80).hw(24, 2)).transition_power_source, (TransitionPowerSource{TransitionPowerSourceKind::Unknown, 2}));
  EXPECT_EQ(orda(Body(80).hw(24, 3)).transition_power_source.kind, TransitionPowerSourceKind::Ok);
  // 0xFF9C is -100 as a signed halfword, and the correction is stored in hundredths, so it reads
  // as -1.0. Read as unsigned it would be 654.36.
  EXPECT_EQ(orda(Body(80).hw(6, 0xFF9C)).horizontal_reflectivity_calibration_correction, -1.0f);
  // Halfword 40 is the last one in an 80-byte body and holds the last of the 14 alarm codes, so
  // index 13 also fixes where the list begins, at halfword 27.
  auto l = legacy(Body(80).hw(10, 77).hw(21, 5).hw(22, 6).hw(40, 9));
  EXPECT_EQ(l.interference_detection_rate, 77);
  EXPECT_EQ(l.notch_width_map_generation, (MapGenerationTime{5, 6}));
  EXPECT_EQ(l.alarm_codes[13], 9);
}

// Takes one row of each value kind by name. Halfwords 3 and 4 form a single 32-bit number, high
// half first: 1 * 65536 + 2 = 65538. The 99 at byte 895 lies between the status and the first
// temperature, so a row shifted by one byte would show it.
TEST(RawMessageDecode, PerformanceTableValues) {
  Body b(960);
  b.hw(45, 0xFFF6).hw(3, 1).hw(4, 2).text(198, "ORDA  ").u8(894, 5).u8(895, 99).u8(896, 40).u8(897, 41);
  b.hw(186, 1).hw(193, 8).hw(480, 17).f32(2 * 204, 1.5f);
  auto p = std::move(*std::get<std::unique_ptr<PerformanceMaintenance>>(decoded(3, 8, b)));
  EXPECT_EQ(p.get<int16_t>(performance_field("ifdr_chassis_temperature")), -10);
  EXPECT_EQ(p.get<uint32_t>(performance_field("t1_output_frames")), 65538u);
  EXPECT_EQ(p.get<std::string>(performance_field("rcp_string")), "ORDA");
  EXPECT_EQ(p.get<uint8_t>(performance_field("rsp_status")), 5);
  EXPECT_EQ(p.get<uint8_t>(performance_field("rsp_cpu1_temperature")), 40);
  EXPECT_EQ(p.get<uint8_t>(performance_field("rsp_cpu2_temperature")), 41);
  EXPECT_EQ(p.get<std::vector<uint16_t>>(performance_field("zero_test_bits")),
            (std::vector<uint16_t>{1, 0, 0, 0, 0, 0, 0, 8}));
  EXPECT_EQ(p.get<float>(performance_field("transmitter_rf_power")), 1.5f);
  EXPECT_EQ(p.get<uint16_t>(performance_field("version")), 17);
  // A text row of zero bytes decodes to an empty string, just as the trailing spaces of "ORDA  "
  // are dropped above.
  EXPECT_EQ(std::get<std::string>(PerformanceMaintenance::decode(Body(960).bytes())->values[performance_field("rcp_string")]), "");
}

// A table row the body does not hold is a decode error naming the message and the row's offset,
// never a zero: a text row (the adaptation file name at offset 0) and a number row (the
// performance data's first).
TEST(RawMessageDecode, TableRowsBeyondTheBodyFail) {
  auto text = decode_table(ADAPTATION_TABLE, Body(5).bytes(), "RDA adaptation data");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "truncated RDA adaptation data at offset 0: need 12 bytes, have 5");
  auto number = decode_table(PERFORMANCE_TABLE, Body(1).bytes(), "performance/maintenance data");
  ASSERT_FALSE(number.has_value());
  EXPECT_TRUE(number.error().message().starts_with("truncated performance/maintenance data at offset "))
      << number.error().message();
}

// The body is longer than the 9468 bytes needed, and the surplus is accepted. The flag rows look
// at the first character alone: "Txyz" is true and "F" false, while a blank and a lowercase "t"
// give no value instead of false.
TEST(RawMessageDecode, AdaptationTableValues) {
  Body b(9500);
  b.text(0, "current\0\0\0\0\0").text(8368, "KLBB").text(176, "Txyz").text(180, "F").text(184, " ")
      .text(188, "t").f64(2500, 122.88).f32(8700 + 40, 11.0f).f32(8744, -1.0f).f32(8752, 12.0f)
      .f32(8756, 13.0f).u32(1264, 1570);
  auto a = std::move(*std::get<std::unique_ptr<RdaAdaptationData>>(decoded(18, 8, b)));
  EXPECT_EQ(a.get<std::string>(adaptation_field("adap_file_name")), "current");
  EXPECT_EQ(a.get<std::string>(adaptation_field("site_name")), "KLBB");
  EXPECT_EQ(a.get<std::optional<bool>>(adaptation_field("rpg_co_located")), true);
  EXPECT_EQ(a.get<std::optional<bool>>(adaptation_field("spec_filter_installed")), false);
  EXPECT_EQ(a.get<std::optional<bool>>(adaptation_field("tps_installed")), std::nullopt);
  EXPECT_EQ(a.get<std::optional<bool>>(adaptation_field("rms_installed")), std::nullopt);
  EXPECT_EQ(a.get<double>(adaptation_field("dig_rcvr_clock_freq")), 122.88);
  EXPECT_EQ(a.get<int32_t>(adaptation_field("tau_sp")), 1570);
  // The 13 values are not contiguous. Index 10 is at 8700 + 40 = 8740, but index 11 is at 8752,
  // and the -1 planted at 8744 must not turn up. A plain 13-element read from 8700 would return it
  // as index 11.
  const auto& v = a.get<std::vector<float>>(adaptation_field("v_rnscale"));
  ASSERT_EQ(v.size(), 13u);
  EXPECT_EQ(v[10], 11.0f);
  EXPECT_EQ(v[11], 12.0f);
  EXPECT_EQ(v[12], 13.0f);
  EXPECT_EQ(a.get<std::vector<float>>(adaptation_field("atten_table")).size(), 104u);
}

TEST(RawMessageDecode, ClutterMessages) {
  // 302 bytes are the count plus 25 regions of 12 bytes, the largest number accepted. The 7 goes
  // into the last halfword of the last region, so a wrong region size would miss it.
  Body zones(302);
  zones.hw(1, 25).u16(2 + 12 * 24 + 10, 7);
  auto z = std::get<ClutterCensorZones>(decoded(8, 0, zones));
  ASSERT_EQ(z.regions.size(), 25u);
  EXPECT_EQ(z.regions[24].operator_select, (OperatorSelectCode{OperatorSelectKind::Unknown, 7}));
  EXPECT_TRUE(std::get<ClutterCensorZones>(decoded(8, 0, Body(2))).regions.empty());

  // The first halfword picks the layout. Up to 5 it is the segment count of the legacy map; a
  // larger one, such as the 6 below, is the date of the current map, whose count follows at offset
  // 4. A legacy segment is 2 bytes plus 256 radials of 64, giving 16386, and the value set here is
  // the last halfword of the last segment.
  Body legacy(2 + 3 * 16386);
  legacy.hw(1, 3).u16(2 + 2 * 16386 + 2 + 64 * 255 + 62, 0x8001);
  auto lm = std::get<ClutterFilterBypassMap>(decoded(13, 0, legacy));
  EXPECT_EQ(lm.layout, BypassMapLayout::Legacy);
  EXPECT_FALSE(lm.generation_date.has_value());
  ASSERT_EQ(lm.segments.size(), 3u);
  EXPECT_EQ(lm.segments[2].radials.size(), 256u);
  EXPECT_EQ(lm.segments[2].radials[255][31], 0x8001);
  EXPECT_EQ(lm.trailing_bytes, 0u);

  // A current segment has 360 radials, so 2 + 360 * 64 = 23042 bytes. The 3 extra bytes are
  // counted in trailing_bytes and not refused.
  Body current(6 + 23042 + 3);
  current.hw(1, 6).hw(2, 700).hw(3, 1);
  auto cm = std::get<ClutterFilterBypassMap>(decoded(13, 0, current));
  EXPECT_EQ(cm.layout, BypassMapLayout::Current);
  EXPECT_EQ(cm.generation_date, 6);
  EXPECT_EQ(cm.generation_minutes, 700);
  EXPECT_EQ(cm.segments[0].radials.size(), 360u);
  EXPECT_EQ(cm.trailing_bytes, 3u);

  // Each of the 360 azimuths has a count of 1 and one 4-byte zone, so 6 + 360 * 6 = 2166 bytes,
  // with the end range set to the azimuth's index.
  Body map(2166);
  map.hw(1, 9).hw(2, 10).hw(3, 1);
  for (size_t a = 0; a < 360; ++a) map.u16(6 + 6 * a, 1).u16(8 + 6 * a, a % 3).u16(10 + 6 * a, uint16_t(a));
  auto fm = std::get<ClutterFilterMap>(decoded(15, 0, map));
  ASSERT_EQ(fm.segments.size(), 1u);
  // The zones of a segment lie in one list and azimuth_start says where each azimuth's begin. The
  // 361st entry is the total, so azimuth 359 has an end as well.
  ASSERT_EQ(fm.segments[0].azimuth_start.size(), 361u);
  EXPECT_EQ(fm.segments[0].azimuth_start[360], 360u);
  EXPECT_EQ(fm.segments[0].zones[fm.segments[0].azimuth_start[200]].end_range_km, 200);
  EXPECT_EQ(fm.trailing_bytes, 0u);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::messages

namespace mirvok_radar_io_nexrad::messages {
namespace {

// The fuzz seeds (written by testdata/make_level2_message_corpus.py with Python's zlib) that
// hold well-formed bodies decode; the gzip and ZIP logs come from an independent encoder.
TEST(RawMessageDecode, WellFormedSeedsDecode) {
  const std::string dir = std::string(MIRVOK_SOURCE_DIR) + "/fuzz/corpus/level2_messages/";
  for (const char* name : {"status_orda", "status_legacy", "performance", "console", "vcp",
                           "control", "censor", "request", "loopback", "bypass_legacy",
                           "bypass_current", "cfm", "adaptation", "prf", "log_gzip", "log_zip"}) {
    std::FILE* f = std::fopen((dir + name).c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    std::vector<std::byte> bytes;
    // The result stays an int until it is compared with EOF; narrowed to a byte first, 0xFF could
    // not be told from the end of the file.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(std::byte(c));
    std::fclose(f);
    MessageHeader h;
    // A seed starts with one byte of message type and one of channel, and the rest is the body.
    // These two bytes alone decide which decoder runs.
    h.message_type = uint8_t(bytes[0]);
    h.channel = uint8_t(bytes[1]);
    auto r = decode(owned_message(h, std::vector<std::byte>(bytes.begin() + 2, bytes.end())));
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
    // Both compressed logs must come out at their decoded size of 180 bytes, which shows that they
    // were really expanded.
    if (auto* log = std::get_if<RdaLogData>(&r->second)) {
      EXPECT_EQ(log->data.size(), 180u) << name;
    }
    if (auto* vcp = std::get_if<VolumeCoveragePattern>(&r->second)) {
      EXPECT_EQ(vcp->pattern_number, 212);
      ASSERT_EQ(vcp->cuts.size(), 1u);
      EXPECT_TRUE(is_waveform(vcp->cuts[0].waveform, WaveformTypeKnown::ContiguousSurveillance));
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::messages
