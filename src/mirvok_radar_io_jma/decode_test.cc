/*
 * Decodes GRIB2 messages assembled in memory by the section builders and compares the resulting
 * volume, or the exact error text, with literal expectations. A spec struct describes each
 * section, and the tests set only the fields that matter to them, so the builders' defaults (a
 * grid of 4 gates by 4 radials, 16 points) are part of what is being checked. Sections are joined
 * in the order listed, which lets a test drop, repeat or misplace one. Changing a builder default
 * therefore changes expectations throughout these tests.
 */
#include "mirvok_radar_io_jma/decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_io_jma/test_grib2.h"

namespace mirvok_radar_io_jma::decode {
namespace {

using namespace mirvok_radar_io_jma::testing;
using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::find_attr;
using mirvok_radar_core::model::FloatData;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::ScalarValue;
using mirvok_radar_core::model::SourceFormat;

// std::get throws std::bad_variant_access when the field holds another element type, so a decoder
// that stops storing float fails here instead of being converted. The vector stays owned by the
// field, so its volume must outlive the reference.
const std::vector<float>& values_of(const mirvok_radar_core::model::Field& f) {
  return std::get<FloatData<float>>(f.data.base()).values;
}

TEST(DecodeMember, BuildsTheVolumeOfOneMember) {
  ProductSpec p;
  // Hundredths of a degree in sign-magnitude form: 51 gives 0.51, and 0x8003 is the sign bit plus
  // 3, so -0.03. 0xFFFF means no value, and those rays take the sweep's fixed angle, 0.5.
  p.radial_elevation = {51, 0xFFFF, 0x8003, 0xFFFF};
  // Tenths of a hertz: 8000 is 800 Hz and a repetition time of 1/800 s, 10000 is 1000 Hz and
  // 1/1000 s.
  p.radial_prf = {8000, 0, 0xFFFF, 10000};
  const Buf m = message({identification({2024, 5, 1, 12, 0, 7}), section(2, {9, 8}), grid(),
                         sweep_sections(p, {}, simple_levels())});
  auto v = decode_jma_grib2_volume(view(m), "m.bin");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->source_format(), SourceFormat::JmaGrib2);
  EXPECT_EQ(v->provenance.source_version, "JMA GRIB2");
  EXPECT_EQ(v->provenance.compression, "jma-grib2-tar");
  EXPECT_EQ(v->time_reference, *Instant::from_civil(2024, 5, 1, 12, 0, 7));
  EXPECT_EQ(v->instrument_name(), "ABCD");
  EXPECT_EQ(v->global_attrs.site_name, "RS47401");
  EXPECT_EQ(v->global_attrs.wmo.id, "47401");
  EXPECT_DOUBLE_EQ(*v->latitude, 43.0);
  EXPECT_DOUBLE_EQ(*v->longitude, 141.0);
  // The altitude is worked out as a float and then widened, so the value is the float nearest to
  // 12.3. A plain 12.3 differs by far more than the few units in the last place that
  // EXPECT_DOUBLE_EQ allows.
  EXPECT_DOUBLE_EQ(*v->altitude, 12.300000190734863);
  EXPECT_EQ(v->frequency_hz, std::vector<double>{5.3e9});
  EXPECT_EQ(v->provenance.message_count, 1u);
  EXPECT_EQ(v->provenance.decoded_ray_count, 4u);
  ASSERT_EQ(v->extra_variables.size(), 1u);
  EXPECT_EQ(v->extra_variables[0].name, "jma_grib2_local_use_0");
  EXPECT_EQ(v->extra_variables[0].dims, std::vector<std::string>{"jma_grib2_local_use_0_byte"});
  // Only the two payload octets are kept; the five octets of section length and number are not
  // part of the variable.
  EXPECT_EQ(v->extra_variables[0].values, ArrayBuf(std::vector<uint8_t>{9, 8}));

  ASSERT_EQ(v->sweeps.size(), 1u);
  const auto& s = v->sweeps[0];
  EXPECT_EQ(s.fixed_angle, 0.5f);
  EXPECT_EQ(s.elevation, (std::vector<float>{0.51f, 0.5f, -0.03f, 0.5f}));
  EXPECT_EQ(s.azimuth, (std::vector<float>{0, 90, 180, 270}));
  EXPECT_EQ(s.time, (std::vector<double>{0, 0, 0, 0}));
  const auto* range = s.range.uniform();
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->gates, 4u);
  // The centre of the first gate lies half a spacing beyond its near edge: 0 + 500 / 2 = 250 m.
  EXPECT_DOUBLE_EQ(range->first_center_m, 250.0);
  EXPECT_DOUBLE_EQ(range->spacing_m, 500.0);
  // A PRF of 0 has no pulse repetition time: NaN like a missing one, never infinity.
  ASSERT_TRUE(s.ray_variables.prt.has_value());
  const auto& prt = *s.ray_variables.prt;
  EXPECT_FLOAT_EQ(prt[0], 1.0f / 800.0f);
  EXPECT_TRUE(std::isnan(prt[1]));
  EXPECT_TRUE(std::isnan(prt[2]));
  EXPECT_FLOAT_EQ(prt[3], 1.0f / 1000.0f);
  ASSERT_EQ(s.extra_variables.size(), 1u);
  EXPECT_EQ(s.extra_variables[0].name, "jma_pdt_radial_elevation_deg");
  EXPECT_EQ(s.attrs.size(), 9u + 11u);

  ASSERT_EQ(s.fields.size(), 1u);
  const auto& f = s.fields[0];
  EXPECT_EQ(f.name.as_str(), "DBZH");
  // Levels count the table's entries from 1, and the stored 10, 20 and 30 come out as 1, 2 and 3,
  // a tenth of each. The pattern 1, 1, 2, 2, 3, 3 runs on across the 4 rays of 4 gates, so a ray
  // may begin in the middle of it.
  const std::vector<float> want = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 1, 1, 2, 2};
  EXPECT_EQ(values_of(f), want);
  EXPECT_EQ(f.attrs.extra.size(), 8u);
  EXPECT_EQ(*find_attr(f.attrs.extra, "jma_drt_level_values"), AttrValue(ArrayBuf(std::vector<uint16_t>{10, 20, 30})));
  EXPECT_EQ(*find_attr(f.attrs.extra, "jma_bitmap_indicator"), AttrValue(ScalarValue(uint8_t{255})));
}

// The number in the name counts section 2 occurrences over the whole message, whether they stand
// before or after the grid. An empty section still uses up number 0 and yields a variable of shape
// {0}, so the later one keeps its place in the count.
TEST(DecodeMember, NumbersLocalUseSectionsInOrder) {
  const Buf m = message({identification(), section(2, {}), grid(), section(2, {1, 2, 3}),
                         sweep_sections({}, {}, simple_levels())});
  auto v = decode_jma_grib2_volume(view(m), "m.bin");
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->extra_variables.size(), 2u);
  EXPECT_EQ(v->extra_variables[0].name, "jma_grib2_local_use_0");
  EXPECT_EQ(v->extra_variables[0].shape, std::vector<uint32_t>{0});
  EXPECT_TRUE(v->extra_variables[0].shape_matches());
  EXPECT_EQ(v->extra_variables[1].name, "jma_grib2_local_use_1");
  EXPECT_EQ(v->extra_variables[1].values, ArrayBuf(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*find_attr(v->extra_variables[1].attrs, "long_name"),
            AttrValue("GRIB2 section 2 (local use) octets 6 onward, verbatim"));
}

TEST(DecodeMember, SweepsShareTheGridAndNeedTheirOwnSections) {
  ProductSpec second;
  // 150 hundredths of a degree becomes the fixed angle 1.5, and parameter number 2 turns the field
  // into VRADH, which shows that the second sweep reads its own product section.
  second.elevation = 150;
  second.number = 2;
  const Buf two = message({identification(), grid(), sweep_sections({}, {}, simple_levels()),
                           sweep_sections(second, {}, simple_levels())});
  auto v = decode_jma_grib2_volume(view(two), "m.bin");
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->sweeps.size(), 2u);
  EXPECT_EQ(v->sweeps[1].sweep_number, 1u);
  EXPECT_EQ(v->sweeps[1].fields[0].name.as_str(), "VRADH");
  EXPECT_EQ(v->sweeps[1].fixed_angle, 1.5f);

  const Buf s = sweep_sections({}, {}, simple_levels());
  // The first sweep is complete, but the second lacks a bitmap section. The expected error shows
  // that the sections of one sweep are used up by its data section and do not carry over to the
  // next, unlike the grid.
  const Buf missing_bitmap = message({identification(), grid(), s, product({}), representation({}),
                                      data(pack(runs(simple_levels(), 3, 8), 8))});
  EXPECT_EQ(decode_jma_grib2_volume(view(missing_bitmap), "m.bin").error(),
            "m.bin: data section without a bitmap section");
}

TEST(DecodeMember, RefusesWithLabelledTexts) {
  struct Case {
    const char* name;
    Buf m;
    std::string error;
  };
  const auto levels = simple_levels();
  // Builds a message that is complete apart from the given specs, so one altered field is the only
  // reason for the refusal.
  const auto with = [&](GridSpec g, ProductSpec p, RepresentationSpec r, std::vector<uint32_t> lv) {
    return message({identification(), grid(g), sweep_sections(p, r, lv)});
  };
  GridSpec big;
  // Both dimensions are within their own limits (4096 and 2048), but 4096 x 1025 = 4198400 exceeds
  // the 4194304 points allowed, so only the limit on the product can refuse this grid.
  big.gates = 4096;
  big.radials = 1025;
  GridSpec wide;
  wide.gates = 4097;
  GridSpec other_template;
  other_template.templ = 0;
  GridSpec mismatch;
  mismatch.points = 15;
  ProductSpec other_product;
  other_product.templ = 0;
  RepresentationSpec other_rep;
  other_rep.templ = 0;
  RepresentationSpec wrong_points;
  wrong_points.points = 15;
  RepresentationSpec no_levels;
  no_levels.levels = {};
  RepresentationSpec too_many_levels;
  // One above the limit, while the table itself stays short. The expected text is the limit's, so
  // the declared count has to be checked before the entries are read; otherwise this would report
  // a short section as the next spec does.
  too_many_levels.mvl = 4097;
  RepresentationSpec short_levels;
  short_levels.mvl = 5;
  RepresentationSpec bits3;
  // Codes of 3 bits do not line up with octets. The case feeds just the levels 1, 1, so decoding
  // stops at 2 values where the grid needs 16.
  bits3.bits = 3;
  bits3.max_level_used = 1;
  // The texts are compared whole, including the label and, for limits, the prefix in front of it.
  // The rejected times are echoed as read: 2023 has no 29 February, and second 60 is refused even
  // on a date that had a leap second. In "data before grid" the product section comes first, yet
  // the error is raised at the data section. In "run-length error" the value 200 lies above the
  // highest level, so it marks a run with no level before it to repeat.
  const std::vector<Case> cases = {
      {"no identification", message({grid()}), "m.bin: GRIB2 message has no identification section"},
      {"leap day", message({identification({2023, 2, 29, 0, 0, 0})}),
       "m.bin: invalid GRIB2 reference time 2023-02-29T00:00:00Z"},
      {"second 60", message({identification({2016, 12, 31, 23, 59, 60})}),
       "m.bin: invalid GRIB2 reference time 2016-12-31T23:59:60Z"},
      {"unexpected section", message({identification(), section(9, {})}), "m.bin: unexpected GRIB2 section 9"},
      {"no sweeps", message({identification(), grid()}), "m.bin: GRIB2 message contains no radar sweeps"},
      {"data before grid", message({identification(), sweep_sections({}, {}, levels)}),
       "m.bin: data section before any grid section"},
      {"grid template", with(other_template, {}, {}, levels), "m.bin: unsupported GRIB2 grid template 3.0 (need 3.50120)"},
      {"point mismatch", with(mismatch, {}, {}, levels), "m.bin: grid point count mismatch: 4 gates x 4 radials != 15"},
      {"grid points", with(big, {}, {}, levels),
       "decode limit exceeded: m.bin: grid declares 4198400 points (limit 4194304)"},
      {"grid dimensions", with(wide, {}, {}, levels),
       "decode limit exceeded: m.bin: grid dimensions 4097 gates x 4 radials exceed limits 4096 x 2048"},
      {"product template", with({}, other_product, {}, levels),
       "m.bin: unsupported GRIB2 product template 4.0 (need 4.51022)"},
      {"data template", with({}, {}, other_rep, levels), "m.bin: unsupported GRIB2 data template 5.0 (need 5.200)"},
      {"encoded points", with({}, {}, wrong_points, levels), "m.bin: encoded point count 15 != grid points 16"},
      {"level table limit", with({}, {}, too_many_levels, levels),
       "decode limit exceeded: m.bin: level table declares 4097 values (limit 4096)"},
      {"short level table", with({}, {}, short_levels, levels),
       "m.bin: data-representation section ends before all 5 level values"},
      {"level beyond the table", with({}, {}, no_levels, levels), "m.bin: run-length level 1 exceeds level table"},
      {"run-length error", message({identification(), grid(), product({}), representation({}), bitmap(), data({200})}),
       "m.bin: first run-length value is a run marker"},
      {"other bitmap", message({identification(), grid(), product({}), representation({}), bitmap(0), data({1})}),
       "m.bin: bitmap indicator 0 is not supported (need 255 = none)"},
      {"width 3 stream ends early", with({}, {}, bits3, {1, 1}), "m.bin: run-length stream decoded 2 values, expected 16"},
  };
  for (const Case& c : cases) {
    auto v = decode_jma_grib2_volume(view(c.m), "m.bin");
    // An unexpected success ends the whole test here, since error() needs a failed result; a wrong
    // text only records a failure and the loop goes on.
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
}

// 4096 x 1024 is exactly 4194304, so the point limit is inclusive. The product's radial count and
// the representation's point count are set to agree with the grid.
TEST(DecodeMember, AcceptsTheLargestGrid) {
  GridSpec g;
  g.gates = 4096;
  g.radials = 1024;
  ProductSpec p;
  p.radials = 1024;
  RepresentationSpec r;
  r.points = 4096 * 1024;
  const std::vector<uint32_t> levels(4096u * 1024u, 2);
  // The message is a temporary that is gone after this statement, so the values read below must be
  // owned by the volume.
  auto v = decode_jma_grib2_volume(view(message({identification(), grid(g), sweep_sections(p, r, levels)})), "m.bin");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(values_of(v->sweeps[0].fields[0]).size(), 4096u * 1024u);
}

TEST(DecodeMember, Refuses65Sweeps) {
  std::vector<Buf> sections = {identification(), grid()};
  const Buf sweep = sweep_sections({}, {}, simple_levels());
  for (int i = 0; i < 65; ++i) sections.push_back(sweep);
  EXPECT_EQ(decode_jma_grib2_volume(view(message(sections)), "m.bin").error(),
            "decode limit exceeded: m.bin: more than 64 sweeps in one GRIB member (limit)");
  // Dropping one sweep gives exactly 64, which must pass, so both sides of the limit are covered.
  // These sweeps hold 16 points each, far below the limit on a member's points.
  sections.pop_back();
  EXPECT_EQ(decode_jma_grib2_volume(view(message(sections)), "m.bin")->sweeps.size(), 64u);
}

TEST(DecodeMember, GeometryAndTimeOfRays) {
  struct Case {
    const char* name;
    uint16_t start_az;
    uint8_t mode;
    std::vector<float> azimuths;
  };
  // Four radials are 90 degrees apart. From 359.5 the clockwise scan reaches 449.5, which wraps to
  // 89.5; scanning mode bit 0x40 makes the steps negative, giving 269.5 next.
  for (const Case& c : std::vector<Case>{{"clockwise", 35950, 0, {359.5f, 89.5f, 179.5f, 269.5f}},
                                         {"reversed", 35950, 0x40, {359.5f, 269.5f, 179.5f, 89.5f}}}) {
    GridSpec g;
    g.start_az_cdeg = c.start_az;
    g.scanning_mode = c.mode;
    // A spacing of 0 is replaced by 1 m. With the near edge at 2000 mm, the first centre is then 2
    // + 0.5 = 2.5 m.
    g.spacing_mm = 0;
    g.first_mm = 2000;
    ProductSpec p;
    // No elevation for the sweep: the fixed angle falls back to 0, and the rays follow it.
    p.elevation = 0xFFFF;
    p.start_offset = sm(-30, 16);
    auto v = decode_jma_grib2_volume(view(message({identification(), grid(g), sweep_sections(p, {}, simple_levels())})),
                                     "m.bin");
    ASSERT_TRUE(v.has_value()) << v.error();
    const auto& s = v->sweeps[0];
    EXPECT_EQ(s.azimuth, c.azimuths) << c.name;
    EXPECT_EQ(s.fixed_angle, 0.0f);
    EXPECT_EQ(s.elevation, (std::vector<float>(4, 0.0f)));
    // This spec sets no values per radial, so the variables for them are left out rather than
    // filled with NaN.
    EXPECT_TRUE(s.extra_variables.empty());
    EXPECT_FALSE(s.ray_variables.prt.has_value());
    EXPECT_DOUBLE_EQ(s.range.uniform()->spacing_m, 1.0);
    EXPECT_DOUBLE_EQ(s.range.uniform()->first_center_m, 2.5);
    // An observation start 30 s before the reference moves the reference, not the rays below 0.
    EXPECT_EQ(s.time, (std::vector<double>(4, 0.0)));
    EXPECT_EQ(v->time_reference, *Instant::from_civil(2024, 5, 1, 11, 59, 30));
  }
}

TEST(FieldNames, FollowTheParameter) {
  EXPECT_EQ(field_name_for_parameter(15, 1).as_str(), "DBZH");
  EXPECT_EQ(field_name_for_parameter(15, 2).as_str(), "VRADH");
  EXPECT_EQ(field_name_for_parameter(0, 0).as_str(), "JMA_0_0");
  // Checks that the fallback is held as a free name, not merely spelled like one.
  EXPECT_TRUE(field_name_for_parameter(0, 0).is_other());
}

}  // namespace
}  // namespace mirvok_radar_io_jma::decode
