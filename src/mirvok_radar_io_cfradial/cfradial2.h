// CfRadial 2 / FM301 reading: a netCDF-4 tree of sweep groups and instrument groups decoded into
// one sealed volume, with content the model has no slot for kept under dotted names.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_hdf5/netcdf4.h"
#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial2 {

using mirvok_radar_core::DecodeBudget;
using mirvok_radar_core::model::Attrs;
using mirvok_radar_core::model::ExtraVariable;
using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::RadarCalibration;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;
namespace h5nc = mirvok_radar_hdf5::netcdf4;

[[nodiscard]] Result<Volume> decode(const h5nc::NcFile& file);
[[nodiscard]] Result<Sweep> decode_sweep(const h5nc::NcFile& file, const netcdf::NcFile& view, const std::string& path,
                                         uint32_t index, std::optional<double> root_fixed_angle,
                                         const std::vector<double>& frequencies, const Instant& reference,
                                         DecodeBudget& budget);

// The absolute path of a child group listed by the netCDF-4 view (a name or a path).
[[nodiscard]] std::string child_path(const std::string& parent, const std::string& child);

// The ray dimension of a group: the one dimension of "time", else the first of "azimuth".
[[nodiscard]] std::optional<std::pair<size_t, uint64_t>> ray_dimension(const netcdf::NcFile& view);
// The view of a group when the file has it.
[[nodiscard]] Result<std::optional<netcdf::NcFile>> group_view(const h5nc::NcFile& file, const std::string& path);
// The first element of a numeric variable when finite and not its fill value.
[[nodiscard]] std::optional<double> scalar(const netcdf::NcFile& view, const std::string& name);
// A variable's text, else the group attribute of that name.
[[nodiscard]] std::optional<std::string> text(const netcdf::NcFile& view, const std::string& name);

// The calibrations of a "radar_calibration" group and the variables used for them.
[[nodiscard]] std::pair<std::vector<RadarCalibration>, std::vector<std::string>> calibration(const netcdf::NcFile& view,
                                                                                            const Instant& reference);
// The frequencies a group's "frequency" variable along the dimension "frequency" declares.
[[nodiscard]] std::optional<std::vector<double>> sweep_frequency_hz(const netcdf::NcFile& view);

// Appends the group's variables not among `known` to `extras` (named prefix + name, or
// group.name when that name is taken); their values are charged to the budget.
[[nodiscard]] Status keep_variables(const netcdf::NcFile& view, const std::vector<std::string>& known,
                                    const std::string& prefix, const std::string& group, std::vector<ExtraVariable>& extras,
                                    DecodeBudget& budget);
void keep_group_attrs(const netcdf3::NcAttrs& attrs, const std::string& group, Attrs& target);
[[nodiscard]] Status keep_group_tree(const h5nc::NcFile& file, const std::string& path, const std::string& name,
                                     std::vector<ExtraVariable>& extras, Attrs& attrs, unsigned depth,
                                     DecodeBudget& budget);

}  // namespace mirvok_radar_io_cfradial::cfradial2
