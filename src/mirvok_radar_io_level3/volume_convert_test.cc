#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/fixture_bytes.h"
#include "mirvok_radar_io_level3/volume.h"

namespace mirvok_radar_io_level3::volume {
namespace {

using fixture::Writer;

Writer radial16(std::initializer_list<std::pair<int16_t, int16_t>> radials, uint16_t bins = 2, uint16_t first_bin = 0) {
  Writer w;
  w.u16(16).u16(first_bin).u16(bins).i16(0).i16(0).u16(1000).u16(static_cast<uint16_t>(radials.size()));
  for (auto [start, delta] : radials) {
    w.u16(bins).i16(start).i16(delta);
    for (uint16_t k = 0; k < bins; ++k) w.u8(static_cast<uint8_t>(10 + k));
  }
  return w;
}

Level3Product decoded(const Writer& w) {
  auto m = decode_message(w.view());
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return std::get<Level3Product>(std::move(m->value));
}

std::string error_of(const Writer& w) {
  auto v = decoded(w).to_volume();
  return v ? std::string("ok") : v.error().message();
}

// Sets the data-level halfwords of a product 94 (-32 dBZ, 0.5 dB steps, 254 codes).
Writer with_levels(Writer w) {
  auto put = [&](size_t hw, uint16_t v) {
    w.b[2 * (hw - 1)] = static_cast<uint8_t>(v >> 8);
    w.b[2 * (hw - 1) + 1] = static_cast<uint8_t>(v);
  };
  put(31, static_cast<uint16_t>(-320));
  put(32, 5);
  put(33, 254);
  put(30, 5);  // elevation 0.5 degrees
  return w;
}

TEST(Level3Volume, Errors) {
  Writer text;
  text.u16(1).u16(6).i16(1).i16(2).text("hi");
  EXPECT_EQ(error_of(fixture::product_with_layers(48, {text.b})), "product 48 has no radial, raster or generic data array");
  EXPECT_EQ(error_of(fixture::product_with_layers(34, {radial16({{0, 10}}, 0).b})), "product 34: range bin size is not known");
  EXPECT_EQ(error_of(fixture::product_with_layers(176, {radial16({{0, 10}}).b})), "product 176: range bin size is not known");
  Writer many;
  const auto empty = radial16({});
  for (int k = 0; k < 1025; ++k) many.append(empty.b);
  EXPECT_EQ(error_of(fixture::product_with_layers(94, {many.b})),
            "message code 94: Level III data arrays declares 1025 sweeps (limit 1024)");
  Writer just_enough;
  for (int k = 0; k < 1024; ++k) just_enough.append(empty.b);
  auto v = decoded(with_levels(fixture::product_with_layers(94, {just_enough.b}))).to_volume();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->sweeps.size(), 1024u);
}

TEST(Level3Volume, RadialSweep) {
  Writer layer = radial16({{3595, 10}, {5, 10}, {15, 10}}, 2, 1);
  auto v = decoded(with_levels(fixture::product_with_layers(94, {{}, layer.b}))).to_volume();
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->sweeps.size(), 1u);
  const auto& s = v->sweeps[0];
  EXPECT_FLOAT_EQ(s.azimuth[0], 0.0f);
  EXPECT_FLOAT_EQ(s.azimuth[1], 1.0f);
  EXPECT_FLOAT_EQ(s.fixed_angle, 0.5f);
  EXPECT_EQ(s.rays_angle_resolution, 1.0f);
  EXPECT_EQ(s.rays_are_indexed, false);
  const auto* range = s.range.uniform();
  ASSERT_NE(range, nullptr);
  EXPECT_DOUBLE_EQ(range->first_center_m, 1500.0);
  EXPECT_DOUBLE_EQ(range->spacing_m, 1000.0);
  EXPECT_EQ(s.attrs.back().first, "level3_layer");
  EXPECT_EQ(std::get<model::ScalarValue>(s.attrs.back().second), model::ScalarValue(uint32_t{1}));
  ASSERT_EQ(s.fields.size(), 1u);
  EXPECT_EQ(s.fields[0].name.as_str(), "DBZH");
  EXPECT_EQ(s.fields[0].attrs.long_name, "Base Reflectivity Data Array");
  EXPECT_EQ(v->global_attrs.source, "NEXRAD Level III");
  EXPECT_EQ(v->provenance.compression, "uncompressed");
  EXPECT_EQ(v->provenance.decoded_ray_count, 3u);
  EXPECT_EQ(v->scan_strategy.scan_name, "VCP-12");
}

TEST(Level3Volume, AngleResolutionAndFieldNames) {
  std::vector<std::pair<int16_t, int16_t>> at_half, at_whole;
  Writer half, whole;
  half.u16(16).u16(0).u16(1).i16(0).i16(0).u16(1000).u16(360);
  whole.u16(16).u16(0).u16(1).i16(0).i16(0).u16(1000).u16(360);
  for (int k = 0; k < 360; ++k) {
    half.u16(1).i16(static_cast<int16_t>(10 * k + 5)).i16(10).u8(3);
    whole.u16(1).i16(static_cast<int16_t>(10 * k)).i16(10).u8(3);
  }
  auto vh = decoded(with_levels(fixture::product_with_layers(94, {half.b}))).to_volume();
  auto vw = decoded(with_levels(fixture::product_with_layers(94, {whole.b}))).to_volume();
  ASSERT_TRUE(vh && vw);
  EXPECT_EQ(vh->sweeps[0].rays_are_indexed, false);
  EXPECT_EQ(vw->sweeps[0].rays_are_indexed, true);
  EXPECT_EQ(vw->sweeps[0].rays_angle_resolution, 1.0f);
  EXPECT_EQ(field_name(94).as_str(), "DBZH");
  EXPECT_EQ(field_name(81).as_str(), "DPA");
  EXPECT_EQ(field_name(300).as_str(), "P300");
}

// A product 176 generic packet: two radial components and a grid in between; the first
// component's rows are given, its second row short.
Writer generic_product(const std::vector<std::vector<int32_t>>& first_rows) {
  auto str = [](Writer& w, std::string_view s) {
    w.u32(static_cast<uint32_t>(s.size())).text(s);
    while (w.b.size() % 4) w.u8(0);
  };
  Writer x;
  str(x, "DPR");
  str(x, "d");
  x.u32(176).u32(1).u32(0);
  str(x, "KTLX");
  for (int k = 0; k < 3; ++k) x.f32(1.0f);
  x.u32(0).u32(0).f32(0.5f);
  for (int k = 0; k < 6; ++k) x.u32(0);
  x.u32(0);  // no parameters
  x.u32(3).u32(3);
  auto radial_component = [&](const std::vector<std::vector<int32_t>>& rows) {
    x.u32(1).u32(1);
    str(x, "rate");
    x.f32(250).f32(125).u32(0).u32(static_cast<uint32_t>(rows.size())).u32(static_cast<uint32_t>(rows.size()));
    float az = 0;
    for (const auto& r : rows) {
      x.f32(az).f32(0.5f).f32(1.0f).u32(static_cast<uint32_t>(r.size() == 4 ? 3 : r.size()));
      str(x, "type=ushort");
      x.u32(static_cast<uint32_t>(r.size()));
      for (int32_t v : r) x.u32(static_cast<uint32_t>(v));
      az += 1;
    }
  };
  radial_component(first_rows);
  x.u32(1).u32(2).u32(1).u32(1).u32(2).u32(0).u32(0);
  str(x, "type=int");
  x.u32(2).u32(1).u32(2);
  radial_component({{1, 2, 3, 4}});  // declares 3 bins, holds 4 values
  Writer packet;
  packet.u16(28).u16(0).u32(static_cast<uint32_t>(x.b.size())).append(x.b);
  Writer product = fixture::product_with_layers(176, {packet.b});
  product.b[70] = 0xFF;  // halfword 36: codes up to 65535 hold data
  product.b[71] = 0xFF;
  return product;
}

TEST(Level3Volume, GenericRadialsPaddedWithAFillOutsideTheData) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> rows;
    std::string_view storage;
  };
  // Whatever codes the radials place, the gates a short radial lacks read as no data.
  const Case cases[] = {
      {"16-bit codes", {{5, 6, 7}, {8, 9}}, "uint16"},
      {"codes reaching 65535", {{65535, 6, 7}, {8, 9}}, "int32"},
      {"codes past 16 bits", {{70000, 6, 7}, {8, 9}}, "int32"},
      {"negative codes", {{-1, 6, 7}, {8, 9}}, "int32"},
      {"every 32-bit extreme", {{2147483647, 6, 7}, {-2147483647 - 1, 9}}, "int32"},
  };
  for (const Case& c : cases) {
    auto v = decoded(generic_product(c.rows)).to_volume();
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    ASSERT_EQ(v->sweeps.size(), 2u) << c.name;
    const auto& s0 = v->sweeps[0];
    const auto* f = s0.field("RR");
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->data.storage_name(), c.storage) << c.name;
    EXPECT_EQ(f->gate(1, 2)->status, model::GateStatus::NoData) << c.name;  // the padded gate
    EXPECT_TRUE(f->gate(1, 1)->is_value()) << c.name;
    EXPECT_TRUE(f->gate(0, 1)->is_value()) << c.name;
  }
  auto v = decoded(generic_product({{65535, 6, 7}, {8, 9}})).to_volume();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->sweeps[0].field("RR")->gate(0, 0)->is_value());  // 65535 is data, not the padding
  const auto& s0 = v->sweeps[0];
  EXPECT_FLOAT_EQ(s0.azimuth[1], 1.5f);
  auto index_of = [](const model::Sweep& s) { return std::get<model::ScalarValue>(*model::find_attr(s.attrs, "level3_component_index")); };
  EXPECT_EQ(index_of(s0), model::ScalarValue(uint32_t{0}));
  EXPECT_EQ(index_of(v->sweeps[1]), model::ScalarValue(uint32_t{2}));
  bool surplus = false;
  for (const auto& e : v->sweeps[1].extra_variables) surplus = surplus || e.name == "level3_surplus_values";
  EXPECT_TRUE(surplus);
  EXPECT_EQ(v->global_attrs.instrument_name, "KTLX");
}

}  // namespace
}  // namespace mirvok_radar_io_level3::volume

namespace mirvok_radar_io_level3::volume {
namespace {

// A raster packet of `rows` x `columns` cells of level 1 (code 33 plain bytes, or 17 run/level pairs).
Writer plain_raster(uint16_t rows, uint16_t columns) {
  Writer w;
  w.u16(33).i16(0).i16(0).i16(1).i16(1).u16(columns).u16(rows);
  for (uint16_t r = 0; r < rows; ++r) {
    w.u16(columns);
    for (uint16_t c = 0; c < columns; ++c) w.u8(1);
  }
  return w;
}

TEST(Level3Volume, GridLayouts) {
  Writer precip;
  precip.u16(17).u16(0).u16(0).u16(131).u16(131);
  for (int r = 0; r < 131; ++r) precip.u16(2).u8(131).u8(3);
  auto hrap = decoded(fixture::product_with_layers(81, {precip.b})).to_volume();
  ASSERT_TRUE(hrap) << hrap.error().message();
  const auto& h = hrap->sweeps[0];
  EXPECT_EQ(h.ray_count(), 131u);
  EXPECT_EQ(h.range.uniform()->gates, 131u);
  EXPECT_DOUBLE_EQ(h.range.uniform()->spacing_m, 4762.5);
  EXPECT_EQ(std::get<model::ScalarValue>(*model::find_attr(h.attrs, "raster_cell_m")), model::ScalarValue(4762.5));
  size_t cells = 0;
  for (const auto& e : h.extra_variables)
    if (e.name == "latitude") cells = e.values.len();
  EXPECT_EQ(cells, 131u * 131u);
  EXPECT_EQ(h.sweep_mode.as_str(), "raster");

  auto centred = decoded(fixture::product_with_layers(37, {plain_raster(232, 232).b})).to_volume();
  ASSERT_TRUE(centred) << centred.error().message();
  const auto& c = centred->sweeps[0];
  EXPECT_DOUBLE_EQ(c.range.uniform()->first_center_m, -115500.0);
  const auto& y = std::get<std::vector<float>>(c.extra_variables[0].values);
  EXPECT_FLOAT_EQ(y[0], 115500.0f);

  EXPECT_EQ(error_of(fixture::product_with_layers(87, {plain_raster(2, 2).b})), "product 87: raster cell size is not known");

  auto qvp = decoded(fixture::product_with_layers(189, {plain_raster(400, 30).b})).to_volume();
  ASSERT_TRUE(qvp) << qvp.error().message();
  EXPECT_EQ(qvp->sweeps[0].ray_count(), 30u);
  EXPECT_EQ(qvp->sweeps[0].range.uniform()->gates, 400u);
  EXPECT_DOUBLE_EQ(qvp->sweeps[0].range.uniform()->first_center_m, 10.0);

  Writer tall;  // 1025 rows of 1 cell
  tall.u16(17).u16(0).u16(0).u16(1).u16(1025);
  for (int r = 0; r < 1025; ++r) tall.u16(2).u8(1).u8(1);
  EXPECT_EQ(error_of(fixture::product_with_layers(81, {tall.b})), "packet 17: 1025 x 1 HRAP boxes exceed the 1024-box limit");
}

TEST(Level3Volume, RadarCodedMessageGrid) {
  auto rcm = [](std::string_view part_a) {
    Writer w = fixture::product_head(74, 60, 0, 0);
    w.text("1234 ROBUU KTLX /NEXRAA KTLX 2005132017 ").text(part_a).text(" /ENDAA /ENDALL");
    return w;
  };
  auto v = decoded(rcm("/NI2: YYO12, KAA5")).to_volume();
  ASSERT_TRUE(v) << v.error().message();
  const auto* f = v->sweeps[0].field("RCM");
  ASSERT_NE(f, nullptr);
  // YYO: row 4*24 + 14%4 = 98, column 4*24 + 14/4 = 99; its second level spills past the row.
  EXPECT_FLOAT_EQ(f->gate(98, 99)->value, 1.0f);
  EXPECT_FLOAT_EQ(f->gate(40, 0)->value, 5.0f);  // KAA: row 40, column 0
  EXPECT_EQ(model::find_attr(f->attrs.extra, "level3_packet_code"), nullptr);
  EXPECT_EQ(f->attrs.long_name, "Radar Coded Message reflectivity intensity (1/16 LFM grid)");
  EXPECT_EQ(error_of(rcm("RADOM /NI1: AAA1")), "product 74 has no radial, raster or generic data array");
  EXPECT_TRUE(decoded(rcm("RADNE")).to_volume().has_value());
}

}  // namespace
}  // namespace mirvok_radar_io_level3::volume

namespace mirvok_radar_io_level3::volume {
namespace {

TEST(Level3Volume, CrossSectionAndWeakEchoRegion) {
  auto cs = decoded(fixture::product_with_layers(50, {plain_raster(20, 4).b})).to_volume();
  ASSERT_TRUE(cs) << cs.error().message();
  const auto& y = std::get<std::vector<float>>(cs->sweeps[0].extra_variables[0].values);
  EXPECT_FLOAT_EQ(y.front(), 9750.0f);
  EXPECT_FLOAT_EQ(y.back(), 250.0f);
  EXPECT_EQ(cs->sweeps[0].sweep_mode.as_str(), "vertical_cross_section");

  // A 3-row weak echo region raster (0xBA0F, 3 cells of level 0 per row), with slice labels.
  Writer wer;
  wer.u16(0xBA0F).u16(0x8000).u16(0x00C0).i16(100).i16(10).i16(1).i16(0).i16(4).i16(0).u16(3).u16(2);
  for (int r = 0; r < 3; ++r) wer.u16(1).u8(0x30);
  Writer labels;
  labels.u16(1).u16(11).i16(5).i16(14).text("0.5 DEG");
  labels.u16(1).u16(8).i16(5).i16(10).text("LOW ");
  auto v = decoded(fixture::product_with_layers(53, {wer.b, labels.b})).to_volume();
  ASSERT_TRUE(v) << v.error().message();
  const auto& s = v->sweeps[0];
  EXPECT_EQ(s.range.uniform()->gates, 5u);  // R + 2 with no non-zero cell
  EXPECT_EQ(std::get<model::ScalarValue>(*model::find_attr(s.attrs, "level3_window_first_column")), model::ScalarValue(int32_t{-1}));
  EXPECT_FLOAT_EQ(s.fixed_angle, 0.5f);
  EXPECT_EQ(*std::get_if<std::string>(model::find_attr(s.attrs, "level3_slice_labels")), "LOW; 0.5 DEG");
}

}  // namespace
}  // namespace mirvok_radar_io_level3::volume

namespace mirvok_radar_io_level3::volume {
namespace {

// The message header's length field (bytes 8 to 11) set to `length`, or to the product's size.
Writer declaring(Writer w, std::optional<uint32_t> length = std::nullopt) {
  const uint32_t n = length.value_or(static_cast<uint32_t>(w.b.size()));
  for (int k = 0; k < 4; ++k) w.b[8 + k] = static_cast<uint8_t>(n >> (24 - 8 * k));
  return w;
}

Writer first_bytes(const Writer& w, size_t n) {
  Writer cut;
  cut.b.assign(w.b.begin(), w.b.begin() + static_cast<long>(n));
  return cut;
}

const std::vector<std::string> NO_WARNINGS;

TEST(Level3Volume, ProductCutShortIsNeverWhole) {
  const Writer radial = fixture::product_with_layers(94, {radial16({{0, 10}, {10, 10}}).b});
  auto whole = decoded(declaring(radial)).to_volume();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->provenance.warnings, NO_WARNINGS);
  EXPECT_TRUE(whole->sweeps[0].complete);
  // The data array is all there, the bytes after it (a block the offsets no longer reach) are not.
  auto longer = decoded(declaring(radial, static_cast<uint32_t>(radial.b.size() + 40))).to_volume();
  ASSERT_TRUE(longer) << longer.error().message();
  EXPECT_EQ(longer->provenance.warnings,
            std::vector<std::string>{fmt::format("the message is cut short: its header declares {} bytes, {} are there",
                                                 radial.b.size() + 40, radial.b.size())});

  // A product without a data array: whole it has none; cut, nothing usable is left.
  const Writer graphic = fixture::product_head(58, 0, 0, 0);
  EXPECT_EQ(error_of(declaring(graphic)), "product 58 has no radial, raster or generic data array");
  EXPECT_EQ(error_of(declaring(graphic, 300)), "truncated product message: needs 300 bytes at byte 0, 120 available");
}

TEST(Level3Volume, RadarCodedMessageCutShort) {
  Writer rcm = fixture::product_head(74, 60, 0, 0);
  rcm.text("1234 ROBUU KTLX /NEXRAA KTLX 2005132017 /NI3: AAA1, ABC12B, KAA5 /ENDAA /ENDALL");
  rcm = declaring(rcm);
  auto whole = decoded(rcm).to_volume();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->sweeps[0].complete);
  EXPECT_EQ(whole->provenance.warnings, NO_WARNINGS);
  EXPECT_FLOAT_EQ(whole->sweeps[0].field("RCM")->gate(40, 0)->value, 5.0f);

  const std::string text(rcm.b.begin() + 120, rcm.b.end());
  const size_t in_part_a = 120 + text.find("ABC12B");
  auto cut = decoded(first_bytes(rcm, in_part_a)).to_volume();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(cut->sweeps[0].complete);  // the runs after the cut are missing from the grid
  EXPECT_EQ(cut->provenance.warnings,
            std::vector<std::string>{fmt::format("the message is cut short: its header declares {} bytes, {} are there",
                                                 rcm.b.size(), in_part_a)});
  EXPECT_FLOAT_EQ(cut->sweeps[0].field("RCM")->gate(0, 0)->value, 1.0f);

  const size_t before_part_a = 120 + text.find("/NEXRAA");
  EXPECT_EQ(error_of(first_bytes(rcm, before_part_a)),
            fmt::format("truncated product message: needs {} bytes at byte 0, {} available", rcm.b.size(), before_part_a));
}

TEST(Level3Volume, SiteOffTheEarthIsAWarning) {
  auto put = [](Writer w, size_t at, int32_t v) {
    for (int k = 0; k < 4; ++k) w.b[at + k] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (24 - 8 * k));
    return w;
  };
  const Writer radial = fixture::product_with_layers(94, {radial16({{0, 10}}).b});
  struct Row {
    int32_t lat, lon;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {35333, -97278, {}},
      {90000, 180000, {}},
      {-16741900, -97278, {"the site location -16741.9 N -97.278 E of the Product Description Block is not on Earth"}},
      {35333, -200000, {"the site location 35.333 N -200 E of the Product Description Block is not on Earth"}},
  };
  for (const auto& row : rows) {
    auto v = decoded(put(put(radial, 20, row.lat), 24, row.lon)).to_volume();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->provenance.warnings, row.warnings) << row.lat << " " << row.lon;
    EXPECT_DOUBLE_EQ(*v->latitude, row.lat * 0.001);  // kept as read, with the word
  }
}

TEST(Level3Volume, NoaaportFrameWithoutItsTrailer) {
  Writer framed;
  framed.bytes({0x01, 0x0D, 0x0D, 0x0A}).text("976 \r\r\nSDUS54 KOUN 011200\r\r\nN0QOUN\r\r\n");
  framed.append(declaring(fixture::product_with_layers(94, {radial16({{0, 10}}).b})).b);
  auto open = decoded(framed).to_volume();
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->provenance.warnings,
            std::vector<std::string>{"the input ends without the 0D 0D 0A 03 trailer of its NOAAPort frame; the message "
                                     "holds all the bytes its header declares"});
  framed.text("\r\r\n\x03");
  auto closed = decoded(framed).to_volume();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->provenance.warnings, NO_WARNINGS);
}

}  // namespace
}  // namespace mirvok_radar_io_level3::volume
