// Text taken from outside bytes: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_base {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(Bytes bytes);

// The UTF-8 text without Unicode white space (White_Space property) at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// The same at the end only.
[[nodiscard]] std::string_view trim_end_unicode_space(std::string_view text);
// The byte length of the white-space code point that starts at `at`, or 0 when none starts there.
[[nodiscard]] size_t unicode_space_at(std::string_view text, size_t at);

}  // namespace mirvok_radar_base
