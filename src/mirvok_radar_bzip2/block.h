// Decoding of one bzip2 block: header and Huffman tables, symbols through move-to-front and
// RUNA/RUNB runs, the inverse Burrows-Wheeler transform, derandomisation, RLE1 expansion and
// the block CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_bzip2/bits.h"
#include "mirvok_radar_bzip2/error.h"
#include "mirvok_radar_bzip2/huff.h"

namespace mirvok_radar_bzip2::block {

inline constexpr std::size_t kBlockCapacity = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSelectors = 18002;


// The buffers of block decoding, the same for every level (about 7 MiB); made once per
// Decoder and reused for every block of every stream it decodes. They are left uninitialised:
// block decoding writes every element before reading it, and a page of the large buffers that a
// small block never reaches is never touched.
struct Workspace {
  Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Inverse-BWT successor vector: byte value in bits 0-7, successor row in bits 12-31.
  std::unique_ptr<std::uint32_t[]> tt;
  // The block's last column, then the inverse-BWT output (the RLE1-coded block), in place.
  std::unique_ptr<std::uint8_t[]> block;
  // Positions in `block` of the 4-byte runs of the RLE1 coding.
  std::unique_ptr<std::uint32_t[]> rle_runs;
  // RUNA/RUNB runs of at least 16 bytes: start << 32 | end (exclusive), in block order.
  std::unique_ptr<std::uint64_t[]> mtf_runs;
  std::array<std::uint8_t, kMaxSelectors> selectors{};
  std::array<huff::Huff, 6> tables{};
  std::uint32_t mtf_run_count = 0;
  std::array<std::uint32_t, 256> byte_counts{};
};

// What a block decode needs from its stream.
struct BlockContext {
  unsigned level = 9;
  std::size_t input_size = 0;       // bytes in the input slice (for the end-of-input check)
  std::size_t output_start = 0;     // output length at the start of the call
  std::uint64_t output_limit = 0;   // bytes this call may append
  bool verify = true;               // compare the block CRC
};

// Decodes the block whose magic was just read and appends its bytes to `out`; returns the
// stored block CRC. On failure `out` may hold a partial block: the caller cuts it back.
[[nodiscard]] mirvok_radar_base::Result<std::uint32_t, Error> decode_block(
    Workspace& ws, bits::Bits& bits, const BlockContext& ctx, std::vector<std::uint8_t>& out);

}  // namespace mirvok_radar_bzip2::block
