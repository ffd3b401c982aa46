/*
 * Walks byte strings one UTF-8 sequence at a time to repair, escape, trim or search them. Two
 * helpers do the stepping: valid_sequence gives a length and backs the validity check, the lossy
 * decoding and the terminal escaping, while decode_at also gives the code point and backs the
 * white-space functions. Both report a position that starts no sequence as length 0, and the
 * caller then decides whether to step over one byte or to stop. No state is kept between calls,
 * and the trimming functions return views into the caller's text, which has to outlive them.
 */
#include "mirvok_radar_base/text.h"

#include <array>
#include <cstdint>

namespace mirvok_radar_base {
namespace {

uint8_t at(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Code points with the Unicode White_Space property beyond ASCII.
constexpr std::array<char32_t, 19> WIDE_SPACE = {0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                                 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// ASCII is settled first: the space and 0x09 to 0x0D, TAB to carriage return. The list is scanned
// for everything else.
bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  for (char32_t w : WIDE_SPACE) {
    if (w == c) return true;
  }
  return false;
}

// The code point of the well-formed UTF-8 sequence at `i` and its length; (0, 0) when not one.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The leading one bits of the first byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx
  // is 4. A continuation byte (10xxxxxx) matches none of them and gives 0.
  const size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  // Keeps the payload bits of the first byte; for length 3 the mask is 0x7F >> 3 = 0x0F. E2 80 83
  // builds 0x2, then 0x80, then 0x2003, which is in WIDE_SPACE.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

// The length of the white-space code point that ends at `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
  // Tries starts 1 to 4 bytes back, nearest first; one counts only if its sequence ends exactly at
  // `end`. `len <= end` keeps the subtraction from wrapping.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto [cp, n] = decode_at(s, end - len);
    if (n == len) return is_space(cp) ? len : 0;
  }
  return 0;
}

// The length of the well-formed UTF-8 sequence at `i`; 0 when the byte starts none.
size_t valid_sequence(Bytes bytes, size_t i) {
  const size_t n = bytes.size();
  // The first byte is read before any bound is tested, so `i` must be below the size.
  const uint8_t c = at(bytes, i);
  const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  bool ok = len != 0 && i + len <= n;
  for (size_t k = 1; ok && k < len; ++k) ok = (at(bytes, i + k) & 0xC0) == 0x80;
  // 0xC0 and 0xC1 could only encode values below 0x80, which belong in one byte.
  if (ok && len == 2 && c < 0xC2) ok = false;
  if (ok && len == 3) {
    const uint8_t c1 = at(bytes, i + 1);
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which fits two bytes;
    // after 0xED one from 0xA0 up would encode a surrogate.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
  }
  if (ok && len == 4) {
    const uint8_t c1 = at(bytes, i + 1);
    // The 0xF0 case bars values that fit three bytes, the other two bar values above U+10FFFF; F4
    // 8F BF BF is the last sequence accepted.
    if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) ok = false;
  }
  return ok ? len : 0;
}

}  // namespace

std::string utf8_lossy(Bytes bytes) {
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const size_t len = valid_sequence(bytes, i);
    if (len != 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets a valid sequence right behind a bad byte still be found.
      ++i;
    }
  }
  return out;
}

std::optional<std::pair<size_t, size_t>> find_unicode_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = decode_at(text, i);
    if (n == 0) {
      // Broken bytes are stepped over here, so white space behind them is found; the trimming
      // functions stop at them instead.
      ++i;
      continue;
    }
    if (is_space(cp)) return std::pair{i, n};
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  const Bytes bytes = std::as_bytes(std::span(text.data(), text.size()));
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = valid_sequence(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Control characters as visible escapes; each byte that starts no valid UTF-8 sequence as
// U+FFFD or, with `escape_invalid`, as its own escape.
std::string safe_text(std::string_view text, bool keep_line_feeds, bool escape_invalid) {
  static constexpr char HEX[] = "0123456789abcdef";
  const Bytes bytes = std::as_bytes(std::span(text.data(), text.size()));
  std::string out;
  out.reserve(text.size());
  // HEX is indexed by code >> 4, so `code` must be below 256; the calls below each pass one byte.
  const auto escape = [&](unsigned code) {
    out += "\\x";
    out.push_back(HEX[code >> 4]);
    out.push_back(HEX[code & 15]);
  };
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = valid_sequence(bytes, i);
    const uint8_t c = at(bytes, i);
    if (len == 0) {
      if (escape_invalid) {
        escape(c);
      } else {
        out += "\xEF\xBF\xBD";
      }
      ++i;
      continue;
    }
    if (len == 1 && c < 0x20 && c != '\t' && !(keep_line_feeds && c == '\n')) {
      escape(c);
    } else if (len == 2 && c == 0xC2 && at(bytes, i + 1) < 0xA0) {
      // The code point of C2 xx equals its second byte, so C2 9B is shown as \x9b, while C2 A0
      // fails the test and is copied.
      escape(at(bytes, i + 1));  // C1 controls U+0080 to U+009F
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text, bool keep_line_feeds) { return safe_text(text, keep_line_feeds, false); }

std::string terminal_safe_bytes(std::string_view bytes) { return safe_text(bytes, false, true); }

std::string_view trim_unicode_space(std::string_view text) {
  size_t a = 0;
  while (a < text.size()) {
    const auto [cp, n] = decode_at(text, a);
    if (n == 0 || !is_space(cp)) break;
    a += n;
  }
  size_t e = text.size();
  while (e > a) {
    // Looking back only within the text from `a` keeps the two ends from crossing. For text that
    // is all white space `a` is already at the end, and the result is an empty view.
    const size_t n = space_before(text.substr(a), e - a);
    if (n == 0) break;
    e -= n;
  }
  return text.substr(a, e - a);
}

size_t unicode_space_at(std::string_view text, size_t at) {
  // decode_at reads its first byte unchecked, so positions at or past the end are answered here.
  if (at >= text.size()) return 0;
  const auto [cp, n] = decode_at(text, at);
  return n != 0 && is_space(cp) ? n : 0;
}

std::string_view trim_end_unicode_space(std::string_view text) {
  size_t e = text.size();
  while (e > 0) {
    const size_t n = space_before(text, e);
    if (n == 0) break;
    e -= n;
  }
  return text.substr(0, e);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The ranges pick the shortest form: U+20AC is below 0x10000 and becomes E2 82 AC. Surrogates are
// encoded like other values, and is_valid_utf8 rejects the result, so pairs have to be combined
// beforehand.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace mirvok_radar_base
