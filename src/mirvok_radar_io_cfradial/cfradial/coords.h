// Numbers of a CfRadial file read as value lists (whole, optional, aligned to the time axis, per
// sweep), and range values turned into the model's range coordinate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/range_coord.h"
#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_core::DecodeBudget;
using mirvok_radar_core::model::RangeCoord;
using netcdf::NcFile;

inline constexpr double MISSING = -9999.0;
inline constexpr double F32_MAX = 3.4028234663852886e38;

[[nodiscard]] inline CfRadialError invalid(std::string message) { return CfRadialError::invalid(std::move(message)); }
// Charges the budget, the failure as a decode-limit error.
[[nodiscard]] Status charge(DecodeBudget& budget, uint64_t count, uint64_t size, std::string_view what);

// Every element of a numeric variable as a 64-bit float (no fill, scale or offset applied).
[[nodiscard]] Result<std::vector<double>> read_f64s(const NcFile& file, const std::string& name, DecodeBudget& budget);
// As read_f64s; every error but a decode limit counts as absent.
[[nodiscard]] Result<std::optional<std::vector<double>>> optional_f64s(const NcFile& file, const std::string& name,
                                                                       DecodeBudget& budget);
// One value per ray of a variable on the time dimension alone; anything else is absent.
[[nodiscard]] Result<std::optional<std::vector<double>>> aligned_time_values(const NcFile& file, const std::string& name,
                                                                             size_t time_dim, uint64_t time_len,
                                                                             DecodeBudget& budget);
// `count` optional texts, one per sweep, from a char (sweep, length) or string (sweep) variable.
[[nodiscard]] std::vector<std::optional<std::string>> read_sweep_strings(const NcFile& file, const std::string& name,
                                                                         size_t count);

[[nodiscard]] RangeCoord range_coordinate(std::span<const double> values, uint32_t gates);
[[nodiscard]] Result<RangeCoord> row_coordinate(std::span<const double> row, uint32_t gates);
[[nodiscard]] RangeCoord truncated(const RangeCoord& coordinate, uint32_t gates);

struct RayGeometry {
  enum class Kind : uint8_t { Keep, Use, Mixed };
  Kind kind = Kind::Keep;
  double first_center_m = 0.0;
  double spacing_m = 0.0;
};
[[nodiscard]] RayGeometry ray_geometry(const std::optional<std::vector<double>>& start_ranges,
                                       const std::optional<std::vector<double>>& gate_spacings, uint64_t first_ray,
                                       uint64_t last_ray, const RangeCoord& coordinate);

[[nodiscard]] std::optional<float> numeric_f32_at(const std::optional<std::vector<double>>& list, size_t i);
[[nodiscard]] std::optional<uint16_t> numeric_u16_at(const std::optional<std::vector<double>>& list, size_t i);
[[nodiscard]] std::optional<uint8_t> numeric_u8_at(const std::optional<std::vector<double>>& list, size_t i);

// Text helpers shared by the CfRadial readers.
[[nodiscard]] std::string trim(std::string_view s);
[[nodiscard]] std::string lower(std::string_view s);

}  // namespace mirvok_radar_io_cfradial::cfradial
