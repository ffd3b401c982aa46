/*
 * Builds the errors through one factory per kind and renders them as text. Each factory leaves the
 * members its kind does not use empty or zero, so the defaulted equality is decided by the kind
 * and the values that were passed in.
 */
#include "mirvok_radar_io_dorade/error.h"

#include <fmt/format.h>

namespace mirvok_radar_io_dorade {

DoradeError DoradeError::io(std::string path, std::string error) {
  return {Kind::Io, std::move(path), std::move(error), 0, 0, 0};
}
// The initializers follow the declaration order of the struct's members, so reordering those would
// silently swap offset, need and have.
DoradeError DoradeError::truncated(std::string_view what, uint64_t offset, uint64_t need, uint64_t have) {
  return {Kind::Truncated, std::string(what), {}, offset, need, have};
}
DoradeError DoradeError::compression(std::string text) { return {Kind::Compression, std::move(text), {}, 0, 0, 0}; }
DoradeError DoradeError::invalid(uint64_t offset, std::string text) {
  return {Kind::InvalidMessage, std::move(text), {}, offset, 0, 0};
}
DoradeError DoradeError::limit(std::string text) { return {Kind::LimitExceeded, std::move(text), {}, 0, 0, 0}; }

// For example, truncated("RYIB", 100, 44, 12) reads "truncated RYIB at offset 100: need 44 bytes,
// have 12".
std::string DoradeError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error reading {}: {}", text, detail);
    case Kind::Truncated: return fmt::format("truncated {} at offset {}: need {} bytes, have {}", text, offset, need, have);
    case Kind::Compression: return fmt::format("unsupported or corrupt compression wrapper: {}", text);
    case Kind::InvalidMessage: return fmt::format("invalid message at offset {}: {}", offset, text);
    case Kind::LimitExceeded: return fmt::format("decode limit exceeded: {}", text);
  }
  return text;
}

}  // namespace mirvok_radar_io_dorade
