// Radial data packets (codes 16 and 0xAF1F): a sweep of radials, each a start angle, an angle
// delta and a row of data levels (one byte per bin for 16, run/level nibbles for 0xAF1F).
#pragma once

#include <cstdint>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"

namespace mirvok_radar_io_level3::packets::radial {

struct Radial {
  int16_t start_angle = 0;
  int16_t delta_angle = 0;
  friend bool operator==(const Radial&, const Radial&) = default;
};

struct RadialPacket {
  uint16_t code = 0;
  uint16_t first_bin = 0;
  uint16_t num_bins = 0;
  int16_t i_center = 0;
  int16_t j_center = 0;
  uint16_t scale_factor = 0;
  std::vector<Radial> radials{};
  std::vector<uint8_t> levels{};  // num_bins cells per radial, radial by radial
  friend bool operator==(const RadialPacket&, const RadialPacket&) = default;
};

// Decodes a radial packet whose length the packet walk has checked.
[[nodiscard]] mirvok_radar_base::Result<RadialPacket, Level3Error> decode(uint16_t code, mirvok_radar_base::Bytes packet,
                                                                          budget::Budget& budget);

}  // namespace mirvok_radar_io_level3::packets::radial
