// Text taken from outside bytes: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_base {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(Bytes bytes);

// A–Z folded to a–z; every other byte unchanged.
[[nodiscard]] inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The same length and equal bytes after folding A–Z to a–z.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Text for a terminal: C0 controls other than TAB (and line feeds when `keep_line_feeds`) and
// C1 controls shown as visible escapes ("\x1b"), so text from a file cannot steer the terminal;
// invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string terminal_safe(std::string_view text, bool keep_line_feeds = false);
// The same for bytes that need not be UTF-8, such as a file name: each byte that starts no valid
// sequence is shown as its escape ("\xff") instead, so the name stays recognisable.
[[nodiscard]] std::string terminal_safe_bytes(std::string_view bytes);

// The UTF-8 text without Unicode white space (White_Space property) at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// The same at the end only.
[[nodiscard]] std::string_view trim_end_unicode_space(std::string_view text);
// The byte length of the white-space code point that starts at `at`, or 0 when none starts there.
[[nodiscard]] size_t unicode_space_at(std::string_view text, size_t at);
// The byte offset and length of the first Unicode white-space code point of `text`; none when
// it holds none.
[[nodiscard]] std::optional<std::pair<size_t, size_t>> find_unicode_space(std::string_view text);

}  // namespace mirvok_radar_base
