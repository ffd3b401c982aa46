// A UTC instant with nanosecond resolution, held as date, second of day and nanosecond (the
// nanosecond reaches past one second only inside a leap second, 23:59:60). Instants compare by
// date, then second, then fraction.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <date/date.h>

namespace mirvok_radar_core::model {

struct Instant {
  int32_t days = 0;            // days since 1970-01-01
  uint32_t second_of_day = 0;  // 0 .. 86 399
  uint32_t nanosecond = 0;     // 0 .. 999 999 999; up to 1 999 999 999 in a leap second

  static constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
  static constexpr int64_t SECONDS_PER_DAY = 86'400;

  // The calendar's range: years -32767 to 32767 (those of `date::year`).
  [[nodiscard]] static constexpr int32_t min_days() {
    return date::sys_days(date::year::min() / date::January / 1).time_since_epoch().count();
  }
  [[nodiscard]] static constexpr int32_t max_days() {
    return date::sys_days(date::year::max() / date::December / 31).time_since_epoch().count();
  }

  // 1970-01-01T00:00:00Z.
  [[nodiscard]] static constexpr Instant unix_epoch() { return {}; }
  // A calendar date and time of day; none for an invalid date or time or one outside the
  // calendar's range. Second 60 is accepted only at 23:59 and becomes a leap-second instant.
  [[nodiscard]] static std::optional<Instant> from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                                         unsigned minute, unsigned second, uint32_t nanosecond = 0);
  // Seconds since 1970 (negative before it), with no fraction.
  [[nodiscard]] static std::optional<Instant> from_unix_seconds(int64_t seconds);
  // A chrono time point of nanoseconds since 1970.
  [[nodiscard]] static Instant from_sys(date::sys_time<std::chrono::nanoseconds> t);

  [[nodiscard]] date::year_month_day date() const { return date::year_month_day(date::sys_days(date::days(days))); }
  [[nodiscard]] unsigned hour() const { return second_of_day / 3600; }
  [[nodiscard]] unsigned minute() const { return second_of_day / 60 % 60; }
  // 0..59, or 60 inside a leap second.
  [[nodiscard]] unsigned second() const {
    return second_of_day % 60 + (nanosecond >= NANOS_PER_SECOND ? 1u : 0u);
  }
  // The fraction of the second, 0 .. 999 999 999 (also inside a leap second).
  [[nodiscard]] uint32_t subsec_nanos() const {
    return nanosecond >= NANOS_PER_SECOND ? nanosecond - static_cast<uint32_t>(NANOS_PER_SECOND) : nanosecond;
  }
  // Whole seconds since 1970 (a leap second counts as the second after 23:59:59).
  [[nodiscard]] int64_t unix_seconds() const;
  // Seconds since 1970 as days × 86 400 + second of day + nanosecond × 1e-9.
  [[nodiscard]] double unix_seconds_f64() const;

  // This instant plus `n` nanoseconds by calendar arithmetic (whole days to the date, the rest
  // to the second of day with carry or borrow); none when the date leaves the calendar's range.
  [[nodiscard]] std::optional<Instant> plus_nanos(int64_t n) const;
  // (this − other) in whole seconds / whole milliseconds, truncated toward zero.
  [[nodiscard]] int64_t whole_seconds_since(const Instant& other) const;
  [[nodiscard]] int64_t whole_millis_since(const Instant& other) const;

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// RFC 3339 in UTC ending in "Z": whole seconds when the sub-second part is zero, else exactly three
// digits of milliseconds (truncated); a year outside 0 to 9999 carries its sign and four digits.
[[nodiscard]] std::string time_text(const Instant& t);

// The instant with its sub-second part removed; inside a leap second, 23:59:59 of that day.
[[nodiscard]] Instant floor_to_second(Instant t);

}  // namespace mirvok_radar_core::model
