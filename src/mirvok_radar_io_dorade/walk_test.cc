// The block walk and ray data decoding: framing errors, descriptor attributes and state, ray
// times, RDAT decoding in every binary format, HRD run-length expansion and the decode limits.
#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_io_dorade/blocks_test.h"
#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {
namespace {

using testing::Block;
using testing::SweepFile;
using testing::view;

// Byte order has to be known before the walk, because each length word is read with it. An error
// from detection or from the walk is returned unchanged, so callers can compare its text.
mirvok_radar_base::Result<SweepParse, DoradeError> walk(const std::vector<uint8_t>& d, bool headers_only = false) {
  MIRVOK_TRY_ASSIGN(const bool be, detect_byte_order(view(d)));
  SweepParse p;
  p.big_endian = be;
  MIRVOK_TRY(p.run(view(d), headers_only));
  return p;
}

// A sweep file's descriptors: VOLD, RADD, one 16-bit parameter DBZ, a CELV of three cells, SWIB.
SweepFile header(bool be = true, int16_t compress = 0) {
  // No ray is added here, so a test can append a faulty block either before any ray or after one
  // it adds itself.
  SweepFile f{be, {}};
  f.add(f.vold(2014, 7, 3, 21, 57, 39))
      .add(f.radd("KLTX", compress))
      .add(f.parm("DBZ", 2, 100.0f, 0.0f, -32768))
      .add(f.celv({150.0f, 300.0f, 450.0f}))
      .add(f.swib(1, 0.5f));
  return f;
}

const model::AttrValue* attr(const model::Attrs& attrs, std::string_view name) { return model::find_attr(attrs, name); }

// A case that parses by mistake yields "ok" and fails as a plain text mismatch, so error() is not
// called on a successful result.
std::string message_of(const std::vector<uint8_t>& d) {
  auto p = walk(d);
  return p ? std::string("ok") : p.error().message();
}

// ---- Framing and limits --------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::vector<uint8_t> data;
  std::string message;
};

// Each case builds a valid start, notes in `at` the offset where the next block will begin, then
// appends one faulty block. The expected message carries that offset, so `at` must be taken after
// all good blocks and before the bad one.
TEST(DoradeWalk, FramingAndLimitErrors) {
  std::vector<ErrorCase> cases;
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    f.add(f.block("FRAD", 4).bytes());
    cases.push_back({"block length below 8", f.data, fmt::format("invalid message at offset {}: invalid DORADE block size 4", at)});
  }
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    // The argument of bytes() sets the length word apart from the block's real size. All ones
    // reads as a signed -1, and the message prints it that way.
    f.add(f.block("FRAD", 8).bytes(-1));
    cases.push_back({"length word of all ones", f.data, fmt::format("invalid message at offset {}: invalid DORADE block size -1", at)});
  }
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    // The length word says 100 but the file ends 44 bytes after the block starts. With no ray read
    // yet there is nothing to keep, so this is an error; after a ray the same damage only sets
    // cut_short.
    f.add(f.block("RYIB", 44).bytes(100));
    cases.push_back({"cut block before any ray", f.data,
                     fmt::format("truncated DORADE block at offset {}: need 100 bytes, have 44", at)});
  }
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    // A declared length of 96 passes the general framing check but is below the 104 bytes a PARM
    // needs. "Have" in the message is the declared length.
    f.add(f.parm("VEL", 2, 1, 0, 0).bytes(96));
    cases.push_back({"PARM below its minimum", f.data, fmt::format("truncated PARM at offset {}: need 104 bytes, have 96", at)});
  }
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    // One cell over the limit; ParameterDescriptors shows that exactly 16384 is accepted.
    f.add(f.parm("VEL", 2, 1, 0, 0, 16385));
    cases.push_back({"PARM over 16384 cells", f.data,
                     fmt::format("decode limit exceeded: PARM at offset {} declares 16385 gates per radial (limit 16384)", at)});
  }
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    f.add(f.celv(std::vector<float>(16385, 1.0f)));
    cases.push_back({"CELV over 16384 cells", f.data,
                     fmt::format("decode limit exceeded: CELV at offset {} declares 16385 gates per radial (limit 16384)", at)});
  }
  {
    SweepFile f = header();
    const size_t at = f.data.size();
    // The counts 16000 and 385 each pass alone, but 16000 + 385 = 16385, so the limit has to be
    // applied to the sum over the segments.
    f.add(f.block("CSFD", 64).i32(8, 2).f32(12, 100.0f).i16(48, 16000).i16(50, 385));
    cases.push_back({"CSFD over 16384 cells", f.data,
                     fmt::format("decode limit exceeded: CSFD at offset {} declares 16385 gates per radial (limit 16384)", at)});
  }
  {
    SweepFile f = header();
    // A ray is opened first because an RDAT before any ray is ignored. The 12-byte block is long
    // enough for the walk but not for an RDAT.
    f.add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f));
    const size_t at = f.data.size();
    f.add(f.block("RDAT", 12).bytes());
    cases.push_back({"RDAT below its minimum", f.data, fmt::format("truncated RDAT at offset {}: need 16 bytes, have 12", at)});
  }
  {
    SweepFile f = header();
    f.add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f));
    const size_t at = f.data.size();
    // The whole 44-byte RYIB is present but declares 40, so the minimum is checked against the
    // declared length and not against the bytes left in the file.
    f.add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f).bytes(40));
    cases.push_back({"RYIB below its minimum", f.data, fmt::format("truncated RYIB at offset {}: need 44 bytes, have 40", at)});
  }
  {
    SweepFile f = header(true, 1);
    // The standard header is dropped because its CELV would supply a gate count. The PARM cut to
    // 104 bytes has no cell count either, so the run-length data, valid in itself, has no row size
    // to expand to.
    f.data.clear();
    f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.radd("R", 1)).add(f.parm("DBZ", 2, 1, 0, 0).cut(104)).add(f.ryib(1, 0, 0, 0, 0, 0, 0));
    const size_t at = f.data.size();
    f.add(f.rdat16("DBZ", {0x8001, 5, 1}));
    cases.push_back({"compressed field without a gate count", f.data,
                     fmt::format("invalid message at offset {}: no gate count for compressed DORADE field 'DBZ'", at)});
  }
  {
    SweepFile f = header();
    f.data.clear();
    // Format 5 is not decoded, and a small payload of it is merely skipped. The size limit must
    // still come first: 16385 values give an error, not a skipped row.
    f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("X", 5, 1, 0, 0).cut(104)).add(f.ryib(1, 0, 0, 0, 0, 0, 0));
    const size_t at = f.data.size();
    f.add(f.rdat32<int32_t>("X", std::vector<int32_t>(16385, 0)));
    cases.push_back({"unsupported format with a payload over 16384 values", f.data,
                     fmt::format("decode limit exceeded: RDAT at offset {} declares 16385 gates per radial (limit 16384)", at)});
  }
  // The messages are compared whole, so a change in wording or in a reported offset fails here
  // too.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.data), c.message) << c.name;
}

TEST(DoradeWalk, ByteOrderAndShortInput) {
  EXPECT_EQ(detect_byte_order(view({'C', 'O', 'M', 'M', 0, 0, 0})).error().message(),
            "truncated DORADE block header at offset 0: need 8 bytes, have 7");
  // Big-endian reads 0x7FFFFFFF, far longer than the input; little-endian reads 0xFFFFFF7F, which
  // is -129. Neither can be a block length, and the error points at the length word at offset 4.
  EXPECT_EQ(detect_byte_order(view({'V', 'O', 'L', 'D', 0x7F, 0xFF, 0xFF, 0xFF})).error().message(),
            "invalid message at offset 4: cannot determine DORADE byte order");
  // 00 00 01 00 is plausible both ways in a file of at least 65536 bytes: big-endian wins.
  std::vector<uint8_t> both(65536, 0);
  // Big-endian reads 256 and little-endian 65536, which just fits the buffer. The explicit size of
  // 8 is needed because the literal contains zero bytes.
  std::memcpy(both.data(), "COMM\0\0\1\0", 8);
  EXPECT_EQ(detect_byte_order(view(both)), true);
  // Little-endian gives 8, the exact input size, while big-endian gives 134217728, so only one
  // order is possible.
  EXPECT_EQ(detect_byte_order(view({'S', 'S', 'W', 'B', 8, 0, 0, 0})), false);
}

TEST(DoradeWalk, EndOfWalk) {
  // NULL (or four zero bytes) of length 0 ends the walk; what follows is never read.
  for (const std::string_view id : {std::string_view("NULL"), std::string_view("\0\0\0\0", 4)}) {
    SweepFile f = header();
    // The FRAD after the end marker declares length 3, which would be an invalid block size if it
    // were read. A successful walk therefore proves that reading stopped at the marker.
    f.add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f)).add(Block(id, 8).bytes(0)).add(f.block("FRAD", 8).bytes(3));
    auto p = walk(f.data);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->rays.size(), 1u);
    EXPECT_FALSE(p->cut_short);
  }
  // A trailing fragment shorter than a block header is ignored; unknown blocks are skipped whole.
  SweepFile f = header();
  // The ray stands behind two blocks the walk does not decode, so it is found only if both are
  // stepped over by exactly their declared lengths.
  f.add(f.block("FRAD", 20)).add(f.block("RKTB", 12)).add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f));
  f.data.insert(f.data.end(), {'N', 'U', 'L'});
  auto p = walk(f.data);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->rays.size(), 1u);
  EXPECT_FALSE(p->cut_short);
}

// Counterpart of the "cut block before any ray" case: once a ray exists, a block running past the
// end of the data ends the walk successfully, with cut_short set.
TEST(DoradeWalk, CutBlockAfterARayKeepsTheRaysAndMarksTheCut) {
  SweepFile f = header();
  f.add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f)).add(f.rdat16("DBZ", {1, 2, 3}));
  f.add(f.ryib(184, 21, 57, 40, 0, 11.0f, 0.5f)).add(f.rdat16("DBZ", {4, 5, 6}));
  f.data.resize(f.data.size() - 3);  // the second ray's RDAT loses its end
  auto p = walk(f.data);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->rays.size(), 2u);  // the pending second ray is completed, without its cut row
  EXPECT_EQ(p->rays[0].rows.size(), 1u);
  EXPECT_TRUE(p->rays[1].rows.empty());
  EXPECT_TRUE(p->cut_short);
}

TEST(DoradeWalk, HeadersOnlyStopsAtTheFirstRay) {
  SweepFile f = header();
  // The SEDS after the ray is a probe: seds_count stays 0 only if the walk stops at the RYIB and
  // does not merely discard the rays.
  f.add(f.ryib(184, 21, 57, 39, 0, 10.0f, 0.5f)).add(f.rdat16("DBZ", {1, 2, 3})).add(f.block("SEDS", 12));
  auto p = walk(f.data, true);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->rays.empty());
  EXPECT_FALSE(p->pending_ray);
  EXPECT_EQ(p->instrument_name, "KLTX");
  EXPECT_EQ(p->sweep_num, 1);
  EXPECT_EQ(p->volume_num, 3);
  EXPECT_EQ(p->params.size(), 1u);
  EXPECT_EQ(p->seds_count, 0u);
}

// ---- Descriptors ---------------------------------------------------------------------------

TEST(DoradeWalk, DescriptorAttributesFollowTheDeclaredLength) {
  SweepFile f = header();
  f.data.clear();
  Block cfac = f.block("CFAC", 72);
  // Sixteen floats fill bytes 8 to 71. Each holds its 1-based position, so a checked value tells
  // which slot it was read from: 6.0 is the sixth float, at offset 28.
  for (size_t i = 0; i < 16; ++i) cfac.f32(8 + 4 * i, static_cast<float>(i + 1));
  f.add(cfac.bytes());
  // Counts repeated names as well, which matters below, where two CFAC blocks both add their
  // attributes.
  auto count_prefix = [](const model::Attrs& a, std::string_view prefix) {
    return std::count_if(a.begin(), a.end(), [&](const auto& kv) { return kv.first.starts_with(prefix); });
  };
  {
    auto p = walk(f.data);
    ASSERT_TRUE(p);
    EXPECT_EQ(count_prefix(p->attrs, "dorade_cfac_"), 16);
    ASSERT_TRUE(p->cfac_extra);
    EXPECT_EQ((*p->cfac_extra)[0], 6.0f);  // pressure_alt_corr_km
    EXPECT_EQ((*p->cfac_extra)[1], 8.0f);  // ew_gndspd_corr_mps
    EXPECT_EQ(p->radar_alt_corr_km, 7.0f);
  }
  // A CFAC of 40 bytes: eight attributes, six corrections, and no extra corrections.
  f.data.clear();
  // The full block sets the extra corrections and the 40-byte one after it must clear them, so
  // values from an earlier CFAC do not linger. It holds (40 - 8) / 4 = 8 floats.
  f.add(cfac.bytes()).add(cfac.cut(40));
  {
    auto p = walk(f.data);
    ASSERT_TRUE(p);
    EXPECT_EQ(count_prefix(p->attrs, "dorade_cfac_"), 16 + 8);
    EXPECT_FALSE(p->cfac_extra);
    EXPECT_EQ(p->azimuth_corr_deg, 1.0f);
  }
  // A CFAC of 30 bytes: five attributes, no state.
  f.data.clear();
  // The 22 bytes after the block header hold five whole floats and two spare bytes, which are
  // dropped. The block is too short to supply the corrections, so azimuth_corr_deg keeps its 0
  // although the first float is 1.
  f.add(cfac.cut(30));
  {
    auto p = walk(f.data);
    ASSERT_TRUE(p);
    EXPECT_EQ(count_prefix(p->attrs, "dorade_cfac_"), 5);
    EXPECT_EQ(p->azimuth_corr_deg, 0.0f);
  }
}

TEST(DoradeWalk, SswbDoubleTimesMoveWithTheBlockLength) {
  // The longer layout has four more bytes ahead of the double times, so the start time moves from
  // offset 44 to 48. The declared length alone tells the two apart.
  for (const auto& [length, at] : {std::pair<size_t, size_t>{196, 44}, {200, 48}}) {
    SweepFile f{true, {}};
    f.add(f.block("SSWB", length).i32(12, 1404424659).f64(at, 1404424659.317));
    auto p = walk(f.data);
    ASSERT_TRUE(p);
    const auto* d = attr(p->attrs, "dorade_sswb_d_start_time");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::get<double>(*d->as_scalar()), 1404424659.317) << length;
    // The volume time comes from the integer seconds at offset 12; the fraction .317 survives only
    // in the attribute.
    EXPECT_EQ(p->volume_time, model::Instant::from_unix_seconds(1404424659));
  }
}

TEST(DoradeWalk, CommentsAndEditHistory) {
  SweepFile f{true, {}};
  // Repeated blocks get the suffixes _1, _2 and so on, so no text overwrites an earlier one.
  // Comments lose spaces at both ends, while edit history loses just its trailing zero bytes and
  // keeps newlines and spaces.
  f.add(f.block("COMM", 8).text(8, "first\0\0"))
      .add(f.block("COMM", 8).text(8, "  second  "))
      .add(f.block("COMM", 8).text(8, "third"))
      .add(f.block("SEDS", 8).text(8, std::string("edit 1\n\0\0", 9)))
      .add(f.block("SEDS", 8).text(8, "edit 2  "));
  auto p = walk(f.data);
  ASSERT_TRUE(p);
  EXPECT_EQ(*attr(p->attrs, "dorade_comm_comment")->as_text(), "first");
  EXPECT_EQ(*attr(p->attrs, "dorade_comm_comment_1")->as_text(), "second");
  EXPECT_EQ(*attr(p->attrs, "dorade_comm_comment_2")->as_text(), "third");
  EXPECT_EQ(*attr(p->attrs, "dorade_seds_text")->as_text(), "edit 1\n");
  EXPECT_EQ(*attr(p->attrs, "dorade_seds_text_1")->as_text(), "edit 2  ");
  // Zero bytes and spaces are stripped from both ends together, but a zero byte inside the text
  // stays.
  EXPECT_EQ(text(view({0, ' ', 'a', 0, 'b', ' ', 0, 0})), std::string("a\0b", 3));
}

TEST(DoradeWalk, VolumeDatesAndRayTimes) {
  struct Case {
    std::string name;
    std::array<int16_t, 6> vold;  // y, mo, d, h, mi, s
    int32_t julian_day;
    std::optional<std::string> vold_date;  // as Y-M-D
    std::optional<int64_t> ray_unix;       // the ray's time as Unix seconds
  };
  // Dereferences from_civil without a check, so pass it valid dates only.
  const auto unix = [](int y, unsigned m, unsigned d, unsigned h, unsigned mi, unsigned s) {
    return model::Instant::from_civil(y, m, d, h, mi, s)->unix_seconds();
  };
  // A ray carries a day of the year but no year, so the year is picked near the volume date. For a
  // volume of 2020-12-31, day 1 becomes 2021-01-01, one day ahead, not 2020-01-01, 365 days back.
  // Day 366 exists only in leap years: from 2021-07-01 it resolves to 2020-12-31, 182 days back,
  // but from 2021-10-01 that day is 274 days away and the ray gets no time. Without a volume date
  // there is no time either.
  const std::vector<Case> cases = {
      {"plain", {2014, 7, 3, 21, 57, 39}, 184, "2014-7-3", unix(2014, 7, 3, 1, 2, 3)},
      {"month 13 sets no date", {2014, 13, 3, 21, 57, 39}, 184, std::nullopt, std::nullopt},
      {"day 0 sets no date", {2014, 7, 0, 21, 57, 39}, 184, std::nullopt, std::nullopt},
      {"hour 24 sets the date only", {2014, 7, 3, 24, 0, 0}, 184, "2014-7-3", unix(2014, 7, 3, 1, 2, 3)},
      {"day 1 after new year's eve", {2020, 12, 31, 23, 59, 0}, 1, "2020-12-31", unix(2021, 1, 1, 1, 2, 3)},
      {"day 366 before new year's day", {2021, 1, 1, 0, 1, 0}, 366, "2021-1-1", unix(2020, 12, 31, 1, 2, 3)},
      {"day 366 of a common year", {2021, 10, 1, 0, 0, 0}, 366, "2021-10-1", std::nullopt},
      {"day 366 half a year on", {2021, 7, 1, 0, 0, 0}, 366, "2021-7-1", unix(2020, 12, 31, 1, 2, 3)},
      {"day 0", {2021, 7, 1, 0, 0, 0}, 0, "2021-7-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SweepFile f{true, {}};
    const auto& v = c.vold;
    f.add(f.vold(v[0], v[1], v[2], v[3], v[4], v[5])).add(f.ryib(c.julian_day, 1, 2, 3, 0, 0.0f, 0.0f));
    auto p = walk(f.data);
    ASSERT_TRUE(p) << c.name;
    ASSERT_EQ(p->vold_date.has_value(), c.vold_date.has_value()) << c.name;
    if (c.vold_date) {
      const auto ymd = p->vold_date->date();
      EXPECT_EQ(fmt::format("{}-{}-{}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day())),
                *c.vold_date)
          << c.name;
    }
    // A ray whose time cannot be worked out is still kept, just without a time.
    ASSERT_EQ(p->rays.size(), 1u);
    const auto& t = p->rays[0].ray.time;
    ASSERT_EQ(t.has_value(), c.ray_unix.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->unix_seconds(), *c.ray_unix) << c.name;
    }
  }
}

TEST(DoradeWalk, ParameterDescriptors) {
  SweepFile f{true, {}};
  // A, B and C have scales that cannot be divided by sensibly (zero, nearly zero, NaN), and all
  // become 1. D is cut before its cell count is complete, so the 500 is ignored and the count
  // stays unset, which differs from E, where a negative count becomes 0.
  f.add(f.parm("A", 2, 0.0f, 0.0f, 0, 16384))
      .add(f.parm("B", 2, 1e-7f, 0.0f, 0))
      .add(f.parm("C", 2, std::nanf(""), 0.0f, 0))
      .add(f.parm("D", 2, 2.0f, 0.0f, 0, 500).cut(211))
      .add(f.parm("E", 2, 2.0f, 0.0f, 0, -5));
  auto p = walk(f.data);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->params.size(), 5u);
  EXPECT_EQ(p->params[0].cell_count, 16384u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p->params[i].scale, 1.0f) << i;
  EXPECT_EQ(p->params[3].scale, 2.0f);
  EXPECT_FALSE(p->params[3].cell_count);
  EXPECT_FALSE(p->params[3].first_cell_m);
  EXPECT_EQ(p->params[4].cell_count, 0u);
  EXPECT_EQ(p->params[0].description, "A description");
  EXPECT_EQ(p->params[0].units, "dBZ");
  EXPECT_NE(attr(p->params[0].attrs, "dorade_parm_number_cells"), nullptr);
  EXPECT_EQ(attr(p->params[0].attrs, "dorade_parm_parameter_name"), nullptr);
  EXPECT_EQ(attr(p->attrs, "dorade_parm_binary_format"), nullptr);  // PARM attributes stay with the parameter
}

// ---- Ray data ------------------------------------------------------------------------------

// One ray of a single parameter of the given format, with an optional CELV.
mirvok_radar_base::Result<SweepParse, DoradeError> one_ray(int16_t format, const Block& rdat,
                                                           std::optional<std::vector<float>> celv = std::nullopt,
                                                           int32_t bad = -32768, float scale = 1.0f, float bias = 0.0f,
                                                           int16_t compress = 0) {
  // The file is big-endian, so the RDAT block passed in must be built big-endian too. Cutting the
  // PARM to 104 bytes removes its cell count, leaving `celv` as the only source of a gate count;
  // without it the payload size decides the row length.
  SweepFile f{true, {}};
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.radd("R", compress)).add(f.parm("X", format, scale, bias, bad).cut(104));
  if (celv) f.add(f.celv(*celv));
  f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(rdat);
  return walk(f.data);
}

template <class T>
std::vector<T> row_of(const SweepParse& p) {
  // Also checks the storage type: std::get throws if the row holds another element type, and at()
  // throws if there is no ray or row.
  return std::get<std::vector<T>>(p.rays.at(0).rows.at(0).second);
}

TEST(DoradeRays, RowsOfEveryFormat) {
  SweepFile f{true, {}};
  {
    // The payload has 300 values but the CELV names 250 cells, so the row is clipped to 250. The
    // second call has no CELV and keeps all 300.
    auto p = one_ray(1, f.rdat8("X", std::vector<int8_t>(300, 7)), std::vector<float>(250, 1.0f));
    ASSERT_TRUE(p);
    EXPECT_EQ(row_of<int8_t>(*p).size(), 250u);
    auto q = one_ray(1, f.rdat8("X", std::vector<int8_t>(300, -7)));
    EXPECT_EQ(row_of<int8_t>(*q), std::vector<int8_t>(300, -7));
  }
  {
    // One extra byte makes the payload five bytes long: two 16-bit values and a remainder that is
    // dropped. 0xFFFF comes back as the signed code -1, with no scaling applied.
    Block odd = f.rdat16("X", {1, 0xFFFF});
    odd.raw({9});
    auto p = one_ray(2, odd);
    ASSERT_TRUE(p);
    EXPECT_EQ(row_of<int16_t>(*p), (std::vector<int16_t>{1, -1}));
  }
  {
    // 32-bit integers become physical floats as (value - bias) / scale: (250 - 5) / 10 = 24.5 and
    // (50 - 5) / 10 = 4.5. The bad code is compared with the stored value before scaling, so -999
    // turns into NaN.
    auto p = one_ray(3, f.rdat32<int32_t>("X", {-999, 250, 50}), std::nullopt, -999, 10.0f, 5.0f);
    ASSERT_TRUE(p);
    const auto r = row_of<float>(*p);
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], 24.5f);
    EXPECT_EQ(r[2], 4.5f);
  }
  {
    // For floats, -9999 means missing even though bad_data is 3 here, and bad_data is honoured as
    // well. The neighbour -9998.9 must stay a real value.
    Block b = f.rdat32<float>("X", {-9999.0f, -9998.9f, 3.0f});
    b.raw({0, 0});  // 14 bytes of payload: three values
    auto p = one_ray(4, b, std::nullopt, 3);
    ASSERT_TRUE(p);
    const auto r = row_of<float>(*p);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], -9998.9f);
    EXPECT_TRUE(std::isnan(r[2]));  // equal to bad_data
  }
  {
    // Scale 0 is read as 1: the bias alone is taken off.
    auto p = one_ray(4, f.rdat32<float>("X", {10.0f, 2.5f}), std::nullopt, -1, 0.0f, 2.0f);
    ASSERT_TRUE(p);
    EXPECT_EQ(row_of<float>(*p), (std::vector<float>{8.0f, 0.5f}));
  }
}

TEST(DoradeRays, SkippedAndReplacedRows) {
  SweepFile f{true, {}};
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("X", 2, 1, 0, 0).cut(104)).add(f.parm("Y", 5, 1, 0, 0));
  f.add(f.rdat16("X", {9}));  // before any ray: ignored, not counted
  // At 79 bytes the ASIB is too short to be used; the ray simply has no asib and the walk goes on.
  f.add(f.ryib(184, 0, 0, 0, 0, 0, 0)).add(f.block("ASIB", 79));
  // The second X replaces the first, so the ray has one row for it. Z has no PARM and Y has an
  // unsupported format; these two make skipped_rdat 2.
  f.add(f.rdat16("X", {1, 2})).add(f.rdat16("X", {3})).add(f.rdat16("Z", {1})).add(f.rdat32<int32_t>("Y", {1}));
  auto p = walk(f.data);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->skipped_rdat, 2u);
  ASSERT_EQ(p->rays.size(), 1u);
  EXPECT_FALSE(p->rays[0].ray.asib);
  ASSERT_EQ(p->rays[0].rows.size(), 1u);
  EXPECT_EQ(std::get<std::vector<int16_t>>(p->rays[0].rows[0].second), std::vector<int16_t>{3});
}

TEST(DoradeRays, HrdRunLengthExpansion) {
  struct Case {
    std::string name;
    std::vector<uint16_t> words;
    uint64_t cells;
    std::vector<int16_t> expected;
  };
  const int16_t B = -32768;
  // In a control word the high bit marks a literal run, and the low 15 bits give its length;
  // without that bit the word is a run of bad cells, except 0x0001, which ends the data. In the
  // first case 0x8003 copies 10, 11 and 12, 0x0002 adds two bad cells, and the last three of the
  // eight cells are filled with the bad code. The output always has exactly `cells` entries,
  // whether the words run short or long.
  const std::vector<Case> cases = {
      {"literals, a run, the end marker", {0x8003, 10, 11, 12, 0x0002, 0x0001}, 8, {10, 11, 12, B, B, B, B, B}},
      {"a literal run after the output is full", {0x0002, 0x8001, 7}, 2, {B, B}},
      {"no end marker", {0x8002, 4, 5}, 4, {4, 5, B, B}},
      {"a literal run longer than its words", {0x8005, 1, 2}, 6, {1, 2, B, B, B, B}},
      {"zero-length control words are skipped", {0x0000, 0x8000, 0x8001, 1, 0x0001}, 3, {1, B, B}},
      {"a literal run cut by the cell count", {0x8004, 1, 2, 3, 4}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    auto r = decode_hrd_rle(c.words, c.cells, B);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // The words are empty, so the requested cell count alone triggers the limit, before there is
  // anything to expand.
  EXPECT_EQ(decode_hrd_rle({}, 16385, B).error().message(),
            "decode limit exceeded: HRD RLE at offset 0 declares 16385 gates per radial (limit 16384)");
  // Through an RDAT block: the CELV gives the cell count, the PARM's bad_data the bad code.
  SweepFile f{true, {}};
  // The bad code 0x12345 does not fit a 16-bit row, so its low 16 bits, 0x2345, are used as the
  // fill.
  auto p = one_ray(2, f.rdat16("X", {0x8001, 42, 0x0001}), std::vector<float>{1, 2, 3}, 0x12345, 1, 0, 1);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(row_of<int16_t>(*p), (std::vector<int16_t>{42, 0x2345, 0x2345}));
}

TEST(DoradeRays, SweepCellLimitAndRayBudget) {
  SweepFile f{true, {}};
  f.add(f.vold(2014, 7, 3, 0, 0, 0)).add(f.parm("X", 1, 1, 0, 0).cut(104)).add(f.ryib(184, 0, 0, 0, 0, 0, 0));
  f.add(f.rdat8("X", std::vector<int8_t>(10, 1)));
  const auto bytes = f.data;
  // Presetting the running total avoids building a huge sweep. The ray adds 10 cells: starting at
  // the limit less 10 it lands exactly on it and passes, and one more is refused.
  for (const auto& [already, ok] : {std::pair<uint64_t, bool>{MAX_SWEEP_CELLS - 10, true}, {MAX_SWEEP_CELLS - 9, false}}) {
    SweepParse p;
    p.decoded_cells = already;
    auto r = p.run(view(bytes), false);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().message(), "decode limit exceeded: DORADE sweep exceeds the 67108864-cell decode limit");
    }
  }
  SweepParse p;
  // A fresh parse keeps the cell limit out of play. Only 24 bytes of the budget are left, so the
  // 136 needed for the ray fail.
  p.budget.used = 1073741800;
  auto r = p.run(view(bytes), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "decode limit exceeded: DORADE rays needs 136 more decoded bytes with 1073741800 of the 1073741824-byte limit "
            "already used");
}

TEST(DoradeRays, CommonPulseWidth) {
  const auto with = [](std::vector<int16_t> widths) {
    std::vector<ParamState> ps(widths.size());
    for (size_t i = 0; i < widths.size(); ++i) ps[i].pulse_width_m = widths[i];
    return SweepParse::common_pulse_width_s(ps);
  };
  // The width is a length in metres and the pulse travels out and back, hence 2 * 150 / c. The
  // division is done in double and then narrowed, which the exact comparison relies on.
  EXPECT_EQ(with({150, 150, 150}), static_cast<float>(2.0 * 150 / 299792458.0));
  EXPECT_FLOAT_EQ(*with({150}), 1.00069229e-6f);
  // A sweep has a common width only if all its parameters agree; differing widths, a zero width or
  // an empty list give no value, not 0.
  EXPECT_FALSE(with({150, 75}));
  EXPECT_FALSE(with({0}));
  EXPECT_FALSE(with({}));
}

}  // namespace
}  // namespace mirvok_radar_io_dorade
