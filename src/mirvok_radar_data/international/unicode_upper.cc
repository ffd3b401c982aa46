/*
 * Upper-cases the first character of a UTF-8 text through a table and leaves the rest as it is.
 * The first code point is decoded strictly; text that is empty, malformed at its start or without
 * a table row comes back unchanged.
 */
#include "mirvok_radar_data/international/unicode_upper.h"

#include <algorithm>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_data::international {

namespace {

// The code point at the start of `s` and its byte length; length 0 when the start is not a
// well-formed sequence.
std::pair<uint32_t, size_t> first_code_point(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1Fu, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0Fu, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07u, min = 0x10000;
  else return {0, 0};
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = cp << 6 | (b(i) & 0x3Fu);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end: C0 A1 decodes to 0x21, below
  // the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

}  // namespace

std::string upper_first_char(std::string_view text) {
  const auto [cp, len] = first_code_point(text);
  if (len == 0) return std::string(text);
  const auto* end = detail::UPPER_ROWS + detail::UPPER_ROW_COUNT;
  // The binary search needs the rows in ascending order of `code`.
  const auto* row = std::lower_bound(detail::UPPER_ROWS, end, cp,
                                     [](const detail::UpperRow& r, uint32_t c) { return r.code < c; });
  if (row == end || row->code != cp) return std::string(text);
  std::string out;
  for (const uint32_t u : row->upper) {
    // Zeros fill unused places in a row.
    if (u != 0) mirvok_radar_base::append_utf8(out, u);
  }
  out.append(text.substr(len));
  return out;
}

}  // namespace mirvok_radar_data::international
