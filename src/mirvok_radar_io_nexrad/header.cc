/*
 * Decodes the fixed headers of a Level II stream and the texts and times inside them. The volume
 * header parser checks length and magic, then builds its fields from the trimming and date
 * helpers; the message header parser reads 16 bytes in order and checks no values. Text passes
 * through a lossy UTF-8 step, so odd bytes never fail a read, and a date outside the calendar
 * becomes the epoch.
 */
#include "mirvok_radar_io_nexrad/header.h"

#include <cstring>
#include <limits>

#include "mirvok_radar_core/model/instant.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {

using mirvok_radar_core::model::Instant;
// The calendar's range (that of the model's instants), in milliseconds.
constexpr InstantMs MIN_MS = int64_t{Instant::min_days()} * 86'400'000;
// The last millisecond of the last day: the start of the following day less one.
constexpr InstantMs MAX_MS = (int64_t{Instant::max_days()} + 1) * 86'400'000 - 1;

// Appends the UTF-8 text of `bytes`, each invalid sequence replaced by U+FFFD.
void append_lossy_utf8(std::string& out, Bytes bytes) {
  const size_t n = bytes.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    // The allowed range of the second byte. The narrower bounds below refuse overlong forms (after
    // E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    // A stray continuation byte or one that can start no sequence is replaced alone.
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete sequence is one replacement character.
    size_t j = 1;
    while (j < len && i + j < n) {
      unsigned char c = at(i + j);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xbf;
      if (c < l || c > h) break;
      ++j;
    }
    if (j == len) {
      for (size_t k = 0; k < len; ++k) out += static_cast<char>(at(i + k));
    } else {
      out += "\xef\xbf\xbd";
    }
    // Skips only the bytes that matched: E2 82 41 gives one U+FFFD for the first two, and 41 is
    // then read as "A".
    i += j;
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool instant_representable(InstantMs ms) { return ms >= MIN_MS && ms <= MAX_MS; }

std::optional<InstantMs> julian_instant(uint64_t julian_date, uint64_t milliseconds) {
  // Date 1 is the epoch day, so date 2 with 500 ms gives 86,400,500. The result is never negative,
  // so only the upper bound needs a test.
  uint64_t days = julian_date == 0 ? 0 : julian_date - 1;
  // days < 2^32 and milliseconds < 2^32: the sum cannot overflow 64 bits.
  unsigned __int128 ms = static_cast<unsigned __int128>(days) * 86'400'000u + milliseconds;
  if (ms > static_cast<unsigned __int128>(MAX_MS)) return std::nullopt;
  return static_cast<InstantMs>(ms);
}

std::string_view wrapper_text(Level2Wrapper w) {
  switch (w) {
    case Level2Wrapper::Gzip: return "gzip";
    case Level2Wrapper::Bzip2WholeFile: return "bzip2-whole-file";
    case Level2Wrapper::Bzip2Blocks: return "bzip2-blocks";
    case Level2Wrapper::Uncompressed: return "uncompressed";
  }
  // Reached only by a value outside the enumerators.
  return "uncompressed";
}

// NULs go first, then whitespace, once each: "AB" followed by spaces and NULs gives "AB", but a
// NUL in front of trailing spaces stays.
std::string ascii_trim(Bytes bytes) {
  size_t b = 0, e = bytes.size();
  while (b < e && bytes[b] == std::byte{0}) ++b;
  while (e > b && bytes[e - 1] == std::byte{0}) --e;
  std::string s;
  append_lossy_utf8(s, bytes.subspan(b, e - b));
  size_t sb = 0, se = s.size();
  while (sb < se && is_space(s[sb])) ++sb;
  while (se > sb && is_space(s[se - 1])) --se;
  return s.substr(sb, se - sb);
}

mirvok_radar_base::Result<VolumeHeader, NexradError> parse_volume_header(Bytes bytes) {
  // This test must come first: the magic comparison, the subspans and the unchecked dereferences
  // below rely on 24 bytes.
  if (bytes.size() < VOLUME_HEADER_BYTES) {
    return fail(NexradError::truncated("volume header", 0, VOLUME_HEADER_BYTES, bytes.size()));
  }
  const char* p = reinterpret_cast<const char*>(bytes.data());
  if (std::memcmp(p, "AR2V", 4) != 0 && std::memcmp(p, "ARCHIVE2", 8) != 0) {
    return fail(NexradError::no_volume_header(escape_ascii(std::string_view(p, 8))));
  }
  VolumeHeader h;
  h.archive_name = ascii_trim(bytes.subspan(0, 9)) + ascii_trim(bytes.subspan(9, 3));
  h.icao = ascii_trim(bytes.subspan(20, 4));
  h.julian_date = *load_be<uint32_t>(bytes, 12);
  h.milliseconds = *load_be<uint32_t>(bytes, 16);
  // The raw date and milliseconds are kept even when they give no instant, so the caller can tell
  // a bad date from the epoch.
  h.time = julian_instant(h.julian_date, h.milliseconds).value_or(0);
  return h;
}

MessageHeader parse_message_header_bytes(std::span<const std::byte, MESSAGE_HEADER_BYTES> b) {
  mirvok_radar_base::ByteCursor c(b);
  MessageHeader h;
  // The reads follow the byte order of the header, so their order matters. Their widths add up to
  // 16 (2+1+1+2+2+4+2+2), so no dereference meets an empty value.
  h.size_halfwords = *c.be_u16();
  h.channel = *c.u8();
  h.message_type = *c.u8();
  h.sequence_number = *c.be_u16();
  h.julian_date = *c.be_u16();
  h.milliseconds = *c.be_u32();
  h.segment_count = *c.be_u16();
  h.segment_number = *c.be_u16();
  return h;
}

}  // namespace mirvok_radar_io_nexrad
