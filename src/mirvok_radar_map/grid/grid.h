// Cartesian gridding: the gates of one or more volumes weighted onto a regular (z, y, x) box of
// cells about a geographic origin (4/3-earth beam model, azimuthal equidistant projection on a
// sphere of 6370997 m), one single-precision value per cell or NaN where no gate reaches it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_map::grid {

using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Volume;

struct GridGeometry {
  std::optional<std::array<double, 3>> origin;      // latitude, longitude, altitude
  std::array<size_t, 3> shape{};                    // nz, ny, nx
  std::array<std::pair<double, double>, 3> limits;  // (lower, upper) for z, y, x
};

struct RoiConstant {
  float radius;
};
struct RoiDistance {
  float height_factor;
  float range_factor;
  float min_radius;
};
struct RoiBeam {
  float z_scale;
  float y_scale;
  float x_scale;
  float beam_count;
  float beam_spacing;
  float min_radius;
};
using RoiSpec = std::variant<RoiConstant, RoiDistance, RoiBeam>;

enum class GridWeighting : uint8_t { Barnes2, Barnes, Cressman, Nearest };

struct GridParams {
  RoiSpec roi = RoiConstant{500.0f};
  std::array<float, 3> distance_factors{1.0f, 1.0f, 1.0f};  // z, y, x
  GridWeighting weighting = GridWeighting::Barnes2;
};

// The radius of influence at a point of the grid frame, nearest radar first.
struct RoiFunction {
  std::vector<std::array<float, 3>> offsets;  // (z, y, x) of each radar
  RoiSpec spec;
  float beam_factor = 0.0f;

  [[nodiscard]] static RoiFunction make(RoiSpec spec, std::vector<std::array<float, 3>> offsets);
  [[nodiscard]] float radius(float z, float y, float x) const;
};

// Forward and inverse azimuthal equidistant projection about (lat0, lon0), degrees and metres.
[[nodiscard]] std::pair<double, double> aeqd_forward(double lat0, double lon0, double lat, double lon);
[[nodiscard]] std::pair<double, double> aeqd_inverse(double lat0, double lon0, double x, double y);

struct GridField {
  FieldName name;
  std::vector<float> values;  // (iz × ny + iy) × nx + ix
};

struct CartesianGrid {
  std::vector<double> z;
  std::vector<double> y;
  std::vector<double> x;
  std::vector<GridField> fields;
  std::vector<float> roi;
  std::array<size_t, 3> shape{};
  std::array<double, 3> origin{};
};

// Gate-cell visits a field may cost: far above any real grid, so a radius or level spacing that
// would make every gate visit most cells fails at once instead of running for hours.
inline constexpr uint64_t MAX_GATE_CELL_VISITS = uint64_t{1} << 34;
inline constexpr uint64_t MAX_GRID_CELLS = uint64_t{1} << 28;

struct GridError {
  enum class Kind : uint8_t { NoVolumes, EmptyDimension, TooManyCells, NonFinite, MissingPosition, TooMuchWork };
  Kind kind = Kind::NoVolumes;
  std::array<size_t, 3> shape{};  // EmptyDimension
  uint64_t count = 0;             // TooManyCells: cells; TooMuchWork: visits
  size_t volume = 0;              // MissingPosition

  [[nodiscard]] std::string message() const;
};

[[nodiscard]] mirvok_radar_base::Result<CartesianGrid, GridError> grid_from_volumes(
    std::span<const Volume* const> volumes, std::span<const FieldName> fields, const GridGeometry& geometry,
    const GridParams& params);

}  // namespace mirvok_radar_map::grid
