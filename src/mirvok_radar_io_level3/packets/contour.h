// Contour packets (0x0802 colour level, 0x0E03 linked contour, 0x3501 unlinked contour).
#pragma once

#include <cstdint>
#include <variant>

#include "mirvok_radar_io_level3/packets/vectors.h"

namespace mirvok_radar_io_level3::packets::contour {

struct ColorLevel {
  uint16_t level = 0;
  friend bool operator==(const ColorLevel&, const ColorLevel&) = default;
};
using Contour = std::variant<ColorLevel, vectors::Vectors>;

struct ContourPacket {
  uint16_t code = 0;
  Contour contour{};
  friend bool operator==(const ContourPacket&, const ContourPacket&) = default;
};

}  // namespace mirvok_radar_io_level3::packets::contour
