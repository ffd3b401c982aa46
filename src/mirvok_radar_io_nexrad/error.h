// The Level II reader's error type: one kind per way a read can fail, each with a fixed message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvok_radar_io_nexrad {

struct NexradError {
  enum class Kind : uint8_t {
    Io,
    TooShort,
    NoVolumeHeader,
    Truncated,
    Compression,
    InvalidMessage,
    LimitExceeded,
  };

  Kind kind = Kind::Io;
  std::string text;    // Io: what; NoVolumeHeader: escaped bytes; Truncated: what; others: the text
  std::string detail;  // Io: the I/O error
  uint64_t offset = 0;  // Truncated, InvalidMessage
  uint64_t need = 0;    // Truncated
  uint64_t have = 0;    // Truncated; TooShort: the input length

  static NexradError io(std::string what, std::string error);
  static NexradError too_short(uint64_t length);
  static NexradError no_volume_header(std::string escaped);
  static NexradError truncated(std::string_view what, uint64_t offset, uint64_t need, uint64_t have);
  static NexradError compression(std::string text);
  static NexradError invalid(uint64_t offset, std::string reason);
  static NexradError limit(std::string text);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const NexradError&, const NexradError&) = default;
};

// The escaped form of bytes: printable ASCII as is, \t \r \n \" \' \\, others as \xNN.
[[nodiscard]] std::string escape_ascii(std::string_view bytes);

}  // namespace mirvok_radar_io_nexrad
