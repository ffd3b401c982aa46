// The router's reading of a JMA radar tar: the station of the first member whose header reads,
// then that station's volume.
#pragma once

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io_jma/error.h"

namespace mirvok_radar_io::jma {

// The JMA reader's error as the router's: the limit kind or the plain kind of IoError::Jma.
[[nodiscard]] IoError io_error(mirvok_radar_io_jma::JmaError error);

mirvok_radar_base::Result<Routed, IoError> read(Bytes bytes);

}  // namespace mirvok_radar_io::jma
