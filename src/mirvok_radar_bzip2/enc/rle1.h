// The first run-length coding of bzip2: runs of 4 to 255 equal bytes become four bytes and a
// count byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mirvok_radar_bzip2::enc::rle1 {

struct Filled {
  std::size_t length = 0;     // RLE1 bytes written
  std::size_t next_input = 0; // input position after the block
};

// Codes input[start..] into `dest` until the block reaches `max_block` bytes (the last run may
// pass it by up to 4 bytes, and a single remaining input byte joins the block). Clears and
// fills `used`.
Filled fill_block(std::span<const std::uint8_t> input, std::size_t start, std::size_t max_block,
                  std::uint8_t* dest, std::array<bool, 256>& used);

}  // namespace mirvok_radar_bzip2::enc::rle1
