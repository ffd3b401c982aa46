// Pieces shared by the providers that answer archives from one listing per UTC date: time and
// date texts of the archive messages, the dates of a window under its cap, the standard
// progress-and-cancel wrapper of a day's listing, and the rules for answers a service chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "mirvok_radar_data/error.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international {

// A window may cover at most this many UTC dates; each date costs at least one request.
inline constexpr uint64_t MAX_WINDOW_DATES = 366;

// "2024-05-01 06:00:00 UTC", with a decimal fraction of the second only when it is not zero.
[[nodiscard]] std::string utc_instant_text(UtcTime t);
// "2024-05-01".
[[nodiscard]] std::string utc_date_text(date::year_month_day day);
[[nodiscard]] date::year_month_day utc_date_of(UtcTime t);

// The UTC dates from the date of `start` through the date of `end`, ascending; refused when the
// end precedes the start or the window covers more than MAX_WINDOW_DATES dates.
[[nodiscard]] IntlResult<std::vector<date::year_month_day>> window_dates(UtcTime start, UtcTime end);

// The archive interface's day listing with progress: a first report (0, 1, 0, 0), a cancel check,
// the listing itself, a second cancel check and a last report (1, 1, plans, 1).
[[nodiscard]] IntlResult<std::vector<FramePlan>> day_plans_reported(
    std::string_view site, date::year_month_day day, const CancelFlag& cancel, const ProgressFn& progress,
    const std::function<IntlResult<std::vector<FramePlan>>()>& list_day);

// Whether the address names an http or https resource (the only schemes the shared clients
// fetch); an address of another scheme from a service counts as no address.
[[nodiscard]] bool is_http_url(std::string_view url);

// Whether a download failed because the listing does not exist (HTTP 404 or 410): an empty
// date, not an outage.
[[nodiscard]] bool is_missing_listing(const DataSourceError& error);

}  // namespace mirvok_radar_data::international
