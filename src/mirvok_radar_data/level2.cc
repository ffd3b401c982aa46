/*
 * Finds Level II radar volumes in an S3 archive laid out by date and site, and reads times from
 * their names. Day listings go through one helper that builds the key prefix, drops unwanted
 * objects and sorts by key; the recent search calls it day by day, going back from today. The site
 * functions work on the built-in table and make no requests.
 */
#include "mirvok_radar_data/level2.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/level2_sites.h"

namespace mirvok_radar_data {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, so callers check with all_digits first; empty text gives 0.
unsigned number(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Removes empty objects and those whose key ends in "_MDM", then sorts ascending, an order the
// recent search relies on when it reads each day backwards.
void drop_and_sort(std::vector<S3Object>& objects) {
  std::erase_if(objects, [](const S3Object& o) { return o.size == 0 || o.key.ends_with("_MDM"); });
  std::stable_sort(objects.begin(), objects.end(), [](const S3Object& a, const S3Object& b) { return a.key < b.key; });
}

Result<std::vector<S3Object>, DataSourceError> objects_for_date(DataAccess& access, const std::string& site,
                                                                date::year_month_day date) {
  const std::string prefix = fmt::format("{:04}/{:02}/{:02}/{}/", static_cast<int>(date.year()),
                                         static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), site);
  MIRVOK_TRY_ASSIGN(auto listing, list_s3_limited(access, access.settings().level2_archive_bucket, prefix,
                                                  std::nullopt, std::nullopt, false));
  drop_and_sort(listing.objects);
  return std::move(listing.objects);
}

}  // namespace

std::vector<RadarSite> fallback_sites() {
  std::vector<RadarSite> out;
  out.reserve(LEVEL2_SITES.size());
  for (const auto& row : LEVEL2_SITES) {
    out.push_back({ascii_upper(row.id), std::string(row.name), row.latitude, row.longitude});
  }
  return out;
}

// Four characters must equal a site id and three must equal its last three, so "tlx" would match
// KTLX. A second matching row makes the answer ambiguous and gives nothing.
std::optional<std::string> level2_site_of_level3(std::string_view id) {
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  const std::string wanted = ascii_upper(id);
  if (wanted.size() != 3 && wanted.size() != 4) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& row : LEVEL2_SITES) {
    if (row.id.size() != 4) continue;
    const std::string site = ascii_upper(row.id);
    if (wanted.size() == 4 ? site == wanted : std::string_view(site).substr(1) == wanted) {
      if (found) return std::nullopt;
      found = site;
    }
  }
  return found;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Result<std::vector<S3Object>, DataSourceError> level2_objects_for_date(DataAccess& access, std::string_view site,
                                                                       date::year_month_day date) {
  return objects_for_date(access, ascii_upper(site), date);
}

// Returns up to `count` objects, newest day first and each day from its last key down. It stops as
// soon as it has enough, so older days are not listed. A negative `days_back` searches today only,
// and a failed listing fails the call even if objects were already found.
Result<std::vector<S3Object>, DataSourceError> recent_level2_objects(DataAccess& access, std::string_view site,
                                                                     int64_t days_back, uint64_t count) {
  std::vector<S3Object> result;
  if (count == 0) return result;
  const std::string upper = ascii_upper(site);
  const date::sys_days today = date::floor<date::days>(access.clock().utc_now());
  const date::sys_days first_day = date::sys_days(date::year::min() / date::January / 1);
  for (int64_t d = 0; d <= std::max<int64_t>(days_back, 0); ++d) {
    // A window reaching before the calendar's first day is shortened there.
    if ((today - first_day).count() < d) break;
    const date::year_month_day day{today - date::days(d)};
    MIRVOK_TRY_ASSIGN(auto objects, objects_for_date(access, upper, day));
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      result.push_back(std::move(*it));
      if (result.size() == count) return result;
    }
  }
  if (result.empty()) return fail(DataSourceError::no_objects(access.settings().level2_archive_bucket, upper));
  return result;
}

// Takes the eight digits before the first underscore of the file name and the six after it:
// "KTLX20240501_120000_V06" gives 2024-05-01 12:00:00.
std::optional<UtcTime> level2_object_time_utc(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t us = name.find('_');
  // Ensures that both substr calls below stay inside the name; `us` is also the number of
  // characters before the underscore.
  if (us == std::string_view::npos || us < 8 || name.size() - us - 1 < 6) return std::nullopt;
  const std::string_view ymd = name.substr(us - 8, 8);
  const std::string_view hms = name.substr(us + 1, 6);
  if (!all_digits(ymd) || !all_digits(hms)) return std::nullopt;
  const date::year_month_day day{date::year(static_cast<int>(number(ymd.substr(0, 4)))),
                                 date::month(number(ymd.substr(4, 2))), date::day(number(ymd.substr(6, 2)))};
  const unsigned h = number(hms.substr(0, 2)), m = number(hms.substr(2, 2)), s = number(hms.substr(4, 2));
  // Digits alone do not make a time: 20240230 is refused here, and so is a seconds value of 60.
  if (!day.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(date::sys_days(day) + hours(h) + minutes(m) + seconds(s));
}

}  // namespace mirvok_radar_data
