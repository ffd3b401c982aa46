/*
 * Converts between calendar fields, Unix seconds and the split days/second/nanosecond form.
 * Conversions from a count, and shifts by a nonzero one, meet in a single 128-bit nanosecond total
 * that from_total_nanos splits back and range-checks, while from_civil fills the fields directly
 * because only it can create a leap second. Differences subtract two totals, so a leap second
 * overlaps the first second of the next day there.
 */
#include "mirvok_radar_core/model/instant.h"

#include <fmt/format.h>

namespace mirvok_radar_core::model {
namespace {

using i128 = __int128;

constexpr int64_t NS = Instant::NANOS_PER_SECOND;
constexpr int64_t DAY = Instant::SECONDS_PER_DAY;

// Nanoseconds since 1970 (a leap second's extra nanoseconds run into the next second).
i128 total_nanos(const Instant& t) {
  return (static_cast<i128>(t.days) * DAY + t.second_of_day) * NS + t.nanosecond;
}

// Rounds toward negative infinity, where C++ division truncates toward zero. One nanosecond before
// 1970 (-1) therefore falls on day -1 with a remainder of 86 399 999 999 999, giving second 86 399
// and nanosecond 999 999 999.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<Instant> from_total_nanos(i128 total) {
  const i128 per_day = static_cast<i128>(DAY) * NS;
  const i128 day = floor_div(total, per_day);
  const i128 rem = total - day * per_day;
  // The check comes before the narrowing cast to int32_t, so an out-of-range day cannot wrap into
  // a valid one.
  if (day < Instant::min_days() || day > Instant::max_days()) return std::nullopt;
  Instant t;
  t.days = static_cast<int32_t>(day);
  t.second_of_day = static_cast<uint32_t>(rem / NS);
  t.nanosecond = static_cast<uint32_t>(rem % NS);
  return t;
}

}  // namespace

std::optional<Instant> Instant::from_civil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                           unsigned second, uint32_t nanosecond) {
  // Checked on the plain int, because date::year stores a narrower type that could not hold every
  // argument.
  if (year < static_cast<int>(date::year::min()) || year > static_cast<int>(date::year::max())) return std::nullopt;
  const date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60 || nanosecond >= NS) return std::nullopt;
  const bool leap = second == 60;
  if (leap && (hour != 23 || minute != 59)) return std::nullopt;
  Instant t;
  t.days = date::sys_days(ymd).time_since_epoch().count();
  // 23:59:60 is stored as second 86 399 with 1 000 000 000 added to the nanosecond, so it sorts
  // after 23:59:59.999 and before the next midnight.
  t.second_of_day = hour * 3600 + minute * 60 + (leap ? 59 : second);
  t.nanosecond = nanosecond + (leap ? static_cast<uint32_t>(NS) : 0);
  return t;
}

std::optional<Instant> Instant::from_unix_seconds(int64_t seconds) {
  return from_total_nanos(static_cast<i128>(seconds) * NS);
}

Instant Instant::from_sys(date::sys_time<std::chrono::nanoseconds> t) {
  // Every int64 nanosecond count lies well inside the calendar's range.
  return *from_total_nanos(t.time_since_epoch().count());
}

int64_t Instant::unix_seconds() const { return static_cast<int64_t>(floor_div(total_nanos(*this), NS)); }

double Instant::unix_seconds_f64() const {
  return static_cast<double>(days) * 86400.0 + static_cast<double>(second_of_day) +
         static_cast<double>(nanosecond) * 1e-9;
}

std::optional<Instant> Instant::plus_nanos(int64_t n) const {
  if (n == 0) return *this;  // keeps a leap-second instant as it is
  return from_total_nanos(total_nanos(*this) + n);
}

int64_t Instant::whole_seconds_since(const Instant& other) const {
  return static_cast<int64_t>((total_nanos(*this) - total_nanos(other)) / NS);
}

int64_t Instant::whole_millis_since(const Instant& other) const {
  return static_cast<int64_t>((total_nanos(*this) - total_nanos(other)) / 1'000'000);
}

Instant floor_to_second(Instant t) {
  t.nanosecond = 0;  // a leap second keeps second of day 86 399: 23:59:59
  return t;
}

std::string time_text(const Instant& t) {
  const auto ymd = t.date();
  const int year = static_cast<int>(ymd.year());
  // The sign counts toward the width of five: year -5 prints as -0005 and 12345 as +12345.
  std::string s = year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  s += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), t.hour(), t.minute(), t.second());
  const uint32_t ns = t.subsec_nanos();
  // The test is on nanoseconds, so 500 000 ns still prints a fraction, ".000".
  if (ns != 0) s += fmt::format(".{:03}", ns / 1'000'000);
  s += 'Z';
  return s;
}

}  // namespace mirvok_radar_core::model
