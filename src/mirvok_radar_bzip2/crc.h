// The bzip2 CRC-32 (polynomial 0x04C11DB7, most significant bit first) and the tables that let
// it run 16 bytes per step, and 64 bytes per step through long runs of one byte value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mirvok_radar_bzip2::crc {

using Table = std::array<std::uint32_t, 256>;

// TABLES[0] is the ordinary byte table; TABLES[k] is the contribution of a byte followed by
// k zero bytes.
extern const std::array<Table, 16> TABLES;
// Register (from zero, no final complement) after 12 and 60 bytes of one value.
extern const Table K12;
extern const Table K60;
// Z64[j][x]: the register holding x in its byte j, advanced through 64 zero bytes.
extern const std::array<Table, 4> Z64;

inline constexpr std::uint32_t kInit = 0xFFFFFFFFu;

// Advances the register over `n` bytes (no complement at either end).
std::uint32_t update(std::uint32_t reg, const std::uint8_t* data, std::size_t n);
// Advances the register over `n` copies of `value`.
std::uint32_t update_run(std::uint32_t reg, std::uint8_t value, std::size_t n);

inline std::uint32_t update_byte(std::uint32_t reg, std::uint8_t b) {
  return (reg << 8) ^ TABLES[0][(reg >> 24) ^ b];
}

}  // namespace mirvok_radar_bzip2::crc
