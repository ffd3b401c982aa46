/*
 * Expands a packed stream into floats in one pass. ValueReader hands out fixed-width values, and
 * the decoder takes those up to `max_level_used` as levels to look up and larger ones as digits
 * that lengthen the run of the level before them. Parameters are checked before the output is
 * allocated, and run lengths before they are written, so the stream cannot push a write outside
 * the buffer.
 */
#include "mirvok_radar_io_jma/run_length.h"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "mirvok_radar_io_jma/grib2.h"

namespace mirvok_radar_io_jma::run_length {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

namespace {

// Values of 1 to 16 bits, most significant bit first; octet by octet when `bits` is 8.
class ValueReader {
 public:
  ValueReader(Bytes stream, unsigned bits) : s_(stream), bits_(bits) {}

  // Returns false and leaves `v` alone once fewer than `bits_` bits remain; a partial value at the
  // end is dropped.
  bool next(uint32_t& v) {
    if (bits_ == 8) {
      if (pos_ >= s_.size()) return false;
      v = static_cast<uint8_t>(s_[pos_++]);
      return true;
    }
    if (have_ < bits_) {
      // Stopping above 56 keeps `have_` at 64 or less, so the shift pushes out only bits that were
      // already read.
      while (have_ <= 56 && pos_ < s_.size()) {
        buf_ = (buf_ << 8) | static_cast<uint8_t>(s_[pos_++]);
        have_ += 8;
      }
      if (have_ < bits_) return false;
    }
    have_ -= bits_;
    // Bits read earlier still sit above the wanted ones and are masked off. At width 12, octets AB
    // CD EF give 0xABC, then 0xDEF.
    v = static_cast<uint32_t>(buf_ >> have_) & ((1u << bits_) - 1);
    return true;
  }

 private:
  Bytes s_;
  unsigned bits_;
  size_t pos_ = 0;
  uint64_t buf_ = 0;  // the low `have_` bits are unread
  unsigned have_ = 0;
};

}  // namespace

Result<std::vector<float>, std::string> run_length_decode_mapped(Bytes stream, uint8_t bits, uint16_t max_level_used,
                                                                 size_t expected, std::span<const float> levels,
                                                                 OutOfTable& out_of_table) {
  if (expected > OUTPUT_LIMIT) {
    return fail(grib2::limit_error(fmt::format("run-length output requests {} values (limit {})", expected, OUTPUT_LIMIT)));
  }
  if (bits < 1 || bits > 16) return fail(fmt::format("unsupported run-length packed width {}", bits));
  if (max_level_used == 0xFFFF) return fail(std::string("run-length base overflow"));
  // `g` is the first value that is a digit, `h` the number of values the width can hold, and their
  // difference the radix. With 4 bits and a highest level of 9, values 10 to 15 are the digits 0
  // to 5 in base 6.
  const uint32_t g = max_level_used + 1u;
  const uint32_t h = 1u << bits;
  if (h < g) return fail(fmt::format("run-length base {} exceeds the {}-bit value range", g, bits));
  if (h == g) return fail(std::string("invalid run-length base"));
  const uint64_t radix = h - g;

  std::vector<float> out;
  try {
    out.resize(expected);
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("cannot reserve run-length output: {}", e.what()));
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float* const dst = out.data();
  size_t length = 0;
  uint64_t weight = 1;
  bool seen_level = false;
  ValueReader reader(stream, bits);
  uint32_t v = 0;
  while (length < expected && reader.next(v)) {
    if (v <= max_level_used) {
      // The table may be shorter than `max_level_used` allows, so this is a separate test from the
      // one above.
      if (v < levels.size()) {
        dst[length++] = levels[v];
      } else {
        dst[length++] = nan;
        if (!out_of_table.seen) out_of_table = {true, static_cast<uint16_t>(v)};
      }
      weight = 1;
      seen_level = true;
      continue;
    }
    // A digit copies the value before it, and at the start there is none to copy.
    if (!seen_level) return fail(std::string("first run-length value is a run marker"));
    uint64_t repeat = 0;
    // Each digit is expanded as it arrives, without gathering the full count. In the base 6
    // example, 3, 12, 11 writes level 3 once, then 2 copies, then 1 * 6 more: 9 values.
    if (__builtin_mul_overflow(weight, static_cast<uint64_t>(v - g), &repeat)) {
      return fail(std::string("run-length repeat count overflow"));
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(static_cast<uint64_t>(length), repeat, &end)) {
      return fail(std::string("run-length output length overflow"));
    }
    if (end > expected) return fail(fmt::format("run-length stream expands past expected length {}", expected));
    // One bulk fill per run of the last level's value (NaN included).
    std::fill(dst + length, dst + end, dst[length - 1]);
    length = static_cast<size_t>(end);
    // Zero digits add no output but still raise the weight, so a long row of them can end here: at
    // radix 155 the ninth digit overflows 64 bits.
    if (__builtin_mul_overflow(weight, radix, &weight)) return fail(std::string("run-length exponent overflow"));
  }
  if (length < expected) {
    return fail(fmt::format("run-length stream decoded {} values, expected {}", length, expected));
  }
  return out;
}

}  // namespace mirvok_radar_io_jma::run_length
