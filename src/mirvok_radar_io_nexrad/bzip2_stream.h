// The reader's one entry to the bzip2 decoder (a decoder per thread), and the block-boundary
// tools the whole-file bzip2 source uses to decode a stream block by block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_nexrad/error.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::Bytes;
using ByteBuffer = std::vector<uint8_t>;

// A view of a decoded buffer.
inline Bytes view_of(const ByteBuffer& b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }

// The byte count of an LDM record from its 4-byte signed length; the last record of a volume
// carries its length negated.
[[nodiscard]] inline constexpr uint64_t ldm_record_length(int32_t stored) {
  return stored < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(stored))
                    : static_cast<uint64_t>(stored);
}

inline constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
inline constexpr uint64_t END_MAGIC = 0x177245385090ull;

// Decodes one bzip2 stream from the start of `input`, appending to `out`, with the calling
// thread's decoder (made on the thread's first use and kept with its workspace). Answers the
// number of input bits the stream occupies. Errors: Compression "{} expands beyond the {}-byte
// limit" when the output would pass `limit`, else "{}: {}" with the decoder's message.
mirvok_radar_base::Result<uint64_t, NexradError> decompress_bzip2_stream_into(
    Bytes input, ByteBuffer& out, uint64_t limit, std::string_view what);

// The `bits` bits (at most 57) that start `bit` bits into `bytes`, most significant bit first.
[[nodiscard]] std::optional<uint64_t> read_bits(Bytes bytes, uint64_t bit, unsigned bits);

struct MagicHit {
  uint64_t bit = 0;
  bool end_of_stream = false;  // the end-of-stream magic, else the block magic
};

// Finds the next 48-bit block or end-of-stream magic at any bit alignment, two bytes per
// window of four: A[first byte] & B[second byte] names the (magic, byte, bit) candidates that
// match 16 bits, and only those are compared in full.
class MagicFinder {
 public:
  MagicFinder();
  [[nodiscard]] std::optional<MagicHit> next_magic(Bytes input, uint64_t from_bit) const;

 private:
  std::array<uint64_t, 256> a_{};
  std::array<uint64_t, 256> b_{};
};

// A standalone stream of one block: "BZh", the digit, the block bits [start_bit, end_bit), the
// end-of-stream magic, `block_crc` as the stream CRC, zero bits to a byte boundary.
[[nodiscard]] ByteBuffer one_block_stream(Bytes input, std::byte digit, uint64_t start_bit,
                                          uint64_t end_bit, uint32_t block_crc);

// True when `bytes` at `offset` start a bzip2 stream header ("BZh" and a digit 1 to 9).
[[nodiscard]] bool bzip2_header_at(Bytes bytes, size_t offset);

}  // namespace mirvok_radar_io_nexrad
