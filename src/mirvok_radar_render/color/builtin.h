// The built-in colour tables: one per colour family, the tables of validation moments
// (among them the difference tables) and the fallback for a table that cannot be assembled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_render/color/table.h"

namespace mirvok_radar_render::color {

// The family numbers, in slot order.
inline constexpr std::array<uint8_t, 8> FAMILIES = {0, 1, 2, 3, 4, 11, 12, 13};

class ColorTableSet {
 public:
  // The eight default tables, built anew.
  [[nodiscard]] static ColorTableSet make_default();

  // The table of a family; family numbers that name no slot give the generic table (13).
  [[nodiscard]] const ColorTable& table(uint8_t family) const;
  // Puts `table` into the family's slot (the generic slot for a number that names none).
  void replace(uint8_t family, ColorTable table);

  friend bool operator==(const ColorTableSet&, const ColorTableSet&) = default;

 private:
  [[nodiscard]] static size_t slot(uint8_t family);
  explicit ColorTableSet(std::array<std::optional<ColorTable>, 8> t) : tables_(std::move(t)) {}
  std::array<std::optional<ColorTable>, 8> tables_;
};

// The family of a field by its quantity, then by a few uncorrected-reflectivity names.
[[nodiscard]] uint8_t color_family(mirvok_radar_core::model::Quantity quantity,
                                   const mirvok_radar_core::model::FieldName& name);
// The same for a field, and a field of no quantity class of its own (a derived product, or one
// read back from a file that does not name its quantity) whose units are dBZ is a reflectivity:
// composite, low-level composite and corrected reflectivities draw with the reflectivity table.
[[nodiscard]] uint8_t color_family(const mirvok_radar_core::model::Field& field);

// The table of a validation moment id (trimmed, ASCII upper-cased); none for any other id.
[[nodiscard]] std::optional<ColorTable> validation_table_for_moment_id(std::string_view id);

[[nodiscard]] ColorTable invalid_table_fallback();

[[nodiscard]] ColorTable builtin_reflectivity_table();
[[nodiscard]] ColorTable builtin_velocity_table();
[[nodiscard]] ColorTable builtin_spectrum_width_table();
[[nodiscard]] ColorTable builtin_correlation_coefficient_table();
[[nodiscard]] ColorTable builtin_differential_reflectivity_table();
[[nodiscard]] ColorTable builtin_differential_phase_table();
[[nodiscard]] ColorTable builtin_specific_differential_phase_table();
[[nodiscard]] ColorTable builtin_generic_table();
[[nodiscard]] ColorTable builtin_quality_fraction_table();

}  // namespace mirvok_radar_render::color
