#include "mirvok_radar_base/json_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_base {
namespace {

constexpr size_t CHUNK_BYTES = 65536;

// to_chars' shortest scientific text ("-d.ddde±x") laid out as Python's float repr, or in
// scientific form whenever `scientific` is set; appended without allocating.
void append_layout(std::string& out, const char* begin, const char* end, bool scientific) {
  const char* p = begin;
  if (p < end && *p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = std::find(p, end, 'e');
  char digits[32];
  size_t count = 0;
  for (const char* q = p; q < e && count < sizeof digits; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  int exponent = 0;
  const char* x = e < end ? e + 1 : end;
  if (x < end && *x == '+') ++x;
  std::from_chars(x, end, exponent);
  if (scientific || exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out.push_back('0');
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, mag);
    out.append(buf, r.ptr);
    return;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<size_t>(point) >= count) {
    out.append(digits, count);
    out.append(static_cast<size_t>(point) - count, '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, count - static_cast<size_t>(point));
  }
}

template <class F>
void append_repr(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  if constexpr (std::is_same_v<F, double>) {
    // Well inside repr's positional range the shortest fixed text is repr's text itself; the
    // edges, where rounding may move the exponent, take the general path.
    const double a = std::fabs(v);
    if (a >= 1e-3 && a < 1e15) {
      const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      out.append(buf, fixed.ptr);
      if (std::find(buf, fixed.ptr, '.') == fixed.ptr) out += ".0";
      return;
    }
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // numpy lays a 32-bit value out positionally only from 1e-4 to below 1e6.
  bool scientific = false;
  if constexpr (std::is_same_v<F, float>) {
    const double a = std::fabs(static_cast<double>(v));
    scientific = a < 1e-4 || a >= 1e6;
  }
  append_layout(out, buf, res.ptr, scientific);
}

template <class F>
std::string repr(F v) {
  std::string out;
  append_repr(out, v);
  return out;
}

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

FdOut::~FdOut() { (void)flush(); }

Status<std::error_code> FdOut::write(std::string_view text) {
  if (failed_) return fail(failed_);
  if (buffer_.size() + text.size() > buffer_.capacity() && !buffer_.empty()) {
    MIRVOK_TRY(flush());
  }
  buffer_.append(text);
  if (buffer_.size() >= buffer_.capacity()) return flush();
  return {};
}

Status<std::error_code> FdOut::flush() {
  if (failed_) return fail(failed_);
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = std::error_code(errno, std::generic_category());
      buffer_.clear();
      return fail(failed_);
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

void JsonStream::spill() {
  if (chunk_.size() < CHUNK_BYTES) return;
  if (!error_) {
    auto r = out_.write(chunk_);
    if (!r) error_ = r.error();
  }
  chunk_.clear();
}

void JsonStream::newline_indent() {
  chunk_.push_back('\n');
  chunk_.append(2 * has_items_.size(), ' ');
}

void JsonStream::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) chunk_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void JsonStream::begin_object() {
  before_value();
  chunk_.push_back('{');
  has_items_.push_back(false);
}

void JsonStream::end_object() {
  const bool any = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && any) newline_indent();
  chunk_.push_back('}');
  spill();
}

void JsonStream::begin_array() {
  before_value();
  chunk_.push_back('[');
  has_items_.push_back(false);
}

void JsonStream::end_array() {
  const bool any = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && any) newline_indent();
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

void JsonStream::value_in_sink() {
  before_value();
  if (!error_ && !chunk_.empty()) {
    auto r = out_.write(chunk_);
    if (!r) error_ = r.error();
  }
  chunk_.clear();
}

void JsonStream::raw(std::string_view text) {
  chunk_.append(text);
  spill();
}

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
