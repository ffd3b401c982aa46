/*
 * Formats UTC dates and instants for archive messages, turns a time window into its UTC dates,
 * wraps a day's listing with progress and cancel checks, and classifies addresses and download
 * failures. The functions share no state: window_dates builds its refusals from the text helpers,
 * and day_plans_reported runs whatever listing its caller passes in.
 */
#include "mirvok_radar_data/international/archive_days.h"

#include <fmt/format.h>

namespace mirvok_radar_data::international {

using mirvok_radar_base::fail;

date::year_month_day utc_date_of(UtcTime t) { return date::year_month_day{date::floor<date::days>(t)}; }

std::string utc_date_text(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string utc_instant_text(UtcTime t) {
  // Flooring, unlike truncation, keeps the remainder from midnight non-negative for times before
  // 1970 too.
  const auto day = date::floor<date::days>(t);
  const int64_t ns = (t - day).count();
  std::string out = fmt::format("{} {:02}:{:02}:{:02}", utc_date_text(date::year_month_day{day}),
                                ns / 3'600'000'000'000, ns / 60'000'000'000 % 60, ns / 1'000'000'000 % 60);
  // A remainder of 250'000'000 ns is padded to "250000000", then cut to ".25"; the non-zero test
  // guarantees that the trimming loop meets a digit to stop at.
  if (const int64_t frac_ns = ns % 1'000'000'000; frac_ns != 0) {
    std::string frac = fmt::format("{:09}", frac_ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " UTC";
}

IntlResult<std::vector<date::year_month_day>> window_dates(UtcTime start, UtcTime end) {
  if (end < start) {
    return fail(fmt::format("archive window end {} precedes start {}", utc_instant_text(end), utc_instant_text(start)));
  }
  const auto first = date::floor<date::days>(start);
  const auto last = date::floor<date::days>(end);
  // Both end dates count, so 23:59 to 00:01 the next day covers 2 dates. The cap is checked before
  // anything is reserved.
  const auto count = static_cast<uint64_t>((last - first).count()) + 1;
  if (count > MAX_WINDOW_DATES) {
    return fail(fmt::format("archive window from {} to {} covers {} UTC dates, more than the {} allowed",
                            utc_instant_text(start), utc_instant_text(end), count, MAX_WINDOW_DATES));
  }
  std::vector<date::year_month_day> out;
  out.reserve(count);
  for (auto d = first; d <= last; d += date::days(1)) out.emplace_back(d);
  return out;
}

IntlResult<std::vector<FramePlan>> day_plans_reported(
    std::string_view site, date::year_month_day day, const CancelFlag& cancel, const ProgressFn& progress,
    const std::function<IntlResult<std::vector<FramePlan>>()>& list_day) {
  const auto cancelled = [&] {
    return fail(fmt::format("archive listing cancelled for '{}' on {}", site, utc_date_text(day)));
  };
  progress({0, 1, 0, 0});
  if (cancel.load()) return cancelled();
  MIRVOK_TRY_ASSIGN(auto plans, list_day());
  // A cancel raised while the listing ran discards its plans, and the closing report is not sent.
  if (cancel.load()) return cancelled();
  progress({1, 1, plans.size(), 1});
  return plans;
}

bool is_http_url(std::string_view url) {
  const auto starts_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      // Only ASCII capitals are folded, so prefixes must be given in lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_nocase("http://") || starts_nocase("https://");
}

bool is_missing_listing(const DataSourceError& error) {
  return error.is_http_kind(HttpFailureKind::Status) && error.http->status &&
         (*error.http->status == 404 || *error.http->status == 410);
}

}  // namespace mirvok_radar_data::international
