// Column sampling: a volume seen as a stack of tilts, each prepared once (`CutColumn`) so that
// the value above a point given by azimuth and ground distance costs two binary searches and one
// gate read. Heights and distances use the 4/3 effective earth radius.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_map::volumetric {

using mirvok_radar_core::model::Field;
using mirvok_radar_core::model::Quantity;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;

// Effective earth radius (4/3 of 6371 km), its square and its double.
inline constexpr double EARTH_R = 8494666.666666666;
inline constexpr double EARTH_R2 = 72159361777777.77;
inline constexpr double EARTH_2R = 16989333.333333332;
inline constexpr double DEG = 0.017453292519943295;

// Height above the radar and ground distance of a point at slant range r (m) and elevation
// `el_deg` on the 4/3-earth beam model.
struct BeamPoint {
  double height;
  double ground;
};
[[nodiscard]] BeamPoint beam_point(double r, double el_deg);

// The azimuth reduced into [0, 360) by the floating-point remainder.
[[nodiscard]] float reduce_azimuth(float a);

struct RayEntry {
  float azimuth;  // degrees in [0, 360)
  uint32_t ray;
};

// The rays of a tilt sorted by azimuth, with the farthest angle a ray lends its value to: 1.5 ×
// the median spacing of neighbouring rays, so a sector tilt says nothing outside its sector.
struct AzimuthIndex {
  std::vector<RayEntry> rays;  // stable sort by azimuth, total order; never empty
  float reach_deg = 0.0f;

  // Rays below min(rows, sweep's azimuth count) with a finite azimuth; none when no ray is left.
  [[nodiscard]] static std::optional<AzimuthIndex> build(const Sweep& sweep, uint32_t rows);
  // The entry nearest to `a` (reduced degrees): the upper neighbour only when strictly nearer;
  // none when it lies farther than the reach.
  [[nodiscard]] std::optional<uint32_t> nearest(float a) const;
};

// The gate whose ground distance is nearest to x (the lower one on a tie); none before the
// first gate by more than half a gate, or beyond the last one (`past_end` allows half a gate
// past it too and takes the half-gate as an absolute value).
[[nodiscard]] std::optional<uint32_t> nearest_gate(std::span<const double> ground, double x, bool past_end);

// Whether the volume's tilt angles come from the fixed angle (every format but Level II).
[[nodiscard]] bool uses_fixed_angle(const Volume& volume);
// The elevation of the first ray when `use_fixed_angle` is false and there is one, else the
// fixed angle.
[[nodiscard]] float tilt_angle(const Sweep& sweep, bool use_fixed_angle);

[[nodiscard]] bool is_column_tilt(const Sweep& sweep);
[[nodiscard]] std::optional<size_t> column_base_sweep(const Volume& volume);

struct ColumnSample {
  float value;
  double beam_height;
};

// Height and value above one point of one tilt.
struct ProfilePoint {
  double height;
  float value;
};

struct CutColumn {
  AzimuthIndex azimuths;
  std::vector<double> ground_distance;  // per field gate, m
  std::vector<double> beam_height;      // per field gate, m above the radar
  const Field* field = nullptr;         // borrowed from the volume
  float elevation = 0.0f;

  [[nodiscard]] static std::optional<CutColumn> make(bool use_fixed_angle, const Sweep& sweep, const Field& field);
  [[nodiscard]] std::span<const RayEntry> rays_by_azimuth() const { return azimuths.rays; }
  [[nodiscard]] std::optional<ColumnSample> sample(float azimuth, double ground_distance) const;
};

// One column per sweep that has a reflectivity field and prepares, stably sorted by elevation.
[[nodiscard]] std::vector<CutColumn> reflectivity_columns(const Volume& volume);

// The samples of every column at (azimuth, ground distance), stably sorted by height.
[[nodiscard]] std::vector<ProfilePoint> column_profile(std::span<const CutColumn> columns, float azimuth,
                                                       double ground_distance);

// A new 32-bit float field laid out like `layout`: the name parsed, the given quantity,
// polarization unspecified, a units attribute and nothing else.
[[nodiscard]] Field f32_field_like(const Field& layout, std::string_view name, Quantity quantity,
                                   std::string_view units, std::vector<float> values);

// The frame of every column product: the base sweep's reflectivity field, an azimuth per base
// ray and a ground distance per base gate, and each column's values with the gate and ray it
// samples for every base gate and ray (computed once, as `CutColumn::sample` would per cell).
class ColumnGrid {
 public:
  [[nodiscard]] static std::optional<ColumnGrid> make(const Volume& volume);

  [[nodiscard]] const Field& base_field() const { return *base_field_; }
  [[nodiscard]] uint32_t rows() const { return base_field_->rows; }
  [[nodiscard]] uint32_t gates() const { return base_field_->gates; }

  // Calls fn(row, gate, profile) for every cell whose ray has an azimuth, rows in parallel;
  // profile points are sorted by height. fn writes only its own cell.
  template <class Fn>
  void for_each_profile(Fn&& fn) const;

 private:
  struct Prepared {
    const Field* field = nullptr;
    std::vector<double> height;         // per column gate
    std::vector<int64_t> gate_of_base;  // per base gate: column gate or −1
    std::vector<int64_t> ray_of_base;   // per base ray: column ray or −1
  };
  void run_rows(void (*row_fn)(const void*, const ColumnGrid&, uint32_t, std::vector<ProfilePoint>&),
                const void* ctx) const;

  const Field* base_field_ = nullptr;
  std::vector<float> azimuth_;  // per base ray, NaN without one
  std::vector<Prepared> columns_;

 public:
  // The profile of one cell (row with a finite azimuth), into `out`.
  void profile(uint32_t row, uint32_t gate, std::vector<ProfilePoint>& out) const;
  [[nodiscard]] bool row_has_azimuth(uint32_t row) const;
};

template <class Fn>
void ColumnGrid::for_each_profile(Fn&& fn) const {
  using F = std::remove_reference_t<Fn>;
  run_rows(
      [](const void* ctx, const ColumnGrid& grid, uint32_t row, std::vector<ProfilePoint>& scratch) {
        F& f = *static_cast<F*>(const_cast<void*>(ctx));
        for (uint32_t g = 0; g < grid.gates(); ++g) {
          grid.profile(row, g, scratch);
          f(row, g, std::span<const ProfilePoint>(scratch));
        }
      },
      static_cast<const void*>(&fn));
}

}  // namespace mirvok_radar_map::volumetric
