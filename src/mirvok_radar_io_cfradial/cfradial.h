// CfRadial 1 reading: a classic file's view or the root group of a netCDF-4 file decoded into one
// sealed volume, and the classification of netCDF-4 files as CfRadial 1, CfRadial 2 or neither.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_hdf5/netcdf4.h"
#include "mirvok_radar_io_cfradial/error.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial {

namespace cfradial {

using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::Volume;

[[nodiscard]] Result<Volume> decode_file(const netcdf::NcFile& file);
// A netCDF-4 file read as CfRadial 1 through its root group.
[[nodiscard]] Result<Volume> decode_netcdf4(const mirvok_radar_hdf5::netcdf4::NcFile& file);
// Records the netCDF-4 container on a decoded volume and keeps the file's "_NCProperties".
void note_netcdf4_container(Volume& volume, const mirvok_radar_hdf5::netcdf4::NcFile& file, std::string_view tag);

struct SweepRays {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
[[nodiscard]] Status check_disjoint_sweeps(std::span<const std::optional<SweepRays>> ranges);
[[nodiscard]] double fallback_fixed_angle(bool is_rhi, std::span<const double> azimuths, std::span<const double> elevations);
[[nodiscard]] bool scan_leg_allows_quantity(const std::optional<std::string>& moment_coverage, Quantity quantity);

}  // namespace cfradial

enum class CfRadialLayout : uint8_t { Version1 = 0, Version2 = 1, Neither = 2 };
[[nodiscard]] CfRadialLayout cfradial_layout(const mirvok_radar_hdf5::netcdf4::NcFile& file);

namespace cfradial2 {
// The sweep number of a group name "sweep_<unsigned 32-bit decimal>".
[[nodiscard]] std::optional<uint32_t> sweep_number_of(std::string_view name);
}  // namespace cfradial2

}  // namespace mirvok_radar_io_cfradial
