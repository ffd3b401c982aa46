/*
 * Builds packets byte by byte, decodes them and compares the rendered lines exactly. One `Records`
 * object takes several packets in turn, so sweep numbering and the byte count are checked across
 * calls as well as the text. Further cases cover the size limit, the list and quoting helpers, and
 * the float form used by debug output.
 */
#include "mirvok_radar_io_level3/records.h"

#include <gtest/gtest.h>

#include "mirvok_radar_io_level3/debug.h"
#include "mirvok_radar_io_level3/fixture_bytes.h"

namespace mirvok_radar_io_level3::records {
namespace {

using fixture::Writer;
using packets::Packet;

// A decoding failure is reported and yields no packets, which then also shows up as a missing line
// in the caller.
std::vector<Packet> walk(const Writer& w) {
  budget::Budget b;
  auto r = packets::decode_packets(w.view(), 0, b);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : std::vector<Packet>{};
}

// One radial of two bins: its two data bytes are levels 7 and 8, start angle 5 and delta 10. The
// whole packet is 22 bytes.
Writer small_radial() {
  Writer w;
  w.u16(16).u16(0).u16(2).i16(0).i16(0).u16(1000).u16(1).u16(2).i16(5).i16(10).bytes({7, 8});
  return w;
}

TEST(Level3Records, PacketRecords) {
  Writer text;
  // The length 9 covers colour level, i and j at two bytes each plus three characters.
  text.u16(8).u16(9).u16(5).i16(10).i16(20).text("A\"B");
  Writer unknown;
  unknown.u16(27).u8(0x0A);
  Writer color;
  color.u16(0x0802).u16(2).u16(4);
  Writer scit;
  scit.u16(23).u16(static_cast<uint16_t>(small_radial().b.size())).append(small_radial().b);
  Records r;
  for (const auto& [label, w] : std::initializer_list<std::pair<const char*, Writer>>{
           {"s0:0", small_radial()}, {"s0:1", text}, {"s0:2", unknown}, {"s0:3", color}, {"s0:4", scit}}) {
    for (const auto& p : walk(w)) ASSERT_TRUE(r.packet(label, p, false));
  }
  // Five packets give six lines, because the radial nested in the last one has its own.
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[0], "s0:0 16 sweep 0");
  EXPECT_EQ(r.lines[1], "s0:1 8 5 10 20 \"A\\\"B\"");
  EXPECT_EQ(r.lines[2], "s0:2 27 unknown 001b0a");
  EXPECT_EQ(r.lines[3], "s0:3 0x0802 4");
  EXPECT_EQ(r.lines[4], "s0:4 23 nested=1");
  EXPECT_EQ(r.lines[5],
            "s0:4.0 16 unconverted Radial(RadialPacket { code: 16, first_bin: 0, num_bins: 2, i_center: 0, j_center: 0, "
            "scale_factor: 1000, radials: [Radial { start_angle: 5, delta_angle: 10 }], levels: [7, 8] })");
  // Only the top-level radial took a number; the nested one did not.
  EXPECT_EQ(r.next_sweep, 1u);
  EXPECT_EQ(r.rendered_bytes, [&] {
    size_t n = 0;
    for (const auto& l : r.lines) n += l.size() + 1;
    return n;
  }());
}

TEST(Level3Records, SizeLimitAndFormats) {
  Records r;
  r.product_code = 94;
  // Three bytes remain: "ab" uses them exactly, and the empty record then needs one more.
  r.rendered_bytes = RENDER_LIMIT - 3;
  EXPECT_TRUE(r.push("ab"));
  auto over = r.push("");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "message code 94: display packets render to more than 67108864 bytes");

  EXPECT_EQ(parameters({{"x", "u=1"}}), "[\"x\"=\"u=1\"]");
  EXPECT_EQ(parameters({}), "[]");
  EXPECT_EQ(join(std::vector<double>{1.0, 0.25}), "1,0.25");
  EXPECT_EQ(code_text(3587), "0x0E03");
  EXPECT_EQ(code_text(255), "255");
  // The accented letter passes through unchanged while the soft hyphen is escaped.
  EXPECT_EQ(quote("a\x1b\t\u00ad\u00e9"), "\"a\\u{1b}\\t\\u{ad}\u00e9\"");
}

TEST(Level3Debug, FloatForms) {
  struct Row {
    double v;
    const char* text;
  };
  // Unlike `join`, the debug form keeps ".0" on whole numbers. 0.0001 stays plain, while 1.5e-5
  // and 1e16 use an exponent.
  for (const Row row : {Row{1.0, "1.0"}, Row{0.25, "0.25"}, Row{0.0, "0.0"}, Row{1e16, "1e16"}, Row{1.5e-5, "1.5e-5"},
                        Row{0.0001, "0.0001"}, Row{-2.5, "-2.5"}})
    EXPECT_EQ(debug::debug_float(row.v), row.text) << row.v;
  // The argument must stay a float: widened to double, 0.1f would show more digits.
  EXPECT_EQ(debug::debug_float(0.1f), "0.1");
}

}  // namespace
}  // namespace mirvok_radar_io_level3::records
