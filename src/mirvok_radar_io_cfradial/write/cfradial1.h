// The CfRadial 1 writer: one volume as a classic netCDF file (64-bit offsets, no record
// dimension), sweeps and rays in time order, every sweep laid onto one range coordinate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_cfradial/write/netcdf3.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;

// The place of one sweep on the range dimension: gate g covers cells start + g × step up to
// start + (g + 1) × step − 1.
struct SweepGrid {
  uint64_t kind = 1;  // 1: uniform cells; 0: explicit centres
  double first_m = 0.0;
  double spacing_m = 0.0;
  std::vector<double> centres;
  uint64_t start = 0;
  uint64_t step = 1;
  uint64_t cells = 1;
};

struct Grid {
  std::vector<SweepGrid> sweeps;
  uint64_t n_range = 2;
  bool per_sweep = false;
  bool ragged = false;

  [[nodiscard]] static WResult<Grid> make(std::span<const Sweep> sweeps);
  // Stored gate cells over all rays (saturating).
  [[nodiscard]] uint64_t cells(std::span<const Sweep> sweeps) const;
};

struct TimeOrder {
  std::vector<size_t> sweeps;
  std::vector<std::vector<size_t>> rays;  // in sweep order
  [[nodiscard]] bool identity() const;
};

// Sweeps by their earliest finite ray time; rays by time only in the ragged layout.
[[nodiscard]] TimeOrder time_order(const Volume& volume);
// The volume with sweeps and rays moved into `order`; sweeps that moved keep their number in a
// "sweep_number" attribute.
[[nodiscard]] WResult<Volume> reorder(const Volume& volume, const TimeOrder& order);

// `Int` when x is whole and fits 32 bits, else `Double`.
[[nodiscard]] Nc3Values int_or_double(double x);
[[nodiscard]] Nc3Values attr_values(const mirvok_radar_core::model::AttrValue& value);
[[nodiscard]] Nc3Values array_values(const mirvok_radar_core::model::ArrayBuf& values);
// Keeps the first attribute of each name.
void dedupe(Nc3Attrs& attrs);
[[nodiscard]] Nc3Values text(std::string_view s);

[[nodiscard]] WResult<std::vector<uint8_t>> write_cfradial1(const Volume& volume);

}  // namespace mirvok_radar_io_cfradial::write
