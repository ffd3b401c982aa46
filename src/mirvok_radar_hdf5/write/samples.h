// Sample files of the HDF5 and netCDF-4 writers covering every kind of value, storage, filter,
// attribute, group form and netCDF-4 convention the writers support. Test code only: built into
// the hdf5 test binary (round trip through the reader) and into the hdf5_write_samples tool
// (files for the h5py / netCDF4 / h5dump / ncdump oracle suite), never into the library.
// Every value follows a formula the Python side recomputes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_hdf5/write/error.h"
#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_hdf5::write::samples {

template <class T>
using Result = mirvok_radar_base::Result<T, WriteError>;

// Attributes of every kind, one dataset per numeric type, the storage forms, strings, booleans,
// a compound, references and groups of many / long / non-ASCII link names.
[[nodiscard]] Result<Writer> types();
// Chunked datasets: deflate, shuffle, fill values in edge chunks, one- to three-level B-trees.
[[nodiscard]] Result<Writer> chunked();
// Variable-length strings over several global heap collections.
[[nodiscard]] Result<Writer> heap();
// A netCDF-4 file: coordinate and non-coordinate variables, a child group, attributes.
[[nodiscard]] Result<netcdf4::NcWriter> netcdf();

// One dataset of the random sample and what was written into it.
struct RandomDataset {
  std::string name;
  std::string dtype;  // numpy dtype: "<f4", "<i2", "<u1", "<f8"
  std::vector<std::uint64_t> dims;
  std::vector<std::uint64_t> chunk;
  std::optional<std::uint32_t> deflate;
  bool shuffle = false;
  std::string fill_text;                  // "none" without a fill value
  std::vector<std::uint8_t> fill_bytes;   // the fill element, empty without one
  std::vector<std::uint8_t> raw;          // all elements, little-endian, row-major
};

struct RandomSample {
  Writer writer;
  std::vector<RandomDataset> datasets;
};

// 60 chunked datasets of random shapes, chunk shapes, types and filters (fixed seed).
[[nodiscard]] Result<RandomSample> random();

}  // namespace mirvok_radar_hdf5::write::samples
