// Message texts of the HDF5 reader's errors.
#include "mirvok_radar_hdf5/error.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::error {

// The kind selects the template and with it the fields that are read, so an Error must carry the
// fields its kind needs; the functions below set them. Checksums print as 0x and eight digits, 42
// as 0x0000002a.
std::string Error::message() const {
  switch (kind) {
    case ErrorKind::Truncated:
      return fmt::format("truncated {} at offset {}: need {} bytes, have {}", text, offset, need, have);
    case ErrorKind::InvalidMessage:
      return fmt::format("invalid message at offset {}: {}", offset, text);
    case ErrorKind::ChecksumMismatch:
      return fmt::format("{} checksum mismatch at offset {} (stored {:#010x}, computed {:#010x})", text,
                         offset, stored, computed);
    case ErrorKind::LimitExceeded:
      return fmt::format("decode limit exceeded: {}", text);
    case ErrorKind::UnsupportedFilter:
      return fmt::format("HDF5 filter {} ({}) is not supported", id, text);
    case ErrorKind::Unsupported:
      return fmt::format("unsupported HDF5 feature: {}", text);
    case ErrorKind::NotFound:
      return fmt::format("HDF5 object '{}' not found", text);
  }
  // Reached only when kind holds a value outside the enumeration.
  return text;
}

// `need` is the number of bytes wanted at `offset` and `have` the number found there. The text is
// fixed, so the offset is what tells two such errors apart.
Error truncated(uint64_t offset, uint64_t need, uint64_t have) {
  Error e;
  e.kind = ErrorKind::Truncated;
  e.text = "HDF5 structure";
  e.offset = offset;
  e.need = need;
  e.have = have;
  return e;
}
Error invalid_at(uint64_t offset, std::string text) {
  Error e;
  e.kind = ErrorKind::InvalidMessage;
  e.offset = offset;
  e.text = std::move(text);
  return e;
}
// For failures with no useful position. The message still prints "at offset 0".
Error invalid(std::string text) { return invalid_at(0, std::move(text)); }
Error checksum_mismatch(std::string what, uint64_t offset, uint32_t stored, uint32_t computed) {
  Error e;
  e.kind = ErrorKind::ChecksumMismatch;
  e.text = std::move(what);
  e.offset = offset;
  e.stored = stored;
  e.computed = computed;
  return e;
}
// This kind prints no numeric field, so the caller has to format the value and the limit into the
// text.
Error limit(std::string text) {
  Error e;
  e.kind = ErrorKind::LimitExceeded;
  e.text = std::move(text);
  return e;
}
// The message gives both the number and the name.
Error unsupported_filter(uint16_t id, std::string name) {
  Error e;
  e.kind = ErrorKind::UnsupportedFilter;
  e.id = id;
  e.text = std::move(name);
  return e;
}
Error unsupported(std::string text) {
  Error e;
  e.kind = ErrorKind::Unsupported;
  e.text = std::move(text);
  return e;
}
Error not_found(std::string path) {
  Error e;
  e.kind = ErrorKind::NotFound;
  e.text = std::move(path);
  return e;
}

}  // namespace mirvok_radar_hdf5::error
