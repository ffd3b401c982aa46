// Message 31 block decoding and the sweep constant collector.
#include <gtest/gtest.h>

#include <algorithm>

#include <zlib.h>

#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"

namespace mirvok_radar_io_nexrad {
namespace msg31_blocks_test {

using messages::DigitalRadarDataGeneric;
using testing::view;
using Buf = std::vector<uint8_t>;

// Writes big-endian over bytes that must already exist: 0x1234 becomes 0x12, 0x34. The buffer is
// never grown.
void put16(Buf& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// High half first, so the four bytes are big-endian as well.
void put32(Buf& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

// A body with the given blocks placed after a header of `pointers` pointer slots.
Buf body(std::vector<Buf> blocks, size_t pointers = 0, uint8_t compression = 0) {
  // Zero means one slot per block. A larger count leaves the extra slots at pointer 0, and a
  // smaller one would let pointers overwrite block bytes.
  if (pointers == 0) pointers = blocks.size();
  Buf b(32 + 4 * pointers, 0);
  put16(b, 30, static_cast<uint16_t>(pointers));
  b[16] = compression;
  for (size_t k = 0; k < blocks.size(); ++k) {
    // The pointer is written before the block is appended, so the current size is the block's
    // offset. With one slot the first block lands at 32 + 4 = 36, with two slots at 40.
    put32(b, 32 + 4 * k, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), blocks[k].begin(), blocks[k].end());
  }
  // Bytes 18 and 19 hold the length of the whole body, known only once the blocks are in place.
  put16(b, 18, static_cast<uint16_t>(b.size()));
  return b;
}

// A zero-filled constant block whose declared size equals its real length. The tag needs four
// characters and the size must be at least 6, or the size field would not fit.
Buf constant(const char* tag, uint16_t size) {
  Buf b(size, 0);
  std::copy(tag, tag + 4, b.begin());
  put16(b, 4, size);
  return b;
}

// A 28-byte moment header followed by the gate data: 3 gates of 16 bits give 28 + 6 = 34 bytes.
// Bytes not set here are 1 rather than 0, the gates included. The name must have three characters,
// so a short one is padded, as in "SW ".
Buf moment(const char* name, uint16_t gates, uint8_t word) {
  Buf b(28 + gates * word / 8, 1);
  b[0] = 'D';
  std::copy(name, name + 3, b.begin() + 1);
  put16(b, 8, gates);
  b[19] = word;
  return b;
}

// Reduces a decoding to one comparable line: the error text, or the counts, whether the optional
// VOL and RAD fields were present, and the number of each moment's kind, with -1 for a name the
// decoder does not know.
std::string outcome(const Buf& b) {
  auto r = DigitalRadarDataGeneric::decode(view(b));
  if (!r) return r.error().message();
  std::string s = fmt::format("moments {} other {}", r->moments.size(), r->other_blocks.size());
  if (r->volume) s += fmt::format(" vol zdr {}", r->volume->zdr_bias_estimate_raw.has_value());
  if (r->radial) s += fmt::format(" rad cal {}", r->radial->horizontal_calibration_constant_dbz.has_value());
  for (const auto& m : r->moments) s += fmt::format(" {}", m.moment ? static_cast<int>(*m.moment) : -1);
  return s;
}

TEST(Level2Msg31Blocks, DecodeCases) {
  Buf below = body({constant("RELV", 12)});
  put32(below, 32, 35);  // one below the lowest valid pointer 36
  Buf sw_nul = moment("SW ", 2, 8);
  // Byte 3 is the last character of the name, so the space becomes a NUL; both spellings must give
  // the same moment kind.
  sw_nul[3] = 0;
  struct Case {
    const char* name;
    Buf bytes;
    std::string result;
  };
  // The offsets in the texts follow from body(). A single 12-byte block spans 36 to 48, and with
  // two slots the blocks start at 40 and 52, which is where the second ELV is reported. The RAD
  // and VOL pairs show that a shorter block is accepted and just leaves its later fields empty.
  const Case cases[] = {
      {"no pointers", body({}), "moments 0 other 0"},
      {"a pointer below the blocks", below,
       "invalid message at offset 35: message 31 block pointer 35 is outside the blocks (36 to 48 bytes)"},
      {"a second ELV block", body({constant("RELV", 12), constant("RELV", 12)}),
       "invalid message at offset 52: message 31 has a second ELV block"},
      {"RAD of 20 bytes", body({constant("RRAD", 20)}), "moments 0 other 0 rad cal false"},
      {"RAD of 28 bytes", body({constant("RRAD", 28)}), "moments 0 other 0 rad cal true"},
      {"VOL of 48 bytes", body({constant("RVOL", 48)}), "moments 0 other 0 vol zdr false"},
      {"VOL of 52 bytes", body({constant("RVOL", 52)}), "moments 0 other 0 vol zdr true"},
      {"SW with a space or a NUL, and SWX", body({moment("SW ", 2, 8), sw_nul, moment("SWX", 2, 8)}),
       "moments 3 other 0 2 2 -1"},
      {"word size 12", body({moment("REF", 2, 8)}), ""},
      {"16-bit words", body({moment("PHI", 10, 16)}), "moments 1 other 0 4"},
      {"an unknown block is kept", body({constant("RXYZ", 8)}), "moments 0 other 1"},
      {"compression code 3", body({}, 0, 3), "invalid message at offset 16: message 31 compression indicator 3 is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result marks the one row whose bytes are patched here: byte 19 of the block at
    // offset 36 is its word size, changed from 8 to 12.
    if (c.result.empty()) {
      Buf b = c.bytes;
      b[36 + 19] = 12;
      EXPECT_EQ(outcome(b), "invalid message at offset 36: message 31 data moment word size 12 is not a positive multiple of 8");
      continue;
    }
    EXPECT_EQ(outcome(c.bytes), c.result);
  }
}

// What the volume read's view of one walk hands on, as text: counts and the kinds of constant
// blocks seen.
struct CountingSink final : messages::BlockSink {
  // Blocks are appended in the order the walk hands them over, and a moment is shown by its gate
  // count, so tests give moments different counts to tell them apart.
  std::string seen;
  void volume(const messages::VolumeDataBlock&) override { seen += " vol"; }
  void elevation(const messages::ElevationDataBlock&) override { seen += " elv"; }
  void radial(const messages::RadialDataBlock&) override { seen += " rad"; }
  void moment(const messages::DataMomentBlock& m) override { seen += fmt::format(" m{}", m.gate_count); }
};

// Prints the blocks in a fixed order (VOL, ELV, RAD, moments, others) whatever their order in the
// body. It matches the text of CountingSink only for bodies built in that same order and without
// unknown blocks, which the sink has no call for.
std::string as_text(const mirvok_radar_base::Result<DigitalRadarDataGeneric, NexradError>& r) {
  if (!r) return r.error().message();
  std::string s = "ok";
  if (r->volume) s += " vol";
  if (r->elevation) s += " elv";
  if (r->radial) s += " rad";
  for (const auto& m : r->moments) s += fmt::format(" m{}", m.gate_count);
  for (size_t k = 0; k < r->other_blocks.size(); ++k) s += " other";
  return s;
}

// Runs the walk with a sink attached and returns what the sink saw. On a fault the blocks already
// seen are dropped and just the error text is returned. The decoded radial is needed for the call
// but not looked at.
std::string volume_view(const Buf& b, bool constants_known) {
  auto header = messages::DataHeaderBlock::decode(view(b));
  if (!header) return header.error().message();
  CountingSink sink;
  messages::DecodedRadial radial;
  auto r = messages::decode_radial_into(view(b), *header, &sink, messages::VolumeRules{constants_known, true}, radial);
  return r ? "ok" + sink.seen : r.error().message();
}

// The one block walk under the message decoding's rules and under the volume read's: the same
// bodies, the faults each set of rules tolerates or refuses; the walk that serves both keeps the
// message decoding's faults as that decoding alone meets them, whole and constants only.
TEST(Level2Msg31Blocks, OneWalkTwoRules) {
  Buf outside = body({constant("RELV", 12)});
  // Slot 0 now points far past the 48-byte body. The message decoding refuses this, while the
  // volume read skips the block and succeeds.
  put32(outside, 32, 4000);
  std::vector<Buf> eleven;
  // Gate counts 1 to 11 name the moments m1 to m11, so the expected text shows that the volume
  // read stops after the tenth.
  for (uint16_t k = 1; k <= 11; ++k) eleven.push_back(moment("REF", k, 8));
  std::vector<Buf> eleventh_bad = eleven;
  // The damaged eleventh moment starts at 411: 76 bytes of header and pointers, ten 28-byte moment
  // headers and 1 + 2 + ... + 10 = 55 gate bytes. The volume read never reaches it and so reports
  // nothing.
  eleventh_bad.back()[19] = 12;
  // The block is 40 bytes long and ends the body, so 44 bytes cannot be read from it. With the
  // constants already known the volume read does not need them and accepts the radial.
  Buf short_vol = body({constant("RVOL", 40)});
  Buf word12 = body({moment("REF", 2, 8)});
  word12[36 + 19] = 12;
  Buf too_many_gates = body({moment("REF", 1, 8)});
  // One gate above the limit of 16384, with a single gate byte present. The message decoding fails
  // on the missing bytes at 36 + 28 = 64, the volume read on the limit.
  put16(too_many_gates, 36 + 8, 16385);
  Buf word12_then_two_elv = body({moment("REF", 2, 8), constant("RELV", 12), constant("RELV", 12)});
  // Three slots put the first block at 32 + 12 = 44. The moment is 30 bytes long, so the ELV
  // blocks lie at 74 and 86.
  word12_then_two_elv[44 + 19] = 12;
  struct Case {
    const char* name;
    Buf bytes;
    // The expected texts of the message decoding, of the volume read that still needs the constant
    // blocks, and of the volume read that already has them.
    std::string as_record;
    std::string as_volume;
    std::string as_volume_known;
  };
  const Case cases[] = {
      {"every block kind", body({constant("RVOL", 52), constant("RELV", 12), constant("RRAD", 28), moment("VEL", 3, 16),
                                 constant("RXYZ", 8)}),
       "ok vol elv rad m3 other", "ok vol elv rad m3", "ok vol elv rad m3"},
      {"a pointer beyond the body", outside,
       "invalid message at offset 4000: message 31 block pointer 4000 is outside the blocks (36 to 48 bytes)", "ok",
       "ok"},
      {"eleven moments", body(eleven, 11), "ok m1 m2 m3 m4 m5 m6 m7 m8 m9 m10 m11", "ok m1 m2 m3 m4 m5 m6 m7 m8 m9 m10",
       "ok m1 m2 m3 m4 m5 m6 m7 m8 m9 m10"},
      {"an eleventh moment of word size 12", body(eleventh_bad, 11),
       "invalid message at offset 411: message 31 data moment word size 12 is not a positive multiple of 8",
       "ok m1 m2 m3 m4 m5 m6 m7 m8 m9 m10", "ok m1 m2 m3 m4 m5 m6 m7 m8 m9 m10"},
      {"a VOL block 40 bytes from the end", short_vol,
       "invalid message at offset 36: message 31 VOL block declares 40 bytes, less than the 44-byte layout",
       "truncated volume constant block at offset 36: need 44 bytes, have 40", "ok"},
      {"word size 12", word12,
       "invalid message at offset 36: message 31 data moment word size 12 is not a positive multiple of 8",
       "invalid message at offset 36: unsupported moment word size 12",
       "invalid message at offset 36: unsupported moment word size 12"},
      {"16385 gates", too_many_gates, "truncated message 31 data moment gates at offset 64: need 16385 bytes, have 1",
       "decode limit exceeded: message 31 moment block declares 16385 gates per radial (limit 16384)",
       "decode limit exceeded: message 31 moment block declares 16385 gates per radial (limit 16384)"},
      {"two ELV blocks", body({constant("RELV", 12), constant("RELV", 12)}),
       "invalid message at offset 52: message 31 has a second ELV block", "ok elv elv", "ok elv elv"},
      {"a moment of word size 12 before two ELV blocks", word12_then_two_elv,
       "invalid message at offset 44: message 31 data moment word size 12 is not a positive multiple of 8",
       "invalid message at offset 44: unsupported moment word size 12",
       "invalid message at offset 44: unsupported moment word size 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = messages::DataHeaderBlock::decode(view(c.bytes));
    // The header is dereferenced below, so a row with an unreadable one must stop here.
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(as_text(messages::decode_blocks(view(c.bytes), *header, true)), c.as_record);
    EXPECT_EQ(volume_view(c.bytes, false), c.as_volume);
    EXPECT_EQ(volume_view(c.bytes, true), c.as_volume_known);
    // Both faults of the message decoding from the one walk, with no volume read beside it.
    const std::string constants_only = as_text(messages::decode_blocks(view(c.bytes), *header, false));
    // No sink and default rules: the walk then serves the message decoding alone and must still
    // fill both faults.
    messages::DecodedRadial radial;
    ASSERT_TRUE(messages::decode_radial_into(view(c.bytes), *header, nullptr, {}, radial).has_value());
    EXPECT_EQ(radial.fault ? radial.fault->message() : as_text(std::move(radial.record)), c.as_record);
    // A successful constants-only text can go on with block names, such as "ok vol elv rad", so it
    // is cut to "ok" before it is compared with the fault, which has no such list.
    EXPECT_EQ(radial.constants_fault ? radial.constants_fault->message() : "ok", constants_only.substr(0, 2) == "ok" ? "ok" : constants_only);
  }
  // Decoding the constants alone passes over the moment at 44, so the first fault it meets is the
  // second ELV at 86. The whole decoding of the same body stops at 44.
  EXPECT_EQ(as_text(messages::decode_blocks(view(word12_then_two_elv), *messages::DataHeaderBlock::decode(view(word12_then_two_elv)), false)),
            "invalid message at offset 86: message 31 has a second ELV block");
}

// Compresses the blocks of a plain body and lets the caller choose the declared radial length,
// which the decoder uses as the bound on the inflated size.
Buf zlib_radial(const Buf& plain, uint16_t radial_length) {
  // The header and pointer table stay plain; the blocks after them are one zlib stream.
  const size_t h = 32 + 4 * ((plain[30] << 8) | plain[31]);
  Buf comp(compressBound(static_cast<uLong>(plain.size() - h)));
  // On entry n is the room in the output; compress replaces it with the number of bytes written,
  // used for the insert below.
  uLongf n = comp.size();
  compress(comp.data(), &n, plain.data() + h, static_cast<uLong>(plain.size() - h));
  Buf out(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(h));
  out.insert(out.end(), comp.begin(), comp.begin() + static_cast<ptrdiff_t>(n));
  // Compression code 2 marks the blocks as zlib data. The pointers are left as they were, so they
  // refer to offsets in the inflated body.
  out[16] = 2;
  put16(out, 18, radial_length);
  return out;
}

TEST(Level2Msg31Blocks, ZlibRadialsDecodeWithinTheirRadialLength) {
  // The body is 40 + 44 + 128 = 212 bytes. A declared length of 212 or 262 leaves room for the 172
  // block bytes, while 211 allows 211 - 40 = 171 and must fail.
  const Buf plain = body({constant("RVOL", 44), moment("REF", 100, 8)});
  EXPECT_EQ(outcome(zlib_radial(plain, static_cast<uint16_t>(plain.size()))), "moments 1 other 0 vol zdr false 0");
  EXPECT_EQ(outcome(zlib_radial(plain, static_cast<uint16_t>(plain.size() + 50))), "moments 1 other 0 vol zdr false 0");
  EXPECT_EQ(outcome(zlib_radial(plain, static_cast<uint16_t>(plain.size() - 1))),
            fmt::format("unsupported or corrupt compression wrapper: zlib-compressed message 31 radial expands beyond "
                        "the {}-byte limit",
                        plain.size() - 1 - 40));
}

TEST(Level2SweepCollector, CollectsEverySweepOfARealVolume) {
  const auto file = testing::shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  // The sample volume is optional, so the test is skipped where it is not installed.
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared sample data";
  const auto bytes = testing::read_file(file);
  metadata::SweepCollector collector;
  auto b = builder_observed(view(bytes), collector);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  auto done = std::move(*b).finish();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(collector.saw_message_31);
  EXPECT_TRUE(collector.errors.empty()) << collector.errors.front();
  // Must hold before the loop, which indexes the volume's sweeps with the collector's positions.
  ASSERT_EQ(collector.sweeps.size(), done->volume.sweeps.size());
  for (size_t s = 0; s < collector.sweeps.size(); ++s) {
    EXPECT_EQ(collector.sweeps[s].sweep_index, s);
    // Equal counts show that no sweep was stopped, since a stopped sweep has its records cleared.
    EXPECT_EQ(collector.sweeps[s].radials.size(), done->volume.sweeps[s].ray_count());
    EXPECT_TRUE(collector.sweeps[s].volume.has_value());
  }
}

// A radial decoded on its own by the message decoding: whole, or (a later ray of a sweep) its
// header and constant blocks, a compressed one whole.
messages::DecodedRadial decoded_alone(Bytes body, bool whole) {
  messages::DecodedRadial d;
  const auto header = messages::DataHeaderBlock::decode(body);
  // An unreadable header becomes the result's error, so the code below handles one kind of failure
  // for all three ways of decoding.
  auto rec = !header ? mirvok_radar_base::Result<DigitalRadarDataGeneric, NexradError>(std::unexpected(header.error()))
             : whole || header->compression() != messages::CompressionKind::None
                 ? DigitalRadarDataGeneric::decode(body)
                 : messages::decode_blocks(body, *header, false);
  if (rec) {
    d.record = std::move(*rec);
  } else {
    d.fault = rec.error();
    // The collector looks at fault for ray 0 and at constants_fault for later rays. Setting both
    // makes a failure visible whichever ray it belongs to.
    d.constants_fault = rec.error();
  }
  return d;
}

// The collector given the radials the read decoded collects what it collects from each radial
// decoded on its own.
TEST(Level2SweepCollector, TheReadsBlocksGiveWhatItsOwnDecodingGives) {
  const auto file = testing::shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared sample data";
  // Feeds each radial to two collectors: one gets the read's own decoding, the other a separate
  // decoding of the same body, so any difference comes from the decoding.
  struct Both final : RadialObserver {
    metadata::SweepCollector given, own;
    size_t handed = 0;
    void message_31(Bytes body, size_t s, size_t r, const messages::DecodedRadial& radial) override {
      handed += !radial.fault;
      given.message_31(body, s, r, radial);
      own.message_31(body, s, r, decoded_alone(body, r == 0));
    }
  } both;
  const auto bytes = testing::read_file(file);
  ASSERT_TRUE(builder_observed(view(bytes), both).has_value());
  // Guards against a pass on nothing: two empty collectors would also compare equal.
  EXPECT_GT(both.handed, 5000u);
  ASSERT_EQ(both.given.sweeps.size(), both.own.sweeps.size());
  EXPECT_EQ(both.given.errors, both.own.errors);
  for (size_t s = 0; s < both.own.sweeps.size(); ++s) {
    const auto& a = both.given.sweeps[s];
    const auto& b = both.own.sweeps[s];
    EXPECT_EQ(a.elevation_angle_deg, b.elevation_angle_deg);
    EXPECT_EQ(a.zdr_bias_estimate_db, b.zdr_bias_estimate_db);
    // Both blocks are dereferenced on the next line, so a missing one must end the test first.
    ASSERT_TRUE(a.volume && b.volume);
    EXPECT_EQ(a.volume->latitude_deg, b.volume->latitude_deg);
    ASSERT_EQ(a.radials.size(), b.radials.size());
    for (size_t r = 0; r < a.radials.size(); ++r) {
      EXPECT_EQ(a.radials[r].azimuth_number, b.radials[r].azimuth_number);
      EXPECT_EQ(a.radials[r].radial_status_code, b.radials[r].radial_status_code);
      ASSERT_EQ(a.radials[r].radial.has_value(), b.radials[r].radial.has_value());
      if (a.radials[r].radial) {
        EXPECT_EQ(a.radials[r].radial->nyquist_velocity_raw, b.radials[r].radial->nyquist_velocity_raw);
      }
    }
  }
}

// A radial the volume read accepts and the message decoding refuses (an ELV block declaring less
// than its layout) reads as before, and the collector gets the decoding's fault from the read.
TEST(Level2SweepCollector, TheReadHandsOnTheFaultOfARadialOnlyItAccepts) {
  const auto good = testing::read_file(testing::fixture("m31.ar2v"));
  auto damaged = good;
  // The offset of the next "RELV" at or after `from`, without the literal's closing NUL. When
  // there is none it is the size of the file, which the assertion below catches.
  const auto relv = [&](size_t from) {
    return static_cast<size_t>(std::search(damaged.begin() + static_cast<ptrdiff_t>(from), damaged.end(),
                                           std::begin("RELV"), std::begin("RELV") + 4) -
                               damaged.begin());
  };
  // The search restarts one byte past the first match and so finds the ELV block of the next
  // radial, ray 1.
  const size_t second = relv(relv(0) + 1);
  ASSERT_LT(second, damaged.size());
  // Bytes 4 and 5 of a constant block are its declared size; 10 is less than the 12-byte layout.
  put16(damaged, second + 4, 10);
  metadata::SweepCollector before, after;
  auto a = builder_observed(view(good), before);
  auto b = builder_observed(view(damaged), after);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The volume read tolerates the short block, so the damage must not cost it a ray.
  EXPECT_EQ(a->decoded_ray_count, b->decoded_ray_count);
  EXPECT_TRUE(before.errors.empty());
  ASSERT_EQ(after.errors.size(), 1u);
  EXPECT_TRUE(after.errors[0].starts_with("sweep 0 radial 1: invalid message at offset ")) << after.errors[0];
  EXPECT_TRUE(after.errors[0].ends_with(": message 31 ELV block declares 10 bytes, less than the 12-byte layout"))
      << after.errors[0];
  ASSERT_FALSE(after.sweeps.empty());
  // Ray 0 had already been recorded; the fault of ray 1 clears that record too.
  EXPECT_TRUE(after.sweeps[0].radials.empty());
  ASSERT_EQ(before.sweeps.size(), after.sweeps.size());
  // What was taken from ray 0 for the sweep itself survives the stop; only the per-radial records
  // go.
  EXPECT_EQ(before.sweeps[0].elevation->calibration_constant_db, after.sweeps[0].elevation->calibration_constant_db);
}

TEST(Level2SweepCollector, OutOfOrderRaysStopTheSweep) {
  Buf radial = body({constant("RELV", 12)});
  metadata::SweepCollector c;
  // Rays 0 to 2 are recorded. Ray 4 meets a count of 3 and stops the sweep, and ray 5 is then
  // ignored, which is why one error is expected rather than two.
  for (size_t r : {0, 1, 2, 4, 5}) c.message_31(view(radial), 0, r, decoded_alone(view(radial), r == 0));
  ASSERT_EQ(c.sweeps.size(), 1u);
  EXPECT_TRUE(c.sweeps[0].radials.empty());
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0], "sweep 0 radial 4 arrived after radial 3");
  // Ten bytes cannot hold the 32-byte data header, so the first radial of sweep 1 fails and no
  // second entry is made.
  Buf bad(10, 0);
  c.message_31(view(bad), 1, 0, decoded_alone(view(bad), true));
  EXPECT_EQ(c.sweeps.size(), 1u);
  EXPECT_EQ(c.errors.back(), "sweep 1 first radial: truncated message 31 data header at offset 0: need 32 bytes, have 10");
}

}  // namespace msg31_blocks_test
}  // namespace mirvok_radar_io_nexrad
