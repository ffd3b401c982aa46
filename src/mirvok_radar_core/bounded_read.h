// Decode limits shared by every reader: the per-volume budget of decoded bytes charged before
// any allocation sized by the input, the cap on declared sweeps, and bounded copies of ZIP
// members that never hold more than 512 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_core {

inline constexpr size_t DECODE_BUDGET_LIMIT = 1'073'741'824;  // decoded bytes per volume
inline constexpr size_t MAX_DECLARED_SWEEPS = 1024;
inline constexpr size_t ZIP_MEMBER_LIMIT = 536'870'912;  // bytes of one ZIP member
inline constexpr size_t ZIP_READ_STEP = 65'536;

// The decoded bytes one decode may store. Created per volume decode, passed by exclusive
// reference, never shared between threads; it only grows.
struct DecodeBudget {
  size_t used = 0;
  size_t limit = DECODE_BUDGET_LIMIT;

  // Charges count × element_size bytes for `what` (the thing about to be stored); on failure the
  // budget is unchanged. Zero bytes always succeed.
  mirvok_radar_base::Status<std::string> charge(size_t count, size_t element_size, std::string_view what);
  // limit − used, or 0 when used exceeds limit.
  [[nodiscard]] size_t remaining() const { return used > limit ? 0 : limit - used; }
};

// Refuses a declared sweep count above 1024.
mirvok_radar_base::Status<std::string> check_sweep_count(size_t count, std::string_view what);

// Copies a ZIP member stored without compression (at most 512 MiB).
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> copy_bytes_limited(std::span<const uint8_t> bytes);

// A byte stream: fills the buffer with up to its size and answers how many bytes it gave (0 at
// the end of the stream), or an error text.
using ByteReader = std::function<mirvok_radar_base::Result<size_t, std::string>(std::span<uint8_t>)>;

// Reads a stream (the raw-deflate decoding of a ZIP member) to its end, holding at most 512 MiB.
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> read_to_end_limited(ByteReader reader);

namespace detail {
// The two ZIP readers with another cap, so that their edges can be exercised cheaply.
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> copy_bytes_limited(std::span<const uint8_t> bytes,
                                                                                 std::string_view what, size_t limit);
mirvok_radar_base::Result<std::vector<uint8_t>, std::string> read_to_end_limited(ByteReader& reader,
                                                                                  std::string_view what, size_t limit);
}  // namespace detail

}  // namespace mirvok_radar_core
