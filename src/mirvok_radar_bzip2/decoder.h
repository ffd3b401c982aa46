// Decoder of standard bzip2 streams ("BZh", a level digit, Burrows-Wheeler blocks, the stream
// CRC) into a caller's byte buffer under an output limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_bzip2/error.h"

namespace mirvok_radar_bzip2 {

namespace block {
struct Workspace;
}

// A reusable stream decoder. Keep one per thread and set `output_limit` before each call; the
// workspace (about 7 MiB) is made by the first call whose header is valid and kept until the
// Decoder goes. Not shared between threads.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The most bytes one call may append to its output; no limit when made.
  std::uint64_t output_limit = std::numeric_limits<std::uint64_t>::max();
  // Compare the block and stream CRCs with the stored ones (set when made).
  bool verify_checks = true;

  // Decodes the one stream that starts at input[0] and appends its bytes to `out`. Returns the
  // number of input bits the stream occupies (through the last bit of the stream CRC). On
  // failure `out` is cut back to its length at the start of the call. Running out of memory
  // ends the process.
  [[nodiscard]] mirvok_radar_base::Result<std::uint64_t, Error> decode_stream_into(
      std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) noexcept;
  [[nodiscard]] mirvok_radar_base::Result<std::uint64_t, Error> decode_stream_into(
      std::span<const std::byte> input, std::vector<std::uint8_t>& out) noexcept {
    return decode_stream_into(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
        out);
  }

  [[nodiscard]] bool has_workspace() const { return workspace_ != nullptr; }

 private:
  std::unique_ptr<block::Workspace> workspace_;
};

}  // namespace mirvok_radar_bzip2
