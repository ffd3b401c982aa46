/*
 * Builds small archives in memory and checks how the tar reader lists members, filters stations
 * and turns JMA GRIB2 members into volumes. The listing tests come first, since decoding works on
 * the members the lister returns; then come name and station matching, joining several members
 * into one volume, and the exact wording of errors. The last tests read a generated archive from
 * the source tree, once intact and then with seeded random damage. Expected values follow from the
 * builders' defaults: 2024-05-01 12:00:00, four radials by four gates, station ABCD / 47401.
 */
#include "mirvok_radar_io_jma/tar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "mirvok_radar_io_jma/error.h"
#include "mirvok_radar_io_jma/test_grib2.h"

namespace mirvok_radar_io_jma::tar {
namespace {

using namespace mirvok_radar_io_jma::testing;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::find_attr;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::ScalarValue;
using mirvok_radar_core::model::Volume;

// Types '5' and 'x' are skipped, while '0' and the NUL type both count as regular, so two of the
// four entries are listed.
TEST(UstarMembers, ListsRegularMembers) {
  const Buf a = ustar({{"dir", {}, '5'}, {"x", {}, 'x'}, {"a.bin", Buf(600, 1)}, {"b", Buf{7}, '\0'}});
  auto m = ustar_members(view(a));
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].name, "a.bin");
  EXPECT_EQ((*m)[0].data.size(), 600u);
  // The two skipped entries have no body and take one 512-byte header each; with a.bin's own
  // header the data starts at byte 1536.
  EXPECT_EQ((*m)[0].data.data(), view(a).data() + 3 * 512) << "a view into the archive, not a copy";
  EXPECT_EQ((*m)[1].name, "b");

  EXPECT_TRUE(ustar_members(view(Buf(512, 0)))->empty());
  // 100 bytes are less than one header block, which gives an empty listing rather than an error.
  EXPECT_TRUE(ustar_members(view(Buf(100, 1)))->empty());
  // A zero block ends the listing even when members follow; a partial block is ignored.
  Buf stop = ustar({{"a", {}}});
  const Buf more = ustar({{"b", {}}});
  stop.insert(stop.end(), more.begin(), more.end());
  stop.resize(stop.size() + 100, 1);
  EXPECT_EQ(ustar_members(view(stop))->size(), 1u);
}

TEST(UstarMembers, ReadsSizeFields) {
  // An absent size means that the field must be refused.
  struct Case {
    std::string field;
    std::optional<size_t> size;
  };
  // Sizes are octal, so "17" is 1 * 8 + 7 = 15 and "8" is no digit. Blank or all-NUL fields read
  // as 0; a minus sign, a lone plus or a space between digits is refused.
  const std::vector<Case> cases = {{"            ", 0}, {std::string(12, '\0'), 0}, {"+17", 15}, {" 17 ", 15},
                                   {"-1", std::nullopt}, {"8", std::nullopt}, {"+", std::nullopt},
                                   {"12 3", std::nullopt}};
  for (const Case& c : cases) {
    // The body is as long as the size the field should give, so an accepted size fits the archive.
    Entry e{"m", Buf(c.size.value_or(0), 2)};
    e.size_field = c.field;
    // The archive is a temporary that is gone after this statement. The member data are views into
    // it, so only their sizes may be read below, not their bytes.
    auto m = ustar_members(view(ustar({e})));
    if (c.size) {
      ASSERT_TRUE(m.has_value()) << c.field << ": " << m.error();
      EXPECT_EQ((*m)[0].data.size(), *c.size) << c.field;
    } else {
      ASSERT_FALSE(m.has_value()) << c.field;
      EXPECT_EQ(m.error(), "tar member 'm' has an unparsable size field") << c.field;
    }
  }
}

TEST(UstarMembers, RefusesDamageAndLimits) {
  // A directory entry is used on purpose: the size limit holds for skipped members too, not just
  // for listed ones.
  Entry big{"big", {}, '5'};
  big.size_field = "200000001";  // 32 MiB + 1, octal
  Entry over{"over", {}};
  over.size_field = "4000";  // 2048 bytes where 1024 follow
  Buf padded = ustar({{"p", Buf(10, 1)}});
  // The 10 body bytes are all there, but the padding up to byte 1024 is cut off at 522, so this
  // reaches the padding check and not the plain overrun.
  padded.resize(512 + 10);
  Buf unnamed = ustar({{"", Buf{}}});
  struct Case {
    const char* name;
    Buf archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"declared size", ustar({big}),
       "decode limit exceeded: tar member 'big' declares 33554433 bytes (limit 33554432)"},
      {"overrun", ustar({over}), "tar member 'over' overruns the archive"},
      {"padding", padded, "tar member 'p' padded body overruns the archive"},
      {"empty name", [] {
         Buf b = ustar({{"x", {}}, {"y", {}}});
         // Member x has no body, so byte 512 is the first byte of y's name. The rest of that
         // header is not zero, which keeps it from passing as the zero block that ends a listing.
         b[512] = 0;
         return b;
       }(),
       "tar header at offset 512 has an empty member name"},
  };
  for (const Case& c : cases) {
    auto m = ustar_members(view(c.archive));
    ASSERT_FALSE(m.has_value()) << c.name << " listed " << m->size();
    EXPECT_EQ(m.error(), c.error) << c.name;
  }
  // Exactly 128 regular members are still accepted; the directory leaves the count alone and the
  // next regular member breaks the limit.
  std::vector<Entry> many(128, Entry{"m", {}});
  many.push_back({"dir", {}, '5'});
  EXPECT_EQ(ustar_members(view(ustar(many)))->size(), 128u) << "a directory does not count";
  many.push_back({"m", {}});
  EXPECT_EQ(ustar_members(view(ustar(many))).error(),
            "decode limit exceeded: JMA tar contains more than 128 regular members (limit)");
  // An archive of zeros would otherwise list as empty, so the error shows that the total size is
  // checked whatever the first block holds.
  EXPECT_EQ(ustar_members(view(Buf(ARCHIVE_LIMIT + 1, 0))).error(),
            "decode limit exceeded: JMA tar is 67108865 bytes (limit 67108864)");
}

// The extension matches in any of the tried letter cases, but the prefix must be upper case. Only
// the last path component counts: a matching directory name does not make x.bin a data member.
TEST(MemberNames, KeepJmaRadarDataMembers) {
  struct Case {
    const char* name;
    bool data;
  };
  for (const Case& c : std::vector<Case>{{"dir/Z__C_RJTD_A_RDR_JMAGPV_B.BIN", true},
                                         {"Z__C_RJTD_A_RDR_JMAGPV_B.Bin", true},
                                         {"Z__C_RJTD_A_RDR_JMAGPV_B.tar", false},
                                         {"z__c_rjtd_A_RDR_JMAGPV_B.bin", false},
                                         {"Z__C_RJTD_A_RDR_JMAGPV_B.bin/x.bin", false},
                                         {"Z__C_RJTD_x.bin", false}}) {
    EXPECT_EQ(is_jma_data_member(c.name), c.data) << c.name;
  }
  EXPECT_TRUE(is_jma_member_name("Z__C_RJTD_A_RDR_JMAGPV_B.tar"));
  // The NULs are added through a counted string because a literal would end at the first one.
  // Leading spaces are dropped, the text stops at the first NUL, and the byte 0xFF, which is not
  // valid UTF-8, becomes U+FFFD.
  const std::string field = std::string("  ") + "Z__C\xFF" + std::string(3, '\0') + "junk";
  EXPECT_EQ(tar_field_str(mirvok_radar_base::as_bytes(field)), "Z__C\xEF\xBF\xBD");
}

TEST(StationFilter, MatchesIdNumberOrRsNumber) {
  StationHeader h;
  h.id = "ABCD";
  h.number = 47401;
  // The ideographic space U+3000 is trimmed like an ASCII space. Its literal is split from the
  // digits because a hex escape would otherwise swallow "47401" as well.
  for (const char* yes : {" abcd ", "ABCD", "47401", "RS47401", "rs47401", "\xE3\x80\x80" "47401"}) {
    EXPECT_TRUE(station_matches(yes, h)) << yes;
  }
  // The RS prefix matches in all upper or all lower case but not mixed, a leading zero makes a
  // different number, and an empty filter matches no station.
  for (const char* no : {"Rs47401", "047401", "abc", "RS", ""}) EXPECT_FALSE(station_matches(no, h)) << no;
}

// Builds one message with a single identification and grid shared by its sweeps, and one
// product-to-data group per elevation, in the order given. The extra sections go between
// identification and grid, where GRIB2 puts local use section 2.
Buf member_of(std::string id, uint16_t number, Time t, std::vector<uint16_t> elevations, uint16_t sub_centre = 0,
              std::vector<Buf> extra = {}) {
  std::vector<Buf> sections = {identification(t, 34, sub_centre)};
  for (Buf& e : extra) sections.push_back(std::move(e));
  sections.push_back(grid());
  for (uint16_t el : elevations) {
    ProductSpec p;
    p.id = id;
    p.station_number = number;
    p.elevation = el;
    sections.push_back(sweep_sections(p, {}, simple_levels()));
  }
  return message(sections);
}

std::vector<float> fixed_angles(const Volume& v) {
  std::vector<float> out;
  for (const auto& s : v.sweeps) out.push_back(s.fixed_angle);
  return out;
}

// Members 1 and 3 belong to ABCD and must end up in one volume, although another station and a
// file that is no JMA member lie between them. Member 1 lists 1.7 before 0.3 degrees, so the
// sorting by angle shows.
TEST(DecodeTar, JoinsTheMembersOfOneStation) {
  const Buf archive = ustar({
      {member_name("1"), member_of("ABCD", 47401, {}, {170, 30})},
      {"README", Buf{'h', 'i'}},
      {member_name("2"), member_of("EFG", 47402, {}, {50})},
      {member_name("3"), member_of("ABCD", 47401, {2024, 5, 1, 12, 10, 0}, {30})},
  });
  auto volumes = decode_tar_volumes(view(archive), std::nullopt);
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  ASSERT_EQ(volumes->size(), 2u);
  const Volume& a = (*volumes)[0];
  EXPECT_EQ(a.instrument_name(), "ABCD");
  EXPECT_EQ((*volumes)[1].instrument_name(), "EFG");
  EXPECT_EQ(fixed_angles(a), (std::vector<float>{0.3f, 0.3f, 1.7f}));
  // Both numbers are given after the sort: sweep numbers count from 0 and elevation numbers from
  // 1, also for the two sweeps of equal angle.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.sweeps[i].sweep_number, i);
    EXPECT_EQ(a.sweeps[i].elevation_number, i + 1);
  }
  EXPECT_EQ(a.time_reference, *Instant::from_civil(2024, 5, 1, 12, 0, 0));
  EXPECT_EQ(a.sweeps[0].time[0], 0.0) << "the first member's 0.3 sweep stays first";
  EXPECT_EQ(a.sweeps[1].time[0], 600.0) << "the later member's rays move by the references' difference";
  EXPECT_EQ(a.provenance.message_count, 3u);
  // Three sweeps of four radials each make 12 rays.
  EXPECT_EQ(a.provenance.decoded_ray_count, 12u);
  // Each member carries its own reference time attribute, so the second one's metadata moves
  // down to its sweep.
  EXPECT_EQ(find_attr(a.sweeps[0].attrs, "jma_grib2_reference_time"), nullptr);
  EXPECT_EQ(*find_attr(a.sweeps[1].attrs, "jma_grib2_reference_time"), AttrValue("2024-05-01T12:10:00Z"));
  // The centre is 34 in both members, yet it still moves down to the sweep with the rest of the
  // second member's metadata.
  EXPECT_EQ(*find_attr(a.sweeps[1].attrs, "wmo__originating_centre"), AttrValue(ScalarValue(uint16_t{34})));
  ASSERT_TRUE(a.time_coverage.has_value());
  EXPECT_EQ(a.time_coverage->first, *Instant::from_civil(2024, 5, 1, 12, 0, 0));
  // The sweeps keep the builder's all-ones end offset, so the coverage ends at the later reference
  // time itself.
  EXPECT_EQ(a.time_coverage->second, *Instant::from_civil(2024, 5, 1, 12, 10, 0));

  auto one = decode_tar_volumes(view(archive), "rs47402");
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].instrument_name(), "EFG");
}

TEST(DecodeTar, EarlierMemberMovesTheReferenceAndRenamesVariables) {
  const auto local = [] { return std::vector<Buf>{section(2, {1})}; };
  // The first member is ten minutes later than the second, so the volume's reference must move
  // back after the first one has set it. Sub-centre 5 marks the second member's metadata.
  const Buf archive = ustar({
      {member_name("1"), member_of("ABCD", 1, {2024, 5, 1, 12, 10, 0}, {30}, 0, local())},
      {member_name("2"), member_of("ABCD", 1, {}, {50}, 5, local())},
      {member_name("3"), member_of("ABCD", 1, {2024, 5, 1, 12, 10, 0}, {70}, 0, local())},
  });
  auto volumes = decode_tar_volumes(view(archive), std::nullopt);
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  const Volume& v = (*volumes)[0];
  EXPECT_EQ(v.time_reference, *Instant::from_civil(2024, 5, 1, 12, 0, 0));
  // The sweep already in the volume is shifted as well: 12:10 less the new reference 12:00 is 600
  // seconds.
  EXPECT_EQ(v.sweeps[0].time[0], 600.0);
  EXPECT_EQ(v.sweeps[1].time[0], 0.0);
  EXPECT_EQ(v.global_attrs.wmo.originating_sub_centre, 0) << "the first member's metadata stays";
  EXPECT_EQ(*find_attr(v.sweeps[1].attrs, "wmo__originating_sub_centre"), AttrValue(ScalarValue(uint16_t{5})));
  ASSERT_EQ(v.extra_variables.size(), 3u);
  // The first member keeps the plain name and later ones get their zero-based position in the
  // station as a suffix. The dimension is renamed with the variable, so the members' byte arrays
  // do not share one.
  EXPECT_EQ(v.extra_variables[1].name, "jma_grib2_local_use_0_member1");
  EXPECT_EQ(v.extra_variables[1].dims, std::vector<std::string>{"jma_grib2_local_use_0_member1_byte"});
  EXPECT_EQ(v.extra_variables[2].name, "jma_grib2_local_use_0_member2");
}

TEST(DecodeTar, TimeCoverageReachesTheObservationEnd) {
  ProductSpec p;
  // The offset counts seconds from the reference time: 12:00:00 plus 300 is 12:05:00.
  p.end_offset = 300;
  const Buf archive = ustar({{member_name("1"), simple_member(p)}});
  auto v = decode_tar_volumes(view(archive), std::nullopt);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].time_coverage->second, *Instant::from_civil(2024, 5, 1, 12, 5, 0));
}

TEST(DecodeTar, ReportsWhyNothingDecoded) {
  Buf broken = simple_member();
  broken[7] = 1;  // edition 1
  struct Case {
    const char* name;
    Buf archive;
    std::optional<std::string_view> filter;
    std::string error;
  };
  // A filter without a match is quoted with its spaces and counts all three members, even the
  // broken one. Without a filter the first member's failure is reported, prefixed with that
  // member's name, although the second fails too.
  const std::vector<Case> cases = {
      {"zero block", Buf(512, 0), std::nullopt, "tar archive holds no Z__C_RJTD_*_RDR_JMAGPV GRIB2 members"},
      {"no match",
       ustar({{member_name("1"), simple_member()}, {member_name("2"), simple_member()}, {member_name("3"), broken}}),
       " abcx ", "no JMA station matched site filter ' abcx ' (3 GRIB2 members)"},
      {"first failure",
       ustar({{member_name("1"), broken}, {member_name("2"), message({identification()})}}), std::nullopt,
       "Z__C_RJTD_1_RDR_JMAGPV_x.bin: expected GRIB edition 2, got 1"},
      {"decode failure", ustar({{member_name("1"), message({identification(), grid(), product({}), section(9, {})})}}),
       std::nullopt, "Z__C_RJTD_1_RDR_JMAGPV_x.bin: unexpected GRIB2 section 9"},
  };
  for (const Case& c : cases) {
    auto v = decode_tar_volumes(view(c.archive), c.filter);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
}

// The prefix includes its trailing space: without it the text stays an ordinary message. The
// prefix is cut off on parsing and message() puts it back, so a round trip gives the original
// text.
TEST(JmaError, SplitsTheLimitPrefix) {
  EXPECT_EQ(jma_error("decode limit exceeded: JMA tar is 1 bytes"), (JmaError{true, "JMA tar is 1 bytes"}));
  EXPECT_EQ(jma_error("decode limit exceeded:"), (JmaError{false, "decode limit exceeded:"}));
  EXPECT_EQ(jma_error("m.bin: bad").message(), "m.bin: bad");
  EXPECT_EQ(jma_error("decode limit exceeded: x").message(), "decode limit exceeded: x");
}

// A file that cannot be opened yields an empty buffer, not an error, so callers must check for
// that before they decode.
Buf read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Buf(std::istreambuf_iterator<char>(in), {});
}

// The generated archive of testdata/jma: three stations, ABCD in two members.
TEST(DecodeTar, ReadsTheGeneratedStationsArchive) {
  const Buf archive = read_file(std::string(MIRVOK_SOURCE_DIR) + "/testdata/jma/stations.tar");
  ASSERT_FALSE(archive.empty());
  auto volumes = decode_tar_volumes(view(archive), std::nullopt);
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  ASSERT_EQ(volumes->size(), 3u);
  const std::vector<std::string> ids = {"ABCD", "KSN", "TKY"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*volumes)[i].instrument_name(), ids[i]);
  const Volume& a = (*volumes)[0];
  EXPECT_EQ(fixed_angles(a), (std::vector<float>{0.3f, 0.3f, 1.7f}));
  EXPECT_EQ(a.global_attrs.site_name, "RS47401");
  EXPECT_FALSE((*volumes)[2].altitude.has_value());
  // Level k of the generator decodes to 5 k - 10 dBZ; gates of level 0 have no value.
  const auto& values = std::get<FloatData<float>>(a.sweeps[0].fields[0].data.base()).values;
  ASSERT_EQ(values.size(), 36u * 24u);
  // Levels rise by one per ray and per four gates and wrap at 21; gates from 20 on are empty. Ray
  // 0, gate 4 has level 3, which is 5 dBZ; ray 19, gate 0 wraps to level 0.
  const auto level = [](size_t r, size_t g) { return g >= 20 ? 0 : (2 + r + g / 4) % 21; };
  for (size_t r = 0; r < 36; ++r) {
    for (size_t g = 0; g < 24; ++g) {
      const float v = values[r * 24 + g];
      const size_t k = level(r, g);
      if (k == 0) {
        EXPECT_TRUE(std::isnan(v)) << r << "," << g;
      } else {
        // The comparison is exact, so the expected value is formed as a whole number of tenths
        // times the float 1/10, with that product's rounding.
        EXPECT_EQ(v, static_cast<float>(50 * static_cast<int>(k) - 100) * (1.0f / 10.0f)) << r << "," << g;
      }
    }
  }
  for (const Volume& v : *volumes) {
    for (const auto& s : v.sweeps) EXPECT_TRUE(std::isnan(s.ray_variables.prt->at(0))) << "PRF 0 reads as missing";
  }
}

// Damaged copies of the generated archive (a few bytes changed, or cut short) decode to sealed
// volumes or a message; run under the sanitizers this catches reads past a view's end.
TEST(DecodeTar, DamagedArchivesGiveVolumesOrAMessage) {
  const Buf archive = read_file(std::string(MIRVOK_SOURCE_DIR) + "/testdata/jma/stations.tar");
  ASSERT_FALSE(archive.empty());
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated. The
  // state must not be zero, because the shifts and XORs below would then return zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  size_t decoded = 0;
  for (int round = 0; round < 2000; ++round) {
    Buf damaged = archive;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
    // Every tenth round also cuts the archive to a random shorter length, which may be zero.
    if (round % 10 == 0) damaged.resize(next() % damaged.size());
    // Every third round goes through the station filter, so damage meets that path too.
    auto volumes = decode_tar_volumes(view(damaged), round % 3 == 0 ? std::optional<std::string_view>("KSN") : std::nullopt);
    if (!volumes) {
      EXPECT_FALSE(volumes.error().empty());
      continue;
    }
    ++decoded;
    for (const Volume& v : *volumes) {
      for (size_t i = 0; i < v.sweeps.size(); ++i) EXPECT_EQ(v.sweeps[i].sweep_number, i);
    }
  }
  // Guards against a loop that passes only because nearly every round returned an error and
  // checked no volume.
  EXPECT_GT(decoded, 100u) << "most damage leaves some station readable";
}

}  // namespace
}  // namespace mirvok_radar_io_jma::tar
