// Suffix sorting by induced sorting (SA-IS), with the Burrows-Wheeler last column and the row of
// the unrotated block taken from the sorted suffixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mirvok_radar_bzip2::enc::sais {

// Scratch for one block size: types and bucket arrays of every recursion level, uninitialised
// (each level writes its part before reading it).
struct Scratch {
  explicit Scratch(std::size_t max_n);
  std::unique_ptr<std::uint8_t[]> types;   // 2 * max_n + 16 bytes over all levels
  std::unique_ptr<std::int32_t[]> arena;   // bucket arrays of all levels
};

// Sorts the suffixes of t[0..n) (a suffix that is a prefix of another sorts first) into
// sa[0..n).
void suffix_sort(const std::uint8_t* t, std::int32_t* sa, std::int32_t n, Scratch& scratch);

// Sorts the suffixes of t and returns the row at which suffix `a` sits; the last column of the
// rotations of t (whose order equals the suffix order of t) is written by the final induction
// pass, with no pass of its own.
std::uint32_t bwt(const std::uint8_t* t, std::int32_t n, std::int32_t a, std::int32_t* sa,
                  std::uint8_t* last_column, Scratch& scratch);

}  // namespace mirvok_radar_bzip2::enc::sais
