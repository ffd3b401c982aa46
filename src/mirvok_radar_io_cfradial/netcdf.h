// The netCDF view every CfRadial decoder reads: dimensions, global attributes and variables of a
// classic file or of one netCDF-4 group, with the reading of a variable's values. A view borrows
// the classic file's bytes or the opened HDF5 file; both must outlive it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_hdf5/netcdf4.h"
#include "mirvok_radar_io_cfradial/netcdf3.h"

namespace mirvok_radar_io_cfradial::netcdf {

using netcdf3::NcArray;
using netcdf3::NcAttrs;
using netcdf3::NcDim;
using netcdf3::NcVar;

using Backend = std::variant<netcdf3::Nc3File, const mirvok_radar_hdf5::file::H5File*>;

struct NcFile {
  Backend backend;
  std::vector<NcDim> dims;
  NcAttrs attrs;
  std::map<std::string, NcVar> vars;  // by name, byte-wise order

  [[nodiscard]] const NcVar* var(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
  }
  // The position of the first dimension of that exact name.
  [[nodiscard]] std::optional<size_t> dim(std::string_view name) const;
  [[nodiscard]] uint64_t dim_len(size_t position) const { return position < dims.size() ? dims[position].len : 0; }

  // All values of the variable, flattened row-major.
  [[nodiscard]] Result<NcArray> read_var(const std::string& name) const;
  [[nodiscard]] Result<NcArray> read_var(const NcVar& var) const;

  // The view of one group of a netCDF-4 file ("/" for the root); the file must outlive it.
  [[nodiscard]] static Result<NcFile> netcdf4_group(const mirvok_radar_hdf5::netcdf4::NcFile& file,
                                                    const std::string& path);
};

// Classic header reading: the header of a CDF-1 or CDF-2 file as a view over its bytes. The
// decoded attribute values are charged to `budget` (by default a fresh 1 GiB one).
[[nodiscard]] Result<NcFile> read_classic(netcdf3::Bytes bytes, mirvok_radar_core::DecodeBudget& budget);
[[nodiscard]] Result<NcFile> read_classic(netcdf3::Bytes bytes);

// Bytes of one slab of a classic variable (the whole variable, or one record).
[[nodiscard]] Result<uint64_t> slab_bytes(const NcFile& file, const netcdf3::Nc3File& nc3, const NcVar& var);

// Decoded HDF5 values as an array; `name` feeds messages.
[[nodiscard]] Result<NcArray> array(mirvok_radar_hdf5::values::Values values, const std::string& name);
// Variable-length values split into per-element lengths and flattened elements.
[[nodiscard]] Result<std::pair<NcArray, NcArray>> vlen_parts(mirvok_radar_hdf5::values::Values values,
                                                             const std::string& name);

// HDF5 attribute values onto attribute lists.
[[nodiscard]] NcAttrs attributes(const std::vector<mirvok_radar_hdf5::file::Attribute>& list);
[[nodiscard]] std::optional<netcdf3::NcValue> value(const mirvok_radar_hdf5::values::Values& values);
void spread(const std::string& name, const mirvok_radar_hdf5::values::Values& values, NcAttrs& attrs, unsigned depth);

}  // namespace mirvok_radar_io_cfradial::netcdf
