// The read path's parts: headers and errors, the coverage pattern, the raw message stream, the
// bzip2 block finder (checked against libbz2), the gzip source and the decode buffer pool.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <random>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_io_nexrad/bzip2_stream.h"
#include "mirvok_radar_io_nexrad/gzip.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/ldm.h"
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"
#include "mirvok_radar_io_nexrad/test_util.h"

namespace mirvok_radar_io_nexrad {
namespace parts_test {

using testing::view;
using Buf = std::vector<uint8_t>;

// Writes big-endian into bytes that must already exist; the buffer is not grown.
void put16(Buf& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// The high half goes first, which keeps the four bytes big-endian.
void put32(Buf& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

// Lays out the 24 bytes: tape name from 0, extension from 9, date at 12, milliseconds at 16,
// station at 20. The tape name may have at most 9 characters, because the extension is written
// after it and would overwrite the rest; a shorter name leaves NULs.
Buf volume_header(uint32_t date, uint32_t ms, std::string tape = "AR2V0006.", std::string ext = "185") {
  Buf b(24, 0);
  std::copy(tape.begin(), tape.end(), b.begin());
  std::copy(ext.begin(), ext.end(), b.begin() + 9);
  put32(b, 12, date);
  put32(b, 16, ms);
  std::string icao = "KTLX";
  std::copy(icao.begin(), icao.end(), b.begin() + 20);
  return b;
}

TEST(Level2Headers, VolumeHeaderCases) {
  struct Case {
    const char* name;
    Buf bytes;
    std::string error;
    std::string archive;
    InstantMs time;
  };
  Buf nul_tape = volume_header(1, 0, "ARCHIVE2", "001");  // tape of 8 characters then a NUL
  // A single readable byte among zeros shows that the error text escapes the others as \x00.
  Buf bad(24, 0);
  bad[1] = 'A';
  // Dates count days from 1, so day 1 at midnight is time 0. The 90,000,000 ms are 86,400,000 for
  // a full day plus one hour, and they are kept as they are rather than refused.
  const Case cases[] = {
      {"23 bytes", Buf(23, 'A'), "truncated volume header at offset 0: need 24 bytes, have 23", "", 0},
      {"no magic: first 8 bytes escaped", bad,
       "no Archive II volume header: the input starts with `\\x00A\\x00\\x00\\x00\\x00\\x00\\x00`, not AR2V or "
       "ARCHIVE2 (model-data _MDM files and intermediate real-time chunks have no header; read their messages with "
       "messages::MessageWalker)",
       "", 0},
      {"tape name of 8 characters and a NUL", nul_tape, "", "ARCHIVE2001", 0},
      {"day 1, midnight", volume_header(1, 0), "", "AR2V0006.185", 0},
      {"day 0 reads as day 1", volume_header(0, 0), "", "AR2V0006.185", 0},
      {"milliseconds past one day carry over", volume_header(1, 90'000'000), "", "AR2V0006.185", 90'000'000},
      {"date beyond the calendar: epoch", volume_header(4294967295u, 0), "", "AR2V0006.185", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parse_volume_header(view(c.bytes));
    // An empty error text marks a header that must parse.
    if (!c.error.empty()) {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->archive_name, c.archive);
    EXPECT_EQ(h->icao, "KTLX");
    EXPECT_EQ(h->time, c.time);
  }
}

TEST(Level2Headers, AsciiTrimStripsNulsBeforeSpaces) {
  // The length 7 is given because the text holds NULs, which would otherwise end it. The outer
  // NULs go first, then the spaces they hid, and the NUL between A and B stays.
  const std::string s("\0 A\0B \0", 7);
  EXPECT_EQ(ascii_trim(mirvok_radar_base::as_bytes(s)), std::string("A\0B", 3));
  // The byte FF is not valid UTF-8 and comes out as the three bytes of the replacement character
  // U+FFFD.
  EXPECT_EQ(ascii_trim(mirvok_radar_base::as_bytes(std::string("\xff" "x"))), "\xef\xbf\xbdx");
}

TEST(Level2Headers, MessageHeaderSizeRules) {
  Buf h(16, 0);
  // A size field of 65535 says that the size stands elsewhere: in bytes 12 to 15, already in
  // bytes, here 9000.
  put16(h, 0, 65535);
  h[3] = 31;
  put16(h, 12, 0);
  put16(h, 14, 9000);
  MessageHeader m = parse_message_header_bytes(view(h).first<16>());
  EXPECT_EQ(m.size_bytes(), 9000u);
  EXPECT_TRUE(m.variable_length());
  // An ordinary size field counts halfwords, so 100 means 200 bytes. Type 29 is variable in length
  // even with an ordinary size.
  put16(h, 0, 100);
  h[3] = 29;
  m = parse_message_header_bytes(view(h).first<16>());
  EXPECT_EQ(m.size_bytes(), 200u);
  EXPECT_TRUE(m.variable_length());
}

// A pattern body whose declared size, in halfwords, is independent of its real length in bytes, so
// a test can make the two disagree. It needs at least 8 bytes for the fields written here.
Buf vcp(uint16_t size, uint16_t cuts, size_t body_len) {
  Buf b(body_len, 0);
  put16(b, 0, size);
  put16(b, 2, 2);
  put16(b, 4, 212);
  put16(b, 6, cuts);
  return b;
}

TEST(Level2Vcp, DecodeCases) {
  using messages::VolumeCoveragePattern;
  struct Case {
    const char* name;
    Buf body;
    std::string error;
  };
  // The header takes 11 halfwords and a cut at least 23. One cut makes 34 halfwords or 68 bytes,
  // so 60 bytes are too few. A size of 100 leaves 89 halfwords, but four cuts need 92. The last
  // two rows show that longer cuts are accepted and that bytes after the declared size do no harm.
  const Case cases[] = {
      {"21 bytes", Buf(21, 0), "truncated VCP header at offset 0: need 22 bytes, have 21"},
      {"size 0", vcp(0, 1, 22), "invalid message at offset 0: VCP message size is 0 (the message holds no pattern)"},
      {"no cuts", vcp(34, 0, 68), "invalid message at offset 0: VCP has no elevation cuts"},
      {"89 halfwords not a multiple of 4 cuts", vcp(100, 4, 200),
       "invalid message at offset 0: VCP message size 100 halfwords does not hold 4 cuts of at least 23 halfwords "
       "after the 11-halfword header"},
      {"short of its cuts", vcp(34, 1, 60), "truncated VCP elevation cuts at offset 0: need 68 bytes, have 60"},
      {"23-halfword cuts", vcp(11 + 23 * 2, 2, 200), ""},
      {"25-halfword cuts", vcp(11 + 25 * 2, 2, 200), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = VolumeCoveragePattern::decode(view(c.body));
    if (!c.error.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      // Both rows that decode declare two cuts, so one expected count serves them.
      EXPECT_EQ(v->cuts.size(), 2u);
      EXPECT_EQ(v->pattern_number, 212);
      EXPECT_TRUE(v->pattern_type.known());
    }
  }
  // Angle codes: 49152 is 270 degrees, read as -90; 16384 stays 90. Waveform 6 is kept raw.
  Buf b = vcp(11 + 23 * 2, 2, 114);
  // The first cut begins at byte 22, after the 11-halfword header, with its angle code: 49152 *
  // 360 / 65536 = 270.
  put16(b, 22, 49152);
  b[25] = 6;
  // The second cut follows 23 halfwords, or 46 bytes, later; 16384 * 360 / 65536 = 90.
  put16(b, 22 + 46, 16384);
  auto v = VolumeCoveragePattern::decode(view(b));
  ASSERT_TRUE(v.has_value());
  EXPECT_FLOAT_EQ(v->cuts[0].elevation_angle_deg, -90.0f);
  EXPECT_FLOAT_EQ(v->cuts[1].elevation_angle_deg, 90.0f);
  // std::get throws unless the variant holds the raw number, so this also proves that the value
  // was not turned into a known waveform.
  EXPECT_EQ(std::get<uint16_t>(v->cuts[0].waveform.value), 6);
}

// A fixed frame of `type` with `body` bytes; `segs`/`seg` mark segments.
Buf fixed_frame(uint8_t type, size_t body, uint16_t segs = 1, uint16_t seg = 1) {
  // The frame is 2432 bytes whatever the body length. The message header starts at byte 12 and the
  // body at 28, so a body may have at most 2404 bytes.
  Buf f(2432, 0);
  // The size counts halfwords and includes the 16-byte header: a body of 100 bytes gives 58. An
  // odd body length would lose its last byte.
  put16(f, 12, static_cast<uint16_t>((16 + body) / 2));
  f[15] = type;
  put16(f, 24, segs);
  put16(f, 26, seg);
  // The content depends on the segment number, so the segments of one message differ.
  for (size_t i = 0; i < body; ++i) f[28 + i] = static_cast<uint8_t>(seg * 10 + i % 7);
  return f;
}

std::vector<std::string> walk(const Buf& stream) {
  std::vector<std::string> out;
  messages::RawMessages m(view(stream));
  // An error is recorded as an item and the walk goes on; only an empty result ends it. This lets
  // a test see what is read after a fault.
  while (auto item = m.next()) {
    if (*item) {
      out.push_back("type " + std::to_string((*item)->header.message_type) + " frames " +
                    std::to_string((*item)->segment_frames) + " bytes " + std::to_string((*item)->body.size()));
    } else {
      out.push_back(item->error().message());
    }
  }
  return out;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Level2RawMessages, StreamCases) {
  struct Case {
    const char* name;
    Buf stream;
    std::vector<std::string> items;
  };
  // A frame has 2432 - 12 = 2420 bytes for its message, two fewer than declared here. Its fixed
  // length still gives the start of the next frame, so the walk continues.
  Buf too_long = fixed_frame(2, 10);
  put16(too_long, 12, 1211);  // 2422 bytes
  // Five halfwords are 10 bytes, less than the message's own header. A Message 31 has no fixed
  // frame length to step over, so the type 2 frame after it is not reported.
  Buf short31(40, 0);
  put16(short31, 12, 5);
  short31[15] = 31;
  // Errors give the offset of the message header, 12 bytes into the frame, and a broken group of
  // segments is reported where its first frame stands. A complete group counts as one item: 100 +
  // 100 + 50 bytes from three frames. After a repeated first segment the old group fails and the
  // new one still yields its 30 bytes.
  const Case cases[] = {
      {"empty stream", Buf{}, {}},
      {"20 bytes", Buf(20, 0), {"truncated message frame header at offset 0: need 28 bytes, have 20"}},
      {"fixed frame longer than it holds", cat({too_long, fixed_frame(2, 10)}),
       {"invalid message at offset 12: message type 2 declares 2422 bytes, more than a 2432-byte frame holds",
        "type 2 frames 1 bytes 10"}},
      {"Message 31 of 10 bytes ends the stream", cat({short31, fixed_frame(2, 10)}),
       {"invalid message at offset 12: message type 31 declares 10 bytes, less than its 16-byte header"}},
      {"segments 1 2 3 of 3", cat({fixed_frame(3, 100, 3, 1), fixed_frame(3, 100, 3, 2), fixed_frame(3, 50, 3, 3)}),
       {"type 3 frames 3 bytes 250"}},
      {"segments 1 2 of 3 then a type 2", cat({fixed_frame(3, 100, 3, 1), fixed_frame(3, 100, 3, 2), fixed_frame(2, 8)}),
       {"invalid message at offset 12: segmented message type 3 ended after 2 of 3 segments", "type 2 frames 1 bytes 8"}},
      {"segments 2 3 without the first", cat({fixed_frame(15, 100, 3, 2), fixed_frame(15, 100, 3, 3)}),
       {"invalid message at offset 12: message type 15 segments 2..=3 of 3 have no first segment"}},
      {"a repeated first segment restarts", cat({fixed_frame(3, 10, 3, 1), fixed_frame(3, 10, 3, 1), fixed_frame(3, 10, 3, 2),
                                                 fixed_frame(3, 10, 3, 3)}),
       {"invalid message at offset 12: segmented message type 3 ended after 1 of 3 segments",
        "type 3 frames 3 bytes 30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.stream), c.items);
  }
}

Buf bz2_compress(const Buf& data, int level) {
  // Leaves more room than libbz2 asks for (1 percent plus 600 bytes), so data that does not
  // compress also fits.
  Buf out(data.size() + data.size() / 50 + 1000);
  unsigned int n = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned int>(data.size()), level, 0, 0),
            BZ_OK);
  // The call has replaced the capacity in n with the length of the stream.
  out.resize(n);
  return out;
}

// libbz2 writes the stream; every block found by the magic finder decodes on its own as a
// one-block stream, and the blocks joined are the original data.
TEST(Level2Bzip2, BlocksFoundByTheMagicFinderDecodeAsOneBlockStreams) {
  // A fixed seed gives the same data, and so the same block positions, on every run.
  std::mt19937 rng(7);
  Buf data(350'000);
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 16);  // compressible, several 100k blocks
  // Level 1 means blocks of 100k, the smallest, so that the data spans several.
  const Buf stream = bz2_compress(data, 1);
  MagicFinder finder;
  // The first block starts after the four header bytes "BZh1". Later blocks may start at any bit,
  // so positions are counted in bits.
  uint64_t bit = 32;
  Buf joined;
  int blocks = 0;
  uint32_t combined = 0;
  for (;;) {
    auto magic = read_bits(view(stream), bit, 48);
    ASSERT_TRUE(magic.has_value());
    if (*magic == END_MAGIC) {
      // The stream's CRC follows the 48-bit end marker and must equal the value combined from the
      // block CRCs.
      EXPECT_EQ(read_bits(view(stream), bit + 48, 32), combined);
      break;
    }
    ASSERT_EQ(*magic, BLOCK_MAGIC);
    // The search starts after the block's fixed fields: 48 bits of marker, 32 of CRC, 1 randomised
    // flag and 24 of origin pointer make 105. Starting at the marker itself would find the same
    // block again.
    auto next = finder.next_magic(view(stream), bit + 105);
    ASSERT_TRUE(next.has_value());
    const auto crc = static_cast<uint32_t>(*read_bits(view(stream), bit + 48, 32));
    // The block's own CRC is passed on because in a stream of one block it is also the stream CRC.
    Buf one = one_block_stream(view(stream), std::byte{'1'}, bit, next->bit, crc);
    auto r = decompress_bzip2_stream_into(view(one), joined, UINT64_MAX, "test");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The bzip2 rule for the stream CRC: rotate the running value left by one bit, then XOR the
    // block's CRC. The order of the blocks matters.
    combined = crc ^ ((combined << 1) | (combined >> 31));
    bit = next->bit;
    ++blocks;
  }
  // 350,000 bytes cannot fit in three blocks of 100k, so fewer than four would mean that a marker
  // was missed.
  EXPECT_GE(blocks, 4);
  EXPECT_EQ(joined, data);
  EXPECT_EQ(bzip2_header_at(view(stream), 0), true);
}

TEST(Level2Bzip2, WholeFileSourceFallsBackOnADamagedStreamCrc) {
  Buf data(5000, 'x');
  Buf stream = bz2_compress(data, 9);
  // The stream CRC is the last 32 bits before the padding; flip one of its bits.
  stream[stream.size() - 2] ^= 0x10;
  Bzip2RecordBytes src(view(stream));
  // Asks for more than the 5000 bytes there are, so the source must go on to the end of the stream
  // and meet the CRC.
  auto end = src.extend_to(10'000);
  ASSERT_FALSE(end.has_value());
  // Placed at the end-of-stream marker, after the 5000 decoded bytes: marker and CRC are the 80
  // bits before this stream's padding, so the marker begins in the eleventh byte from the end.
  EXPECT_EQ(end.error().message(),
            fmt::format("unsupported or corrupt compression wrapper: whole-file bzip2 radar payload: bzip2: stream crc "
                        "mismatch (bzip2 data at input byte {}, decoded stream offset 5000)",
                        stream.size() - 11));
}

// A whole-file stream cut anywhere says that it was cut short, where the input ended, and
// where block-wise decoding stopped, never what the zero bits past the end decode to.
TEST(Level2Bzip2, WholeFileStreamCutShortSaysWhereTheInputEnds) {
  std::mt19937 rng(11);
  Buf data(250'000);
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 16);
  const Buf stream = bz2_compress(data, 1);  // three 100k blocks
  // The blocks as libbz2 wrote them: start bits and the decoded bytes before each.
  MagicFinder finder;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  uint64_t bit = 32;
  Buf joined;
  // Stops at the end marker, leaving `bit` on it; the position is used below to place two of the
  // cuts.
  while (*read_bits(view(stream), bit, 48) == BLOCK_MAGIC) {
    // Recorded before the block is decoded, so the second number is the output offset at which
    // this block begins.
    blocks.emplace_back(bit, joined.size());
    const auto next = finder.next_magic(view(stream), bit + 105);
    ASSERT_TRUE(next.has_value());
    Buf one = one_block_stream(view(stream), std::byte{'1'}, bit, next->bit,
                               static_cast<uint32_t>(*read_bits(view(stream), bit + 48, 32)));
    ASSERT_TRUE(decompress_bzip2_stream_into(view(one), joined, UINT64_MAX, "test").has_value());
    bit = next->bit;
  }
  // The cases index blocks 0 to 2.
  ASSERT_EQ(blocks.size(), 3u);
  const uint64_t end_marker = bit;
  struct Case {
    const char* name;
    size_t length;
    uint64_t at;       // the input byte where block-wise decoding stopped
    uint64_t decoded;  // the bytes decoded before it
  };
  // The stop is given as the byte that holds the block's first bit, hence the division by 8; the
  // first block gives 32 / 8 = 4. A cut inside the end marker still counts the last block as not
  // decoded, whereas a cut inside the CRC comes after all 250,000 bytes and stops at the marker.
  const std::vector<Case> cases = {
      {"header only", 4, blocks[0].first / 8, 0},
      {"inside the first block", 1000, blocks[0].first / 8, 0},
      {"inside the second block", static_cast<size_t>(blocks[1].first / 8 + 5000), blocks[1].first / 8, blocks[1].second},
      {"inside the last block", static_cast<size_t>(blocks[2].first / 8 + 20), blocks[2].first / 8, blocks[2].second},
      {"inside the end marker", static_cast<size_t>(end_marker / 8 + 3), blocks[2].first / 8, blocks[2].second},
      {"inside the stream CRC", stream.size() - 2, end_marker / 8, data.size()},
  };
  for (const Case& c : cases) {
    const Buf cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(c.length));
    Bzip2RecordBytes src(view(cut));
    // A million bytes is more than the data holds, so no cut can be missed by stopping early.
    auto end = src.extend_to(1'000'000);
    ASSERT_FALSE(end.has_value()) << c.name;
    EXPECT_EQ(end.error().message(),
              fmt::format("unsupported or corrupt compression wrapper: whole-file bzip2 radar payload: bzip2 stream cut "
                          "short: the input ends at byte {}, before the stream's end marker (bzip2 data at input byte "
                          "{}, decoded stream offset {})",
                          c.length, c.at, c.decoded))
        << c.name;
  }
  // The whole stream still decodes.
  Bzip2RecordBytes whole(view(stream));
  EXPECT_EQ(whole.extend_to(1'000'000).value(), data.size());
}

Buf gzip_member(const Buf& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Buf out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // The output has room for the whole member, so a single call with Z_FINISH must reach the end.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Level2Gzip, MembersJoinGarbageIsIgnoredAndACutIsAnError) {
  Buf a(3000, 'a'), b(2000, 'b');
  // Two members followed by three bytes that do not start with the gzip magic 1F 8B: the members
  // are joined to 5000 bytes and the rest is ignored.
  Buf two = cat({gzip_member(a), gzip_member(b), Buf{0x07, 0x01, 0x02}});
  GzipRecordBytes src(view(two));
  ASSERT_TRUE(src.decode_all().has_value());
  EXPECT_EQ(src.held().size(), 5000u);
  Buf cut = gzip_member(Buf(100'000, 'c'));
  cut.resize(cut.size() / 2);
  GzipRecordBytes cut_src(view(cut));
  auto r = cut_src.decode_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "unsupported or corrupt compression wrapper: gzip radar payload: truncated gzip stream (gzip member at "
            "input byte 0, inflated stream offset 41024)");
}

// Members inflated whole where the last member's size field gives room, step by step otherwise:
// the bytes and the error texts are zlib's either way.
TEST(Level2Gzip, WholeMembersKeepZlibsBytesAndTexts) {
  Buf a(70'000), b(900, 'b');
  // The pattern repeats every 253 bytes, so the content compresses but is not constant.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 31 % 253);
  auto with_header_crc = [&](bool right) {
    Buf m = gzip_member(a);
    // Bit 0x02 of the flag byte announces a header CRC. It is set before the CRC is computed
    // because the CRC covers the flags.
    m[3] |= 0x02;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, m.data(), 10));
    // Only the low 16 bits are stored, low byte first, right after the 10 fixed header bytes. The
    // complement differs in all 16 bits and so cannot match.
    const uint16_t stored = right ? static_cast<uint16_t>(crc) : static_cast<uint16_t>(~crc);
    m.insert(m.begin() + 10, {static_cast<uint8_t>(stored), static_cast<uint8_t>(stored >> 8)});
    return m;
  };
  Buf bad_crc = gzip_member(a);
  // A gzip trailer is four bytes of CRC and then four of size, so the sixth byte from the end
  // belongs to the CRC and the fourth from the end is the low byte of the size.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  Buf bad_size = gzip_member(a);
  bad_size[bad_size.size() - 4] ^= 0x01;
  Buf cut = gzip_member(a);
  // Removes the 8-byte trailer and the last 92 bytes before it.
  cut.resize(cut.size() - 100);
  struct Row {
    const char* name;
    Buf bytes;
    std::string expected;  // the joined content, or the error text
  };
  const std::string as(a.begin(), a.end()), bs(b.begin(), b.end());
  // The damaged CRC and size are noticed only after the content is inflated, so they report offset
  // 70000, or 900 + 70000 behind the smaller member. A bad header CRC is noticed first, at offset
  // 0.
  const std::vector<Row> rows = {
      {"one member", gzip_member(a), as},
      {"last member the larger", cat({gzip_member(b), gzip_member(a)}), bs + as},
      {"first member the larger", cat({gzip_member(a), gzip_member(b)}), as + bs},
      {"damaged CRC", bad_crc,
       "gzip radar payload: incorrect data check (gzip member at input byte 0, inflated stream offset 70000)"},
      {"damaged CRC of the second member", cat({gzip_member(b), bad_crc}),
       fmt::format("gzip radar payload: incorrect data check (gzip member at input byte {}, inflated stream offset {})",
                   gzip_member(b).size(), b.size() + 70000)},
      {"damaged size field", bad_size,
       "gzip radar payload: incorrect length check (gzip member at input byte 0, inflated stream offset 70000)"},
      {"header CRC that matches", with_header_crc(true), as},
      {"header CRC that does not match", with_header_crc(false),
       "gzip radar payload: header crc mismatch (gzip member at input byte 0, inflated stream offset 0)"},
      {"cut short", cut,
       "gzip radar payload: truncated gzip stream (gzip member at input byte 0, inflated stream offset 46952)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same row is run through the function and through the record source. The source wraps its
    // errors in one more prefix, which is cut off before the comparison.
    auto got = gzip::inflate_gzip_members_limited(view(row.bytes), "gzip radar payload");
    EXPECT_EQ(got ? std::string(got->begin(), got->end()) : got.error(), row.expected);
    GzipRecordBytes source(view(row.bytes));
    auto all = source.decode_all();
    const auto held = source.held();
    EXPECT_EQ(all ? std::string(reinterpret_cast<const char*>(held.data()), held.size())
                  : all.error().message().substr(std::string_view("unsupported or corrupt compression wrapper: ").size()),
              row.expected)
        << "the frame walk's source";
  }
  // The limit holds across members inflated whole: 600 + 600 bytes under a 1000-byte limit.
  Buf two = cat({gzip_member(Buf(600, 'x')), gzip_member(Buf(600, 'y'))});
  // Each member alone is below the limit; only their sum of 1200 exceeds it, so the limit must
  // count across members.
  GzipRecordBytes limited(view(two), "gzip radar payload", 1000);
  auto r = limited.decode_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "unsupported or corrupt compression wrapper: gzip radar payload expands beyond the 1000-byte limit");
}

// A member large enough that its CRC is checked in pieces on the pool gives the same bytes and
// the same texts as one checked by the inflater itself.
TEST(Level2Gzip, LargeMembersAreCheckedAlikeAtAnyThreadCount) {
  Buf a(5 << 20);
  // The term i / 4096 shifts the pattern every 4096 bytes, so the blocks of the content are not
  // all alike.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>((i * 7 + i / 4096) % 251);
  const Buf good = gzip_member(a);
  Buf bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  // Runs with one thread and with the default number; bytes and error text must not depend on it.
  for (int threads : {1, tbb::task_arena::automatic}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto got = gzip::inflate_gzip_members_limited(view(good), "gzip radar payload");
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == a);
      auto bad = gzip::inflate_gzip_members_limited(view(bad_crc), "gzip radar payload");
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error(), fmt::format("gzip radar payload: incorrect data check (gzip member at input byte 0, "
                                         "inflated stream offset {})",
                                         a.size()));
    });
  }
}

TEST(Level2Ldm, RecordSplittingAndTheBufferPool) {
  Buf file = volume_header(1, 0);
  // The record starts at byte 24, after the volume header. Its control word promises 9 bytes, but
  // just the five of "BZh91" follow.
  Buf rec = {0, 0, 0, 9, 'B', 'Z', 'h', '9', '1'};
  file.insert(file.end(), rec.begin(), rec.end());
  auto r = collect_bzip_block_slices(view(file));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "truncated LDM compressed record at offset 24: need 9 bytes, have 5");

  // The pool outlives a single test, so it is emptied first for the counts below to start at zero.
  clear_bzip_buffer_pool();
  Buf big;
  // One byte more than 8 MiB: a buffer of that capacity is not kept.
  big.reserve(8'388'609);
  recycle_bzip_buffer(std::move(big));
  EXPECT_EQ(bzip_buffer_pool_state().first, 0u);
  // Nine buffers are offered and eight kept. The second number is the sum of capacities, 8 *
  // 65,536 = 524,288; the buffers hold no elements.
  for (int i = 0; i < 9; ++i) {
    Buf b;
    b.reserve(65'536);
    recycle_bzip_buffer(std::move(b));
  }
  EXPECT_EQ(bzip_buffer_pool_state().first, 8u);
  EXPECT_EQ(bzip_buffer_pool_state().second, 8u * 65'536);
  clear_bzip_buffer_pool();
}

}  // namespace parts_test
}  // namespace mirvok_radar_io_nexrad

namespace mirvok_radar_io_nexrad {
namespace parts_test {

// Reads in steps of up to 1000 bytes until a read gives 0. On an error the text so far is kept in
// front of the message, so a test sees both what was delivered and why it ended.
std::string read_all(gzip::MultiGzReader& r) {
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return out + "|error: " + n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Level2Gzip, MultiMemberReaderCases) {
  const Buf a(3000, 'a'), b(10, 'b');
  struct Case {
    const char* name;
    Buf bytes;
    std::string result;
  };
  // The cut member is checked apart from the table, because how much of it comes out before the
  // error is not fixed here.
  Buf cut = gzip_member(Buf(50'000, 'c'));
  cut.resize(cut.size() / 2);
  // Three bytes that cannot begin a member are ignored, but a lone 1F is the first byte of the
  // gzip magic, so the reader takes it for a member cut short and fails after delivering the first
  // one.
  const Case cases[] = {
      {"two members", cat({gzip_member(a), gzip_member(b)}), std::string(3000, 'a') + std::string(10, 'b')},
      {"three bytes of garbage after a member", cat({gzip_member(b), Buf{1, 2, 3}}), std::string(10, 'b')},
      {"a lone 1F after a member fails", cat({gzip_member(b), Buf{0x1f}}),
       std::string(10, 'b') + "|error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gzip::MultiGzReader r(view(c.bytes));
    EXPECT_EQ(read_all(r), c.result);
  }
  gzip::MultiGzReader r(view(cut));
  EXPECT_NE(read_all(r).find("|error: "), std::string::npos);
  // The whole-buffer function differs from the reader here: it takes the lone 1F as trailing
  // garbage and returns the 10 bytes of the member.
  auto whole = gzip::inflate_gzip_members_limited(view(cat({gzip_member(b), Buf{0x1f}})), "gzip radar payload");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 10u);
}

}  // namespace parts_test
}  // namespace mirvok_radar_io_nexrad
