// Steps of the ODIM writer shared between its files: the volume-wide data-field list and the
// planes of one dataset.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_io_odim/write.h"

namespace mirvok_radar_io_odim::write::detail {

// Data fields in order of first appearance over the volume; a field's data number is its
// position + 1, the same in every dataset.
[[nodiscard]] std::vector<std::string> data_field_list(const mirvok_radar_core::model::Volume& volume);

[[nodiscard]] mirvok_radar_base::Status<OdimWriteError> write_planes(
    hw::Writer& writer, const mirvok_radar_core::model::Sweep& sweep, hw::ObjectId dataset,
    std::span<const uint64_t> order, uint64_t rays, uint64_t gates, bool from_odim, const OdimWriteOptions& options,
    const std::string& location, const std::vector<std::string>& data_fields, std::vector<std::string>& left_out);

}  // namespace mirvok_radar_io_odim::write::detail
