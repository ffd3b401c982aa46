/*
 * Feeds a JSON text to nlohmann's SAX parser and hands each event to the sink of the value it
 * belongs to. A stack of frames holds the open objects and arrays; the innermost sink is asked for
 * a child at each key or element, and that child takes the value. A callback that returns false
 * ends the parse, and the first error recorded is the one reported. Error positions come from a
 * byte count kept by the input iterator or from the parser's own position. The message helpers at
 * the top are shared with the sinks.
 */
#include "mirvok_radar_base/json_record.h"

#include <cctype>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_writer.h"

namespace mirvok_radar_base::json_record {

std::string ReadError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_integer(int64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_unsigned(uint64_t v) { return fmt::format("integer `{}`", v); }

std::string unexpected_float(double v) {
  // Always with a decimal point or an exponent, as the value was written as a float.
  std::string text = json_number(v);
  // json_number's text "null" is replaced by the word for the value, as a bare null would read
  // like another type.
  if (text == "null") text = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  return fmt::format("floating point `{}`", text);
}

std::string unexpected_string(std::string_view v) {
  std::string out = "string \"";
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string Sink::on_non_finite(std::string_view written, std::string_view, bool) {
  return invalid_type(fmt::format("floating point `{}`", written), expecting());
}

// The reader gets to these defaults only when a sink accepts begin_object or begin_array without
// overriding the matching member.
Result<Sink*, std::string> Sink::key(std::string&&) { return fail(invalid_type("map", expecting())); }
Result<Sink*, std::string> Sink::element() { return fail(invalid_type("sequence", expecting())); }

namespace detail {

std::string unknown_field(std::string_view name, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  if (keys.size() == 1) return fmt::format("unknown field `{}`, expected `{}`", name, keys[0]);
  if (keys.size() == 2) return fmt::format("unknown field `{}`, expected `{}` or `{}`", name, keys[0], keys[1]);
  std::string list;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", keys[i]);
  }
  return fmt::format("unknown field `{}`, expected one of {}", name, list);
}

std::string invalid_length(size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string invalid_value_integer(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string record_expecting(std::string_view name, size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

}  // namespace detail

namespace {

constexpr size_t kMaxDepth = 128;

// A byte iterator that counts what the lexer has consumed, so that errors found by the
// handler can name the position where reading stopped.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // A pointer, because the parser copies iterators and the copies must add to one count.
  size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions alone; the count plays no part in finding the end.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p == b.p; }
};

// Line and column of the position after `offset` bytes: the line counts the newlines read,
// the column the bytes read since the last of them.
ReadError at(std::string_view text, size_t offset, std::string message) {
  // Cutting the offset to the text's length keeps the loop in bounds. For the four bytes 1,
  // newline, 2, 3 and offset 4, the line is 2 and the column 4 - 2 = 2.
  offset = std::min(offset, text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ReadError{std::move(message), line, offset - line_start};
}

bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The SAX handler for a single parse: the byte count, root flag, stack and error are not reset, so
// each text needs a new one. Its callbacks return true to go on and false to stop.
class Reader {
 public:
  Reader(std::string_view text, Sink& root) : text_(text), root_(root) {}

  Status<ReadError> run() {
    CountingIterator first{text_.data(), &consumed_};
    CountingIterator last{text_.data() + text_.size(), &consumed_};
    // The last two arguments make text after the value an error and leave comments unaccepted.
    bool ok = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
    // Tested before `ok`, since a recorded error carries its own message and position; the general
    // text below serves only a failure that left none.
    if (error_) return fail(std::move(*error_));
    if (!ok) return fail(at(text_, consumed_, "expected value"));
    return {};
  }

  // nlohmann SAX interface.
  bool null() { return scalar([](Sink& s) { return s.on_null(); }); }
  bool boolean(bool v) { return scalar([v](Sink& s) { return s.on_bool(v); }); }
  // nlohmann reports integers with a minus sign here, the others as unsigned, and those too large
  // for 64 bits as floats.
  bool number_integer(int64_t v) { return number([v](Sink& s) { return s.on_integer(v); }); }
  bool number_unsigned(uint64_t v) { return number([v](Sink& s) { return s.on_unsigned(v); }); }
  bool number_float(double v, const std::string&) { return number([v](Sink& s) { return s.on_float(v); }); }
  bool string(std::string& v) { return scalar([&v](Sink& s) { return s.on_string(std::move(v)); }); }
  bool binary(nlohmann::json::binary_t&) { return refuse(consumed_, "expected value"); }

  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Asks the open object's sink for the child that will take the member's value and parks it in
  // the frame until the value starts. Unknown and duplicate fields are therefore refused before
  // their value is read.
  bool key(std::string& name) {
    Frame& f = stack_.back();
    auto child = f.sink->key(std::move(name));
    if (!child) return refuse(consumed_, std::move(child).error());
    f.pending = *child;
    return true;
  }

  // Called by the parser for its own syntax errors, not after a callback has returned false. Where
  // a value was due, a NaN or infinity word is tried first; if that records nothing, the syntax
  // wording is used.
  bool parse_error(size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
    if (!error_ && std::string_view(ex.what()).find("while parsing value") != std::string_view::npos) {
      non_finite(position);
    }
    if (!error_) {
      auto [message, offset] = syntax_error(position, last_token, ex.what());
      error_ = at(text_, offset, std::move(message));
    }
    return false;
  }

 private:
  struct Frame {
    Sink* sink;
    bool object;
    // Set by `key` and taken by `target`; stays null in array frames.
    Sink* pending = nullptr;
  };

  // The sink of the value that starts now: the root, the value of the member whose key came
  // last, or the next element of an array.
  Result<Sink*, std::string> target() {
    if (stack_.empty()) {
      if (root_done_) return fail(std::string("trailing characters"));
      root_done_ = true;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.object) {
      Sink* s = f.pending;
      // Cleared so that one key serves one value.
      f.pending = nullptr;
      return s;
    }
    return f.sink->element();
  }

  template <class F>
  bool scalar(F&& deliver) {
    return deliver_at(consumed_, std::forward<F>(deliver));
  }

  // The lexer reads one byte past a number to see where it ends; a position inside the
  // document is reported at the number's end.
  template <class F>
  bool number(F&& deliver) {
    // In [12,3] the lexer has read the comma when 12 arrives: consumed_ is 4, the byte before it
    // is no number byte, and the offset becomes 3. A number that ends the text needs no step back.
    size_t offset = consumed_;
    if (offset > 0 && offset <= text_.size() && !number_byte(text_[offset - 1])) --offset;
    return deliver_at(offset, std::forward<F>(deliver));
  }

  // Finds the sink first, then delivers the event; an empty text from the sink means the value was
  // accepted.
  template <class F>
  bool deliver_at(size_t offset, F&& deliver) {
    auto sink = target();
    if (!sink) return refuse(offset, std::move(sink).error());
    std::string message = deliver(**sink);
    if (!message.empty()) return refuse(offset, std::move(message));
    return true;
  }

  bool open(bool object) {
    // Tested before the push, so 128 containers may be open at once and the 129th is refused
    // before any sink is asked for it.
    if (stack_.size() >= kMaxDepth) return refuse(consumed_, "recursion limit exceeded");
    auto sink = target();
    if (!sink) return refuse(consumed_, std::move(sink).error());
    std::string message = object ? (*sink)->begin_object() : (*sink)->begin_array();
    if (!message.empty()) return refuse(consumed_, std::move(message));
    stack_.push_back(Frame{*sink, object});
    return true;
  }

  // The sink pointer is copied out before its frame is popped. Checks made in `end`, such as for a
  // missing field, are thus reported just past the closing bracket.
  bool close() {
    Sink* sink = stack_.back().sink;
    stack_.pop_back();
    std::string message = sink->end();
    if (!message.empty()) return refuse(consumed_, std::move(message));
    return true;
  }

  // A value written as NaN, Infinity or -Infinity (any letter case, "inf" too) whose first
  // letters the lexer read up to `stop`: refused by the sink it was meant for, naming the record
  // field it belongs to, and reported where the word ends.
  void non_finite(size_t stop) {
    // std::isalpha is undefined for negative values, hence the cast.
    const auto letter = [&](size_t i) { return std::isalpha(static_cast<unsigned char>(text_[i])) != 0; };
    // In [-NaN] the lexer stops at 3, after the first N. Walking back gives letters 2, the minus
    // sign makes start 1, and walking on gives end 5: the word is nan, the text passed on -NaN.
    size_t letters = std::min(stop, text_.size());
    while (letters > 0 && letter(letters - 1)) --letters;
    const size_t start = letters > 0 && (text_[letters - 1] == '-' || text_[letters - 1] == '+') ? letters - 1 : letters;
    size_t end = letters;
    while (end < text_.size() && letter(end)) ++end;
    std::string word;
    for (size_t i = letters; i < end; ++i) word += static_cast<char>(std::tolower(static_cast<unsigned char>(text_[i])));
    // Returning without an error leaves the wording to `syntax_error`.
    if (word != "nan" && word != "inf" && word != "infinity") return;
    // Has to come before the loop over the frames: in a record written as an array, it is
    // `element` that moves the record on to the field `member` then names.
    auto sink = target();
    // For the text 1 NaN the root is already taken, so this returns and the error becomes
    // "trailing characters".
    if (!sink) return;
    // The value belongs to the record field of the innermost frame that names one; frames
    // above that one are the sequences the value sits in.
    std::string_view member;
    bool nested = false;
    for (auto f = stack_.rbegin(); f != stack_.rend() && member.empty(); ++f) {
      member = f->sink->member();
      // For a field w holding [1, NaN], the array frame names nothing and sets `nested`, then the
      // record frame gives w. A record written as an array names its field and so does not count
      // as nesting.
      nested = nested || (member.empty() && !f->object);
    }
    refuse(end, (*sink)->on_non_finite(text_.substr(start, end - start), member, nested));
  }

  // Keeps the first error and returns false, so that callbacks can pass the result straight to the
  // parser.
  bool refuse(size_t offset, std::string message) {
    if (!error_) error_ = at(text_, offset, std::move(message));
    return false;
  }

  // The parser's syntax errors in the wording used for every message of this reader, and the
  // position of the offending token's first byte.
  std::pair<std::string, size_t> syntax_error(size_t position, const std::string& last_token,
                                              std::string_view what) const {
    // The cases are told apart by phrases in nlohmann's exception text, so a change in that
    // wording changes the messages here.
    auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    const bool in_value = has("while parsing value");
    const bool in_key = has("while parsing object key");
    const bool in_separator = has("while parsing object separator");
    // The trailing dash keeps this apart from the object key and object separator phrases.
    const bool in_object = has("while parsing object -");
    const bool in_array = has("while parsing array");
    // Goes first because such an error can also match a later test, such as the one for an invalid
    // literal.
    if (has("; expected end of input")) return {"trailing characters", position};
    if (has("invalid string:")) {
      if (has("missing closing quote")) return {"EOF while parsing a string", position};
      if (has("control character")) return {"control character (\\u0000-\\u001F) found while parsing a string", position};
      if (has("surrogate")) return {"lone leading surrogate in hex escape", position};
      if (has("UTF-8")) return {"invalid unicode code point", position};
      return {"invalid escape", position};
    }
    if (has("invalid number")) return {"invalid number", position};
    if (has("unexpected end of input")) {
      if (in_value) return {"EOF while parsing a value", position};
      if (in_key || in_separator || in_object) return {"EOF while parsing an object", position};
      if (in_array) return {"EOF while parsing a list", position};
      return {"EOF while parsing a value", position};
    }
    if (has("invalid literal")) return {in_key ? "key must be a string" : "expected value", position};
    // A token the parser did not expect: report it where it starts.
    size_t start = position;
    if (has("unexpected string literal") || has("unexpected number literal")) {
      // In {"a" "b"} the position after "b" is 8 and the token has 3 bytes, so start is 8 - 3 + 1
      // = 6, the token's first byte counted from 1. The size test keeps the subtraction from
      // wrapping.
      start = position >= last_token.size() ? position - last_token.size() + 1 : position;
    }
    // An empty object is valid, so a closing brace where a key is due means a comma came before
    // it.
    if (in_key) return {has("unexpected '}'") ? "trailing comma" : "key must be a string", start};
    // The stack tells [1,] from {"a":]: only in an array does the bracket follow a comma.
    if (in_value && has("unexpected ']'") && !stack_.empty() && !stack_.back().object) {
      return {"trailing comma", start};
    }
    if (in_separator) return {"expected `:`", start};
    if (in_object) return {"expected `,` or `}`", start};
    if (in_array) return {"expected `,` or `]`", start};
    return {"expected value", start};
  }

  std::string_view text_;
  Sink& root_;
  size_t consumed_ = 0;
  bool root_done_ = false;
  // Open containers, outermost first. The frames do not own their sinks.
  std::vector<Frame> stack_;
  std::optional<ReadError> error_;
};

}  // namespace

Status<ReadError> read_into(std::string_view text, Sink& root) {
  try {
    Reader reader(text, root);
    return reader.run();
  } catch (const std::bad_alloc&) {
    return fail(ReadError{"out of memory while reading JSON", 0, 0});
  }
}

}  // namespace mirvok_radar_base::json_record
