// Level III products as volumes: the field coding of a product's data levels (the conversion
// from code to value, the fill, undetect and range-folded codes, the valid range and the CF flag
// lists).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/values.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_level3/levels.h"
#include "mirvok_radar_io_level3/packets/packet.h"

namespace mirvok_radar_io_level3::volume {

struct LevelTableConversion {
  std::array<float, 16> table{};  // NaN where a level has no value
};
struct MaskedLinear {
  uint16_t mask = 0;
  float scale = 1, offset = 0;
};
struct LinearExponential {
  uint16_t log_start = 0;
  float linear_scale = 1, linear_offset = 0, log_scale = 1, log_offset = 0;
};
struct ScaleAndOffset {
  float scale = 1, offset = 0;
};
struct LinearConversion {
  double scale = 1, offset = 0;
};
using Conversion = std::variant<LevelTableConversion, MaskedLinear, LinearExponential, ScaleAndOffset, LinearConversion>;

struct Coding {
  std::vector<int64_t> flag_values{};
  std::vector<int64_t> flag_masks{};
  std::vector<std::string> flag_meanings{};
  Conversion conversion{LinearConversion{}};
  std::string_view name = "undescribed";
  std::optional<uint16_t> fill{};
  std::optional<uint16_t> undetect{};
  std::optional<uint16_t> range_folded{};
  std::optional<std::pair<uint16_t, uint16_t>> valid{};
  bool discrete = false;

  [[nodiscard]] static Coding of(const std::optional<levels::DataLevels>& levels);
  [[nodiscard]] static Coding discrete_classes(const levels::DataLevels& levels, uint16_t code_count);
  // Records one special code by the fill, undetect and range-folded rules.
  void flag(uint16_t code, levels::FlagKind kind);
};

// The flag-meaning form of a label: lower-case letters and digits, other runs as one "_".
[[nodiscard]] std::string snake_case(std::string_view text);

// Whether a product code lies in one of the closed ranges.
[[nodiscard]] inline bool in(int16_t code, std::initializer_list<std::pair<int, int>> ranges) {
  for (auto [a, b] : ranges)
    if (code >= a && code <= b) return true;
  return false;
}

// Products whose halfword 30 holds the elevation angle.
[[nodiscard]] inline bool elevation_in_hw30(int16_t c) {
  return in(c, {{16, 30}, {43, 46}, {49, 49}, {55, 56}, {87, 88}, {93, 94}, {99, 99}, {113, 113}, {132, 133},
                {153, 165}, {167, 168}, {180, 187}, {193, 193}, {195, 195}});
}

namespace model = mirvok_radar_core::model;

// ---- Field construction ----

// "DBZH", "VRADH", ... by product code; otherwise the catalogue mnemonic, else "P{code}".
[[nodiscard]] model::FieldName field_name(int16_t product_code);
// A field of one-byte codes, `gates` per row, coded by the product's levels.
[[nodiscard]] model::Field u8_field(int16_t product_code, model::FieldName name, uint16_t packet_code,
                                    const std::optional<levels::DataLevels>& levels, uint32_t gates,
                                    std::vector<uint8_t> codes);
// A field over prepared storage with the attributes every Level III field carries.
[[nodiscard]] model::Field coded_field(int16_t product_code, model::FieldName name, uint16_t packet_code,
                                       const std::optional<levels::DataLevels>& levels, const Coding& coding,
                                       uint32_t gates, model::FieldData data);
// The model's integer coding of a Level III coding for codes of type T (codes past T dropped).
template <class T>
[[nodiscard]] model::IntCoding<T> int_coding(const Coding& coding);
[[nodiscard]] model::ExtraVariable per_ray_f32(std::string name, std::string long_name, std::string units,
                                               std::vector<float> values);
void push_parameters(model::Attrs& attrs, std::string name,
                     const std::vector<packets::generic::GenericParameter>& parameters);
void push_supplemental_scan(model::Sweep& sweep, uint16_t halfword_50, int16_t product_code);
void collect_text(const packets::Packet& packet, std::vector<uint16_t>& codes, std::vector<std::string>& texts);

// ---- Conversion ----

// One data array of the symbology block, borrowed from the product.
struct DataArray {
  struct Radial {
    const packets::RadialPacket* packet;
  };
  struct GenericRadial {
    const packets::GenericPacket* packet;
    const packets::generic::GenericRadialComponent* component;
    size_t component_index;
  };
  struct Raster {
    const packets::RasterPacket* packet;
  };
  struct DigitalPrecip {
    const packets::DigitalPrecipPacket* packet;
  };
  std::variant<Radial, GenericRadial, Raster, DigitalPrecip> value;
  size_t layer = 0;
};

[[nodiscard]] std::vector<DataArray> data_arrays(const Level3Product& product);
[[nodiscard]] mirvok_radar_base::Result<model::Volume, Level3Error> volume_frame(const Level3Product& product);
[[nodiscard]] mirvok_radar_base::Result<model::Sweep, Level3Error> array_sweep(const Level3Product& product,
                                                                               const DataArray& array);
[[nodiscard]] mirvok_radar_base::Result<model::Volume, Level3Error> to_volume(const Level3Product& product);
// The sweep of a raster or digital precipitation array (radar-centred raster, HRAP or 1/4 LFM
// grid, profile, intensity grid).
[[nodiscard]] mirvok_radar_base::Result<model::Sweep, Level3Error> grid_sweep(const Level3Product& product,
                                                                              const DataArray& array);
// The 1/16 LFM intensity grid of 100 x 100 boxes; packet code 0 for a Radar Coded Message.
[[nodiscard]] mirvok_radar_base::Result<model::Sweep, Level3Error> intensity_grid_sweep(const Level3Product& product,
                                                                                        uint16_t packet_code,
                                                                                        const std::vector<uint8_t>& grid);
// A Radar Coded Message without data arrays: its part A intensity runs on the 1/16 LFM grid.
[[nodiscard]] mirvok_radar_base::Result<model::Volume, Level3Error> radar_coded_message_volume(const Level3Product& product);

}  // namespace mirvok_radar_io_level3::volume
