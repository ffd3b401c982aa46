// Move-to-front coding of the last column with RUNA/RUNB zero runs.
#pragma once

#include <array>
#include <cstdint>

namespace mirvok_radar_bzip2::enc::mtf {

struct Coded {
  std::uint32_t symbols = 0;     // end of block included
  std::uint32_t used_count = 0;  // byte values in the block
};

// Writes the symbols of last_column[0..n) to `symbols` and counts each in `freq` (alphabet
// size = used count + 2 entries, cleared first).
Coded encode(const std::uint8_t* last_column, std::uint32_t n, const std::array<bool, 256>& used,
             std::uint16_t* symbols, std::array<std::uint32_t, 258>& freq);

}  // namespace mirvok_radar_bzip2::enc::mtf
