/*
 * Peels the transmission layers off a message and reads the fixed-size binary headers beneath
 * them. unwrap_framing moves one offset forward past an optional start marker, sequence line,
 * heading and AWIPS line, then sorts what remains into plain text, zlib frames or a binary
 * payload. The small line parsers return nothing on a mismatch, so an absent layer just leaves the
 * offset where it was. The payload is a view into the input or into Framed::inflated, so that
 * storage must outlive it. The header readers then work at fixed offsets from the payload's first
 * byte.
 */
#include "mirvok_radar_io_level3/header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace mirvok_radar_io_level3::header {

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

uint8_t at(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }
bool upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
// The bounds test comes first, so callers may pass an index at or past the end and simply get
// false.
bool crcrlf(Bytes b, size_t i) { return i + 3 <= b.size() && at(b, i) == 0x0D && at(b, i + 1) == 0x0D && at(b, i + 2) == 0x0A; }
std::string text(Bytes b, size_t from, size_t n) { return std::string(reinterpret_cast<const char*>(b.data()) + from, n); }
uint16_t u16(Bytes b, size_t i) { return load_be<uint16_t>(b, i).value_or(0); }

// A NOAAPort sequence line at `pos`: 3 to 5 digits, at most one space, CR CR LF.
std::optional<std::pair<std::string, size_t>> sequence_line(Bytes b, size_t pos) {
  // The run is counted to its end before the range test, so six digits are refused rather than
  // read as five. With "289 " and CR CR LF the result is "289" and pos + 7.
  size_t n = 0;
  while (pos + n < b.size() && digit(at(b, pos + n))) ++n;
  if (n < 3 || n > 5) return std::nullopt;
  size_t p = pos + n;
  if (p < b.size() && at(b, p) == ' ') ++p;
  if (!crcrlf(b, p)) return std::nullopt;
  return std::pair{text(b, pos, n), p + 3};
}

// True for an empty view as well, which is why unwrap_framing tests for emptiness separately.
bool printable_text(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) {
    const auto c = static_cast<uint8_t>(x);
    return (c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x1E;
  });
}

// The bytes from `offset` to the end are the start of an AWIPS identifier line that never ends:
// 1 to 6 letters or digits, spaces, at most the CR CR of its line end. No message ends inside
// that line (a text's lines end, a product follows it), so this is a message cut there.
bool unfinished_awips_line(Bytes b, size_t offset) {
  // The scan stops at seven characters, enough to tell a run that is too long from one of six.
  // "N0RIC" or "N0RIC" with CR CR reaches the end and counts as cut; with the LF present p stops
  // short of the end and the answer is false.
  size_t p = offset;
  while (p < b.size() && p - offset < 7 && (upper(at(b, p)) || digit(at(b, p)))) ++p;
  if (p == offset || p - offset > 6) return false;
  while (p < b.size() && at(b, p) == ' ') ++p;
  for (int cr = 0; cr < 2 && p < b.size() && at(b, p) == 0x0D; ++cr) ++p;
  return p == b.size();
}

bool looks_binary(Bytes p) {
  if (p.size() < 20) return false;
  const uint16_t code = u16(p, 0);
  // A code 2 message has no repeated code to compare, so its time, block count and divider must
  // all fit. A failed time read becomes UINT32_MAX and so misses the limit.
  if (code == 2 && load_be<uint32_t>(p, 4).value_or(UINT32_MAX) <= 86400 && u16(p, 18) == 0xFFFF && u16(p, 16) == 2)
    return true;
  // Other messages must carry the divider at byte 18 and the same code at bytes 0 and 30.
  return u16(p, 18) == 0xFFFF && static_cast<int16_t>(code) >= 3 && p.size() >= 32 && u16(p, 30) == code;
}

// Inflates back-to-back zlib streams into one buffer and returns how many there were. Bytes left
// after a stream's end are taken as the next frame, so trailing bytes that are not zlib fail the
// whole call.
Result<uint32_t, Level3Error> inflate_frames(Bytes in, std::vector<std::byte>& out) {
  size_t filled = 0;
  size_t pos = 0;
  uint32_t frame = 0;
  while (pos < in.size()) {
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK) return fail(Level3Error::zlib(frame, "deflate decompression error"));
    bool ended = false;
    while (!ended) {
      // The buffer grows only when full: 65536 bytes first, then doubling up to the limit. This
      // also ensures that inflate has output room on each call, which the no-progress test below
      // relies on.
      if (filled == out.size()) {
        if (filled > ZLIB_OUTPUT_LIMIT - 1) {
          inflateEnd(&z);
          return fail(Level3Error::output_limit("zlib", ZLIB_OUTPUT_LIMIT));
        }
        out.resize(std::min(filled + std::max<size_t>(65536, filled), ZLIB_OUTPUT_LIMIT));
      }
      const size_t in_left = in.size() - pos;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data() + pos));
      // zlib counts input in a 32-bit field, so longer input is fed in pieces as pos advances.
      z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT32_MAX));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
      z.avail_out = static_cast<uInt>(out.size() - filled);
      const uInt avail_in = z.avail_in;
      const uInt avail_out = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t consumed = avail_in - z.avail_in;
      const size_t produced = avail_out - z.avail_out;
      pos += consumed;
      filled += produced;
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_NEED_DICT) {
        inflateEnd(&z);
        return fail(Level3Error::zlib(frame, "requires a dictionary"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // The text is copied out before inflateEnd releases the stream. Each exit from the loop
        // must make that call, or the stream's memory leaks.
        std::string msg = z.msg != nullptr ? std::string(z.msg) : std::string("deflate decompression error");
        inflateEnd(&z);
        return fail(Level3Error::zlib(frame, std::move(msg)));
      } else if (consumed == 0 && produced == 0) {
        inflateEnd(&z);
        return fail(Level3Error::zlib(frame, "frame ends before its end-of-stream marker"));
      }
    }
    inflateEnd(&z);
    ++frame;
  }
  // Drops the unused tail, so the buffer's size is the data's size.
  out.resize(filled);
  return frame;
}

}  // namespace

TextHeader Heading::to_text_header(std::optional<std::string> sequence, uint32_t zlib_frames) const {
  TextHeader h;
  h.noaaport_sequence = std::move(sequence);
  h.wmo_heading = line;
  h.data_designator = data_designator;
  h.originator = originator;
  h.day_time = day_time;
  h.indicator = indicator;
  h.awips_id = awips_id;
  h.zlib_frames = zlib_frames;
  return h;
}

// The identifier is returned without its padding: "N0R" with three spaces and CR CR LF gives "N0R"
// and offset + 9.
std::optional<std::pair<std::string, size_t>> parse_awips(Bytes b, size_t offset) {
  if (offset >= b.size()) return std::nullopt;
  size_t n = 0;
  while (offset + n < b.size() && (upper(at(b, offset + n)) || digit(at(b, offset + n)))) ++n;
  if (n < 3 || n > 6) return std::nullopt;
  size_t p = offset + n;
  while (p < b.size() && at(b, p) == ' ') ++p;
  if (!crcrlf(b, p)) return std::nullopt;
  return std::pair{text(b, offset, n), p + 3};
}

std::optional<Heading> parse_heading(Bytes b, size_t o) {
  // Testing o first keeps the unsigned subtraction from wrapping. Eighteen bytes cover the fixed
  // part: six, a space, four, a space, six.
  if (o > b.size() || b.size() - o < 18) return std::nullopt;
  for (size_t i = 0; i < 4; ++i)
    if (!upper(at(b, o + i))) return std::nullopt;
  if (!digit(at(b, o + 4)) || !digit(at(b, o + 5)) || at(b, o + 6) != ' ') return std::nullopt;
  for (size_t i = 7; i < 11; ++i)
    if (!upper(at(b, o + i))) return std::nullopt;
  if (at(b, o + 11) != ' ') return std::nullopt;
  for (size_t i = 12; i < 18; ++i)
    if (!digit(at(b, o + i))) return std::nullopt;
  Heading h;
  size_t line_len = 0;
  // The longer form is 18 + 4 characters plus the three-byte line end, hence 25 bytes. The body
  // then starts at o + 25, against o + 21 for the short form.
  if (b.size() - o >= 25 && at(b, o + 18) == ' ' && upper(at(b, o + 19)) && upper(at(b, o + 20)) &&
      upper(at(b, o + 21)) && crcrlf(b, o + 22)) {
    line_len = 22;
    h.indicator = text(b, o + 19, 3);
  } else if (b.size() - o >= 21 && crcrlf(b, o + 18)) {
    line_len = 18;
  } else {
    return std::nullopt;
  }
  h.line = text(b, o, line_len);
  h.data_designator = text(b, o, 6);
  h.originator = text(b, o + 7, 4);
  h.day_time = text(b, o + 12, 6);
  h.body_offset = o + line_len + 3;
  // A missing AWIPS line is no failure; the body then starts right after the heading.
  if (auto a = parse_awips(b, h.body_offset)) {
    h.awips_id = std::move(a->first);
    h.body_offset = a->second;
  }
  return h;
}

Result<Framed, Level3Error> unwrap_framing(Bytes b) {
  size_t offset = 0;
  std::optional<std::string> sequence;
  if (b.size() >= 4 && at(b, 0) == 0x01 && at(b, 1) == 0x0D && at(b, 2) == 0x0D && at(b, 3) == 0x0A) {
    offset = 4;
    // Without a sequence line the offset stays at 4, just past the start marker.
    if (auto s = sequence_line(b, 4)) {
      sequence = std::move(s->first);
      offset = s->second;
    }
  }
  auto heading = parse_heading(b, offset);
  Framed f;
  // This designator alone settles the type: the body is taken as text without the binary or
  // printable tests. A four-byte tail of CR CR LF or FF FF LF plus one more byte is cut off,
  // whatever that last byte is.
  if (heading && heading->data_designator.starts_with("NOUS")) {
    Bytes rest = b.subspan(std::min(heading->body_offset, b.size()));
    const size_t n = rest.size();
    if (n >= 4 && at(rest, n - 2) == 0x0A && at(rest, n - 4) == at(rest, n - 3) &&
        (at(rest, n - 4) == 0x0D || at(rest, n - 4) == 0xFF))
      rest = rest.first(n - 4);
    f.plain_text = true;
    f.text_header = heading->to_text_header(std::move(sequence), 0);
    f.payload = rest;
    return f;
  }
  size_t start = heading ? heading->body_offset : offset;
  // A heading and the first bytes of its AWIPS line hold no message: an empty binary payload.
  if (heading && !heading->awips_id && unfinished_awips_line(b, start)) start = b.size();
  Bytes payload = start < b.size() ? b.subspan(start) : Bytes{};
  if (payload.size() >= 4 && at(payload, payload.size() - 4) == 0x0D && at(payload, payload.size() - 3) == 0x0D &&
      at(payload, payload.size() - 2) == 0x0A && at(payload, payload.size() - 1) == 0x03) {
    payload = payload.first(payload.size() - 4);
  } else {
    // The offset is nonzero only when the start marker was found, so unframed input is not
    // flagged.
    f.unterminated = offset != 0;
  }
  // Text needs a heading to be recognised; printable bytes without one go on as a binary payload.
  if (heading && !looks_binary(payload) && !payload.empty() && printable_text(payload)) {
    f.plain_text = true;
    f.text_header = heading->to_text_header(std::move(sequence), 0);
    f.payload = payload;
    return f;
  }
  // A zlib header's first two bytes, read as one big-endian number, are a multiple of 31: 78 9C is
  // 30876, or 31 × 996.
  if (payload.size() >= 2 && at(payload, 0) == 0x78 && (at(payload, 0) * 256u + at(payload, 1)) % 31 == 0) {
    MIRVOK_TRY_ASSIGN(const uint32_t frames, inflate_frames(payload, f.inflated));
    // The view is taken only after inflation, since growing the vector can move its bytes. Moving
    // the result later keeps the vector's storage, so the payload stays valid.
    Bytes data(f.inflated);
    std::optional<std::vector<uint8_t>> ccb;
    size_t after_ccb = 0;
    // The second byte counts halfwords: 40 18 means a 48-byte block, and the inner heading is
    // looked for at byte 48.
    if (data.size() >= 2 && at(data, 0) == 0x40 && 2u * at(data, 1) <= data.size()) {
      after_ccb = 2u * at(data, 1);
      ccb.emplace(reinterpret_cast<const uint8_t*>(data.data()), reinterpret_cast<const uint8_t*>(data.data()) + after_ccb);
    }
    auto inner = parse_heading(data, after_ccb);
    const size_t body = inner ? inner->body_offset : after_ccb;
    f.payload = data.subspan(std::min(body, data.size()));
    // The outer heading wins over the inner one, which is still recorded in the zlib fields. With
    // neither, text_header stays empty.
    const Heading* used = heading ? &*heading : (inner ? &*inner : nullptr);
    if (used != nullptr) {
      TextHeader th = used->to_text_header(std::move(sequence), frames);
      th.communications_control_block = std::move(ccb);
      if (inner) {
        th.zlib_wmo_heading = inner->line;
        th.zlib_awips_id = inner->awips_id;
      }
      f.text_header = std::move(th);
    }
    return f;
  }
  if (heading) f.text_header = heading->to_text_header(std::move(sequence), 0);
  f.payload = payload;
  return f;
}

MessageHeader MessageHeader::read(Bytes b) {
  MessageHeader h;
  h.code = load_be<int16_t>(b, 0).value_or(0);
  h.date = load_be<uint16_t>(b, 2).value_or(0);
  h.time = load_be<int32_t>(b, 4).value_or(0);
  h.length = load_be<uint32_t>(b, 8).value_or(0);
  h.source_id = load_be<int16_t>(b, 12).value_or(0);
  h.destination_id = load_be<int16_t>(b, 14).value_or(0);
  h.num_blocks = load_be<uint16_t>(b, 16).value_or(0);
  return h;
}

Result<Instant, Level3Error> level3_time(std::string_view what, uint16_t date, uint32_t seconds) {
  // 64-bit arithmetic is needed, as 65535 × 86400 exceeds 32 bits. Date 15846 with 73254 seconds
  // gives 1369081254.
  const int64_t t = int64_t{date} * 86400 + int64_t{seconds} - 86400;
  auto i = Instant::from_unix_seconds(t);
  if (!i) return fail(Level3Error::bad_time(what, date, seconds));
  return *i;
}

Result<ProductDescription, Level3Error> ProductDescription::parse(Bytes b) {
  // This one check covers each fixed-offset read below, so their zero fallbacks do not come into
  // play.
  if (b.size() < 120) return fail(Level3Error::truncated("product description block", 0, 120, b.size()));
  ProductDescription d;
  for (size_t i = 0; i < 60; ++i) d.halfwords[i] = u16(b, 2 * i);
  // Stored in thousandths of a degree: 35333 becomes 35.333.
  d.latitude_deg = load_be<int32_t>(b, 20).value_or(0) * 0.001;
  d.longitude_deg = load_be<int32_t>(b, 24).value_or(0) * 0.001;
  d.height_ft = load_be<int16_t>(b, 28).value_or(0);
  d.product_code = load_be<int16_t>(b, 30).value_or(0);
  d.operational_mode = u16(b, 32);
  d.vcp = u16(b, 34);
  d.sequence_number = load_be<int16_t>(b, 36).value_or(0);
  d.volume_scan_number = u16(b, 38);
  // A time that cannot be represented fails the whole description.
  MIRVOK_TRY_ASSIGN(d.volume_scan_time, level3_time("volume scan time", u16(b, 40), load_be<uint32_t>(b, 42).value_or(0)));
  MIRVOK_TRY_ASSIGN(d.generation_time, level3_time("generation time", u16(b, 46), load_be<uint32_t>(b, 48).value_or(0)));
  d.elevation_number = u16(b, 56);
  d.version = at(b, 106);
  d.spot_blank = at(b, 107);
  // The three offsets stay in halfwords; whoever follows them must double them.
  d.symbology_offset = load_be<uint32_t>(b, 108).value_or(0);
  d.graphic_offset = load_be<uint32_t>(b, 112).value_or(0);
  d.tabular_offset = load_be<uint32_t>(b, 116).value_or(0);
  return d;
}

}  // namespace mirvok_radar_io_level3::header
