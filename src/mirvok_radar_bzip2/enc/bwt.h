// Choice of the rotation of a block whose suffix order equals the order of the block's
// rotations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirvok_radar_bzip2::enc::bwt {

// The first candidate (a position where a run of `least` begins, the cyclically preceding byte
// differing) at or after `from`, or n when there is none. `block` holds the n bytes twice.
std::size_t next_start(const std::uint8_t* block, std::size_t n, std::uint8_t least, std::size_t from);

// The start of the lexicographically least rotation of the n-byte block held twice in `doubled`
// (2n bytes plus 8 readable bytes after them); the smaller start when the block is periodic.
std::size_t least_rotation(const std::uint8_t* doubled, std::size_t n);

// The rotation start used for the transform: just after the smallest byte value that occurs
// exactly once, else the least rotation.
std::size_t rotation_start(const std::uint8_t* doubled, std::size_t n);

}  // namespace mirvok_radar_bzip2::enc::bwt
