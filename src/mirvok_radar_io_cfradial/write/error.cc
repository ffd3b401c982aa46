/*
 * Turns a write error into display text: kind selects a fixed prefix for text, while Hdf5 and View
 * hand over to the wrapped error's own message().
 */
#include "mirvok_radar_io_cfradial/write/error.h"

#include <fmt/format.h>

namespace mirvok_radar_io_cfradial::write {

std::string CfWriteError::message() const {
  switch (kind) {
    case Kind::Unrepresentable: return fmt::format("CfRadial cannot represent {}", text);
    case Kind::Invalid: return fmt::format("invalid: {}", text);
    case Kind::TooLarge: return fmt::format("too large: {}", text);
    case Kind::Hdf5: return hdf5.message();
    case Kind::View: break;
  }
  return view.message();
}

}  // namespace mirvok_radar_io_cfradial::write
