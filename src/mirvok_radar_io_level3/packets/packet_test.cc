/*
 * Checks the packet walk and the packet decoders through `decode_packets`, using byte streams
 * built in place. `walk` runs a stream under a fresh budget, `error_of` reduces the outcome to a
 * message or "ok" for the tables, and `only` unwraps a stream that holds a single packet of a
 * known type. The expected messages include byte positions and computed limits, so the sizes of
 * the inputs matter as much as their contents.
 */
#include "mirvok_radar_io_level3/packets/packet.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "mirvok_radar_io_level3/fixture_bytes.h"
#include "mirvok_radar_io_level3/packets/symbols.h"

namespace mirvok_radar_io_level3::packets {
namespace {

using fixture::Writer;

// `base` is the place of the stream's first byte in the product; it shifts the positions in
// messages and leaves decoding alone.
mirvok_radar_base::Result<std::vector<Packet>, Level3Error> walk(const Writer& w, size_t base = 0) {
  budget::Budget b;
  return decode_packets(w.view(), base, b);
}
std::string error_of(const Writer& w, size_t base = 0) {
  auto r = walk(w, base);
  return r ? std::string("ok") : r.error().message();
}
template <class T>
T only(const Writer& w) {
  auto r = walk(w);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_EQ(r->size(), 1u);
  // `std::get` throws if the packet decoded to another alternative, so this also checks the type.
  return std::get<T>(r->front().value);
}

Writer radial_af1f(uint16_t bins, std::initializer_list<uint8_t> runs) {
  Writer w;
  w.u16(0xAF1F).u16(0).u16(bins).i16(0).i16(0).u16(1000).u16(1);
  // The run count is in halfwords, so an odd number of run bytes is rounded up and filled with a
  // zero byte, which is a run of no cells: {0xF3} is written as count 1, then F3 00.
  w.u16(static_cast<uint16_t>((runs.size() + 1) / 2)).i16(0).i16(10).bytes(runs);
  if (runs.size() % 2) w.u8(0);
  return w;
}

// Writes a 22-byte header, then each row as a byte count and its run/level nibbles. `packing` is a
// parameter so that a test can give a value the decoder refuses.
Writer raster_ba0f(std::initializer_list<std::vector<uint8_t>> rows, uint16_t packing = 2) {
  Writer w;
  w.u16(0xBA0F).u16(0x8000).u16(0x00C0);
  for (int k = 0; k < 6; ++k) w.i16(1);
  w.u16(static_cast<uint16_t>(rows.size())).u16(packing);
  for (const auto& r : rows) w.u16(static_cast<uint16_t>(r.size())).append(r);
  return w;
}

TEST(Level3Packets, WalkErrors) {
  struct Row {
    const char* name;
    Writer input;
    size_t base;
    std::string message;
  };
  Writer one_byte;
  one_byte.u8(0);
  Writer text_overrun;
  // The length field counts the bytes after the 4-byte code and length, so this packet claims 104
  // bytes of a 50-byte layer. The message counts what is left from the packet's start, hence 50
  // and not 46.
  text_overrun.u16(1).u16(100);
  while (text_overrun.b.size() < 50) text_overrun.u8(' ');
  Writer at_60;  // a layer starting at byte 150 of the product, with its bad packet at byte 60
  // 4 + 56 = 60 bytes, so the first packet is whole and the walk moves on to the second, reported
  // at 150 + 60 = 210.
  at_60.u16(1).u16(56);
  at_60.b.resize(60);
  at_60.u16(2).u16(40);
  Writer huge_radials;
  // The header is 14 bytes and a radial without data 6, so 1000 radials make 6014 bytes. The limit
  // is 16 * 6014 + 4096 = 100320 cells, below the 1000 * 200 claimed.
  huge_radials.u16(16).u16(0).u16(200).i16(0).i16(0).u16(1000).u16(1000);
  for (int k = 0; k < 1000; ++k) huge_radials.u16(0).i16(0).i16(10);
  Writer odd_pairs;
  odd_pairs.u16(17).u16(0).u16(0).u16(10).u16(1).u16(3).bytes({1, 2, 3});
  Writer scit_in_scit;
  // Packet 23 has an 8-byte body holding packet 24, whose 4-byte body is a packet 31. The outer
  // lengths are valid, so the nesting rule is what fails.
  scit_in_scit.u16(23).u16(8).u16(24).u16(4).u16(31).u16(1);
  Writer scit_truncated;
  // The nested text packet claims 100 bytes. It is reported at byte 4 because nested positions
  // count from the start of packet 23, past its code and length.
  scit_truncated.u16(23).u16(4).u16(1).u16(100);
  // In the row width cases, twenty bytes of 0xF1 give 20 * 15 = 300 cells, which sets the width. A
  // 21st byte would make 315, and {0xF1, 0xE1} gives 15 + 14 = 29.
  const Row rows[] = {
      {"one byte", one_byte, 7, "truncated packet code: needs 2 bytes at byte 7, 1 available"},
      {"length past the end", text_overrun, 0, "packet 1 at byte 0 runs past the end of its layer or page (50 bytes left)"},
      {"positions relative to the product", at_60, 150,
       "packet 2 at byte 210 runs past the end of its layer or page (4 bytes left)"},
      {"radial cell limit", huge_radials, 0, "packet 16: 1000 radials of 200 bins exceed the 100320-cell limit of a 6014-byte packet"},
      {"odd run/level bytes", odd_pairs, 0, "packet 17: row 0 has an odd byte count (3) for run/level pairs"},
      {"packing 3", raster_ba0f({}, 3), 0, "packet 47631: packing descriptor 3; only 2 is defined"},
      {"wider second row", raster_ba0f({std::vector<uint8_t>(20, 0xF1), std::vector<uint8_t>(21, 0xF1)}), 0,
       "packet 47631: row 1 holds more than 300 cells"},
      {"narrower second row", raster_ba0f({std::vector<uint8_t>(20, 0xF1), {0xF1, 0xE1}}), 0,
       "packet 47631: row 1 holds 29 cells, expected 300"},
      {"SCIT in SCIT", scit_in_scit, 0,
       "packet 23: nested packet (byte offsets relative to this packet): packet 24: SCIT packet nested inside another SCIT packet"},
      {"SCIT with a truncated packet", scit_truncated, 0,
       "packet 23: nested packet (byte offsets relative to this packet): packet 1 at byte 4 runs past the end of its layer or page (4 bytes left)"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.input, row.base), row.message) << row.name;
}

// The SCIT mark lives exactly as long as its scope, also when the nested walk leaves by an
// exception: later SCIT packets on the thread decode, and one nested in another is refused.
TEST(Level3Packets, ScitScopeEndsWithTheNestedWalk) {
  Writer scit;
  scit.u16(23).u16(8).u16(1).u16(4).i16(0).i16(0);  // a SCIT packet holding one text packet
  Writer scit_in_scit;
  scit_in_scit.u16(23).u16(8).u16(24).u16(4).u16(31).u16(1);
  EXPECT_FALSE(symbols::ScitScope::active());
  try {
    const symbols::ScitScope scope;
    EXPECT_TRUE(symbols::ScitScope::active());
    // Unwinding must run the scope's destructor before the handler is entered; otherwise the mark
    // would stay set and the SCIT packets below would be refused.
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_FALSE(symbols::ScitScope::active());
  EXPECT_EQ(error_of(scit), "ok");
  EXPECT_EQ(error_of(scit_in_scit),
            "packet 23: nested packet (byte offsets relative to this packet): packet 24: SCIT packet nested inside another "
            "SCIT packet");
  // Repeated after a refusal, since the error path must clear the mark too.
  EXPECT_EQ(error_of(scit), "ok");
  EXPECT_FALSE(symbols::ScitScope::active());
}

TEST(Level3Packets, PacketDecoderErrors) {
  struct Row {
    const char* name;
    Writer input;
    std::string message;
  };
  // Fills in the length from the body, so these inputs pass the walk's bounds check and fail
  // inside the decoder.
  auto packet = [](uint16_t code, std::initializer_list<uint8_t> body) {
    Writer w;
    w.u16(code).u16(static_cast<uint16_t>(body.size())).bytes(body);
    return w;
  };
  Writer color3;
  // The halfword after this code is the colour indicator and not a length, so the packet is
  // written without the `packet` helper.
  color3.u16(0x0802).u16(3).u16(1);
  const Row rows[] = {
      {"text too short", packet(1, {0, 1, 2}), "packet 1: length 3 leaves no room for the 4 bytes of fields before the text"},
      {"linked vectors without a point", packet(9, {0, 5}), "packet 9: linked vectors without a starting point"},
      {"points not in fours", packet(6, {0, 1, 2, 3, 4, 5}), "packet 6: 6 bytes of points is not a multiple of 4"},
      {"contour colour indicator", color3, "packet 2050: color value indicator is 0x0003, expected 0x0002"},
      {"hail records", packet(19, std::initializer_list<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "packet 19: length 25 is not a whole number of 10-byte records"},
      {"one byte after a volume list", packet(21, {'A', '0', 0, 1, 0, 2, 0, 5, 1, 1, 0, 9, 7}),
       "packet 21: 1 byte left, too few for a trend code"},
      {"volume list too short", [] {
         Writer w;
         // Length 17 matches the 21 bytes in all. After the two count bytes 15 remain, while 10
         // volumes need 20.
         w.u16(22).u16(17).u8(10).u8(1);
         w.b.resize(21);
         return w;
       }(), "packet 22: 10 volumes need 20 bytes, 15 left"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.input), row.message) << row.name;
}

TEST(Level3Packets, RadialAndRasterCells) {
  // 0xF3 is a run of 15 cells of level 3, cut to the 10 bins of the radial.
  auto full = only<RadialPacket>(radial_af1f(10, {0xF3}));
  EXPECT_EQ(full.levels, std::vector<uint8_t>(10, 3));
  // Runs of two 5s and three 6s fill half the radial; the bins after them stay 0.
  auto half = only<RadialPacket>(radial_af1f(10, {0x25, 0x36}));
  EXPECT_EQ(half.levels, (std::vector<uint8_t>{5, 5, 6, 6, 6, 0, 0, 0, 0, 0}));
  Writer bytes16;
  bytes16.u16(16).u16(0).u16(5).i16(0).i16(0).u16(1000).u16(2);
  // The first radial is short and gets zeros, the second has 7 bytes for 5 bins and loses two. The
  // second starts straight after the 3 data bytes, so an odd count is not padded.
  bytes16.u16(3).i16(0).i16(10).bytes({1, 2, 3}).u16(7).i16(10).i16(10).bytes({1, 2, 3, 4, 5, 6, 7});
  auto r16 = only<RadialPacket>(bytes16);
  EXPECT_EQ(r16.levels, (std::vector<uint8_t>{1, 2, 3, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r16.radials[1].start_angle, 10);
  Writer none;
  none.u16(16).u16(0).u16(5).i16(0).i16(0).u16(1000).u16(0);
  EXPECT_TRUE(only<RadialPacket>(none).levels.empty());

  Writer r33;  // plain bytes: width + 1 accepted, the last byte dropped
  r33.u16(33).i16(0).i16(0).i16(1).i16(1).u16(3).u16(1).u16(4).bytes({1, 2, 3, 9});
  auto g33 = only<RasterPacket>(r33).grid;
  EXPECT_EQ(g33.levels, (std::vector<uint8_t>{1, 2, 3}));
  // With no rows there is nothing to measure a width from, so packet 32 reports 0 columns, while
  // packet 17 below keeps the 13 its header states.
  Writer r32;
  r32.u16(32).u16(0);
  EXPECT_EQ(only<RasterPacket>(r32).grid.columns, 0u);
  Writer r17;
  r17.u16(17).u16(0).u16(0).u16(13).u16(0);
  EXPECT_EQ(only<DigitalPrecipPacket>(r17).grid.columns, 13u);
}

TEST(Level3Packets, UnknownCodesEndTheWalk) {
  Writer w;
  // The halfword after code 31 is its storm count and not a length, so the packet ends after 4
  // bytes and code 27 starts there.
  w.u16(31).u16(4).u16(27).u8(0x0A);
  auto r = walk(w);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const auto& u = std::get<UnknownPacket>((*r)[1].value);
  EXPECT_EQ(u.code, 27);
  // The bytes kept for an unknown packet include its code and run to the end of the layer.
  EXPECT_EQ(u.bytes, (std::vector<uint8_t>{0, 27, 0x0A}));
  Writer padding;
  // Trailing zeros are no error: they come back as an unknown packet of code 0.
  padding.u16(31).u16(4).bytes({0, 0, 0});
  auto p = walk(padding);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<UnknownPacket>((*p)[1].value).code, 0);
}

TEST(Level3Packets, Symbols) {
  Writer ids;
  ids.u16(15).u16(6).i16(3).i16(4).bytes({0x41, 0x30});
  auto s = only<SymbolPacket>(ids);
  EXPECT_EQ(std::get<std::vector<symbols::StormId>>(s.data)[0].id, "A0");
  Writer degree;
  // 0xB0 is the degree sign in Latin-1; the decoded text holds it as Unicode.
  degree.u16(8).u16(8).u16(5).i16(10).i16(20).bytes({0xB0, 0x43});
  EXPECT_EQ(only<TextPacket>(degree).text, "\u00b0C");
  Writer unlinked;
  unlinked.u16(10).u16(2).u16(3);
  auto v = only<VectorPacket>(unlinked);
  EXPECT_EQ(v.color_level, 3);
  EXPECT_TRUE(std::get<vectors::Unlinked>(v.vectors).segments.empty());
  Writer contour;
  // A contour with zero bytes of further points still has its starting point, hence one point.
  contour.u16(0x0E03).u16(0x8000).i16(1).i16(2).u16(0);
  auto c = only<ContourPacket>(contour);
  EXPECT_EQ(std::get<vectors::Linked>(std::get<vectors::Vectors>(c.contour)).points.size(), 1u);
}

}  // namespace
}  // namespace mirvok_radar_io_level3::packets
