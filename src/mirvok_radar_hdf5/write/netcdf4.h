// The netCDF-4 writer: a model of groups with dimensions, variables and attributes, laid onto
// the HDF5 writer with the netCDF-4 conventions (root _NCProperties, dimension scales with
// CLASS / NAME / _Netcdf4Dimid / DIMENSION_LIST / REFERENCE_LIST, coordinate variables as
// their dimension's scale, the _nc4_non_coord_ prefix, _FillValue as the dataset fill value).
// The model holds no unlimited dimensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_hdf5/write/error.h"
#include "mirvok_radar_hdf5/write/value.h"

namespace mirvok_radar_hdf5::write::netcdf4 {

// An attribute value: character data, a list of strings, or a numeric array (I8 to F64).
struct NcAttr {
  struct Text {
    std::string text;
  };
  struct Strings {
    std::vector<std::string> texts;
  };
  struct Array {
    Data data;
  };
  std::variant<Text, Strings, Array> v;

  static NcAttr text(std::string t) { return NcAttr{Text{std::move(t)}}; }
  static NcAttr strings(std::vector<std::string> t) { return NcAttr{Strings{std::move(t)}}; }
  static NcAttr array(Data d) { return NcAttr{Array{std::move(d)}}; }
};

using NcAttrs = std::vector<std::pair<std::string, NcAttr>>;

struct Chunking {
  std::vector<std::uint64_t> chunk;
  std::optional<std::uint32_t> deflate;
  bool shuffle = false;
};

struct NcVariable {
  std::string name;
  std::vector<std::string> dims;  // slowest first
  NcAttrs attrs;
  std::optional<Chunking> chunking;
  Data values;  // all elements, row-major
};

struct Group {
  std::optional<std::size_t> parent;  // none for the root
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> dims;
  std::vector<NcVariable> variables;
  NcAttrs attrs;
  std::vector<std::size_t> children;  // group indexes, in order
};

// Group 0 is the root. Callers append child groups and record them in their parent's list.
struct NcWriter {
  std::vector<Group> groups{Group{}};
  std::string properties;  // text of the root _NCProperties attribute

  // Builds and serialises the whole file; all or nothing. Consumes the model.
  [[nodiscard]] mirvok_radar_base::Result<std::vector<std::uint8_t>, WriteError> finish() &&;
};

// The netCDF name rule: non-empty; first character an ASCII letter or digit, "_" or non-ASCII;
// no "/", no control character (below 0x20, 0x7F to 0x9F); no trailing blank.
[[nodiscard]] bool is_valid_name(std::string_view name);

// The name rule, the names netCDF-4 reserves, and duplicates in `existing`.
[[nodiscard]] mirvok_radar_base::Status<WriteError> check_attr(std::string_view name, const NcAttrs& existing);

// The HDF5 value an attribute is written as.
[[nodiscard]] mirvok_radar_base::Result<Value, WriteError> attr_value(const NcAttr& attr);

}  // namespace mirvok_radar_hdf5::write::netcdf4
