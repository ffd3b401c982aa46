/*
 * Strips the limit prefix from the start of a message, keeping the fact as a flag, and puts it
 * back when the text is needed.
 */
#include "mirvok_radar_io_jma/error.h"

#include <fmt/format.h>

#include "mirvok_radar_io_jma/grib2.h"

namespace mirvok_radar_io_jma {

std::string JmaError::message() const { return limit ? fmt::format("{}{}", grib2::LIMIT_PREFIX, text) : text; }

JmaError jma_error(std::string message) {
  if (message.starts_with(grib2::LIMIT_PREFIX)) return {true, message.substr(grib2::LIMIT_PREFIX.size())};
  return {false, std::move(message)};
}

}  // namespace mirvok_radar_io_jma
