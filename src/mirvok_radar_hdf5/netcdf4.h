// The netCDF-4 view of an opened HDF5 file: groups with dimensions, variables with named
// dimensions (dimension scales, DIMENSION_LIST, phony dimensions) and visible attributes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/file.h"

namespace mirvok_radar_hdf5::netcdf4 {

enum class NcType : uint8_t { Byte, UByte, Char, Short, UShort, Int, UInt, Int64, UInt64, Float, Double, String, Other };

[[nodiscard]] NcType nc_type_of(const datatype::Datatype& t);
// netCDF's CDL name of the type ("byte", "ubyte", "char", ..., "string"), "other" for Other.
[[nodiscard]] const char* nc_type_name(NcType t);

struct NcDim {
  std::string name;
  std::string group;
  uint64_t len = 0;
  bool unlimited = false;
};

struct NcVariable {
  std::string name;
  std::string path;
  std::vector<size_t> dims;
  std::vector<uint64_t> shape;
  std::vector<file::Attribute> attributes;
  datatype::Datatype datatype;
  NcType nc_type = NcType::Other;
};

struct NcGroup {
  std::string name;
  std::string path;
  std::vector<size_t> dims;
  std::vector<NcVariable> variables;
  std::vector<file::Attribute> attributes;
  std::vector<std::string> groups;

  [[nodiscard]] const NcVariable* variable(std::string_view name) const;
};

struct NcFile {
  file::H5File file;
  std::vector<NcGroup> groups;
  std::vector<NcDim> dims;
  std::optional<std::string> properties;
  bool nc3_strict = false;
  std::map<std::string, size_t> group_index;

  [[nodiscard]] static error::Result<NcFile> from_hdf5(file::H5File file);
  [[nodiscard]] const NcGroup* group(const std::string& path) const;
};

// The attributes a netCDF reader shows: the bookkeeping ones of the conventions dropped.
[[nodiscard]] std::vector<file::Attribute> visible(const std::vector<file::Attribute>& attributes);
// Whether an opened HDF5 file follows the netCDF-4 conventions.
[[nodiscard]] bool is_netcdf4(const file::H5File& file);

}  // namespace mirvok_radar_hdf5::netcdf4
