// The DORADE reader's error: five kinds, each with a fixed message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvok_radar_io_dorade {

struct DoradeError {
  enum class Kind : uint8_t { Io, Truncated, Compression, InvalidMessage, LimitExceeded };

  Kind kind = Kind::InvalidMessage;
  std::string text;    // Io: the path; Truncated: what; the others: the text
  std::string detail;  // Io: the operating-system error
  uint64_t offset = 0;  // Truncated, InvalidMessage
  uint64_t need = 0;    // Truncated
  uint64_t have = 0;    // Truncated

  static DoradeError io(std::string path, std::string error);
  static DoradeError truncated(std::string_view what, uint64_t offset, uint64_t need, uint64_t have);
  static DoradeError compression(std::string text);
  static DoradeError invalid(uint64_t offset, std::string text);
  static DoradeError limit(std::string text);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const DoradeError&, const DoradeError&) = default;
};

}  // namespace mirvok_radar_io_dorade
