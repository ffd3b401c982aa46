/*
 * Checks message framing, section scanning, bounds-checked reads, station parsing and message
 * attributes against GRIB2 buffers built in memory. The builders produce a well-formed buffer, and
 * a test then alters an octet or two, or cuts the buffer, so that one particular check has to
 * answer. Failures are compared by their full text, so the wording, the numbers and the "m.bin"
 * label are part of what these tests pin down. The scanner and the section readers are called
 * directly, without passing through the framing step first.
 */
#include "mirvok_radar_io_jma/grib2.h"

#include <gtest/gtest.h>

#include "mirvok_radar_io_jma/test_grib2.h"

namespace mirvok_radar_io_jma::grib2 {
namespace {

using namespace mirvok_radar_io_jma::testing;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::ScalarValue;

// Lays out a 16-octet indicator with the edition at offset 7 and the big-endian length at offsets
// 8 to 15, then pads with zeros or cuts to `actual` octets. Keeping `declared` apart from `actual`
// lets a case make the two disagree.
Buf indicator_only(uint64_t declared, size_t actual, uint8_t edition = 2) {
  Writer w;
  w.text("GRIB", 4).u8(0).u8(0).u8(0).u8(edition).u64(declared);
  w.b.resize(actual, 0);
  // The marker goes where the declared length ends, not where the buffer ends: 100 declared in 150
  // octets puts it at 96 to 99. Below 20 it would overlap the indicator, and past `actual` it
  // would write outside the buffer, so neither gets one.
  if (declared >= 20 && declared <= actual) {
    for (size_t i = 0; i < 4; ++i) w.b[declared - 4 + i] = '7';
  }
  return w.b;
}

TEST(Grib2Message, FramesAndRefuses) {
  struct Case {
    const char* name;
    Buf member;
    std::string error;  // empty: frames as `framed` bytes
    size_t framed = 0;
  };
  Buf no_end = indicator_only(100, 100);
  // Offset 97 is the second octet of the marker at 96 to 99, so a check of the first octet alone
  // would not notice.
  no_end[97] = 'x';
  const std::vector<Case> cases = {
      {"smallest message", indicator_only(20, 20), "", 20},
      {"bytes after the message are ignored", indicator_only(100, 150), "", 100},
      {"declared beyond the member", [] { Buf b = indicator_only(99, 99); b[15] = 100; return b; }(),
       "m.bin: message declares 100 bytes but member has 99"},
      {"declared below 20", indicator_only(19, 40), "m.bin: message declares 19 bytes but member has 40"},
      {"short member", Buf{'G', 'R', 'I', 'B'}, "m.bin: missing GRIB indicator"},
      {"other magic", [] { Buf b = indicator_only(20, 20); b[0] = 'g'; return b; }(), "m.bin: missing GRIB indicator"},
      {"edition 1", indicator_only(20, 20, 1), "m.bin: expected GRIB edition 2, got 1"},
      {"no end marker", no_end, "m.bin: missing GRIB end marker 7777"},
  };
  for (const Case& c : cases) {
    auto r = grib2_message(view(c.member), "m.bin");
    // The ASSERT lines guard the access that follows: a result is read only once it is known to
    // hold a value, and an error only once it is known to have failed.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->size(), c.framed) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Grib2Message, MemberCapIsInclusive) {
  // The message itself is 20 octets and the rest is padding, so the cap is measured on the whole
  // member and not on the declared length.
  Buf at_cap = indicator_only(20, MEMBER_LIMIT);
  EXPECT_TRUE(grib2_message(view(at_cap), "m.bin").has_value());
  at_cap.push_back(0);
  EXPECT_EQ(grib2_message(view(at_cap), "m.bin").error(),
            "decode limit exceeded: m.bin: GRIB member is 33554433 bytes (limit 33554432)");
}

TEST(ScanSections, ListsEverySectionUpToTheEndMarker) {
  // A section is a 5-octet header (length, then number) plus its body, so the offsets run 16, 16 +
  // 5 = 21, 21 + 6 = 27, 27 + 7 = 34 and 34 + 5 = 39. The end marker is listed too, as a section 8
  // of length 4.
  const Buf m = message({section(0, {}), section(4, {1}), section(4, {2, 3}), section(9, {})});
  auto table = scan_sections(view(m), "m.bin");
  ASSERT_TRUE(table.has_value()) << table.error();
  const std::vector<SectionRef> want = {{16, 5, 0}, {21, 6, 4}, {27, 7, 4}, {34, 5, 9}, {39, 4, 8}};
  EXPECT_EQ(*table, want);
  EXPECT_EQ(*scan_sections(view(message({})), "m.bin"), (std::vector<SectionRef>{{16, 4, 8}}));
}

TEST(ScanSections, RefusesDamagedTables) {
  struct Case {
    const char* name;
    Buf m;
    std::string error;
  };
  Buf short_len = message({section(3, {})});
  // Offset 19 is the low octet of the first section's length. A length of 4 is shorter than the
  // header, and accepting lengths that small would let a zero length stall the scan.
  short_len[19] = 4;  // the section claims 4 bytes
  Buf long_len = message({section(3, {})});
  // The whole message has 16 + 5 + 4 = 25 octets, so 200 reaches far beyond it.
  long_len[19] = 200;
  Buf no_marker = message({section(3, {})});
  no_marker.resize(no_marker.size() - 4);  // the declared length still covers the old marker
  // Sets the declared length to the 21 octets left, so the scan finishes the section exactly at
  // the end and finds nothing there.
  no_marker[15] = static_cast<uint8_t>(no_marker.size());
  Buf tail = indicator_only(20, 20);
  tail.resize(19);  // three bytes after the indicator section, no marker
  const std::vector<Case> cases = {
      {"length 4", short_len, "m.bin: GRIB2 section 3 has invalid length 4"},
      {"length past the end", long_len, "m.bin: GRIB2 section 3 has invalid length 200"},
      {"runs off the end", no_marker, "m.bin: GRIB2 message missing end marker"},
      {"header cut short", tail, "m.bin: truncated GRIB2 section header"},
  };
  for (const Case& c : cases) {
    auto r = scan_sections(view(c.m), "m.bin");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(ScanSections, HoldsAtMost512Entries) {
  // The marker takes an entry as well, so 511 sections fill the table to 512 and one more is
  // refused.
  std::vector<Buf> sections(511, section(4, {}));
  EXPECT_EQ(scan_sections(view(message(sections)), "m.bin")->size(), 512u);
  sections.push_back(section(4, {}));
  EXPECT_EQ(scan_sections(view(message(sections)), "m.bin").error(),
            "decode limit exceeded: m.bin: more than 512 GRIB sections (limit)");
}

TEST(SectionReads, CheckTheirBounds) {
  // 5 header octets and 25 body octets give offsets 0 to 29. A u16 at 28 is the last that fits,
  // and a u32 at 27 would need offset 30.
  const Buf s = section(4, Buf(25, 0xAB));
  EXPECT_EQ(*be_u16(view(s), 28, "m.bin"), 0xABAB);
  EXPECT_EQ(be_u16(view(s), 29, "m.bin").error(), "m.bin: u16 read past section end at offset 29");
  // With this offset, adding the read width would wrap round to a small number, so a bounds check
  // written as a plain sum would let it through.
  EXPECT_EQ(be_u16(view(s), UINT64_MAX, "m.bin").error(),
            "m.bin: u16 read past section end at offset 18446744073709551615");
  EXPECT_EQ(be_u32(view(s), 27, "m.bin").error(), "m.bin: u32 read past section end at offset 27");
  EXPECT_EQ(expect_section(view(s), 4, 31, "m.bin").error(), "m.bin: GRIB2 section 4 too short: 30 < 31");
  EXPECT_EQ(expect_section(view(s), 5, 30, "m.bin").error(), "m.bin: expected GRIB2 section 5, got 4");
  EXPECT_TRUE(expect_section(view(s), 4, 30, "m.bin").has_value());
}

TEST(StationFromProduct, ReadsTheHeader) {
  ProductSpec p;
  // The top bit is a sign and the rest a magnitude, not two's complement: 0x209A38 is 2136632
  // millionths of a degree, hence -2.136632. The altitude works the same way in tenths of a metre,
  // 0x7B being 123 and so -12.3.
  p.lat = 0x80209A38;
  p.lon = 0x082F8C40;
  p.alt = 0x807B;
  p.id = "AB";
  p.station_number = 47401;
  const Buf s = product(p);
  auto h = parse_station_from_product(view(s), "m.bin");
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_DOUBLE_EQ(h->latitude_deg, -2.136632);
  EXPECT_DOUBLE_EQ(h->longitude_deg, 137.333824);
  EXPECT_FLOAT_EQ(*h->altitude_m, -12.3f);
  EXPECT_EQ(h->id, "AB");
  EXPECT_EQ(h->number, 47401);

  // All ones means missing. An absent altitude leaves the field empty, while an absent latitude,
  // tried below, refuses the section.
  p.alt = 0xFFFF;
  EXPECT_FALSE(parse_station_from_product(view(product(p)), "m.bin")->altitude_m.has_value());
  struct Case {
    std::string id;
    uint32_t lat;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"", 0, "m.bin: product section has an empty station id"},
                                         {"    ", 0, "m.bin: product section has an empty station id"},
                                         {"AB", 0xFFFFFFFF, "m.bin: product section has no site latitude"}}) {
    p.id = c.id;
    p.lat = c.lat;
    EXPECT_EQ(parse_station_from_product(view(product(p)), "m.bin").error(), c.error) << c.id;
  }
  p.id = "\xE3\x80\x80Z";  // an ideographic space trims like any other
  p.lat = 0;
  EXPECT_EQ(parse_station_from_product(view(product(p)), "m.bin")->id, "Z");
}

TEST(DescribeMessage, RecordsCentresAndEightAttributes) {
  const Buf id = identification({}, 34, 7);
  const Buf m = message({id});
  mirvok_radar_core::model::Volume v;
  v.time_reference = *Instant::from_civil(2024, 5, 1, 12, 0, 0);
  describe_message(v, view(m), view(id));
  EXPECT_EQ(v.global_attrs.wmo.originating_centre, 34);
  EXPECT_EQ(v.global_attrs.wmo.originating_sub_centre, 7);
  // The vectors are compared whole, so the order and number of the attributes matter as well as
  // their values.
  const std::vector<std::pair<std::string, AttrValue>> want = {
      {"jma_grib2_discipline", AttrValue(ScalarValue(uint8_t{0}))},
      {"jma_grib2_edition", AttrValue(ScalarValue(uint8_t{2}))},
      {"jma_grib2_master_tables_version", AttrValue(ScalarValue(uint8_t{2}))},
      {"jma_grib2_local_tables_version", AttrValue(ScalarValue(uint8_t{1}))},
      {"jma_grib2_significance_of_reference_time", AttrValue(ScalarValue(uint8_t{0}))},
      {"jma_grib2_production_status", AttrValue(ScalarValue(uint8_t{0}))},
      {"jma_grib2_type_of_data", AttrValue(ScalarValue(uint8_t{1}))},
      {"jma_grib2_reference_time", AttrValue("2024-05-01T12:00:00Z")},
  };
  EXPECT_EQ(v.global_attrs.attrs, want);
}

}  // namespace
}  // namespace mirvok_radar_io_jma::grib2
