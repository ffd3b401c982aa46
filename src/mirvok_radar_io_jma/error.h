// The JMA reader's error as the format router shows it: a limit (its text behind the limit
// prefix) or a plain text.
#pragma once

#include <string>

namespace mirvok_radar_io_jma {

struct JmaError {
  bool limit = false;
  std::string text;  // the limit's text without the prefix, or the whole message

  // "decode limit exceeded: {}" for a limit, the text alone otherwise: the message given to
  // jma_error.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const JmaError&, const JmaError&) = default;
};

// Splits the limit prefix off a message of the JMA reader.
[[nodiscard]] JmaError jma_error(std::string message);

}  // namespace mirvok_radar_io_jma
