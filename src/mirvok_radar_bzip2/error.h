// The error kinds of bzip2 stream decoding, in stream order of the checks that raise them.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirvok_radar_bzip2 {

enum class Error : std::uint8_t {
  BadStreamHeader = 0,
  BadBlockMagic = 1,
  BadBlockHeader = 2,
  BadHuffmanTables = 3,
  CorruptBlockData = 4,
  UnexpectedEnd = 5,
  BlockCrcMismatch = 6,
  StreamCrcMismatch = 7,
  OutputLimitExceeded = 8,
};

// The fixed message of an error kind, e.g. "bzip2: bad block magic".
[[nodiscard]] std::string_view message(Error error);

}  // namespace mirvok_radar_bzip2
