/*
 * Turns a WriteError into its display text, with a single case for each kind. The name and message
 * kinds print `text`, and the two object kinds print the node id.
 */
#include "mirvok_radar_hdf5/write/error.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::write {

WriteError WriteError::out_of_memory(std::string_view what) {
  // Reuses the TooLarge kind, so callers see "too large: out of memory while building ...".
  return too_large(fmt::format("out of memory while building {}", what));
}

std::string WriteError::message() const {
  switch (kind) {
    case Kind::InvalidName: return fmt::format("invalid HDF5 link name {}", quoted(text));
    case Kind::InvalidAttributeName: return fmt::format("invalid HDF5 attribute name {}", quoted(text));
    case Kind::Duplicate: return fmt::format("duplicate name {}", quoted(text));
    case Kind::NotAGroup: return fmt::format("object {} is not a group of this writer", object);
    case Kind::UnknownObject: return fmt::format("object {} does not exist in this writer", object);
    case Kind::Invalid: return fmt::format("invalid value: {}", text);
    case Kind::TooLarge: return fmt::format("too large: {}", text);
    case Kind::Unsupported: return fmt::format("unsupported: {}", text);
    case Kind::Compression: return fmt::format("deflate failed: {}", text);
  }
  // Reached when `kind` holds a value outside the enum.
  return text;
}

}  // namespace mirvok_radar_hdf5::write
