// The FM301 attributes that a volume's format metadata adds to its tree, so that callers need
// not know the format (Level II: root and sweep attributes of the coverage pattern and status).
#pragma once

#include <memory>

#include "mirvok_radar_core/fm301/extra_attrs.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"

namespace mirvok_radar_io {

// Null when the metadata adds nothing. Borrows both arguments, which must outlive the result.
[[nodiscard]] std::unique_ptr<mirvok_radar_core::fm301::ExtraAttrs> fm301_extra_attrs(
    const FormatMetadata& metadata, const mirvok_radar_core::model::Volume& volume);

}  // namespace mirvok_radar_io
