// CfRadial 1 ragged storage: fields on "n_points" with per-ray gate counts and start indices,
// gathered into rectangular rows padded with a fill value.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

struct Ragged {
  std::vector<uint64_t> n_gates;
  std::vector<uint64_t> start;
  uint64_t points = 0;

  [[nodiscard]] static Result<Ragged> read(const netcdf::NcFile& file, size_t time_dim, uint64_t time_len,
                                           uint64_t points, uint64_t range_len, mirvok_radar_core::DecodeBudget& budget);
  [[nodiscard]] uint64_t sweep_gates(uint64_t first, uint64_t last) const;
  // Rows `first` to `last` of `gates` values each, and whether the pad needs a default fill.
  [[nodiscard]] Result<std::pair<netcdf::NcArray, bool>> gather(const netcdf::NcArray& array, uint64_t first,
                                                                uint64_t last, uint64_t gates, const netcdf::NcVar& var,
                                                                mirvok_radar_core::DecodeBudget& budget) const;
};

}  // namespace mirvok_radar_io_cfradial::cfradial
