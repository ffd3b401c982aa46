/*
 * Renders numbers, strings and nlohmann values as JSON text, either into a string or piece by
 * piece into a sink. JsonStream gathers text in chunk_, and spill() hands it to the sink once it
 * is large enough; finish() hands over the rest and reports the first error met on the way. Commas
 * and indentation come from before_value(), which reads has_items_ (one flag per open container)
 * and after_key_. FdOut is a sink that buffers for a file descriptor. Floating point values share
 * one formatter, repr_chars(), whether streamed or rendered alone.
 */
#include "mirvok_radar_base/json_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_base {
namespace {

// Size at which spill() hands the chunk on: 262144 bytes.
constexpr size_t CHUNK_BYTES = size_t{1} << 18;

// The two digits of n (0 to 99) start at offset 2 * n, so 57 is found at 114.
constexpr char TWO_DIGITS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Eight decimal digits of `x` (< 10^8, leading zeros kept) at `out`.
inline void write_8_digits(char* out, uint32_t x) {
  // Splits into four pairs: 12345678 gives hi 1234 and lo 5678, then 12, 34, 56, 78. A short value
  // is padded, 1500 becoming 00001500.
  const uint32_t hi = x / 10000;
  const uint32_t lo = x % 10000;
  std::memcpy(out, TWO_DIGITS + (hi / 100) * 2, 2);
  std::memcpy(out + 2, TWO_DIGITS + (hi % 100) * 2, 2);
  std::memcpy(out + 4, TWO_DIGITS + (lo / 100) * 2, 2);
  std::memcpy(out + 6, TWO_DIGITS + (lo % 100) * 2, 2);
}

// Number of decimal digits of `n` (> 0).
inline int digit_count(uint64_t n) {
  static constexpr uint64_t POW10[] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull,
                                       10000000000000000000ull};
  // 1233 / 4096 approximates log10(2). The estimate can be one too high for the digit count's
  // lower bound, which the comparison settles: 999 and 1000 both have 10 bits and give t = 3, but
  // only 1000 reaches POW10[3], so they count 3 and 4 digits. With 64 bits t is 19, the last
  // index.
  const int t = ((64 - std::countl_zero(n)) * 1233) >> 12;  // floor(log10(2^bits))
  return t + (n >= POW10[t] ? 1 : 0);
}

// The decimal digits of `n` (> 0, below 10^24) right-aligned in `buf[24]`; returns a pointer to
// the first one and sets `count`.
inline const char* write_digits(char (&buf)[24], uint64_t n, int& count) {
  // Whole blocks of eight are written from the right, so the first block may start with zeros; the
  // returned pointer steps over them. It points into `buf`, which must outlive it.
  count = digit_count(n);
  if (n < 100000000ull) {
    write_8_digits(buf + 16, static_cast<uint32_t>(n));
  } else {
    const uint64_t high = n / 100000000ull;
    write_8_digits(buf + 16, static_cast<uint32_t>(n % 100000000ull));
    if (high < 100000000ull) {
      write_8_digits(buf + 8, static_cast<uint32_t>(high));
    } else {
      write_8_digits(buf + 8, static_cast<uint32_t>(high % 100000000ull));
      write_8_digits(buf, static_cast<uint32_t>(high / 100000000ull));
    }
  }
  return buf + 24 - count;
}

// The shortest round-trip digits of a finite `v` laid out as Python's float repr (positional
// for decimal exponents -4 to 15, else "d.ddde±xx"), or in scientific form whenever
// `scientific` is set; written at `out` (at least 32 bytes), returns the length. The digits
// are Dragonbox's (the shortest text that reads back to `v`, the nearest one on a tie), the
// same digits as std::to_chars's shortest form.
template <class F>
size_t repr_chars(char* out, F v, bool scientific) {
  char* p = out;
  // signbit also catches negative zero, which a comparison with 0 would miss; it comes out as
  // -0.0.
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  // Zero has to leave here, since digit_count() needs a value above 0.
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<size_t>(p + 3 - out);
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  char digit_buf[24];
  int count = 0;
  const char* digits = write_digits(digit_buf, dec.significand, count);
  // 1500.0 is 15 times 10^2, so two digits give 2 + 2 - 1 = 3, as in 1.5e+03.
  const int exponent = dec.exponent + count - 1;  // of the first digit
  if (scientific || exponent < -4 || exponent >= 16) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(count - 1));
      p += count - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int mag = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 5 is written 05, and 308 is 3 followed by 08.
    if (mag >= 100) {
      *p++ = static_cast<char>('0' + mag / 100);
      std::memcpy(p, TWO_DIGITS + static_cast<size_t>(mag % 100) * 2, 2);
    } else {
      std::memcpy(p, TWO_DIGITS + static_cast<size_t>(mag) * 2, 2);
    }
    p += 2;
    return static_cast<size_t>(p - out);
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // The exponent is at least -4 here, so `point` is at least -3 and at most all five characters
    // are copied. For 0.00012 `point` is -3, giving 0.000 and then 12.
    std::memcpy(p, "0.000", static_cast<size_t>(2 - point));
    p += 2 - point;
    std::memcpy(p, digits, static_cast<size_t>(count));
    p += count;
  } else if (point >= count) {
    std::memcpy(p, digits, static_cast<size_t>(count));
    p += count;
    // Fills up to the decimal point: 1500.0 has digits 15 and `point` 4, so two zeros follow, then
    // .0 marks it as a float.
    std::memset(p, '0', static_cast<size_t>(point - count));
    p += point - count;
    std::memcpy(p, ".0", 2);
    p += 2;
  } else {
    std::memcpy(p, digits, static_cast<size_t>(point));
    p += point;
    *p++ = '.';
    std::memcpy(p, digits + point, static_cast<size_t>(count - point));
    p += count - point;
  }
  return static_cast<size_t>(p - out);
}

template <class F>
size_t write_repr(char* out, F v) {
  // JSON has no NaN or infinity, so they are written as null.
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // numpy lays a 32-bit value out positionally only from 1e-4 to below 1e6.
  bool scientific = false;
  if constexpr (std::is_same_v<F, float>) {
    const double a = std::fabs(static_cast<double>(v));
    // Zero also sets this flag, but repr_chars() returns 0.0 before looking at it. A float of
    // 1500000 becomes 1.5e+06, while the same double stays 1500000.0.
    scientific = a < 1e-4 || a >= 1e6;
  }
  return repr_chars(out, v, scientific);
}

template <class F>
void append_repr(std::string& out, F v) {
  char buf[JSON_NUMBER_MAX_CHARS];
  out.append(buf, write_repr(buf, v));
}

template <class F>
std::string repr(F v) {
  std::string out;
  append_repr(out, v);
  return out;
}

// Copies unescaped stretches in one go and stops only at a quote, a backslash or a byte below
// 0x20. Bytes from 0x80 up pass unchanged, so the caller must pass valid UTF-8.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
  }
  out.append(text, run, text.size() - run);
}

}  // namespace

std::string json_number(double v) { return repr(v); }
std::string json_number(float v) { return repr(v); }
void append_json_number(std::string& out, double v) { append_repr(out, v); }
void append_json_number_f32(std::string& out, float v) { append_repr(out, v); }
size_t write_json_number(char* out, double v) { return write_repr(out, v); }
size_t write_json_number_f32(char* out, float v) { return write_repr(out, v); }

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const bool valid = is_valid_utf8(text);
  if (valid) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, utf8_lossy(std::as_bytes(std::span(text.data(), text.size()))));
  }
  out.push_back('"');
}

std::string json_compact(const nlohmann::json& value) {
  StringOut out;
  JsonStream s(out, false);
  // The end of the text is still in the stream's chunk after this, so finish() must run before
  // take().
  s.value(value);
  (void)s.finish();
  return out.take();
}

std::string json_pretty(const nlohmann::json& value) {
  StringOut out;
  JsonStream s(out, true);
  s.value(value);
  (void)s.finish();
  return out.take();
}

// An error from this last flush is dropped; a caller that needs to know calls flush() first.
FdOut::~FdOut() { (void)flush(); }

// Once a write has failed, later calls return that same error and send nothing. Flushing before
// the buffer would overflow keeps the order of the bytes and spares the buffer from growing.
Status<std::error_code> FdOut::write(std::string_view text) {
  if (failed_) return fail(failed_);
  if (buffer_.size() + text.size() > buffer_.capacity() && !buffer_.empty()) {
    MIRVOK_TRY(flush());
  }
  if (text.size() >= buffer_.capacity() / 4) {
    // Large enough to go on its own: what is buffered first, then the text without a copy.
    if (!buffer_.empty()) MIRVOK_TRY(flush());
    return send(text);
  }
  buffer_.append(text);
  if (buffer_.size() >= buffer_.capacity()) return flush();
  return {};
}

// The system call may accept only part of the text, so the loop goes on from `done`; a call
// interrupted by a signal is repeated from the same place.
Status<std::error_code> FdOut::send(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = std::error_code(errno, std::generic_category());
      return fail(failed_);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The buffer is emptied even if sending fails, because part of it may already be out and must not
// be sent twice.
Status<std::error_code> FdOut::flush() {
  if (failed_) return fail(failed_);
  auto sent = send(buffer_);
  buffer_.clear();
  return sent;
}

// After an error the chunk is still cleared, so callers can go on writing without checking each
// call and without memory piling up; finish() reports the error.
void JsonStream::spill() {
  if (chunk_.size() < CHUNK_BYTES) return;
  if (!error_) {
    auto r = out_.write(chunk_);
    if (!r) error_ = r.error();
  }
  chunk_.clear();
}

// Makes room for a chunk just below the limit plus `more` bytes, so that an append of that size
// does not reallocate.
void JsonStream::reserve_chunk(size_t more) {
  if (chunk_.capacity() < CHUNK_BYTES + more) chunk_.reserve(CHUNK_BYTES + more);
}

namespace {

// A comma, a line feed and indentation, cut to what a value needs.
constexpr size_t PAD_SPACES = 254;
constexpr auto PAD = [] {
  std::array<char, PAD_SPACES + 2> pad{};
  pad[0] = ',';
  pad[1] = '\n';
  for (size_t i = 2; i < pad.size(); ++i) pad[i] = ' ';
  return pad;
}();

}  // namespace

void JsonStream::newline_indent(bool comma) {
  const size_t spaces = 2 * has_items_.size();
  if (spaces <= PAD_SPACES) {
    // Without a comma the copy starts at the line feed. At depth 2 with a comma it takes 6
    // characters: comma, line feed and 4 spaces. PAD covers 127 levels; deeper ones are built
    // below.
    chunk_.append(PAD.data() + (comma ? 0 : 1), spaces + (comma ? 2 : 1));
    return;
  }
  if (comma) chunk_.push_back(',');
  chunk_.push_back('\n');
  chunk_.append(spaces, ' ');
}

// Separator for the elements of an array that is about to be opened, hence one level more than
// now. The view points into separator_ and holds until the next call.
std::string_view JsonStream::element_separator() {
  separator_.assign(1, ',');
  if (pretty_) {
    separator_.push_back('\n');
    separator_.append(2 * (has_items_.size() + 1), ' ');
  }
  return separator_;
}

// Runs before each key and value. After a key nothing is needed, as the key already placed the
// separator; at top level there is none. Otherwise the container's flag decides on the comma: in
// [1,2] the 1 finds 0 and sets it, the 2 finds 1.
void JsonStream::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  const bool comma = has_items_.back() != 0;
  has_items_.back() = 1;
  if (pretty_) {
    newline_indent(comma);
  } else if (comma) {
    chunk_.push_back(',');
  }
}

void JsonStream::begin_object() {
  before_value();
  chunk_.push_back('{');
  // Pushed after before_value(), which must see the flag of the enclosing container.
  has_items_.push_back(0);
}

void JsonStream::end_object() {
  const bool any = has_items_.back() != 0;
  // Popped before indenting, so the closing brace lines up with the enclosing level. An empty
  // object stays {} in pretty form. A container must be open.
  has_items_.pop_back();
  if (pretty_ && any) newline_indent(false);
  chunk_.push_back('}');
  spill();
}

void JsonStream::begin_array() {
  before_value();
  chunk_.push_back('[');
  has_items_.push_back(0);
}

void JsonStream::end_array() {
  const bool any = has_items_.back() != 0;
  has_items_.pop_back();
  if (pretty_ && any) newline_indent(false);
  chunk_.push_back(']');
  spill();
}

void JsonStream::key(std::string_view k) {
  before_value();
  append_json_string(chunk_, k);
  chunk_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonStream::null() {
  before_value();
  chunk_ += "null";
  spill();
}

void JsonStream::boolean(bool v) {
  before_value();
  chunk_ += v ? "true" : "false";
}

void JsonStream::integer(int64_t v) {
  before_value();
  // The longest values, the lowest int64_t and the highest uint64_t, take 20 characters, so the
  // conversion has room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  chunk_.append(buf, r.ptr);
}

void JsonStream::unsigned_integer(uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  chunk_.append(buf, r.ptr);
}

// Numbers spill too, so a long array never gathers in memory.
void JsonStream::number(double v) {
  before_value();
  append_repr(chunk_, v);
  spill();
}

void JsonStream::number_f32(float v) {
  before_value();
  append_repr(chunk_, v);
  spill();
}

// The text goes out unchecked, so the caller must pass a valid JSON number.
void JsonStream::number_text(std::string_view rendered) {
  before_value();
  chunk_.append(rendered);
  spill();
}

void JsonStream::text(std::string_view v) {
  before_value();
  append_json_string(chunk_, v);
  spill();
}

// Places the separator and hands over all pending text whatever its size, so that the caller can
// then write the value straight to the sink in the right order.
void JsonStream::value_in_sink() {
  before_value();
  if (!error_ && !chunk_.empty()) {
    auto r = out_.write(chunk_);
    if (!r) error_ = r.error();
  }
  chunk_.clear();
}

// Bypasses before_value(): has_items_ and after_key_ do not change, so the caller supplies any
// separators itself.
void JsonStream::raw(std::string_view text) {
  chunk_.append(text);
  spill();
}

// Recurses once per nesting level of the value. Binary data becomes an array of byte numbers, and
// a discarded value is written as null.
void JsonStream::put(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        put(it.value());
      }
      end_object();
      return;
    case T::array:
      begin_array();
      for (const auto& e : v) put(e);
      end_array();
      return;
    case T::string: text(v.get_ref<const std::string&>()); return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_integer: integer(v.get<int64_t>()); return;
    case T::number_unsigned: unsigned_integer(v.get<uint64_t>()); return;
    case T::number_float: number(v.get<double>()); return;
    case T::binary: {
      begin_array();
      for (uint8_t b : v.get_binary()) unsigned_integer(b);
      end_array();
      return;
    }
    case T::null:
    case T::discarded: null(); return;
  }
}

void JsonStream::value(const nlohmann::json& v) { put(v); }

// Hands over what is left, however small. It does not flush the sink, so with FdOut bytes may
// still wait in that buffer.
Status<std::error_code> JsonStream::finish() {
  if (!error_ && !chunk_.empty()) {
    auto r = out_.write(chunk_);
    if (!r) error_ = r.error();
  }
  chunk_.clear();
  if (error_) return fail(error_);
  return {};
}

}  // namespace mirvok_radar_base
