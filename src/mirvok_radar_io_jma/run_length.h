// Run-length packing with level values (data representation template 5.200, data template
// 7.200): level numbers, each followed by base-B digits of its repeat count, least significant
// first, expanded through a level table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"

namespace mirvok_radar_io_jma::run_length {

inline constexpr size_t OUTPUT_LIMIT = 4'194'304;

// The first level number at or beyond the table's length, if any.
struct OutOfTable {
  bool seen = false;
  uint16_t level = 0;
};

// Exactly `expected` values, or an unlabelled error text. Levels outside the table read as NaN
// and are reported through `out_of_table` (written once).
mirvok_radar_base::Result<std::vector<float>, std::string> run_length_decode_mapped(
    mirvok_radar_base::Bytes stream, uint8_t bits, uint16_t max_level_used, size_t expected,
    std::span<const float> levels, OutOfTable& out_of_table);

}  // namespace mirvok_radar_io_jma::run_length
