/*
 * Picks where to start reading a cyclic block so that sorting its suffixes gives the same order as
 * sorting its rotations. A byte value that occurs once gives the start directly. Otherwise the
 * least rotation is searched among the starts of runs of the smallest byte, with the doubled block
 * letting a rotation be read without wrapping.
 */
#include "mirvok_radar_bzip2/enc/bwt.h"

#include <array>
#include <bit>
#include <cstring>

namespace mirvok_radar_bzip2::enc::bwt {

std::size_t next_start(const std::uint8_t* block, std::size_t n, std::uint8_t least, std::size_t from) {
  for (std::size_t i = from; i < n; ++i) {
    if (block[i] == least && block[i == 0 ? n - 1 : i - 1] != least) return i;
  }
  return n;
}

namespace {

// Offset of the first difference of the n bytes at a and b, or n when equal.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t k = 0;
  while (k + 8 <= n) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      const std::uint64_t d = x ^ y;
      if constexpr (std::endian::native == std::endian::little) {
        return k + static_cast<std::size_t>(std::countr_zero(d)) / 8;
      } else {
        return k + static_cast<std::size_t>(std::countl_zero(d)) / 8;
      }
    }
    k += 8;
  }
  for (; k < n; ++k) {
    if (a[k] != b[k]) return k;
  }
  return n;
}

}  // namespace

std::size_t least_rotation(const std::uint8_t* doubled, std::size_t n) {
  std::uint8_t least = 255;
  for (std::size_t i = 0; i < n; ++i) least = doubled[i] < least ? doubled[i] : least;
  std::size_t a = next_start(doubled, n, least, 0);
  if (a == n) return 0;  // the smallest value fills the block
  std::size_t b = next_start(doubled, n, least, a + 1);
  while (a < n && b < n) {
    const std::size_t k = first_difference(doubled + a, doubled + b, n);
    if (k == n) return a < b ? a : b;
    if (doubled[a + k] > doubled[b + k]) {
      // For each j up to k, the rotation at a + j loses to the one at b + j, so those starts are
      // skipped too. In {2, 1, 2, 1, 1, 2}, a = 1 and b = 3 differ at k = 1, and a moves to 3.
      a = next_start(doubled, n, least, a + k + 1);
    } else {
      b = next_start(doubled, n, least, b + k + 1);
    }
    // Equal starts would match over all n bytes and look like a periodic block.
    if (a == b) b = next_start(doubled, n, least, b + 1);
  }
  return a < n ? a : b;
}

std::size_t rotation_start(const std::uint8_t* doubled, std::size_t n) {
  std::array<std::uint32_t, 256> count{};
  std::array<std::uint32_t, 256> where{};
  for (std::size_t i = 0; i < n; ++i) {
    ++count[doubled[i]];
    where[doubled[i]] = static_cast<std::uint32_t>(i);
  }
  for (int v = 0; v < 256; ++v) {
    // Ending on a unique byte decides any two suffixes no later than the shorter one's last byte;
    // % n wraps to 0 when that byte is last.
    if (count[v] == 1) return (where[v] + 1) % n;
  }
  return least_rotation(doubled, n);
}

}  // namespace mirvok_radar_bzip2::enc::bwt
