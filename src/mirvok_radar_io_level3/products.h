// The catalogue of Level III product codes: mnemonic, descriptive name and kind. A label only:
// nothing decides how to decode a product from it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mirvok_radar_io_level3::products {

enum class ProductKind : uint8_t { Radial, Raster, Generic, Graphic, Tabular, Text };

[[nodiscard]] std::string_view display_name(ProductKind kind);  // "Radial"
[[nodiscard]] std::string_view lower_name(ProductKind kind);    // "radial"

struct ProductInfo {
  std::string_view mnemonic;  // empty for products without one
  std::string_view name;
  int16_t code = 0;
  ProductKind kind = ProductKind::Radial;
};

inline constexpr size_t PRODUCT_COUNT = 156;
// Strictly ascending by code (checked when built).
extern const std::array<ProductInfo, PRODUCT_COUNT> PRODUCTS;

// The record of `code`, or null; it points into the static table.
[[nodiscard]] const ProductInfo* product_info(int16_t code);

}  // namespace mirvok_radar_io_level3::products
