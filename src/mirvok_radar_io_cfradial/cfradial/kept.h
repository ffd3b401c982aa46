// What a CfRadial file holds beyond the model's slots: attribute values in the model's form,
// variables kept as extra variables (whole, cut to a sweep's rays, or one sweep's entry), the
// attribute lists of slotted variables, and the budget charge of all kept content.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ExtraVariable;

[[nodiscard]] AttrValue attr_value(const netcdf3::NcValue& value);
[[nodiscard]] mirvok_radar_core::model::Attrs attrs_of(const netcdf3::NcAttrs& attrs);
[[nodiscard]] std::optional<ArrayBuf> slice_buf(const netcdf::NcArray& array, size_t start, size_t end);

// The values of a variable about to be kept, charged to the budget at their declared size
// before they are read (a file of many large compressed variables cannot exhaust memory). A
// read error gives none; only the budget fails.
[[nodiscard]] Result<std::optional<netcdf::NcArray>> read_kept(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                               mirvok_radar_core::DecodeBudget& budget);

struct RowRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
// The variable (or its rows `first` to `last` along its first dimension) as an extra variable.
[[nodiscard]] std::optional<ExtraVariable> extra_variable(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                          const netcdf::NcArray& array, std::optional<RowRange> rows);
[[nodiscard]] Result<std::optional<ExtraVariable>> extra_variable(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                                  std::optional<RowRange> rows,
                                                                  mirvok_radar_core::DecodeBudget& budget);
// The entry of sweep `sweep` of a variable whose first dimension counts sweeps.
[[nodiscard]] std::optional<ExtraVariable> sweep_scalar_variable(const netcdf::NcFile& file, const netcdf::NcVar& var,
                                                                 const netcdf::NcArray& array, uint64_t sweep);

[[nodiscard]] std::set<std::string> kept_names(const mirvok_radar_core::model::Volume& volume);
[[nodiscard]] std::vector<mirvok_radar_core::model::VariableAttrs> slotted_variable_attrs(
    const netcdf::NcFile& file, const std::string& group, const std::function<bool(const netcdf::NcVar&)>& exclude);
[[nodiscard]] Status charge_passthrough(const mirvok_radar_core::model::Volume& volume,
                                        mirvok_radar_core::DecodeBudget& budget);

// The file's variables sorted by their position in the file.
[[nodiscard]] std::vector<const netcdf::NcVar*> in_file_order(const netcdf::NcFile& file);

}  // namespace mirvok_radar_io_cfradial::cfradial
