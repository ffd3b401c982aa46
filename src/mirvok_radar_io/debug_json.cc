/*
 * Turns debug text into JSON by recursive descent over one string and one read position. The value
 * reader picks a routine by the first character after blanks, and the routines for nested forms
 * call back into it one level deeper. On success the position stands just past what was consumed;
 * an empty optional means failure and is passed straight up. The entry point accepts a value only
 * if nothing but blanks follows it, and otherwise returns the whole text as a JSON string.
 */
#include "mirvok_radar_io/debug_json.h"

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace mirvok_radar_io {
namespace {

using nlohmann::json;

// Plain ASCII ranges, so the locale has no say and the bytes of a multi-byte UTF-8 character count
// as neither letters nor digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<json> value(int depth) {
    // Nested values are read at depth + 1, so this one test bounds the recursion for all bracketed
    // forms.
    if (depth > DEBUG_JSON_MAX_DEPTH) return std::nullopt;
    skip_blanks();
    if (at_end()) return std::nullopt;
    const char c = s_[pos_];
    if (c == '"') return string_literal();
    if (c == '\'') return char_literal();
    if (c == '(') {
      ++pos_;
      auto items = sequence(')', depth);
      if (!items) return std::nullopt;
      return json(std::move(*items));
    }
    if (c == '[') {
      ++pos_;
      auto items = sequence(']', depth);
      if (!items) return std::nullopt;
      return json(std::move(*items));
    }
    if (c == '{') {
      ++pos_;
      return map_or_set(depth);
    }
    if (is_alpha(c) || c == '_') return named(depth);
    return token();
  }

  // Moves past trailing blanks, so call it only after value().
  [[nodiscard]] bool only_blanks_left() {
    skip_blanks();
    return at_end();
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= s_.size(); }
  [[nodiscard]] std::string_view rest() const { return s_.substr(pos_); }
  // Only the space character counts; tabs and line breaks are not skipped.
  void skip_blanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // After a backslash.
  bool escape(std::string& out) {
    if (at_end()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\'': out += '\''; return true;
      case '\\': out += '\\'; return true;
      case '0': out += '\0'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        if (!eat('{')) return false;
        uint32_t cp = 0;
        size_t digits = 0;
        while (!at_end() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
          const char h = s_[pos_++];
          // OR with 0x20 lowers A to F, so e9 gives 14 * 16 + 9 = 233.
          const uint32_t d = is_digit(h) ? static_cast<uint32_t>(h - '0')
                                         : static_cast<uint32_t>((h | 0x20) - 'a' + 10);
          // Tested before each multiplication, so cp * 16 + 15 is at most 0x10FFFFFF and fits in
          // 32 bits however many digits follow. The test after the loop catches a last digit that
          // went over.
          if (cp > 0x10FFFF) return false;
          cp = cp * 16 + d;
          ++digits;
        }
        if (digits == 0 || !eat('}')) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        mirvok_radar_base::append_utf8(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  // Starts on the opening quote. Bytes other than a quote or backslash are copied unchanged; text
  // that ends before the closing quote is a failure.
  std::optional<json> string_literal() {
    ++pos_;
    std::string out;
    while (!at_end()) {
      const char c = s_[pos_++];
      if (c == '"') return json(std::move(out));
      if (c == '\\') {
        if (!escape(out)) return std::nullopt;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

  std::optional<json> char_literal() {
    ++pos_;
    std::string out;
    if (at_end()) return std::nullopt;
    if (s_[pos_] == '\\') {
      ++pos_;
      if (!escape(out)) return std::nullopt;
    } else {
      const auto lead = static_cast<unsigned char>(s_[pos_]);
      // The lead byte gives the length of the character: 0xC3 >> 5 is 6, so two bytes. A byte that
      // fits no pattern is taken alone.
      const size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
      if (pos_ + len > s_.size()) return std::nullopt;
      out.assign(s_.substr(pos_, len));
      pos_ += len;
    }
    if (!eat('\'')) return std::nullopt;
    return json(std::move(out));
  }

  // Expects the opening bracket to be consumed already. A comma may stand before the closing one,
  // so (1,) and (1) both give one item.
  std::optional<json::array_t> sequence(char close, int depth) {
    json::array_t items;
    skip_blanks();
    if (eat(close)) return items;
    while (true) {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_blanks();
      if (eat(close)) return items;
      if (!eat(',')) return std::nullopt;
      skip_blanks();
      if (eat(close)) return items;
    }
  }

  std::optional<json> map_or_set(int depth) {
    json object = json::object();
    json::array_t members;
    bool keyed = false;
    bool bare = false;
    skip_blanks();
    if (eat('}')) return object;
    while (true) {
      auto entry = value(depth + 1);
      if (!entry) return std::nullopt;
      // Only a colon directly followed by a blank marks a key, the same pair at which token()
      // stops, so 12:30:00 stays whole.
      if (rest().starts_with(": ")) {
        pos_ += 2;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        keyed = true;
        // JSON keys are strings, so a key such as 1 becomes "1" through its compact JSON. A
        // repeated key keeps the last value.
        object[entry->is_string() ? entry->get<std::string>() : mirvok_radar_base::json_compact(*entry)] = std::move(*v);
      } else {
        bare = true;
        members.push_back(std::move(*entry));
      }
      // Pairs and bare members cannot be mixed: {1: 2, 3} fails on its second entry.
      if (keyed && bare) return std::nullopt;
      skip_blanks();
      if (eat('}')) break;
      if (!eat(',')) return std::nullopt;
      skip_blanks();
      if (eat('}')) break;
    }
    if (bare) return json(std::move(members));
    return object;
  }

  // A name: letters, digits, '_', "::" path separators and generic arguments.
  std::string_view read_name() {
    const size_t start = pos_;
    while (!at_end()) {
      const char c = s_[pos_];
      if (is_word(c)) {
        ++pos_;
      } else if (c == ':' && pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') {
        pos_ += 2;
      } else if (c == '<') {
        // The inner loop starts on the '<' itself, so Vec<Option<u8>> counts 1, 2, 1, 0 and stops
        // after the last '>'. Blanks and commas inside stay part of the name.
        int nest = 0;
        while (!at_end()) {
          const char g = s_[pos_++];
          if (g == '<') ++nest;
          if (g == '>' && --nest == 0) break;
        }
      } else {
        break;
      }
    }
    return s_.substr(start, pos_ - start);
  }

  std::optional<json> named(int depth) {
    const size_t start = pos_;
    const std::string name(read_name());
    const std::string_view after = rest();
    // The word is only the start of a longer token, such as a-1 or a.b, so it is read again from
    // its first character. A colon with a blank after it is left for map_or_set(), where the name
    // is a key.
    if (!after.empty() && (after[0] == '+' || after[0] == '-' || after[0] == '.' || after[0] == ':') &&
        !after.starts_with(": ")) {
      pos_ = start;
      return token();
    }
    if (after.starts_with(" { ") || after.starts_with(" {}")) {
      pos_ += 2;
      return fields(name, depth);
    }
    if (after.starts_with("(")) {
      ++pos_;
      auto items = sequence(')', depth);
      if (!items) return std::nullopt;
      // A single item stands without an array: Bar(5) gives 5 under "Bar", while Bar(1, 2) and
      // Bar() give arrays. Bar([1, 2]) therefore yields the same JSON as Bar(1, 2).
      if (items->size() == 1) {
        if (name == "Some") return std::move((*items)[0]);
        json o = json::object();
        o[name] = std::move((*items)[0]);
        return o;
      }
      json o = json::object();
      o[name] = json(std::move(*items));
      return o;
    }
    if (name == "None" || name == "NaN" || name == "inf") return json(nullptr);
    if (name == "true") return json(true);
    if (name == "false") return json(false);
    return json(name);
  }

  // Starts just inside the brace. Field names consist of word characters, so none can replace
  // "@type"; a repeated field keeps its last value.
  std::optional<json> fields(const std::string& type, int depth) {
    json object = json::object();
    object["@type"] = type;
    bool first = true;
    while (true) {
      skip_blanks();
      if (at_end()) return std::nullopt;
      if (eat('}')) return object;
      if (!first) {
        if (!eat(',')) return std::nullopt;
        skip_blanks();
        if (eat('}')) return object;
      }
      first = false;
      // Adds nothing to the object; the next pass still wants a comma or the closing brace.
      if (rest().starts_with("..")) {
        pos_ += 2;
        continue;
      }
      if (rest().starts_with("r#")) pos_ += 2;
      const size_t start = pos_;
      while (!at_end() && is_word(s_[pos_])) ++pos_;
      if (pos_ == start) return std::nullopt;
      const std::string field(s_.substr(start, pos_ - start));
      if (!rest().starts_with(": ")) return std::nullopt;
      pos_ += 2;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      object[field] = std::move(*v);
    }
  }

  std::optional<json> token() {
    const size_t start = pos_;
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ' ' || c == ')' || c == ',' || c == ']' || c == '}') break;
      if (c == ':' && pos_ + 1 < s_.size() && s_[pos_ + 1] == ' ') break;
      ++pos_;
    }
    const std::string_view t = s_.substr(start, pos_ - start);
    // Reached when a delimiter stands where a value should, as in [1,,2]. It also makes t[0] valid
    // below.
    if (t.empty()) return std::nullopt;
    if (!(t[0] == '+' || t[0] == '-' || is_digit(t[0]))) return json(std::string(t));
    if (t == "-inf" || t == "+inf" || t == "-NaN") return json(nullptr);
    const size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    bool all_digits = t.size() > sign;
    for (size_t i = sign; i < t.size() && all_digits; ++i) all_digits = is_digit(t[i]);
    if (all_digits) {
      if (t[0] == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return json(v);
      } else {
        uint64_t v = 0;
        // from_chars accepts a minus but no plus, so the sign is stepped over. An integer out of
        // range falls through to the floating-point reading below.
        const auto r = std::from_chars(t.data() + sign, t.data() + t.size(), v);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return json(v);
      }
    }
    // Keeps strtod from forms it would also accept, such as the hexadecimal 0x10, which stays a
    // string.
    bool float_chars = true;
    for (char c : t) {
      float_chars = float_chars && (is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E');
    }
    if (float_chars) {
      // strtod needs a terminated string, which a view into the text is not.
      const std::string copy(t);
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(copy.c_str(), &end);
      // For 2024-05-01 strtod stops after 2024, so this test fails and the date stays a string.
      if (end == copy.c_str() + copy.size()) {
        // JSON has no infinity, so 1e400, which overflows a double, becomes null.
        if (std::isfinite(v)) return json(v);
        return json(nullptr);
      }
    }
    return json(std::string(t));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

nlohmann::json to_json(std::string_view debug_text) {
  Parser p(debug_text);
  auto v = p.value(0);
  if (v && p.only_blanks_left()) return std::move(*v);
  return nlohmann::json(std::string(debug_text));
}

}  // namespace mirvok_radar_io
