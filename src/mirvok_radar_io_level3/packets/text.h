// Text packets (codes 1, 2 and 8): a position and a Latin-1 text, with a colour level for 8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvok_radar_io_level3::packets::text {

struct TextPacket {
  uint16_t code = 0;
  std::optional<uint16_t> color_level{};
  int16_t i = 0;
  int16_t j = 0;
  std::string text{};
  friend bool operator==(const TextPacket&, const TextPacket&) = default;
};

}  // namespace mirvok_radar_io_level3::packets::text
