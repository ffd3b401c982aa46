// The packets of codes 30 (five parameters) and 31 (a storm count).
#pragma once

#include <array>
#include <cstdint>
#include <variant>

namespace mirvok_radar_io_level3::packets::irm {

struct Parameters {
  std::array<float, 5> values{};
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct StormCount {
  uint16_t count = 0;
  friend bool operator==(const StormCount&, const StormCount&) = default;
};
using IrmPacket = std::variant<Parameters, StormCount>;

}  // namespace mirvok_radar_io_level3::packets::irm
