// The published bzip2 block randomisation table.
#pragma once

#include <array>
#include <cstdint>

namespace mirvok_radar_bzip2::rand {

extern const std::array<std::uint16_t, 512> RNUMS;

}  // namespace mirvok_radar_bzip2::rand
