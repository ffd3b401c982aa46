/*
 * Checks decoding of packet 28 against XDR byte streams built by hand. `header` writes a valid
 * product prefix, the tests append components to it, and `decode_xdr` wraps the bytes as a packet
 * and decodes them under a fresh budget. The error table compares whole messages, so the byte
 * positions in them pin where reading stopped; a change to the length of `header` shifts the
 * positions in the rows built on it.
 */
#include "mirvok_radar_io_level3/packets/generic.h"

#include <gtest/gtest.h>

#include <string>

#include "mirvok_radar_io_level3/fixture_bytes.h"

namespace mirvok_radar_io_level3::packets::generic {
namespace {

using fixture::Writer;

struct Xdr {
  std::vector<uint8_t> b;
  Xdr& put(const Writer& w) {
    b.insert(b.end(), w.b.begin(), w.b.end());
    return *this;
  }
  Xdr& word(uint32_t v) { return put(Writer().u32(v)); }
  Xdr& f32(float v) { return put(Writer().f32(v)); }
  Xdr& text(std::string_view s) { return put(Writer().text(s)); }
  Xdr& bytes(std::initializer_list<uint8_t> v) { return put(Writer().bytes(v)); }
  // Pads to a multiple of 4 counted over the whole buffer, so the string must start on a 4-byte
  // boundary. The length word holds the unpadded size: "r" becomes 4 + 1 bytes plus 3 zeros.
  Xdr& str(std::string_view s) {
    word(static_cast<uint32_t>(s.size())).text(s);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  // A non-empty list carries its count twice, an empty one a single zero word: `list(2)` is 8
  // bytes, `list(0)` is 4.
  Xdr& list(uint32_t n) {
    word(n);
    if (n) word(n);
    return *this;
  }
};

// The product header of type `type` with no parameters, then `components` as written.
Xdr header(int32_t type = 1) {
  // Type 1 comes to 88 bytes: 28 up to the time word, 8 for the radar name, 48 of fixed fields and
  // 4 for the empty parameter list. Type 7 has seven plain words in place of the name and fixed
  // fields.
  Xdr x;
  x.str("DPR").str("desc").word(176).word(static_cast<uint32_t>(type)).word(1369081105);
  if (type == 7) {
    for (int k = 0; k < 7; ++k) x.word(0);
  } else {
    x.str("KTLX").f32(35.3f).f32(-97.2f).f32(389.0f).word(1).word(0).f32(0.5f);
    for (int k = 0; k < 6; ++k) x.word(0);
  }
  x.list(0);
  return x;
}

mirvok_radar_base::Result<GenericPacket, Level3Error> decode_xdr(const Xdr& x) {
  Writer p;
  // The packet prefix takes 8 bytes, but positions in messages count from the first XDR byte after
  // it.
  p.u16(28).u16(0).u32(static_cast<uint32_t>(x.b.size())).append(x.b);
  budget::Budget budget;
  return decode(28, p.view(), budget);
}

std::string error_of(const Xdr& x) {
  auto r = decode_xdr(x);
  return r ? std::string("ok") : r.error().message();
}

// A level adds 20 bytes: the doubled count, the present flag, kind 6 and an empty list. The last
// `list(0)` is the innermost event's empty component list. Nine levels end at 88 + 9 * 20 = 268,
// where the error is expected.
Xdr nested_events(int depth) {
  Xdr x = header();
  for (int k = 0; k < depth; ++k) x.list(1).word(1).word(6).list(0);
  x.list(0);
  return x;
}

TEST(Level3Generic, Errors) {
  struct Row {
    const char* name;
    Xdr input;
    std::string message;
  };
  // Six characters would fit in the 7 bytes that follow, but padded to 8 they do not, so padding
  // counts towards the bounds check.
  Xdr overrun;
  overrun.word(6).text("ABCDEFG");
  Xdr mismatch = header();
  // Both counts are read before they are compared, hence position 88 + 8 = 96.
  mismatch.word(3).word(4);
  Xdr negative = header();
  negative.word(0xFFFFFFFF);
  Xdr flag2 = header();
  flag2.list(1).word(2);
  Xdr float_bins = header();
  float_bins.list(1).word(1).word(1).str("r").f32(250).f32(125).list(0).list(1);
  float_bins.f32(0).f32(0).f32(1).word(3).str("type=float");
  Xdr no_type = header();
  no_type.list(1).word(1).word(2).list(1).word(4).word(0).list(0).str("units=mm");
  const Row rows[] = {
      {"string past the end", overrun, "packet 28: XDR data byte 4: product name of 6 bytes runs past the end of the packet"},
      {"count and array differ", mismatch, "packet 28: XDR data byte 96: number of components is 3 but its array holds 4"},
      {"negative count", negative, "packet 28: XDR data byte 92: number of components is negative (-1)"},
      {"present flag 2", flag2, "packet 28: XDR data byte 100: component present flag is 2"},
      {"nine nested events", nested_events(9), "packet 28: XDR data byte 268: events nested more than 8 deep"},
      {"float radial bins", float_bins, "packet 28: XDR data byte 164: radial bins of type \"float\" are not decoded; only integer types are"},
      {"no type", no_type, "packet 28: XDR data byte 136: binary data attributes name no type"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.input), row.message) << row.name;
}

TEST(Level3Generic, Components) {
  EXPECT_EQ(error_of(nested_events(8)), "ok");

  Xdr x = header(7);
  // Three slots: one absent (0), one present of kind 9, and a third that is not reached, because
  // an undecoded kind takes all remaining bytes. One component results.
  x.list(3).word(0).word(1).word(9).bytes({1, 2, 3, 4});
  auto r = decode_xdr(x);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->product.radar_name, "");
  ASSERT_TRUE(r->product.external_spares);
  ASSERT_EQ(r->components.size(), 1u);
  const auto& u = std::get<UndecodedComponent>(r->components[0].value);
  EXPECT_EQ(u.kind, 9);
  EXPECT_EQ(u.bytes, (std::vector<uint8_t>{1, 2, 3, 4}));

  Xdr radial = header();
  radial.list(1).word(1).word(1).str("r").f32(250).f32(125).list(0).list(2);
  // A radial with zero bins ends at its count, with no attribute string and no value array.
  radial.f32(0).f32(0.5f).f32(1).word(0);
  radial.f32(1).f32(0.5f).f32(1).word(2).str(" Type = ushort ; Unit = in/h").word(2).word(7).word(9);
  radial.list(0);
  auto rr = decode_xdr(radial);
  ASSERT_TRUE(rr) << rr.error().message();
  const auto& rc = std::get<GenericRadialComponent>(rr->components[0].value);
  ASSERT_EQ(rc.radials.size(), 2u);
  EXPECT_TRUE(rc.radials[0].values.empty());
  EXPECT_EQ(rc.radials[1].values, (std::vector<int32_t>{7, 9}));

  Xdr str;
  str.str(std::string("ABC\0\0", 5));
  EXPECT_EQ(str.b.size(), 12u);
  // Names match in any case and spaces around name and value are trimmed, while the value keeps
  // its case. A part without "=" yields nothing.
  EXPECT_EQ(attribute(" Type = Double ; units=mm", "type"), "Double");
  EXPECT_EQ(attribute("a;units=mm", "UNITS"), "mm");
  EXPECT_FALSE(attribute("type", "type"));
}

}  // namespace
}  // namespace mirvok_radar_io_level3::packets::generic
