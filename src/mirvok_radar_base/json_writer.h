// The project's JSON text: nlohmann values written compact or pretty (two spaces) with the
// shortest round-trip float digits laid out as Python's repr, non-finite numbers as null and
// invalid UTF-8 replaced by U+FFFD; and a streaming writer for records written field by field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_base/text_buffer.h"

namespace mirvok_radar_base {

// Python's repr of a double: shortest digits, positional for exponents -4 to 15 with a whole
// value keeping ".0" (250.0), else scientific with a signed two-digit exponent (1e+16, 1e-05).
// Non-finite values give "null".
[[nodiscard]] std::string json_number(double v);
// The shortest digits of the 32-bit value as numpy.float32's repr lays them out: positional
// from 1e-4 to below 1e6 (64.09, 0.1), else scientific (1e+06, 1e-05).
[[nodiscard]] std::string json_number(float v);
// Appends json_number(v) to `out` without a temporary string.
void append_json_number(std::string& out, double v);
// Appends json_number(float) to `out` without a temporary string.
void append_json_number_f32(std::string& out, float v);
// The most bytes write_json_number and write_json_number_f32 write.
inline constexpr size_t JSON_NUMBER_MAX_CHARS = 32;
// Writes json_number(v) at `out`, which has room for JSON_NUMBER_MAX_CHARS bytes; returns its
// length. For loops that lay many numbers out in a buffer of their own.
size_t write_json_number(char* out, double v);
size_t write_json_number_f32(char* out, float v);
// Appends the JSON string literal of `text`, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Compact text: no spaces ({"a":[1,2]}).
[[nodiscard]] std::string json_compact(const nlohmann::json& value);
// Pretty text: one member or element per line, two-space indentation, "[]" and "{}" when empty.
[[nodiscard]] std::string json_pretty(const nlohmann::json& value);

// Where text goes. A failed write returns the system error; later writes may be refused.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual Status<std::error_code> write(std::string_view text) = 0;
  // Sends on what a buffering sink holds; nothing to do for the others.
  virtual Status<std::error_code> flush() { return {}; }
};

// Collects the text in memory.
class StringOut final : public TextOut {
 public:
  Status<std::error_code> write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Appends the text to a TextBuffer (borrowed).
class BufferOut final : public TextOut {
 public:
  explicit BufferOut(TextBuffer& buffer) : buffer_(buffer) {}
  Status<std::error_code> write(std::string_view text) override {
    buffer_.append(text);
    return {};
  }

 private:
  TextBuffer& buffer_;
};

// Writes to a file descriptor through one large buffer (no flush per line); `flush` sends
// what is buffered. A text of a quarter of the buffer or more is written as it is, after
// what is buffered, without the copy. The descriptor is borrowed.
class FdOut final : public TextOut {
 public:
  explicit FdOut(int fd, size_t buffer_bytes = size_t{1} << 20) : fd_(fd) { buffer_.reserve(buffer_bytes); }
  ~FdOut() override;
  FdOut(const FdOut&) = delete;
  FdOut& operator=(const FdOut&) = delete;
  Status<std::error_code> write(std::string_view text) override;
  Status<std::error_code> flush() override;

 private:
  Status<std::error_code> send(std::string_view text);

  int fd_;
  std::string buffer_;
  std::error_code failed_;
};

// Streams JSON value by value into a TextOut: pretty (two spaces) or compact. Text is gathered
// in a chunk and handed on when it grows past 256 KiB (large enough for an FdOut to write it
// without copying) and at `finish`; the first failed write is kept and returned by `finish`,
// later output is dropped.
class JsonStream {
 public:
  JsonStream(TextOut& out, bool pretty) : out_(out), pretty_(pretty) {}
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void value(const nlohmann::json& v);
  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void number(double v);
  void number_f32(float v);  // the 32-bit value's own shortest digits
  // A number already rendered by json_number (callers that cache repeated values).
  void number_text(std::string_view rendered);
  void text(std::string_view v);
  // Stands for a value whose text the caller writes to the sink itself: the text gathered so
  // far is handed on first, so the caller's text follows it in order.
  void value_in_sink();
  // Newline (or nothing) appended as is.
  void raw(std::string_view text);
  // An array of `count` elements whose texts the caller writes in place: `put(p, i)` writes
  // the text of element i (a number's or null) at `p`, which has room for `most` bytes, and
  // returns its end. The same text as begin_array, number_text per element and end_array,
  // without their bookkeeping per element.
  template <class Put>
  void written_array(size_t count, size_t most, Put&& put) {
    before_value();
    chunk_.push_back('[');
    if (count != 0) {
      const std::string_view sep = element_separator();
      // A separator that fits goes as one fixed-size copy of 32 or SEP_ROOM bytes.
      char fixed[SEP_ROOM]{};
      const size_t width = sep.size() <= 32 ? 32 : sep.size() <= SEP_ROOM ? SEP_ROOM : 0;
      if (width != 0) std::memcpy(fixed, sep.data(), sep.size());
      const size_t room = most + std::max(width, sep.size());
      // Elements [i, end) with their separators from `p`; returns the end.
      const auto elements = [&]<size_t W>(std::integral_constant<size_t, W>, char* p, size_t i, size_t end) {
        for (; i < end; ++i) {
          if constexpr (W != 0) std::memcpy(p, fixed, W);
          else std::memcpy(p, sep.data(), sep.size());
          p = put(p + sep.size(), i);
        }
        return p;
      };
      // The first element: a line feed and indentation in the pretty form, nothing compact.
      const std::string_view lead = pretty_ ? sep.substr(1) : std::string_view();
      // The most the chunk holds before it is handed on, had at once: grown by doubling, the
      // chunk would copy itself and touch fresh pages at every step.
      reserve_chunk(ELEMENTS_PER_SPILL * room + lead.size());
      for (size_t first = 0; first < count;) {
        const size_t n = std::min(count - first, ELEMENTS_PER_SPILL);
        const size_t old = chunk_.size();
        chunk_.resize_and_overwrite(old + n * room + lead.size(), [&](char* d, size_t) {
          char* p = d + old;
          size_t i = first;
          if (i == 0) {
            // The compact form has no lead: an empty view may hold no pointer to copy from.
            if (!lead.empty()) std::memcpy(p, lead.data(), lead.size());
            p = put(p + lead.size(), i);
            ++i;
          }
          const size_t end = first + n;
          if (width == 32) p = elements(std::integral_constant<size_t, 32>{}, p, i, end);
          else if (width == SEP_ROOM) p = elements(std::integral_constant<size_t, SEP_ROOM>{}, p, i, end);
          else p = elements(std::integral_constant<size_t, 0>{}, p, i, end);
          return static_cast<size_t>(p - d);
        });
        first += n;
        spill();
      }
      if (pretty_) newline_indent(false);
    }
    chunk_.push_back(']');
    spill();
  }
  [[nodiscard]] Status<std::error_code> finish();
  [[nodiscard]] bool failed() const { return static_cast<bool>(error_); }

 private:
  static constexpr size_t SEP_ROOM = 64;
  static constexpr size_t ELEMENTS_PER_SPILL = 1024;

  void reserve_chunk(size_t more);
  void before_value();
  void newline_indent(bool comma);
  void put(const nlohmann::json& v);
  void spill();
  // What goes before each element after the first of an array opened now: a comma, and in
  // the pretty form a line feed and the elements' indentation.
  std::string_view element_separator();

  TextOut& out_;
  bool pretty_;
  std::string chunk_;
  std::string separator_;
  // Per open container: whether a member or element is already written.
  std::vector<uint8_t> has_items_;
  bool after_key_ = false;
  std::error_code error_;
};

}  // namespace mirvok_radar_base
