// One CfRadial moment variable turned into a model field: value storage and coding from the CF
// packing and quality attributes, name and quantity, descriptive attributes, the rest kept.
#pragma once

#include <optional>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::FieldData;

// Elements [start, end) of `data`, `gates` per row. None for string data (not a field).
[[nodiscard]] Result<std::optional<Field>> build_field(const netcdf::NcVar& variable, const netcdf::NcArray& data,
                                                       size_t start, size_t end, uint32_t gates,
                                                       mirvok_radar_core::DecodeBudget& budget);
// The same, taking the array's storage instead of copying it when the elements are all of it.
[[nodiscard]] Result<std::optional<Field>> build_field(const netcdf::NcVar& variable, netcdf::NcArray&& data,
                                                       size_t start, size_t end, uint32_t gates,
                                                       mirvok_radar_core::DecodeBudget& budget);
// An attribute as numbers; negative values become v + 2^bits for unsigned data.
[[nodiscard]] std::optional<std::vector<double>> attr_codes(const netcdf3::NcValue& value, bool is_unsigned, unsigned bits);
// Sets the netCDF default fill of the storage type where the storage has no fill.
void default_fill(FieldData& storage);

}  // namespace mirvok_radar_io_cfradial::cfradial
