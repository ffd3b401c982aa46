/*
 * Checks how metadata messages become extra variables, from the naming and time helpers up to
 * whole frames. The first tests call the helpers directly; the next ones fill the message lists by
 * hand and read what append_variables writes. The last ones send raw messages through collect, and
 * framed bytes through the frame walk and handle, to check filing, counting and charging. Several
 * assertions go by index, so they also fix the order in which variables are written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "mirvok_radar_io_nexrad/messages/test_bytes.h"
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"

namespace mirvok_radar_io_nexrad::passthrough {
namespace {

using messages::testing::Body;
using messages::RawMessage;

std::vector<std::string> attr_names(const ExtraVariable& v) {
  std::vector<std::string> n;
  for (const auto& [k, _] : v.attrs) n.push_back(k);
  return n;
}

const AttrValue* attr(const ExtraVariable& v, std::string_view name) { return model::find_attr(v.attrs, name); }

// Returns a pointer into the vector, or null when the name is absent; it dangles once the vector
// reallocates, so look names up after the last append.
const ExtraVariable* find(const std::vector<ExtraVariable>& vs, std::string_view name) {
  for (const auto& v : vs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

TEST(PassthroughConventions, AttributesAndTimes) {
  EXPECT_EQ(attrs("", "a", "c").size(), 2u);
  auto three = attrs("dB", "a", "c");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].first, "units");
  MessageHeader h;
  // A default header has no date, and its time comes out as NaN rather than as an instant in 1970.
  EXPECT_TRUE(std::isnan(message_time(h, 0)));
  // Day 1 is 1970-01-01, so the day number counts from one and midnight of that day gives 0.
  h.julian_date = 1;
  EXPECT_EQ(message_time(h, 0), 0.0);
  h.milliseconds = 500;
  // 500 ms less the 2000 ms reference is -1500 ms, or -1.5 s.
  EXPECT_EQ(message_time(h, 2000), -1.5);
  // 2024-05-01T12:00:00.750Z: the units name whole seconds, and the values count from that
  // same second, so a message at the reference instant lies 0.75 s after it.
  const ReferenceMs ref = 1714564800750;
  auto t = time_attrs(ref, "message");
  EXPECT_EQ(*t[0].second.as_text(), "generation time of the message");
  EXPECT_EQ(*t[1].second.as_text(), "seconds since 2024-05-01T12:00:00Z");
  // The division gives 19844 whole days since 1970, and one is added because day numbers start at
  // 1; the remainder, 43200750 ms, is 12:00:00.750.
  h.julian_date = uint16_t(ref / 86400000 + 1);
  h.milliseconds = uint32_t(ref % 86400000);
  EXPECT_EQ(message_time(h, ref), 0.75);
  // Before 1970 the whole second lies below the reference too: -0.25 s is -1 s plus 0.75 s.
  h.julian_date = 1;
  h.milliseconds = 0;
  // The reference of -250 ms is floored to -1000 ms, so a message at 1970 lies 1.0 s after it;
  // rounding toward zero would give 0.
  EXPECT_EQ(message_time(h, -250), 1.0);
  // An unsigned value beyond the signed 64-bit range is held at the largest signed value instead
  // of wrapping to a negative one.
  EXPECT_EQ(scalar_buf(ScalarValue(uint64_t{18446744073709551615u})), ArrayBuf(std::vector<int64_t>{9223372036854775807}));
}

TEST(PassthroughConventions, SingleMessageFlagsArraysAndCopies) {
  Fields fields;
  fields.push_back({"a", "A", "", FieldPlace::halfword(2), ScalarValue(uint16_t{7})});
  fields.push_back({"bits", "B", "", FieldPlace::halfword(186), ArrayBuf(std::vector<uint16_t>(8, 1))});
  fields.push_back({"flag", "F", "", FieldPlace::byte_at(176), Flag{}});
  fields.push_back({"flag_hw", "F", "", FieldPlace::halfword(3), Flag{}});
  fields.push_back({"yes", "Y", "", FieldPlace::byte_at(180), Flag{true}});
  Body body(9000);
  // 89 is neither "T" nor "F", so the undecoded flag at byte 176 is carried as this number with a
  // flag_comment, while the decoded flag below becomes the text "T".
  body.u8(176, 89);
  std::vector<ExtraVariable> vars;
  single_message("nexrad_x_", "ICD T", fields, body.bytes(), vars);
  ASSERT_EQ(vars.size(), 4u);  // the flag at a halfword place gives nothing
  EXPECT_EQ(*attr(vars[0], "comment")->as_text(), "ICD T halfword 2");
  EXPECT_EQ(vars[1].dims, std::vector<std::string>{"nexrad_x_bits_index"});
  EXPECT_EQ(vars[1].shape, std::vector<uint32_t>{8});
  EXPECT_EQ(vars[2].values, ArrayBuf(std::vector<uint8_t>{89}));
  EXPECT_EQ(attr_names(vars[2]), (std::vector<std::string>{"long_name", "comment", "flag_comment"}));
  EXPECT_EQ(vars[3].values, ArrayBuf(std::vector<std::string>{"T"}));
  std::vector<ExtraVariable> short_body;
  // A 176-byte body ends at byte 175, so the raw flag at byte 176 has nothing to read and is left
  // out; the decoded flag at 180 stays because its value does not come from the body.
  single_message("nexrad_x_", "ICD T", fields, Body(176).bytes(), short_body);
  EXPECT_EQ(short_body.size(), 3u);

  MessageHeader h;
  std::vector<ExtraVariable> dest;
  vars.push_back(vector("nexrad_x_len", "nexrad_x_msg", ArrayBuf(std::vector<uint16_t>{1}), {}));
  // This attribute names a dimension, so it has to be renamed together with the dimensions of a
  // later copy, or it would point at the first copy's.
  vars.back().attrs.emplace_back("sample_dimension", AttrValue("nexrad_x_byte"));
  vars.push_back(vector("other", "time", ArrayBuf(std::vector<uint16_t>{1}), {}));
  // Copy 0 keeps the plain names and copy 2 gets the suffix _message2. Each copy writes a time and
  // a channel variable before the six in vars, so two copies give 16 and the second starts at
  // index 8. The variable "other" lacks the prefix, so its name and dimension stay as they are.
  push_copy(dest, vars, "nexrad_x_", h, 0, 0);
  push_copy(dest, vars, "nexrad_x_", h, 0, 2);
  ASSERT_EQ(dest.size(), 16u);
  EXPECT_EQ(dest[0].name, "nexrad_x_message_time");
  EXPECT_EQ(dest[1].name, "nexrad_x_message_channels");
  EXPECT_EQ(dest[8].name, "nexrad_x_message_time_message2");
  EXPECT_EQ(dest[11].dims[0], "nexrad_x_bits_index_message2");
  EXPECT_EQ(*attr(dest[14], "sample_dimension")->as_text(), "nexrad_x_byte_message2");
  EXPECT_EQ(dest[15].name, "other");
  EXPECT_EQ(dest[15].dims[0], "time");
  std::vector<ExtraVariable> none;
  trailing_variable("nexrad_bypass_map_", "Table IX", {}, none);
  EXPECT_TRUE(none.empty());
}

TEST(PassthroughConventions, RowsFillAndFillValue) {
  auto msg = [](std::optional<uint16_t> x, std::optional<float> y) {
    Fields f;
    if (x) f.push_back({"x", "X", "", FieldPlace::halfword(1), ScalarValue(*x)});
    if (y) f.push_back({"y", "Y", "", FieldPlace::halfword(2), ScalarValue(*y)});
    return f;
  };
  // The middle message has neither field, yet it keeps its row: the integer column is filled with
  // 65535 and the float column with NaN, so rows still line up with messages.
  auto cols = columns({msg(1, 1.0f), msg(std::nullopt, std::nullopt), msg(3, 2.0f)});
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].values, ArrayBuf(std::vector<uint16_t>{1, 65535, 3}));
  EXPECT_TRUE(cols[0].holds_fill);
  EXPECT_TRUE(std::isnan(std::get<std::vector<float>>(cols[1].values.base())[1]));
}

// Orda then legacy status: merged columns, fills and _FillValue as the rows rule gives them.
TEST(MetadataPassthrough, RdaStatusRowsAcrossLayouts) {
  MetadataMessages m;
  MessageHeader orda_h, legacy_h;
  orda_h.channel = 8;
  orda_h.julian_date = 1;
  // 0xFF9C is -100 as a signed halfword and is expected as -1.0 after scaling; the legacy layout
  // below keeps its 5 as an unscaled integer in a column of its own.
  auto orda = messages::decode_rda_status(Body(80).hw(6, 0xFF9C).hw(8, uint16_t(-21)).bytes(), true);
  auto legacy = messages::decode_rda_status(Body(80).hw(6, 5).hw(10, 9).bytes(), false);
  m.rda_status.push_back({orda_h, *orda});
  m.rda_status.push_back({legacy_h, *legacy});
  std::vector<ExtraVariable> out;
  m.append_variables(out, 0);
  EXPECT_EQ(out[0].name, "nexrad_rda_status_time");
  EXPECT_EQ(out[1].name, "nexrad_rda_status_channels");
  EXPECT_EQ(out[2].values, ArrayBuf(std::vector<std::string>{"orda", "legacy"}));
  EXPECT_EQ(out[8].name, "nexrad_rda_status_horizontal_reflectivity_calibration_correction");
  auto* h = find(out, "nexrad_rda_status_horizontal_reflectivity_calibration_correction");
  EXPECT_EQ(std::get<std::vector<float>>(h->values.base())[0], -1.0f);
  EXPECT_EQ(attr(*h, "_FillValue"), nullptr);
  auto* r = find(out, "nexrad_rda_status_reflectivity_calibration_correction");
  // The first row is the ORDA message, which lacks this legacy field, so it holds the signed
  // 16-bit fill -32768 and the column must declare _FillValue. The float column above declares
  // none.
  EXPECT_EQ(r->values, ArrayBuf(std::vector<int16_t>{-32768, 5}));
  EXPECT_NE(attr(*r, "_FillValue"), nullptr);
  EXPECT_EQ(find(out, "nexrad_rda_status_interference_detection_rate")->values,
            ArrayBuf(std::vector<uint16_t>{65535, 9}));
  EXPECT_EQ(find(out, "nexrad_rda_status_volume_coverage_pattern")->values, ArrayBuf(std::vector<int16_t>{-21, 0}));
  auto* alarms = find(out, "nexrad_rda_status_alarm_codes");
  EXPECT_EQ(alarms->shape, (std::vector<uint32_t>{2, 14}));
  EXPECT_EQ(*attr(*find(out, "nexrad_rda_status_operability_status"), "comment")->as_text(),
            "ICD 2620002 Table IV halfword 2");
  for (const auto& v : out) EXPECT_TRUE(v.shape_matches()) << v.name;
}

TEST(MetadataPassthrough, BookkeepingCountsAndSaturation) {
  MetadataMessages m;
  std::vector<ExtraVariable> out;
  // With no messages and all counters at zero nothing is written, so the second call below starts
  // from an empty list.
  m.append_variables(out, 0);
  EXPECT_TRUE(out.empty());
  m.messages_repeated = 3;
  // 5000000000 does not fit in 32 bits, so it is written as 4294967295; the two counters left at
  // zero give no variable.
  m.frames_not_kept = 5000000000;
  m.append_variables(out, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "nexrad_metadata_messages_repeated");
  EXPECT_EQ(out[0].values, ArrayBuf(std::vector<uint32_t>{3}));
  EXPECT_EQ(out[0].attrs.size(), 1u);
  EXPECT_EQ(out[1].values, ArrayBuf(std::vector<uint32_t>{4294967295u}));
}

TEST(MetadataPassthrough, PrfFillAndClutterMapShapes) {
  MetadataMessages m;
  messages::RdaPrfData prf;
  prf.number_of_waveforms = 3;
  // The longest waveform sets the width: 5, 8 and 3 values make a 3 by 8 grid, whose 8 unused
  // cells hold fill and call for a _FillValue.
  for (size_t n : {5, 8, 3}) prf.waveforms.push_back({messages::waveform_from_code(1), std::vector<uint32_t>(n, 1000)});
  m.prf.push_back({MessageHeader{}, prf});
  m.prf.push_back({MessageHeader{}, prf});
  messages::ClutterFilterMap map;
  messages::ClutterMapSegment full, part;
  // Entry i is where azimuth i's zones begin, and a closing entry marks the end, so 360 azimuths
  // need 361 entries. The second segment has 10 azimuths of two zones each. Zone counts form a 2
  // by 360 grid, while the zones themselves are laid end to end: 360 + 20 = 380.
  for (size_t i = 0; i <= 360; ++i) full.azimuth_start.push_back(i);
  full.zones.resize(360);
  for (size_t i = 0; i <= 10; ++i) part.azimuth_start.push_back(2 * i);
  part.zones.resize(20);
  map.segments = {full, part};
  m.clutter_filter_maps.push_back({MessageHeader{}, map, {}});
  std::vector<ExtraVariable> out;
  m.append_variables(out, 0);
  auto* counts = find(out, "nexrad_clutter_filter_map_zone_count");
  EXPECT_EQ(counts->shape, (std::vector<uint32_t>{2, 360}));
  EXPECT_EQ(find(out, "nexrad_clutter_filter_map_op_code")->values.len(), 380u);
  EXPECT_EQ(find(out, "nexrad_clutter_filter_map_trailing_bytes"), nullptr);
  auto* value = find(out, "nexrad_prf_value");
  EXPECT_EQ(value->shape, (std::vector<uint32_t>{3, 8}));
  EXPECT_NE(attr(*value, "_FillValue"), nullptr);
  // The suffix is the zero-based copy number, so the second message is _message1. Its dimensions
  // carry the suffix too, which lets copies differ in size.
  auto* second = find(out, "nexrad_prf_value_message1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->dims, (std::vector<std::string>{"nexrad_prf_waveform_message1", "nexrad_prf_number_message1"}));
  for (const auto& v : out) EXPECT_TRUE(v.shape_matches()) << v.name;
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::passthrough

namespace mirvok_radar_io_nexrad::passthrough {
namespace {

// Sets just the type and channel; the date stays at its default, so these messages have no valid
// time.
RawMessage raw(uint8_t type, uint8_t channel, const Body& body) {
  MessageHeader h;
  h.message_type = type;
  h.channel = channel;
  return messages::owned_message(h, body.b);
}

TEST(MetadataCollect, DistinctCopiesRepeatsAndCap) {
  MetadataMessages m;
  uint64_t allowance = messages::RDA_LOG_LIMIT;
  // Halfword 2 makes each of the 20 bodies distinct, so 16 are carried and the last 4 are counted
  // as past the cap.
  for (uint16_t i = 0; i < 20; ++i) m.collect(raw(3, 8, Body(960).hw(2, i)), {}, allowance);
  EXPECT_EQ(m.performance.size(), 16u);
  EXPECT_EQ(m.messages_not_carried, 4u);
  Body vcp(2 * 34);
  vcp.hw(1, 34).hw(2, 2).hw(3, 212).hw(4, 1);
  m.collect(raw(5, 8, vcp), {}, allowance);
  m.collect(raw(5, 8, vcp), {}, allowance);
  // Types 5 and 7 are compared against the same carried bodies, so this counts as the second
  // repeat although no Message 7 came before.
  m.collect(raw(7, 8, vcp), {}, allowance);
  EXPECT_EQ(m.vcp.size(), 1u);
  EXPECT_EQ(m.messages_repeated, 2u);
  // Type 2 is not a copy type: identical bodies are all kept, and the cap of 16 does not apply.
  for (int i = 0; i < 20; ++i) m.collect(raw(2, 8, Body(120)), {}, allowance);
  EXPECT_EQ(m.rda_status.size(), 20u);
  // Channel 1 has bit 3 clear, which marks a legacy RDA, so this Message 3 is filed with its kept
  // bytes and not counted as a decoding failure. The one-byte Message 4 after it is what raises
  // messages_not_decoded.
  m.collect(raw(3, 1, Body(10)), std::vector<std::byte>(2420), allowance);
  m.collect(raw(4, 0, Body(1)), {}, allowance);
  EXPECT_EQ(m.unparsed.size(), 1u);
  EXPECT_EQ(m.messages_not_decoded, 1u);
  std::vector<ExtraVariable> out;
  m.append_variables(out, 0);
  // Sixteen copies run from the unsuffixed first one to _message15.
  EXPECT_NE(find(out, "nexrad_performance_version_message15"), nullptr);
  EXPECT_EQ(find(out, "nexrad_performance_version_message16"), nullptr);
  EXPECT_EQ(find(out, "nexrad_unparsed_message_length")->values, ArrayBuf(std::vector<uint32_t>{2420}));
  EXPECT_EQ(*model::find_attr(find(out, "nexrad_unparsed_message_channels")->attrs, "long_name")->as_text(),
            "RDA redundant channel byte (for messages 3 and 18, bit 3 clear: a legacy RDA, whose layout of these "
            "messages is not decoded)");
  EXPECT_EQ(out[0].name, "nexrad_metadata_messages_not_decoded");
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::passthrough

#include "mirvok_radar_io_nexrad/messages/raw_messages.h"

namespace mirvok_radar_io_nexrad::passthrough {
namespace {

// A kept frame: the 12-byte prefix, the message header and the body, padded to 2432 bytes.
void frame(std::vector<uint8_t>& out, uint8_t type, uint8_t channel, const Body& body) {
  const size_t at = out.size();
  out.resize(at + 2432);
  // The size counts the 16-byte message header and the body in halfwords, without the prefix, and
  // rounds an odd byte up: a 100-byte body gives 58. It is stored high byte first.
  const uint16_t halfwords = uint16_t((16 + body.b.size() + 1) / 2);
  out[at + 12] = uint8_t(halfwords >> 8);
  out[at + 13] = uint8_t(halfwords);
  out[at + 14] = channel;
  out[at + 15] = type;
  out[at + 18] = 0;
  out[at + 19] = 1;  // julian date 1
  out[at + 25] = 1;  // one segment
  out[at + 27] = 1;  // segment 1
  // The body starts at 12 + 16 = 28, so it may hold at most 2404 bytes; a longer one would write
  // past the frame.
  for (size_t i = 0; i < body.b.size(); ++i) out[at + 28 + i] = uint8_t(body.b[i]);
}

TEST(MetadataCollect, HandleTakesKeptBytesAndChargesLogs) {
  std::vector<uint8_t> kept;
  frame(kept, 3, 1, Body(100).u8(5, 0x5A));
  Body log(68);
  // The size written here is 40, and growing the body from 68 to 108 bytes supplies those 40
  // bytes.
  log.u32(38, 40);
  log.grow(108);
  frame(kept, 33, 8, log);
  frame(kept, 33, 8, log);
  MetadataMessages m;
  mirvok_radar_core::DecodeBudget budget;
  // The first log takes 40 of the 50 bytes left; the second finds 10, does not decode, and is
  // charged to neither the budget nor the allowance.
  budget.used = budget.limit - 50;  // room for one 40-byte log only
  uint64_t allowance = messages::RDA_LOG_LIMIT;
  // The walk reads from kept, and handle looks up each message's bytes in the same buffer, so kept
  // must not change during the loop.
  messages::RawMessages walk(mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(kept.data()), kept.size()));
  while (auto item = walk.next()) {
    ASSERT_TRUE(item->has_value()) << (*item).error().message();
    m.handle(std::move(**item), kept, budget, allowance);
  }
  ASSERT_EQ(m.unparsed.size(), 1u);
  ASSERT_EQ(m.unparsed[0].bytes.size(), 2420u);
  // Kept bytes start at the message header, leaving 2432 - 12 = 2420, and body byte 5 therefore
  // sits at 16 + 5.
  EXPECT_EQ(m.unparsed[0].bytes[16 + 5], std::byte{0x5A});
  EXPECT_EQ(m.rda_log.size(), 1u);
  EXPECT_EQ(m.messages_not_decoded, 1u);
  EXPECT_EQ(budget.used, budget.limit - 10);
  EXPECT_EQ(allowance, messages::RDA_LOG_LIMIT - 40);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::passthrough
