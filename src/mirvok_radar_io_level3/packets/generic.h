// Generic product packets (codes 28 and 29): a self-describing product header and components
// (radials, grids, areas, texts, tables, events) in XDR encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::packets::generic {

// `attributes` has the "key=value;key=value" form that attribute() searches.
struct GenericParameter {
  std::string id{};
  std::string attributes{};
  friend bool operator==(const GenericParameter&, const GenericParameter&) = default;
};

// Which fields are filled depends on `product_type`: for type 7 the ones from `radar_name` to
// `elevation_number` are not in the data and keep their defaults.
struct GenericProduct {
  std::string name{};
  std::string description{};
  int32_t product_code = 0;
  int32_t product_type = 0;
  uint32_t generation_time = 0;
  std::string radar_name{};
  float radar_latitude = 0;
  float radar_longitude = 0;
  float radar_height = 0;
  uint32_t volume_time = 0;
  uint32_t elevation_time = 0;
  float elevation_angle = 0;
  int32_t volume_number = 0;
  int32_t operational_mode = 0;
  int32_t vcp = 0;
  int32_t elevation_number = 0;
  int32_t compression = 0;
  int32_t uncompressed_size = 0;
  std::vector<GenericParameter> parameters{};
  // Set just for product type 7, where five spare words replace the radar fields.
  std::optional<std::array<int32_t, 5>> external_spares{};
  friend bool operator==(const GenericProduct&, const GenericProduct&) = default;
};

struct GenericRadial {
  float azimuth = 0, elevation = 0, width = 0;
  // The number stated in the data; `values` has its own length word, so use its size when
  // indexing. At zero or below, `attributes` and `values` stay empty.
  int32_t num_bins = 0;
  std::string attributes{};
  std::vector<int32_t> values{};
  friend bool operator==(const GenericRadial&, const GenericRadial&) = default;
};

// Radials keep the order of the data and may differ in length.
struct GenericRadialComponent {
  std::string description{};
  float bin_size = 0;
  float range_to_first_bin = 0;
  std::vector<GenericParameter> parameters{};
  std::vector<GenericRadial> radials{};
  friend bool operator==(const GenericRadialComponent&, const GenericRadialComponent&) = default;
};

struct GenericValues {
  // The order matches ElementType. The type in the attributes picks the alternative, even when
  // there are no values.
  std::variant<std::vector<int32_t>, std::vector<float>, std::vector<double>> values{};  // Int, Float, Double
  friend bool operator==(const GenericValues&, const GenericValues&) = default;
};
struct GenericData {
  std::string attributes{};
  GenericValues values{};
  friend bool operator==(const GenericData&, const GenericData&) = default;
};
struct GenericTextComponent {
  std::vector<GenericParameter> parameters{};
  std::string text{};
  friend bool operator==(const GenericTextComponent&, const GenericTextComponent&) = default;
};
struct GenericGridComponent {
  // Values follow in the data only if there is a dimension and the product of all is positive;
  // negative entries are kept as read.
  std::vector<int32_t> dimensions{};
  int32_t grid_type = 0;
  std::vector<GenericParameter> parameters{};
  GenericData data{};
  friend bool operator==(const GenericGridComponent&, const GenericGridComponent&) = default;
};
struct GenericAreaComponent {
  std::vector<GenericParameter> parameters{};
  int32_t area_type = 0;
  // The two coordinates of each point, in the order read.
  std::vector<std::pair<float, float>> points{};
  friend bool operator==(const GenericAreaComponent&, const GenericAreaComponent&) = default;
};
struct GenericTableComponent {
  std::vector<GenericParameter> parameters{};
  std::string title{};
  int32_t columns = 0, rows = 0;
  // Column labels are read when `columns` is positive, row labels when `rows` is. The vectors are
  // sized by their own counts.
  std::vector<std::string> column_labels{}, row_labels{}, entries{};
  friend bool operator==(const GenericTableComponent&, const GenericTableComponent&) = default;
};
// Events contain components and components contain events. The declaration breaks that cycle, as
// std::vector may name a type that is completed later.
struct GenericComponent;
struct GenericEventComponent {
  std::vector<GenericParameter> parameters{};
  std::vector<GenericComponent> components{};
};
// Holds the type number and the rest of the packet after it, so it is the last entry of its list.
struct UndecodedComponent {
  int32_t kind = 0;
  std::vector<uint8_t> bytes{};
  friend bool operator==(const UndecodedComponent&, const UndecodedComponent&) = default;
};

// A default-built component holds an empty radial component, the first alternative.
struct GenericComponent {
  std::variant<GenericRadialComponent, GenericTextComponent, GenericGridComponent, GenericAreaComponent,
               GenericTableComponent, GenericEventComponent, UndecodedComponent>
      value;
};

// `components` leaves out entries flagged as absent.
struct GenericPacket {
  uint16_t code = 0;
  GenericProduct product{};
  std::vector<GenericComponent> components{};
};

// How values are stored, not their width in the source: int, short, byte and their unsigned forms
// are all Int. A uint is kept bit for bit in an int32_t, so 0xFFFFFFFF reads as -1.
enum class ElementType : uint8_t { Int, Float, Double };

// The value of `key` in a "key=value;key=value" attribute text (keys without regard to case).
[[nodiscard]] std::optional<std::string_view> attribute(std::string_view attributes, std::string_view key);

// Reads a generic packet whose length (8 + the u32 at 4) the packet walk has checked.
[[nodiscard]] mirvok_radar_base::Result<GenericPacket, Level3Error> decode(uint16_t code, mirvok_radar_base::Bytes packet,
                                                                           budget::Budget& budget);

}  // namespace mirvok_radar_io_level3::packets::generic
