/*
 * Checks which attributes the product and grid builders emit and how they decode signed, scaled
 * and missing fields. Each test fills a spec struct, lets a helper encode it as section octets,
 * and passes the view to the builder. Name lists are compared in order, and values are compared as
 * wrapped attributes built with the expected number type. The last check covers a section that is
 * too short.
 */
#include "mirvok_radar_io_jma/attrs.h"

#include <gtest/gtest.h>

#include "mirvok_radar_io_jma/test_grib2.h"

namespace mirvok_radar_io_jma::attrs {
namespace {

using namespace mirvok_radar_io_jma::testing;
using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::find_attr;
using mirvok_radar_core::model::ScalarValue;

// Keeps stored order, so comparing the result also pins the order of the table rows.
std::vector<std::string> names(const Attrs& a) {
  std::vector<std::string> out;
  for (const auto& [n, v] : a) out.push_back(n);
  return out;
}

TEST(ProductAttrs, LeavesOutMissingFields) {
  ProductSpec p;
  // These three are set to all ones here; the other optional fields must already be missing by
  // default for just eight names to remain.
  p.frequency_khz = 0xFFFFFFFF;
  p.elevation = 0xFFFF;
  p.start_offset = 0xFFFF;
  auto none = product_attrs(view(product(p)), "m.bin");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(names(*none), (std::vector<std::string>{
                              "jma_pdt_type_of_generating_process", "jma_pdt_number_of_radars", "jma_pdt_time_range_unit",
                              "jma_pdt_polarization", "jma_pdt_operation_mode", "jma_pdt_quality_control_indicator",
                              "jma_pdt_clutter_filter_indicator", "jma_pdt_number_of_prfs"}));

  ProductSpec all;
  // The sign bit 0x8000 over 0x02C8, which is 712, gives -7.12 after division by 100.
  all.magnetic = 0x82C8;  // -712
  all.refl_corr = 0x85;
  // Only the middle slot is set, so the expected array has a single value, 12000 / 10.
  all.prfs[1] = 12000;
  all.start_offset = 0x801E;
  all.end_offset = 300;
  all.echo_top = 10;
  // A three-octet field: 0x0001F4 is 500.
  all.range_bin = 0x0001F4;
  all.radial_spacing = 7;
  auto every = product_attrs(view(product(all)), "m.bin");
  ASSERT_TRUE(every.has_value()) << every.error();
  // Eight required entries plus all ten optional ones.
  EXPECT_EQ(every->size(), 18u);
  const struct {
    const char* name;
    AttrValue value;
  } want[] = {
      {"jma_pdt_magnetic_declination_deg", AttrValue(ScalarValue(-7.12f))},
      {"jma_pdt_transmitted_frequency_khz", AttrValue(ScalarValue(uint32_t{5'300'000}))},
      {"jma_pdt_reflectivity_correction_db", AttrValue(ScalarValue(-0.5f))},
      {"jma_pdt_antenna_elevation_setting_deg", AttrValue(ScalarValue(0.5f))},
      {"jma_pdt_representative_prf_hz", AttrValue(ArrayBuf(std::vector<float>{1200.0f}))},
      {"jma_pdt_observation_start_offset_s", AttrValue(ScalarValue(int16_t{-30}))},
      {"jma_pdt_observation_end_offset_s", AttrValue(ScalarValue(int16_t{300}))},
      {"jma_pdt_echo_top_reference_reflectivity_db", AttrValue(ScalarValue(uint8_t{10}))},
      {"jma_pdt_range_bin_spacing_m", AttrValue(ScalarValue(uint32_t{500}))},
      {"jma_pdt_radial_spacing_deg", AttrValue(ScalarValue(0.7f))},
  };
  for (const auto& w : want) {
    const AttrValue* got = find_attr(*every, w.name);
    // Stops the test before the null pointer would be dereferenced.
    ASSERT_NE(got, nullptr) << w.name;
    EXPECT_EQ(*got, w.value) << w.name;
  }
  // Same magnitude with bit 7 clear, so only the sign may change.
  all.refl_corr = 0x05;
  EXPECT_EQ(*find_attr(*product_attrs(view(product(all)), "m.bin"), "jma_pdt_reflectivity_correction_db"),
            AttrValue(ScalarValue(0.5f)));
}

TEST(GridAttrs, ReadsTheGridEntries) {
  GridSpec g;
  // Sign bit with magnitude 1, the smallest step below zero: one millionth of a degree south.
  g.center_lat = 0x80000001;
  g.start_az_cdeg = 35950;
  g.scanning_mode = 0x40;
  auto a = grid_attrs(view(grid(g)), "m.bin");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), 9u);
  EXPECT_EQ(*find_attr(*a, "jma_gdt_center_latitude_deg"), AttrValue(ScalarValue(-0.000001)));
  EXPECT_EQ(*find_attr(*a, "jma_gdt_center_longitude_deg"), AttrValue(ScalarValue(140.0)));
  EXPECT_EQ(*find_attr(*a, "jma_gdt_bin_spacing_mm"), AttrValue(ScalarValue(uint32_t{500'000})));
  EXPECT_EQ(*find_attr(*a, "jma_gdt_scanning_mode"), AttrValue(ScalarValue(uint8_t{0x40})));
  EXPECT_EQ(*find_attr(*a, "jma_gdt_start_azimuth_deg"), AttrValue(ScalarValue(359.5f)));
  // Both centre coordinates are optional, so all ones removes them and seven of the nine names
  // stay.
  g.center_lat = g.center_lon = 0xFFFFFFFF;
  EXPECT_EQ(names(*grid_attrs(view(grid(g)), "m.bin")),
            (std::vector<std::string>{"jma_gdt_source_of_grid_definition", "jma_gdt_optional_list_octets",
                                      "jma_gdt_optional_list_interpretation", "jma_gdt_bin_spacing_mm",
                                      "jma_gdt_first_bin_offset_mm", "jma_gdt_scanning_mode",
                                      "jma_gdt_start_azimuth_deg"}));
  // Rows are read in table order. The longitude at offset 26 just fits in 30 octets, so the bin
  // spacing at offset 30 is the first read to fail and names that offset.
  EXPECT_EQ(grid_attrs(view(Buf(30, 0)), "m.bin").error(), "m.bin: u32 read past section end at offset 30");
}

}  // namespace
}  // namespace mirvok_radar_io_jma::attrs
