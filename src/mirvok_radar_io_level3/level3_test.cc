/*
 * Builds Level III messages byte by byte and checks what decode_message makes of them: the exact
 * error text for damaged input, the decoded fields for good input. Most tests start from a fixture
 * head or a WMO heading, append or damage a few bytes, and go through error_of or product_of. The
 * byte positions in the expected errors follow from the layout of the built input, so a change to
 * a fixture moves them too.
 */
#include "mirvok_radar_io_level3/level3.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "mirvok_radar_bzip2/enc/encoder.h"
#include "mirvok_radar_io_level3/debug.h"
#include "mirvok_radar_io_level3/fixture_bytes.h"

namespace mirvok_radar_io_level3 {
namespace {

using fixture::Writer;

// Gives "ok" for a message that decodes, so a row that expects an error fails with a readable
// mismatch instead of reading an error that is not there.
std::string error_of(const Writer& w) {
  auto r = decode_message(w.view());
  return r ? std::string("ok") : r.error().message();
}

// Unwraps a message that must be a binary product. std::get throws when the variant holds a text
// or a status message, which fails the calling test.
Level3Product product_of(const Writer& w) {
  auto r = decode_message(w.view());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return std::get<Level3Product>(std::move(r->value));
}

// compressBound gives the room for the worst case and compress2 sets n to the size really written.
// Without the final resize the unused bytes would follow the stream and be read as one more frame.
std::vector<uint8_t> zlib_stream(const std::vector<uint8_t>& in) {
  uLongf n = compressBound(in.size());
  std::vector<uint8_t> out(n);
  compress2(out.data(), &n, in.data(), in.size(), 6);
  out.resize(n);
  return out;
}

// 18 characters and a three-byte line end, so whatever is appended starts at byte 21.
const std::string HEADING = "SDUS54 KOUN 011200\r\r\n";

TEST(Level3Framing, Errors) {
  struct Row {
    const char* name;
    Writer input;
    std::string message;
  };
  Writer start_only;
  // These four bytes are the frame start itself. Once they are removed nothing is left, hence "0
  // available" at byte 0.
  start_only.bytes({0x01, 0x0D, 0x0D, 0x0A});
  Writer cut_stream;
  {
    // Half a stream still has a good zlib header, so the error comes from the missing end of the
    // data and not from the header check.
    auto z = zlib_stream(std::vector<uint8_t>(100, 7));
    z.resize(z.size() / 2);
    cut_stream.text(HEADING).append(z);
  }
  Writer trailing_junk;
  {
    Writer body = fixture::product_head(94, 0, 0, 0);
    auto z = zlib_stream(body.b);
    // Two whole streams are followed by three stray bytes, which are tried as a third frame, index
    // 2. Its first two bytes fail the zlib header rule: 0x0102 is 258, not a multiple of 31.
    trailing_junk.text(HEADING).append(z).append(z).bytes({1, 2, 3});
  }
  const Row rows[] = {
      {"NOAAPort start alone", start_only, "truncated message header block: needs 18 bytes at byte 0, 0 available"},
      {"zlib stream cut short", cut_stream, "zlib frame 0: frame ends before its end-of-stream marker"},
      {"bytes after two frames", trailing_junk, "zlib frame 2: incorrect header check"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.input), row.message) << row.name;
}

TEST(Level3Framing, HeadingsAndAwipsLines) {
  using header::parse_heading;
  Writer w;
  // The heading takes 22 + 3 bytes and the AWIPS line, with its padding blanks, 9 + 3, so the body
  // starts at 37. The blanks must not show up in awips_id.
  w.text("SDUS54 KOUN 011200 RRA\r\r\nN0QOUN   \r\r\nbody");
  auto h = parse_heading(w.view(), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->line, "SDUS54 KOUN 011200 RRA");
  EXPECT_EQ(h->indicator, "RRA");
  EXPECT_EQ(h->awips_id, "N0QOUN");
  EXPECT_EQ(h->body_offset, 37u);
  Writer no_end;
  // No line end follows, so the heading has no known extent and is refused.
  no_end.text("SDUS54 KOUN 011200 RRA  more text");
  EXPECT_FALSE(parse_heading(no_end.view(), 0));
  Writer seven;
  // Seven characters are too many for an AWIPS identifier. The line then belongs to the body,
  // which starts directly after the heading at byte 21.
  seven.text(HEADING + "ABCDEFG\r\r\n");
  auto h7 = parse_heading(seven.view(), 0);
  ASSERT_TRUE(h7);
  EXPECT_FALSE(h7->awips_id);
  EXPECT_EQ(h7->body_offset, 21u);
}

TEST(Level3Framing, NoaaportSequenceAndTextMessages) {
  Writer w;
  // The full frame: start bytes, sequence line, heading, AWIPS line, text and the closing 0x03.
  // The line end before the trailer goes with it, so the text is "Hello".
  w.bytes({0x01, 0x0D, 0x0D, 0x0A}).text("976 \r\r\n").text("NOUS64 KOUN 011200\r\r\nADMOUN\r\r\nHello\r\r\n").bytes({0x03});
  auto r = decode_message(w.view());
  ASSERT_TRUE(r);
  const auto& t = std::get<messages::TextMessage>(r->value);
  EXPECT_EQ(t.text_header.noaaport_sequence, "976");
  EXPECT_EQ(t.text_header.awips_id, "ADMOUN");
  EXPECT_EQ(t.text, "Hello");

  Writer printable;
  // With no trailer there is nothing to strip, and the text keeps its last line end.
  printable.text(HEADING + "N0QOUN\r\r\nJust some text\nlines\r\n");
  auto p = decode_message(printable.view());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<messages::TextMessage>(p->value).text, "Just some text\nlines\r\n");

  // Two digits are no sequence line: the heading is looked for at offset 4 and not found there.
  Writer two_digits;
  two_digits.bytes({0x01, 0x0D, 0x0D, 0x0A}).text("12\r\r\n");
  // The 5 available bytes are "12" and its line end: positions count from behind the four start
  // bytes.
  EXPECT_EQ(error_of(two_digits), "truncated message header block: needs 18 bytes at byte 0, 5 available");
}

// A message cut inside its AWIPS line holds no message; a text that merely is short stays a text.
TEST(Level3Framing, HeadingCutInsideItsAwipsLine) {
  const std::string awips = "N0QTLX\r\r\n";
  // The whole AWIPS line has 9 bytes, so 1 to 8 cover every cut inside it, both in the identifier
  // and in its line end.
  for (size_t n = 1; n <= 8; ++n) {
    Writer bare, noaaport;
    bare.text(HEADING + awips.substr(0, n));
    noaaport.bytes({0x01, 0x0D, 0x0D, 0x0A}).text("976 \r\r\n" + HEADING + awips.substr(0, n));
    EXPECT_EQ(error_of(bare), "truncated message header block: needs 18 bytes at byte 0, 0 available") << n;
    EXPECT_EQ(error_of(noaaport), "truncated message header block: needs 18 bytes at byte 0, 0 available") << n;
  }
  struct Row {
    std::string body, text;
  };
  const Row texts[] = {
      {"HI THERE\r\r\n\x03", "HI THERE"},  // ended by the trailer
      {"OK\r\r\n\x03", "OK"},
      {"OK\r\r\n", "OK\r\r\n"},           // a line end, so no AWIPS line cut short
      {"ABCDEFG", "ABCDEFG"},               // seven characters are no AWIPS identifier
      {"N0Q TLX", "N0Q TLX"},
  };
  for (const auto& row : texts) {
    Writer w;
    w.text(HEADING + row.body);
    auto r = decode_message(w.view());
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r) << row.body << ": " << r.error().message();
    ASSERT_TRUE(std::holds_alternative<messages::TextMessage>(r->value)) << row.body;
    EXPECT_EQ(std::get<messages::TextMessage>(r->value).text, row.text);
  }
  // An administrative heading gives a text whatever follows it.
  Writer admin;
  // "ADM" alone would count as a cut AWIPS line under the SDUS heading used above.
  admin.text("NOUS64 KOUN 011200\r\r\nADM");
  ASSERT_TRUE(decode_message(admin.view()));
}

TEST(Level3Framing, ZlibFramesWithControlBlockAndInnerHeading) {
  Writer inner;
  // The control block is filled up to 24 bytes, the size expected below; the inner heading must
  // start right behind it.
  inner.bytes({0x40, 0x0C});
  while (inner.b.size() < 24) inner.u8(0xAA);
  inner.text("SDUS54 KOUN 011200\r\r\nN0QOUN\r\r\n");
  Writer body = fixture::product_head(94, 0, 0, 0);
  inner.append(body.b);
  const auto z = zlib_stream(inner.b);
  Writer split;  // the same data as two zlib streams
  // The data has 24 + 30 + 120 = 174 bytes, so the cut at 87 falls inside the product head.
  // Neither stream can be parsed alone: the outputs have to be joined first.
  const size_t half = inner.b.size() / 2;
  split.append(zlib_stream({inner.b.begin(), inner.b.begin() + static_cast<long>(half)}))
      .append(zlib_stream({inner.b.begin() + static_cast<long>(half), inner.b.end()}));
  // The cast gives both list entries the same pointer type, which a braced list in a range-for
  // needs.
  for (const std::vector<uint8_t>* frames : {&z, static_cast<const std::vector<uint8_t>*>(&split.b)}) {
    Writer w;
    w.append(*frames);  // no outer heading: the inner one makes the text header
    Level3Product p = product_of(w);
    ASSERT_TRUE(p.text_header);
    EXPECT_EQ(p.text_header->zlib_frames, frames == &z ? 1u : 2u);
    EXPECT_EQ(p.text_header->communications_control_block->size(), 24u);
    EXPECT_EQ(p.text_header->zlib_wmo_heading, "SDUS54 KOUN 011200");
    EXPECT_EQ(p.text_header->zlib_awips_id, "N0QOUN");
    EXPECT_EQ(p.description.product_code, 94);
  }
}

// Makes a General Status Message: an 18-byte header whose length field is `total`, then the block
// from its divider on, zero-filled to `total`. block_length is written as given, so it can
// disagree with the bytes that follow. Elevation k is stored as 5 * k tenths of a degree.
Writer gsm(uint16_t block_length, size_t total, uint16_t mode = 2) {
  Writer w;
  w.i16(2).u16(15846).u32(100).u32(static_cast<uint32_t>(total)).i16(1).i16(0).u16(2);
  w.i16(-1).u16(block_length).u16(mode).u16(0).u16(212).u16(14);
  for (int k = 0; k < 20; ++k) w.i16(static_cast<int16_t>(5 * k));
  while (w.b.size() < total) w.u8(0);
  return w;
}

TEST(Level3GeneralStatus, BlockLengths) {
  EXPECT_EQ(error_of(gsm(81, 200)), "message code 2: general status block length 81 is shorter than 82 bytes");
  // The block length leaves out the divider and the length field itself, so 100 means 104 bytes.
  // Behind the 18-byte header 110 - 18 = 92 are there.
  EXPECT_EQ(error_of(gsm(100, 110)), "truncated general status block: needs 104 bytes at byte 18, 92 available");
  struct Row {
    uint16_t length;
    size_t elevations;
    bool supplemental;
  };
  // The short block holds 20 elevations; the long one adds five more and the supplemental fields.
  // With length 178 the message is exactly full: 18 + 4 + 178 = 200.
  for (const Row row : {Row{82, 20, false}, Row{178, 25, true}}) {
    // The Writer is a temporary that is gone after this statement, so the message must own what is
    // read from it below.
    auto r = decode_message(gsm(row.length, 200, 7).view());
    ASSERT_TRUE(r) << r.error().message();
    const auto& g = std::get<messages::GeneralStatusMessage>(r->value);
    EXPECT_EQ(g.elevations_deg.size(), row.elevations);
    EXPECT_EQ(g.vcp_supplemental.has_value(), row.supplemental);
    EXPECT_EQ(g.supplemental_cuts.has_value(), row.supplemental);
    EXPECT_EQ(g.mode.value, 7);
    EXPECT_EQ(g.vcp, 212);
    // Entry 3 is stored as 15 tenths.
    EXPECT_DOUBLE_EQ(g.elevations_deg[3], 1.5);
    // The halfwords include the divider and the length field: (82 + 4) / 2 = 43 and (178 + 4) / 2
    // = 91.
    EXPECT_EQ(g.halfwords.size(), (row.length + 4u) / 2);
  }
}

TEST(Level3Product, EntryAndBlockErrors) {
  struct Row {
    const char* name;
    Writer input;
    std::string message;
  };
  Writer short19 = fixture::product_head(94, 0, 0, 0);
  // Byte 18 is there but byte 19 is not, so half of the two-byte divider is missing.
  short19.b.resize(19);
  Writer short119 = fixture::product_head(94, 0, 0, 0);
  short119.b.resize(119);
  Writer no_divider = fixture::product_head(94, 0, 0, 0);
  // Clears the high byte of the divider, which turns -1 into 255.
  no_divider.b[18] = 0;
  // Offsets count halfwords: 61 is byte 122, two bytes past the end of the 120-byte head.
  Writer tab_past_end = fixture::product_head(94, 0, 0, 61);
  Writer bad_layer = fixture::product_with_layers(94, {{0, 1, 0, 0}});
  // The first layer's divider is 10 bytes into the symbology block, at byte 130. Without its high
  // byte it reads 255.
  bad_layer.b[120 + 10] = 0;
  Writer bad_bzip2 = fixture::product_head(94, 60, 0, 0);
  // The signature and the block magic are right, so the body is taken as bzip2. It ends after four
  // more bytes, before the block header is complete.
  bad_bzip2.text("BZh9").bytes({0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0, 0, 0, 0});
  Writer no_end_of_page = fixture::product_head(62, 60, 0, 0);
  // Divider, page count, line length and "AB" fill bytes 120 to 127. The next line length or end
  // flag is looked for at 128, where the data ends.
  no_end_of_page.i16(-1).u16(1).u16(2).text("AB");
  const Row rows[] = {
      {"19-byte payload", short19, "truncated product description block divider: needs 2 bytes at byte 18, 1 available"},
      {"119-byte payload", short119, "truncated product description block: needs 120 bytes at byte 0, 119 available"},
      {"no divider at byte 18", no_divider, "message code 94 carries no Product Description Block"},
      {"tabular offset past the end", tab_past_end, "truncated tabular block divider: needs 2 bytes at byte 122, 0 available"},
      {"layer without divider", bad_layer, "symbology layer divider at byte 130: expected -1, found 255"},
      {"damaged bzip2 body", bad_bzip2, "bzip2: bad block header in the compressed product data from byte 120"},
      {"page without end flag", no_end_of_page, "truncated tabular line character count: needs 2 bytes at byte 128, 0 available"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.input), row.message) << row.name;
}

TEST(Level3Product, Blocks) {
  Level3Product none = product_of(fixture::product_head(94, 0, 0, 0));
  EXPECT_FALSE(none.blocks.symbology || none.blocks.graphic || none.blocks.tabular);
  // A tabular offset exactly at the end of the data: no tabular block.
  EXPECT_FALSE(product_of(fixture::product_head(94, 0, 0, 60)).blocks.tabular);
  Level3Product empty = product_of(fixture::product_with_layers(94, {}));
  ASSERT_TRUE(empty.blocks.symbology);
  EXPECT_TRUE(empty.blocks.symbology->layers.empty());

  // Product 75 with a page block at the symbology offset is a stand-alone tabular product; with a
  // real symbology block there it is decoded as one.
  Writer standalone = fixture::product_head(75, 60, 0, 0);
  // A line count of 0 is an empty line, not the end of the page; -1 ends it. The three characters
  // of "ABC" are followed by no padding byte.
  standalone.i16(-1).u16(1).u16(3).text("ABC").u16(0).i16(-1);
  Level3Product s = product_of(standalone);
  ASSERT_TRUE(s.blocks.tabular);
  EXPECT_EQ(s.blocks.tabular->layout, blocks::TabularLayout::StandAlone);
  EXPECT_EQ(s.blocks.tabular->pages[0].lines, (std::vector<std::string>{"ABC", ""}));
  Level3Product sym = product_of(fixture::product_with_layers(75, {{0, 31, 0, 5}}));
  ASSERT_TRUE(sym.blocks.symbology);
  EXPECT_FALSE(sym.blocks.tabular);

  // Product 62 with a cell trend packet code just before the graphic offset.
  Writer trend = fixture::product_head(62, 60, 70, 0);
  trend.i16(-1).u16(1).u16(2).text("AB").i16(-1).bytes({0, 0, 0, 0, 0, 0, 0, 0});  // padded to byte 138
  trend.u16(22).u16(4).u8(1).u8(1).i16(300);                      // packet 22 at byte 138 = 2 * 70 - 2
  Level3Product t = product_of(trend);
  ASSERT_TRUE(t.blocks.graphic && t.blocks.tabular);
  EXPECT_EQ(t.blocks.graphic->layout, blocks::GraphicLayout::CellTrend);
  EXPECT_EQ(t.blocks.graphic->pages.size(), 1u);
  // The trend data comes without a page number, so its one page gets 0.
  EXPECT_EQ(t.blocks.graphic->pages[0].number, 0);
  // The tabular bytes run from 120 up to the packet code at 138, padding included. The packet must
  // not be counted as part of them.
  EXPECT_EQ(t.blocks.tabular->bytes.size(), 18u);

  // A Radar Coded Message of 150 bytes: one page of 70, 70 and 10 characters.
  Writer rcm = fixture::product_head(74, 60, 0, 0);
  // The text has no line ends, so the split into lines can come only from the fixed width.
  rcm.text("1234 ROBUU");
  while (rcm.b.size() < 270) rcm.u8('x');
  Level3Product r = product_of(rcm);
  ASSERT_TRUE(r.blocks.tabular);
  EXPECT_EQ(r.blocks.tabular->layout, blocks::TabularLayout::RadarCodedMessage);
  ASSERT_EQ(r.blocks.tabular->pages[0].lines.size(), 3u);
  EXPECT_EQ(r.blocks.tabular->pages[0].lines[2].size(), 10u);
}

TEST(Level3Product, Bzip2Bodies) {
  Writer layer_part = fixture::product_with_layers(94, {{0, 31, 0, 5}});
  // Only the part behind the 120-byte head is compressed. The head stays plain, as it has to be
  // read before the body.
  const std::vector<uint8_t> body(layer_part.b.begin() + 120, layer_part.b.end());
  mirvok_radar_bzip2::enc::Encoder enc(9);
  Writer compressed = fixture::product_head(94, 60, 0, 0);
  compressed.append(enc.encode(body));
  Level3Product p = product_of(compressed);
  // product_head is not told of the compression, so the flag has to come from the body.
  EXPECT_TRUE(p.description.compressed);
  ASSERT_TRUE(p.blocks.symbology);
  EXPECT_EQ(p.blocks.symbology->layers[0].size(), 1u);

  Writer empty = fixture::product_head(94, 0, 0, 0);
  // A valid bzip2 stream with no content. With all three offsets 0 no block is expected in it, yet
  // the product still counts as compressed.
  empty.append(enc.encode({}));
  Level3Product e = product_of(empty);
  EXPECT_TRUE(e.description.compressed);
}

}  // namespace
}  // namespace mirvok_radar_io_level3

namespace mirvok_radar_io_level3 {
namespace {

TEST(Level3Limits, HostileSizes) {
  // zlib frames that inflate past 16 MiB.
  std::vector<uint8_t> zeros(16'777'217, 0);
  Writer big;
  big.text(HEADING).append(zlib_stream(zeros));
  EXPECT_EQ(error_of(big), "zlib output exceeds the 16777216-byte limit");

  // Two 4096 x 4096 digital precipitation rasters: the second no longer fits the product budget.
  Writer raster;
  raster.u16(17).u16(0).u16(0).u16(4096).u16(4096);
  for (int r = 0; r < 4096; ++r) {
    raster.u16(34);
    // Run-length pairs of count and level: 16 runs of 255 and one of 16 make 4096 boxes. These 17
    // pairs take the 34 bytes announced for the row.
    for (int k = 0; k < 16; ++k) raster.u8(255).u8(1);
    raster.u8(16).u8(1);
  }
  auto two = fixture::product_with_layers(37, {raster.b, raster.b});
  // Each raster has 4096 * 4096 = 16777216 levels, and two of them equal the whole limit before
  // anything else is counted. The used amount is compared by its first digits alone, so small
  // changes in the bookkeeping do not break the test.
  const std::string e = error_of(two);
  EXPECT_TRUE(e.starts_with("raster levels needs 16777216 more decoded bytes with 167")) << e;
  EXPECT_TRUE(e.ends_with("of the 33554432-byte limit used")) << e;
  // One such raster alone must still decode, which shows that the refusal comes from the sum.
  EXPECT_EQ(product_of(fixture::product_with_layers(37, {raster.b})).blocks.symbology->layers[0].size(), 1u);
}

}  // namespace
}  // namespace mirvok_radar_io_level3

namespace mirvok_radar_io_level3 {
namespace {

TEST(Level3Debug, RecordsRenderFromTheirFieldLists) {
  // Mode 7 has no name of its own and is rendered as Other(7).
  auto r = decode_message(gsm(82, 200, 7).view());
  ASSERT_TRUE(r);
  const std::string text = debug::debug_string(*r);
  EXPECT_TRUE(text.starts_with("GeneralStatus(GeneralStatusMessage { text_header: None, message_header: MessageHeader { code: 2, "
                               "date: 15846, time: 100, length: 200, source_id: 1, destination_id: 0, num_blocks: 2 }, "
                               "block_length: 82, mode: Other(7), rda_operability: RdaOperability(0), vcp: 212, "
                               "elevation_cuts: 14, elevations_deg: [0.0, 0.5, 1.0, 1.5,"))
      << text;
  EXPECT_NE(text.find("rda_status: RdaStatus(0)"), std::string::npos);
  // 65535 is the divider -1 read as unsigned, followed by the block length and the mode.
  EXPECT_NE(text.find("vcp_supplemental: None, supplemental_cuts: None, halfwords: [65535, 82, 7,"), std::string::npos);
  Writer t;
  // The quotes in the text check the escaping in the rendered string.
  t.text("NOUS64 KOUN 011200\r\r\nhi \"x\"");
  auto m = decode_message(t.view());
  ASSERT_TRUE(m);
  EXPECT_EQ(debug::debug_string(*m),
            "Text(TextMessage { text_header: TextHeader { noaaport_sequence: None, wmo_heading: \"NOUS64 KOUN 011200\", "
            "data_designator: \"NOUS64\", originator: \"KOUN\", day_time: \"011200\", indicator: None, awips_id: None, "
            "zlib_frames: 0, communications_control_block: None, zlib_wmo_heading: None, zlib_awips_id: None }, "
            "text: \"hi \\\"x\\\"\" })");
}

}  // namespace
}  // namespace mirvok_radar_io_level3
