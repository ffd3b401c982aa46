/*
 * Checks the product catalogue by looking up codes through product_info and comparing the returned
 * record with expected rows, then checks that unknown codes give null and that kind names and
 * table size are as expected.
 */
#include "mirvok_radar_io_level3/products.h"

#include <gtest/gtest.h>

namespace mirvok_radar_io_level3::products {
namespace {

TEST(Level3Products, Lookups) {
  struct Row {
    int16_t code;
    std::string_view mnemonic;
    std::string_view name;
    ProductKind kind;
  };
  // Codes 94, 180 and 186 share the mnemonic DR, and 39 and 40 share a name, so only the code
  // identifies a product.
  const Row rows[] = {
      {16, "R", "Base Reflectivity 0.54 nm x 1 deg, 124 nm, 8 levels", ProductKind::Radial},
      {202, "SCL", "Shift Change Checklist", ProductKind::Generic},
      {34, "", "Clutter Filter Control", ProductKind::Radial},
      {39, "", "Composite Reflectivity Contour", ProductKind::Graphic},
      {40, "", "Composite Reflectivity Contour", ProductKind::Graphic},
      {94, "DR", "Base Reflectivity Data Array", ProductKind::Radial},
      {180, "DR", "TDWR Base Reflectivity 0.08 nm x 1 deg, 48 nm", ProductKind::Radial},
      {186, "DR", "TDWR Long Range Base Reflectivity 0.16 nm x 1 deg, 225 nm", ProductKind::Radial},
      {74, "RCM", "Radar Coded Message", ProductKind::Text},
      {189, "RQ", "Quasi-Vertical Profile Reflectivity", ProductKind::Raster},
  };
  for (const auto& row : rows) {
    const ProductInfo* p = product_info(row.code);
    // The fatal form ends the test here, because the next lines dereference the pointer.
    ASSERT_NE(p, nullptr) << row.code;
    EXPECT_EQ(p->mnemonic, row.mnemonic) << row.code;
    EXPECT_EQ(p->name, row.name) << row.code;
    EXPECT_EQ(p->kind, row.kind) << row.code;
  }
  // Zero, a negative code and gaps such as 54 and 201 must give null, not a neighbouring record.
  for (int16_t code : {0, -5, 15, 203, 54, 76, 91, 92, 112, 114, 131, 142, 148, 188, 194, 198, 201})
    EXPECT_EQ(product_info(code), nullptr) << code;
  EXPECT_EQ(display_name(ProductKind::Tabular), "Tabular");
  EXPECT_EQ(lower_name(ProductKind::Graphic), "graphic");
  EXPECT_EQ(PRODUCTS.size(), 156u);
}

}  // namespace
}  // namespace mirvok_radar_io_level3::products
