// Token walks and time texts shared by the ORD sources.
#pragma once

#include <string>
#include <string_view>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data::international::ord::detail {

// Broken-down UTC date and time of day. The clock fields are 64-bit because `civil` fills them
// from a nanosecond count.
struct Civil {
  int year;
  unsigned month, day;
  int64_t hour, minute, second, nanos;
};

// Rounding down to the day, not toward zero, keeps `rest` between zero and one day even for times
// before 1970.
inline Civil civil(UtcTime t) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const auto rest = t - day;
  const int64_t ns = rest.count();
  // The hour needs no modulo because `rest` is under a day. A rest of 3,723,000,000,005 ns gives 1
  // h, 2 min, 3 s and 5 ns.
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          ns / 3'600'000'000'000, ns / 60'000'000'000 % 60, ns / 1'000'000'000 % 60, ns % 1'000'000'000};
}

// Calls `f` on every '_'-separated token, empty ones included.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  // "a__b" yields "a", "" and "b", and an empty text yields one empty token. The tokens are views
  // into the caller's buffer.
  for (;;) {
    const size_t u = text.find('_');
    f(text.substr(0, u));
    if (u == std::string_view::npos) return;
    text.remove_prefix(u + 1);
  }
}

// %Y%m%dT%H%M
inline std::string minute_stamp(UtcTime t) {
  const Civil c = civil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// %Y%m%dT%H
inline std::string hour_stamp(UtcTime t) {
  const Civil c = civil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}", c.year, c.month, c.day, c.hour);
}

// YYYY-MM-DD
inline std::string date_text(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace mirvok_radar_data::international::ord::detail
