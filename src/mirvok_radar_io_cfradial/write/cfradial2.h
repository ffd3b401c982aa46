// The FM301 (CfRadial 2) writer: the volume's FM301 view ("wmo" flavour, ray dimension "time")
// mapped one to one onto the netCDF-4 writer, with free fill codes for gappy integer fields and
// the field variables chunked, shuffled and deflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_io_cfradial/write/error.h"

namespace mirvok_radar_io_cfradial::write {

struct Fm301WriteOptions {
  uint32_t deflate = 1;  // nonzero: chunk and compress the field variables
  uint32_t level = 4;    // above 9 is written as 9
  bool passthrough_all = true;
};

inline constexpr uint64_t FM301_MAX_GATES = 16384;
inline constexpr uint64_t FM301_MAX_FIELD_BYTES = 1073741824;

[[nodiscard]] WResult<std::vector<uint8_t>> write_cfradial2(const mirvok_radar_core::model::Volume& volume,
                                                            const Fm301WriteOptions& options);

// Adds one FM301 group's dimensions, attributes, variables and (recursively) child groups to
// writer group `group_index`.
[[nodiscard]] WStatus write_group(mirvok_radar_hdf5::write::netcdf4::NcWriter& writer, size_t group_index,
                                  const mirvok_radar_core::fm301::Group& group, uint32_t deflate, uint32_t level);

// The netCDF-4 attribute of an FM301 attribute; none leaves it out (an empty numeric array).
[[nodiscard]] std::optional<mirvok_radar_hdf5::write::netcdf4::NcAttr> attr(const mirvok_radar_core::model::AttrValue& value);
[[nodiscard]] mirvok_radar_hdf5::write::Data array_data(mirvok_radar_core::model::ArrayBuf values);
[[nodiscard]] mirvok_radar_hdf5::write::Data scalar_data(const mirvok_radar_core::model::ScalarValue& value);

// Whether some cell of the sweep's ray × gate grid gets no stored value of an integer field
// without a _FillValue code.
[[nodiscard]] bool needs_fill(const mirvok_radar_core::model::Field& field, const mirvok_radar_core::model::Sweep& sweep);
// The written row order of each sweep of a view (stored row of written row i): the order of its
// mapped fields, else the stored order.
[[nodiscard]] std::vector<std::vector<uint32_t>> view_ray_orders(const mirvok_radar_core::fm301::VolumeView& view);

// Gives the field the first free code as its _FillValue and writes it into its absent rows;
// false when every candidate is taken.
[[nodiscard]] bool choose_fill(mirvok_radar_core::model::Field& field);

}  // namespace mirvok_radar_io_cfradial::write
