/*
 * Finds one radar product's objects in the Level III archive bucket by building a key prefix from
 * site, product and date and listing it. A listed object is kept only when its size is not zero
 * and its own key reads back as a time. The search over recent days runs the one-day listing for
 * today's UTC date first, then for one date earlier each round, until it has enough. Clock and
 * settings come from the DataAccess argument.
 */
#include "mirvok_radar_data/level3.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_data/level2.h"

namespace mirvok_radar_data::level3 {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

std::string trimmed_upper(std::string_view text) { return ascii_upper(mirvok_radar_base::trim_unicode_space(text)); }

// from_chars takes no plus sign, so one is removed first. Trailing bytes, as in "12Z", leave the
// end pointer short and a value over 32 bits sets ec; both give none.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

}  // namespace

std::string level3_site_id(std::string_view site) {
  std::string id = trimmed_upper(site);
  // The ASCII test keeps the erase from cutting a multi-byte character; "TLX" has three bytes and
  // stays whole.
  if (id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    id.erase(0, 1);
  }
  return id;
}

std::optional<UtcTime> level3_key_time(std::string_view key) {
  const size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t us = name.find('_');
    fields.push_back(name.substr(0, us));
    if (us == std::string_view::npos) break;
    name.remove_prefix(us + 1);
  }
  // "TLX_N0B_2024_05_06_23_59_58" makes eight fields, of which the last six are the time.
  if (fields.size() != 8) return std::nullopt;
  uint32_t v[6];
  for (size_t i = 0; i < 6; ++i) {
    auto n = parse_u32(fields[i + 2]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  // Years past the calendar's range give no time.
  if (v[0] > 32767u) return std::nullopt;
  // date::month and date::day store a single byte, so 257 would wrap to 1; values too large become
  // 0, which ok() refuses.
  const date::year_month_day day{date::year(static_cast<int>(v[0])), date::month(v[1] > 12 ? 0 : v[1]),
                                 date::day(v[2] > 31 ? 0 : v[2])};
  if (!day.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(date::sys_days(day) + hours(v[3]) + minutes(v[4]) + seconds(v[5]));
}

Result<std::vector<S3Object>, DataSourceError> level3_objects_for_date(DataAccess& access, std::string_view site,
                                                                       std::string_view product,
                                                                       date::year_month_day date) {
  // Zero padding matters because keys match by text: KTLX and n0b on 6 May 2024 give
  // "TLX_N0B_2024_05_06_".
  const std::string prefix =
      fmt::format("{}_{}_{:04}_{:02}_{:02}_", level3_site_id(site), trimmed_upper(product),
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  MIRVOK_TRY_ASSIGN(auto listing, list_s3_all_limited(access, access.settings().level3_archive_bucket, prefix, false, 10));
  std::erase_if(listing.objects, [](const S3Object& o) { return o.size == 0 || !level3_key_time(o.key); });
  std::stable_sort(listing.objects.begin(), listing.objects.end(),
                   [](const S3Object& a, const S3Object& b) { return a.key < b.key; });
  return std::move(listing.objects);
}

Result<std::vector<S3Object>, DataSourceError> recent_level3_objects(DataAccess& access, std::string_view site,
                                                                     std::string_view product, int64_t days_back,
                                                                     uint64_t count) {
  std::vector<S3Object> result;
  // A zero count is an empty success without any listing, not NoObjects.
  if (count == 0) return result;
  const date::sys_days today = date::floor<date::days>(access.clock().utc_now());
  const date::sys_days first_day = date::sys_days(date::year::min() / date::January / 1);
  for (int64_t d = 0; d <= std::max<int64_t>(days_back, 0); ++d) {
    // Keeps the subtraction below inside the calendar when days_back is huge.
    if ((today - first_day).count() < d) break;
    MIRVOK_TRY_ASSIGN(auto objects,
                      level3_objects_for_date(access, site, product, date::year_month_day{today - date::days(d)}));
    // Each day's list ascends, so it is read backwards: with count 3 and two objects today,
    // yesterday gives only its last one.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      result.push_back(std::move(*it));
      if (result.size() == count) return result;
    }
  }
  if (result.empty()) {
    return fail(DataSourceError::no_objects(access.settings().level3_archive_bucket,
                                            fmt::format("{}_{}", level3_site_id(site), trimmed_upper(product))));
  }
  return result;
}

}  // namespace mirvok_radar_data::level3
