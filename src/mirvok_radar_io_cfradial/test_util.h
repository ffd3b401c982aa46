// Test helpers: real sample files, their classic copies made with nccopy, and decoding them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "mirvok_radar_io_cfradial/cfradial.h"
#include "mirvok_radar_io_cfradial/cfradial2.h"

namespace mirvok_radar_io_cfradial::testing {

inline std::filesystem::path shared_data() { return MIRVOK_SHARED_DATA_DIR; }

inline std::vector<std::byte> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(c.size());
  std::memcpy(out.data(), c.data(), c.size());
  return out;
}

// A classic copy ("classic" or "64-bit-offset") of a netCDF file in the temporary directory, or
// none when nccopy is not available.
inline std::optional<std::filesystem::path> classic_copy(const std::filesystem::path& src, const std::string& kind) {
  const auto dir = std::filesystem::temp_directory_path() / "mirvok_cfradial_tests";
  std::filesystem::create_directories(dir);
  const auto out = dir / (src.stem().string() + "." + kind + ".nc");
  if (std::filesystem::exists(out)) return out;
  const auto tmp = dir / (src.stem().string() + "." + kind + "." + std::to_string(::getpid()) + ".tmp");
  const std::string cmd = "nccopy -k " + kind + " '" + src.string() + "' '" + tmp.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::filesystem::rename(tmp, out);
  return out;
}

// Decodes a whole file the way the router does: classic files through the header reader,
// netCDF-4 files through the HDF5 reader and the layout check (CfRadial 1 or 2).
inline Result<mirvok_radar_core::model::Volume> decode_bytes(const std::vector<std::byte>& bytes) {
  if (bytes.size() >= 3 && bytes[0] == std::byte{'C'}) {
    MIRVOK_TRY_ASSIGN(auto view, netcdf::read_classic(bytes));
    return cfradial::decode_file(view);
  }
  auto h5 = mirvok_radar_hdf5::file::H5File::open_with(bytes);
  if (!h5) return mirvok_radar_base::fail(CfRadialError::from_hdf5(h5.error()));
  auto nc = mirvok_radar_hdf5::netcdf4::NcFile::from_hdf5(std::move(*h5));
  if (!nc) return mirvok_radar_base::fail(CfRadialError::from_hdf5(nc.error()));
  if (cfradial_layout(*nc) == CfRadialLayout::Version2) return cfradial2::decode(*nc);
  return cfradial::decode_netcdf4(*nc);
}

}  // namespace mirvok_radar_io_cfradial::testing
