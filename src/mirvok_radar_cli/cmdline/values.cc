/*
 * Turns the text of one command-line value into a typed value or a refusal message. Each reader
 * judges the whole text, so leftover characters refuse it. Integers are summed digit by digit:
 * parse_integer works in 128 bits so that the range is checked before a caller narrows the value,
 * and sweep_index tests for overflow before each step. SweepList::from_str applies sweep_index to
 * both ends of each item, and parse_time tries clock_time with seconds and then without. The
 * readers share no state.
 */
#include "mirvok_radar_cli/cmdline/values.h"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli {

using mirvok_radar_base::fail;

namespace {

// ASCII digits only, independent of locale, and defined for negative char values, which
// std::isdigit is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string int128_text(__int128 v) {
  // Zero would skip the loop below and give an empty text.
  if (v == 0) return "0";
  const bool negative = v < 0;
  // The lowest 128-bit value has no positive counterpart in the signed type, so one is added
  // before the negation and again after it, in unsigned. For -5: -4, then 4, then 5.
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (m != 0) {
    // Digits come out lowest first, so each goes to the front: 42 gives "2", then "42".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + digits : digits;
}

// Digits with an optional '+', as sweep indices are written; nothing when malformed or beyond
// an unsigned 64-bit value.
std::optional<uint64_t> sweep_index(std::string_view part) {
  // Only one plus is dropped; a second one fails the digit test below.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : part) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since the product could wrap unnoticed. With value
    // 1844674407370955161, a next digit 5 gives the limit 1844674407370955161 and passes, while 6
    // gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// std::from_chars skips no blanks and ignores the locale. The general format reads no hexadecimal:
// "0x10" stops after the 0, so the end check refuses it.
template <class F>
Result<F, std::string> parse_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // from_chars takes no plus but does take a minus, so "+-1" would read as -1 if the rest were
    // not emptied here.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body = {};
  }
  F value{};
  const auto* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  // A number beyond the type, such as 1e99 for float, sets ec and gets the same message as
  // malformed text.
  if (body.empty() || ec != std::errc{} || ptr != end) {
    return fail(fmt::format("`{}` is not a decimal number", text));
  }
  return value;
}

}  // namespace

// Malformed text and a value out of range get different messages, and the form is checked first.
// Both bounds are inclusive.
Result<__int128, std::string> parse_integer(std::string_view text, __int128 low, __int128 high) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A single 0 passes, 010 does not.
  bool ok = !digits.empty() && !(digits.size() > 1 && digits.front() == '0');
  for (const char c : digits) ok = ok && is_digit(c);
  if (!ok) {
    return fail(fmt::format("`{}` is not a decimal integer (digits with an optional sign, no leading zero)", text));
  }
  // More digits than any bound holds is out of range without being summed.
  bool out = digits.size() > 30;
  // At most 30 digits stay below 10^30, far inside the signed 128-bit limit of about 1.7 * 10^38,
  // so neither the sum nor the negation can overflow.
  __int128 value = 0;
  if (!out) {
    for (const char c : digits) value = value * 10 + (c - '0');
    if (negative) value = -value;
    out = value < low || value > high;
  }
  if (out) return fail(fmt::format("{} is not in {}..={}", text, int128_text(low), int128_text(high)));
  return value;
}

Result<std::size_t, std::string> parse_sweep_index(std::string_view text) {
  const auto index = sweep_index(text);
  // The second test matters only where size_t is narrower than 64 bits; there it keeps the cast
  // from cutting the value.
  if (!index || *index > std::numeric_limits<std::size_t>::max()) {
    return fail(fmt::format("`{}` is not a sweep index (digits such as 0 or 12)", text));
  }
  return static_cast<std::size_t>(*index);
}

Result<float, std::string> parse_float32(std::string_view text) { return parse_float<float>(text); }
Result<double, std::string> parse_float64(std::string_view text) { return parse_float<double>(text); }

Result<SweepList, std::string> SweepList::from_str(std::string_view text) {
  const auto refuse = [&] { return fail(fmt::format("`{}` is not a list of sweep indices such as 0,2,5-9", text)); };
  SweepList list;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        mirvok_radar_base::trim_unicode_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // A single number serves as both ends: "7" is handled as the range 7-7.
    std::string_view low_part = item;
    std::string_view high_part = item;
    // Splits at the first hyphen. "1-2-3" leaves "2-3" as the upper end and "-3" leaves an empty
    // lower end; sweep_index refuses both.
    if (const std::size_t hyphen = item.find('-'); hyphen != std::string_view::npos) {
      low_part = mirvok_radar_base::trim_unicode_space(item.substr(0, hyphen));
      high_part = mirvok_radar_base::trim_unicode_space(item.substr(hyphen + 1));
    }
    const auto low = sweep_index(low_part);
    const auto high = sweep_index(high_part);
    if (!low || !high || *high < *low) return refuse();
    // The list never outgrows its cap: the span is compared with the room left, so a range up
    // to the largest index fails here without wrapping or allocating.
    if (*high - *low >= MAX_INDICES - count) return refuse();
    // Past the check above the difference is below 4096, so adding one cannot wrap. With a full
    // list the room left is 0, and even a single index is refused.
    const std::size_t span = static_cast<std::size_t>(*high - *low) + 1;
    list.indices.reserve(count + span);
    // The end is tested after the push: with i <= *high, a range ending at the largest 64-bit
    // value would wrap to 0 and run forever.
    for (uint64_t i = *low;; ++i) {
      list.indices.push_back(static_cast<std::size_t>(i));
      if (i == *high) break;
    }
    count += span;
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the text's length; substr then gives an empty item,
    // which the next pass refuses.
    start = comma + 1;
  }
  return list;
}

namespace {

// One number of a clock time: blanks, then one or two ASCII digits.
std::optional<unsigned> clock_number(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  // Stops after two digits and leaves pos on a third, which the caller then refuses because it
  // expects a colon or the end: "007:05" fails at its 7.
  unsigned value = 0;
  std::size_t n = 0;
  while (pos < text.size() && n < 2 && is_digit(text[pos])) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

std::optional<TimeOfDay> clock_time(std::string_view text, bool with_seconds) {
  std::size_t pos = 0;
  const auto hour = clock_number(text, pos);
  if (!hour || pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  const auto minute = clock_number(text, pos);
  if (!minute) return std::nullopt;
  unsigned second = 0;
  if (with_seconds) {
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    const auto s = clock_number(text, pos);
    if (!s) return std::nullopt;
    second = *s;
  }
  // The end check refuses trailing blanks and fractions. Second 60 passes at any hour and minute,
  // not only at 23:59.
  if (pos != text.size() || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  TimeOfDay t;
  t.hour = static_cast<uint8_t>(*hour);
  t.minute = static_cast<uint8_t>(*minute);
  // Second 60 becomes 59 plus 1'000'000'000 nanoseconds, so the second field stays within 0 to 59
  // while the sum is still 60 seconds.
  t.second = static_cast<uint8_t>(second == 60 ? 59 : second);
  t.nanosecond = second == 60 ? 1'000'000'000u : 0u;
  return t;
}

}  // namespace

// No text fits both forms, since each must end at its last number: "12:34" fails the first try for
// want of a second colon and passes the next.
Result<TimeOfDay, std::string> parse_time(std::string_view text) {
  if (auto t = clock_time(text, true)) return *t;
  if (auto t = clock_time(text, false)) return *t;
  return fail(fmt::format("`{}` is not a time (HH:MM or HH:MM:SS)", text));
}

Result<std::chrono::year_month_day, std::string> parse_date(std::string_view text) {
  // The length is tested first, so the indexing after it stays in bounds.
  const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' && is_digit(text[0]) && is_digit(text[1]) &&
                      is_digit(text[2]) && is_digit(text[3]) && is_digit(text[5]) && is_digit(text[6]) &&
                      is_digit(text[8]) && is_digit(text[9]);
  if (!shaped) return fail(fmt::format("`{}` is not a date (YYYY-MM-DD)", text));
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // Two digits give at most 99, which month and day can store unchanged, so ok() sees the written
  // numbers and refuses month 13 or 29 February 2023.
  const std::chrono::year_month_day day{std::chrono::year{num(0, 4)}, std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  if (!day.ok()) return fail(fmt::format("`{}` is not a day of the calendar", text));
  return day;
}

Result<std::filesystem::path, std::string> parse_path(std::string_view text) {
  // Emptiness is the one thing checked; whether the path exists is not looked at here.
  if (text.empty()) return fail(std::string("an empty path names no file"));
  return std::filesystem::path(std::string(text));
}

std::optional<std::size_t> find_choice(std::span<const Choice> choices, std::string_view text) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Choice& c = choices[i];
    if (c.name == text) return i;
    for (const auto alias : c.aliases) {
      // Unused alias slots are empty, so without the first test an empty text would match the
      // first choice that has a free slot.
      if (!alias.empty() && alias == text) return i;
    }
  }
  return std::nullopt;
}

}  // namespace mirvok_radar_cli
