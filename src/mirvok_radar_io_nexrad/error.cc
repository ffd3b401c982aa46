/*
 * Builds the reader's errors and turns them into text. Each factory starts from a default
 * NexradError, sets its kind and fills just the fields that kind uses. The rest keep their
 * defaults, which matters because the defaulted equality compares them too. message() switches on
 * the kind and reads back those same fields, so a factory and its case must change together.
 */
#include "mirvok_radar_io_nexrad/error.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad {

NexradError NexradError::io(std::string what, std::string error) {
  NexradError e;
  e.kind = Kind::Io;
  e.text = std::move(what);
  e.detail = std::move(error);
  return e;
}

NexradError NexradError::too_short(uint64_t length) {
  NexradError e;
  e.kind = Kind::TooShort;
  e.have = length;
  return e;
}

// The text goes into the message as given, so raw input bytes must pass through escape_ascii
// first.
NexradError NexradError::no_volume_header(std::string escaped) {
  NexradError e;
  e.kind = Kind::NoVolumeHeader;
  e.text = std::move(escaped);
  return e;
}

// Copies the view into an owned string, so the error can outlive the caller's buffer. With "LDM
// record 3", 1154, 420 and 380 the message reads "truncated LDM record 3 at offset 1154: need 420
// bytes, have 380".
NexradError NexradError::truncated(std::string_view what, uint64_t offset, uint64_t need,
                                   uint64_t have) {
  NexradError e;
  e.kind = Kind::Truncated;
  e.text = std::string(what);
  e.offset = offset;
  e.need = need;
  e.have = have;
  return e;
}

NexradError NexradError::compression(std::string text) {
  NexradError e;
  e.kind = Kind::Compression;
  e.text = std::move(text);
  return e;
}

NexradError NexradError::invalid(uint64_t offset, std::string reason) {
  NexradError e;
  e.kind = Kind::InvalidMessage;
  e.offset = offset;
  e.text = std::move(reason);
  return e;
}

NexradError NexradError::limit(std::string text) {
  NexradError e;
  e.kind = Kind::LimitExceeded;
  e.text = std::move(text);
  return e;
}

std::string NexradError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error reading {}: {}", text, detail);
    case Kind::TooShort:
      return fmt::format("input is too short for an Archive II volume header: {} bytes", have);
    case Kind::NoVolumeHeader:
      return fmt::format(
          "no Archive II volume header: the input starts with `{}`, not AR2V or ARCHIVE2 "
          "(model-data _MDM files and intermediate real-time chunks have no header; read their "
          "messages with messages::MessageWalker)",
          text);
    case Kind::Truncated:
      return fmt::format("truncated {} at offset {}: need {} bytes, have {}", text, offset, need,
                         have);
    case Kind::Compression:
      return fmt::format("unsupported or corrupt compression wrapper: {}", text);
    case Kind::InvalidMessage:
      return fmt::format("invalid message at offset {}: {}", offset, text);
    case Kind::LimitExceeded:
      return fmt::format("decode limit exceeded: {}", text);
  }
  // Reached only when kind holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

std::string escape_ascii(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, bytes from 0x80 up are negative and would index HEX out of bounds
    // below.
    auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      // Doubling the backslash keeps a literal \x in the input distinct from an escaped byte.
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b <= 0x7e) {
          out += static_cast<char>(b);
        } else {
          out += "\\x";
          // High nibble first, always two digits: 0x8b gives HEX[8] and HEX[11], so \x8b.
          out += HEX[b >> 4];
          out += HEX[b & 15];
        }
    }
  }
  return out;
}

}  // namespace mirvok_radar_io_nexrad
