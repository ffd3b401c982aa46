// Enumerations of message codes. A decoded code keeps its variant and the code as sent, so a code
// that matches no variant is the `Unknown` variant holding it, and writing a value back gives the
// code the radar sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace mirvok_radar_io_nexrad::messages {

template <class Kind, class Code>
struct Coded {
  Kind kind = Kind::Unknown;
  Code code = 0;

  [[nodiscard]] bool is(Kind k) const { return kind == k; }
  friend bool operator==(const Coded&, const Coded&) = default;
};

// The variant of `code` in a list of (code, variant) pairs, else Unknown.
template <class Kind, class Code>
[[nodiscard]] constexpr Coded<Kind, Code> decode_coded(
    Code code, std::initializer_list<std::pair<Code, Kind>> variants) {
  for (const auto& [c, k] : variants) {
    if (c == code) return {k, code};
  }
  return {Kind::Unknown, code};
}

}  // namespace mirvok_radar_io_nexrad::messages
