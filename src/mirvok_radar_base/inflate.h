// Whole-buffer inflate of one raw deflate, zlib or gzip stream over libdeflate, for callers that
// know the output size or a bound on it. Incremental inflate stays with zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_base::inflate {

enum class Format : uint8_t { Raw, Zlib, Gzip };

enum class Outcome : uint8_t {
  Ok,       // the stream ended within `out`, its check value (if any) matched
  BadData,  // corrupt, cut short or failed its check; callers rerun zlib for the exact reason
  NoRoom,   // the stream holds more than `out` can take
};

struct Inflated {
  Outcome outcome = Outcome::BadData;
  size_t consumed = 0;  // input bytes of the stream (header and trailer included); Ok only
  size_t produced = 0;  // bytes written to `out`; Ok only
};

// Inflates the one stream at the start of `in` into `out`, never writing past it; bytes after
// the stream are left alone. One decompressor per thread is kept for reuse.
[[nodiscard]] Inflated inflate_whole(Format format, Bytes in, std::span<std::byte> out);

// A gzip member inflated whole like `inflate_whole(Format::Gzip, ...)`, its size field checked
// but its CRC left to the caller (who may compute it in pieces on several threads): `crc` is the
// value the trailer states. Ok only when the member ended within `out`.
struct GzipMember {
  Inflated inflated;
  uint32_t crc = 0;
};
[[nodiscard]] GzipMember inflate_gzip_unchecked(Bytes in, std::span<std::byte> out);

// The gzip CRC-32 of `data` continued from `crc` (0 to start).
[[nodiscard]] uint32_t crc32(uint32_t crc, Bytes data);
// The CRC-32 of two pieces joined, from the CRC of each and the length of the second.
[[nodiscard]] uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

// A gzip member's header holds a CRC of its own that the whole-buffer inflater does not test:
// true when `in` starts with a member whose header flags ask for it.
[[nodiscard]] bool gzip_header_has_crc(Bytes in);

}  // namespace mirvok_radar_base::inflate
