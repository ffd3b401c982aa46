// The frame walk over uncompressed streams, the kept metadata messages, and the message walker:
// frame steps, empty frames, variable-length messages, the Message 31 framing test and caps.
#include <gtest/gtest.h>

#include "mirvok_radar_io_nexrad/frame_walk.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/record_bytes.h"
#include "mirvok_radar_io_nexrad/test_util.h"

namespace mirvok_radar_io_nexrad {
namespace {

using testing::view;
using Buf = std::vector<uint8_t>;

// Writes `v` high byte first, the big-endian order the header parser reads.
void put16(Buf& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The shortest header the walk accepts: 24 bytes opening with the "AR2V" magic. Byte 15 is the low
// byte of the big-endian date at 12, so the date is 1 and the volume time is the epoch.
Buf header() {
  Buf h(24, 0);
  const char* t = "AR2V0006.001";
  std::copy(t, t + 12, h.begin());
  h[15] = 1;
  return h;
}

// A frame: 12-byte prefix, header with `halfwords` and `type`, `body` bytes, padded to `frame_len`.
Buf frame(uint8_t type, uint16_t halfwords, size_t frame_len, uint16_t segs = 1, uint16_t seg = 1) {
  // The message header starts at offset 12, so size is at 12, channel at 14, type at 15 and the
  // segment fields at 24 and 26; the body begins at 28. `frame_len` is independent of `halfwords`,
  // which lets a test declare more than the frame holds.
  Buf f(frame_len, 0);
  put16(f, 12, halfwords);
  f[14] = 8;
  f[15] = type;
  put16(f, 24, segs);
  put16(f, 26, seg);
  return f;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the whole walk over bytes in memory with an observer that ignores every radial, so the
// tests see only what the builder recorded.
Result<builder::VolumeBuilder, NexradError> walk(const Buf& bytes) {
  SliceRecordBytes src(view(bytes));
  NoObserver none;
  return parse_record_stream(src, Level2Wrapper::Uncompressed, none);
}

TEST(Level2FrameWalk, FrameCases) {
  struct Case {
    const char* name;
    Buf bytes;
    uint64_t messages, skipped, kept;
    std::string error;
  };
  // Fills the metadata record with 134 zero frames, so the next frame starts at 24 + 134 * 2432 =
  // 325912.
  Buf empties = header();
  empties.resize(24 + 134 * 2432, 0);
  Buf after134 = cat({empties, frame(0, 0, 2432), frame(2, 60, 2432)});
  // With 65535 halfwords the size comes from the segment fields: (0 << 16) | 9000 = 9000 bytes,
  // and the frame adds the 12-byte prefix.
  Buf var9000 = frame(17, 65535, 12 + 9000);
  put16(var9000, 24, 0);
  put16(var9000, 26, 9000);
  Buf vcp = frame(5, 20, 2432);  // header says 40 bytes, the pattern's own size 60 halfwords
  // The first halfword of the body, at offset 28, holds the pattern's own size: 60 halfwords are
  // 120 bytes, while the header's 40 leave only 24 after its own 16.
  put16(vcp, 28, 60);
  // Error offsets point at the message header, 12 bytes into the frame: 24 + 12 = 36, and 325912 +
  // 12 = 325924. The 4836 bytes are two frames less the 28-byte head already read, 4864 - 28. 27
  // bytes are one short of a head, and 7 halfwords make 14 bytes, under the 16 of a header.
  // Message 2 counts as a message, as skipped and as kept, hence 135 skipped after 134 empty
  // frames.
  const Case cases[] = {
      {"a header and 27 bytes: no frame", cat({header(), Buf(27, 0)}), 0, 0, 0, ""},
      {"empty frames and metadata messages count as skipped", cat({empties, frame(2, 60, 2432)}), 1, 135, 1, ""},
      {"an empty frame at 134 followed by zeros ends the walk", cat({empties, frame(0, 0, 2432), Buf(5000, 0)}), 0,
       134, 0, ""},
      {"an empty frame at 134 with messages after it would drop them", after134, 0, 0, 0,
       "invalid message at offset 325924: message size 0 at frame 134 with 4836 more bytes of messages after it"},
      {"a 65535-halfword message of 9000 bytes steps 9012", cat({header(), var9000, frame(2, 60, 2432)}), 2, 2, 2, ""},
      {"type 29 of 100 halfwords steps 212", cat({header(), frame(29, 100, 212), frame(2, 60, 2432)}), 2, 2, 2, ""},
      {"7 halfwords", cat({header(), frame(2, 7, 2432)}), 0, 0, 0,
       "invalid message at offset 36: message size is smaller than message header"},
      {"a fixed frame cut short is handed on", cat({header(), frame(2, 60, 100)}), 1, 1, 1, ""},
      {"a message 5 body extends to its own size", cat({header(), vcp}), 1, 0, 1, ""},
      {"a radial cut before any radial", cat({header(), frame(31, 400, 300)}), 0, 0, 0,
       "truncated message 31 body at offset 36: need 800 bytes, have 288"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = walk(c.bytes);
    // A case with an error text must fail with exactly that text; its three counts are not looked
    // at.
    if (!c.error.empty()) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->message_count, c.messages);
    EXPECT_EQ(b->skipped_message_count, c.skipped);
    EXPECT_EQ(b->kept_headers.size(), c.kept);
  }
}

TEST(Level2FrameWalk, KeptFixedMessagesAreCappedAt1024) {
  Buf bytes = header();
  const Buf one = frame(2, 60, 2432);
  // Six messages more than VARIABLE_KEPT_MAX: the walk goes on past the cap and counts the surplus
  // in `frames_not_kept`.
  for (int i = 0; i < 1030; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  auto b = walk(bytes);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->kept_headers.size(), 1024u);
  EXPECT_EQ(b->frames_not_kept, 6u);
  // Kept frames are stored at their full 2432 bytes, although each message declares only 120.
  EXPECT_EQ(b->kept_frames.size(), 1024u * 2432);
}

TEST(Level2FrameWalk, AdaptationDataGivesTheInstrumentValues) {
  auto adaptation = [](uint8_t channel, int32_t mhz) {
    // 1210 halfwords are 2420 bytes, the longest message a fixed frame holds after its prefix.
    Buf f = frame(18, 1210, 2432);
    f[14] = channel;
    const size_t body = 28;
    // Stores the frequency as a big-endian 32-bit integer; the two floats below go in by their bit
    // patterns in the same byte order.
    for (int k = 0; k < 4; ++k) f[body + 1092 + k] = static_cast<uint8_t>(static_cast<uint32_t>(mhz) >> (24 - 8 * k));
    const float beam = 0.95f, gain = 45.5f;
    uint32_t bb, gb;
    std::memcpy(&bb, &beam, 4);
    std::memcpy(&gb, &gain, 4);
    for (int k = 0; k < 4; ++k) {
      f[body + 1132 + k] = static_cast<uint8_t>(bb >> (24 - 8 * k));
      f[body + 1136 + k] = static_cast<uint8_t>(gb >> (24 - 8 * k));
    }
    return f;
  };
  // Channel 1 instead of 8: the message is still kept, but its frequency is not taken.
  auto legacy = walk(cat({header(), adaptation(1, 2800)}));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_TRUE(legacy->volume.frequency_hz.empty());
  EXPECT_EQ(legacy->kept_headers.size(), 1u);
  // The values differ so that a second message overwriting the first would show: 2800 MHz gives
  // 2.8e9 Hz, 999 would not.
  auto open = walk(cat({header(), adaptation(8, 2800), adaptation(8, 999)}));
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->volume.frequency_hz.size(), 1u);
  EXPECT_DOUBLE_EQ(open->volume.frequency_hz[0], 2.8e9);  // the second message changes nothing
  EXPECT_EQ(open->volume.beam_width_h_deg, 0.95f);
  EXPECT_EQ(open->volume.antenna_gain_v_db, 45.5f);
}

TEST(Level2FrameWalk, VariableMessageOfTheWrongSizeIsNotKept) {
  Buf var = frame(29, 101, 212);  // declares 202 bytes, the frame holds 200
  auto b = walk(cat({header(), var}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->kept_headers.size(), 0u);
}

TEST(Level2FrameWalk, GzipLimitAndBzipBitsAndLdmRecordLists) {
  // The gzip source under a small limit names it.
  Buf data(100'000, 'z');
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // `deflateBound` gives room for the worst case, so the single Z_FINISH call below must reach the
  // end of the stream; the buffer is then cut to the bytes written.
  Buf gz(deflateBound(&z, data.size()));
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = gz.data();
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  // 100,000 bytes of content against a limit of 1000.
  GzipRecordBytes small(view(gz), "gzip radar payload", 1000);
  auto r = small.decode_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "unsupported or corrupt compression wrapper: gzip radar payload expands beyond the 1000-byte limit");

  const Buf bits = {0x12, 0x34, 0x56, 0x78, 0x9a};
  // Reads 32 bits from a bit offset: skipping 4 bits of 12 34 56 78 9a leaves 23456789. From bit 9
  // it would need 41 bits and only 40 exist.
  EXPECT_EQ(bzip2_prefix::bits_at(view(bits), 4), 0x23456789u);
  EXPECT_EQ(bzip2_prefix::bits_at(view(bits), 9), std::nullopt);

  struct Case {
    const char* name;
    Buf bytes;
    std::string result;
  };
  // Each record is a big-endian 32-bit length and that many bytes. The word ff ff ff fb is -5: its
  // 5 bytes are still taken, but the list ends there, so the length after it, which has no data,
  // raises no error.
  const Case cases[] = {
      {"one record", {0, 0, 0, 5, 'B', 'Z', 'h', '9', '1'}, "1:5"},
      {"a negative word stops", {0xff, 0xff, 0xff, 0xfb, 'B', 'Z', 'h', '9', '1', 0, 0, 0, 5}, "1:5"},
      {"not a stream", {0, 0, 0, 2, 'B', 'Z', 'h'},
       "unsupported or corrupt compression wrapper: LDM record at offset 0 is not a bzip2 stream"},
      {"cut", {0, 0, 0, 9, 'B', 'Z', 'h', '9', '1'}, "truncated LDM compressed record at offset 4: need 9 bytes, have 5"},
      {"six bytes are no record list", {0, 0, 0, 2, 'B', 'Z'}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = messages::ldm_blocks(view(c.bytes));
    // Folds the three outcomes into one string: the error text, "none" when the bytes are no
    // record list, or the record count and the first record's length.
    std::string got;
    if (!l) {
      got = l.error().message();
    } else if (!*l) {
      got = "none";
    } else {
      got = std::to_string((*l)->size()) + ":" + std::to_string((*l)->front().size());
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(Level2MessageWalker, MetadataRecordAndWalkOfTheFixtures) {
  const auto plain = testing::read_file(testing::fixture("m31.ar2v"));
  auto rec = messages::metadata_record(view(plain));
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  // The fixture is uncompressed, and its metadata record reaches from the end of the volume header
  // to the end of the data.
  EXPECT_EQ(rec->bytes.size(), plain.size() - 24);
  // The same messages in four wrappings must give the same counts, so unwrapping neither loses nor
  // repeats one where members or streams join.
  for (const char* name : {"m31.ar2v", "m31_ldm.ar2v", "m31_two_members.gz", "m31_two_streams.bz2"}) {
    SCOPED_TRACE(name);
    const auto bytes = testing::read_file(testing::fixture(name));
    auto w = messages::MessageWalker::open(view(bytes));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    size_t radials = 0, others = 0, errors = 0;
    // An empty `item` ends the walk, while an item holding an error is counted and the walk goes
    // on.
    while (auto item = w->next()) {
      if (!*item) {
        ++errors;
      } else if ((*item)->header.message_type == 31) {
        ++radials;
      } else {
        ++others;
      }
    }
    EXPECT_EQ(radials, 8u);
    EXPECT_EQ(others, 2u);
    EXPECT_EQ(errors, 0u);
  }
  // The LDM fixture's metadata record is its first record: the two metadata frames.
  const auto ldm = testing::read_file(testing::fixture("m31_ldm.ar2v"));
  auto first = messages::metadata_record(view(ldm));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->bytes.size(), 2u * 2432);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad

namespace mirvok_radar_io_nexrad {
namespace {

TEST(Level2MessageWalker, RecordListIsCappedAt4096) {
  // The fixture's records after its volume header form a headerless record stream.
  for (const char* name : {"ldm_4096.ar2v", "ldm_4097.ar2v"}) {
    SCOPED_TRACE(name);
    const auto bytes = testing::read_file(testing::fixture(name));
    auto l = messages::ldm_blocks(view(bytes).subspan(24));
    // The cap is inclusive: 4096 records pass, and one more fails the whole list instead of
    // cutting it short.
    if (std::string(name) == "ldm_4096.ar2v") {
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ((*l)->size(), 4096u);
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().message(),
                "unsupported or corrupt compression wrapper: block-bzip volume contains more than 4096 blocks");
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad
