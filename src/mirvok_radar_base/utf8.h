// Texts taken from outside bytes: UTF-8 with every invalid sequence replaced by U+FFFD.
#pragma once

#include <string>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_base {

// The bytes as UTF-8 text; the maximal valid prefix of each broken sequence becomes one U+FFFD.
[[nodiscard]] std::string utf8_lossy(Bytes bytes);

}  // namespace mirvok_radar_base
