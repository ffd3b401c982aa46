/*
 * Turns sizes that come from the input into checked quantities before memory is spent on them. A
 * decoder charges its budget before it stores something, and ZIP members pass through capped
 * copies whose public forms hand a fixed label and limit to the functions in detail. Failures,
 * including a failed reservation, come back as text that names the thing being read.
 */
#include "mirvok_radar_core/bounded_read.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace mirvok_radar_core {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

Status<std::string> DecodeBudget::charge(size_t count, size_t element_size, std::string_view what) {
  size_t bytes = 0;
  // The product is checked first because a wrapped one would look small: 2^62 elements of 8 bytes
  // wrap to 0 in 64 bits and would pass the test below.
  if (__builtin_mul_overflow(count, element_size, &bytes)) {
    return fail(fmt::format("{}: decoded size overflows the address space", what));
  }
  // Comparing with what remains avoids the sum of used and bytes, which could itself wrap.
  if (remaining() < bytes) {
    return fail(fmt::format("{} needs {} more decoded bytes with {} of the {}-byte limit already used", what, bytes,
                            used, limit));
  }
  used += bytes;
  return {};
}

Status<std::string> check_sweep_count(size_t count, std::string_view what) {
  if (count > MAX_DECLARED_SWEEPS) return fail(fmt::format("{} declares {} sweeps (limit {})", what, count, MAX_DECLARED_SWEEPS));
  return {};
}

namespace detail {

Result<std::vector<uint8_t>, std::string> copy_bytes_limited(std::span<const uint8_t> bytes, std::string_view what,
                                                             size_t limit) {
  if (bytes.size() > limit) return fail(fmt::format("{} is {} bytes (limit {})", what, bytes.size(), limit));
  std::vector<uint8_t> out;
  if (bytes.empty()) return out;
  try {
    // Reserving inside the try turns a failed allocation into an error text; the assign below then
    // fits the reserved space.
    out.reserve(bytes.size());
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: cannot reserve decoded buffer: {}", what, e.what()));
  }
  out.assign(bytes.begin(), bytes.end());
  return out;
}

Result<std::vector<uint8_t>, std::string> read_to_end_limited(ByteReader& reader, std::string_view what,
                                                              size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> step(ZIP_READ_STEP);
  for (;;) {
    // Cannot wrap: a pass adds at most this room, so the output stays within the limit.
    const size_t room = limit - out.size();
    if (room == 0) break;
    const size_t want = std::min(room, step.size());
    auto read = reader(std::span<uint8_t>(step.data(), want));
    if (!read) return fail(fmt::format("{}: {}", what, read.error()));
    size_t got = *read;
    if (got == 0) return out;
    // A reader that claims more than it was offered must not make the insert run past the step
    // buffer.
    got = std::min(got, want);
    if (out.capacity() - out.size() < got) {
      const size_t needed = out.size() + got;
      // Doubles the capacity but stops at the limit: with a limit of 100000 and reads of 7000, it
      // asks for 7000, 14000, 28000, 56000 and then 100000 instead of 112000.
      const size_t grown = std::min(limit, std::max({out.capacity() * 2, needed, size_t{8}}));
      try {
        out.reserve(std::max(grown, needed));
      } catch (const std::exception& e) {
        return fail(fmt::format("{}: cannot reserve decoded buffer: {}", what, e.what()));
      }
    }
    out.insert(out.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // The output is full: one more byte decides between the end and too much.
  uint8_t probe = 0;
  auto extra = reader(std::span<uint8_t>(&probe, 1));
  if (!extra) return fail(fmt::format("{}: {}", what, extra.error()));
  if (*extra != 0) return fail(fmt::format("{} expands beyond the {}-byte limit", what, limit));
  return out;
}

}  // namespace detail

Result<std::vector<uint8_t>, std::string> copy_bytes_limited(std::span<const uint8_t> bytes) {
  return detail::copy_bytes_limited(bytes, "ZIP stored member", ZIP_MEMBER_LIMIT);
}

Result<std::vector<uint8_t>, std::string> read_to_end_limited(ByteReader reader) {
  ByteReader r = std::move(reader);
  return detail::read_to_end_limited(r, "ZIP deflate member", ZIP_MEMBER_LIMIT);
}

}  // namespace mirvok_radar_core
