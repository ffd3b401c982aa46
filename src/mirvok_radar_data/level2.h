// The public NEXRAD Level II archive: the built-in site table, a site's objects on one UTC date,
// its newest objects over recent days, and the scan time of an archive key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/s3.h"

namespace mirvok_radar_data {

struct RadarSite {
  std::string id;  // upper case
  std::string name;
  std::optional<float> latitude;   // degrees north
  std::optional<float> longitude;  // degrees east
};

// The 208 built-in sites in ascending order of id, both coordinates present.
[[nodiscard]] std::vector<RadarSite> fallback_sites();

// The four-letter id of the site table that a Level III product's radar id names: "TLX" (the
// id without its first letter) gives "KTLX", "JUA" gives "TJUA"; a four-letter id of the table
// is itself. None when the table has no such site, or more than one.
[[nodiscard]] std::optional<std::string> level2_site_of_level3(std::string_view id);

// ASCII letters upper-cased, other bytes kept.
[[nodiscard]] std::string ascii_upper(std::string_view text);

// The objects of `site` on `date` from the first listing page: zero-size and "_MDM" objects
// dropped, sorted by key.
[[nodiscard]] mirvok_radar_base::Result<std::vector<S3Object>, DataSourceError> level2_objects_for_date(
    DataAccess& access, std::string_view site, date::year_month_day date);

// At most `count` newest objects over today (UTC) and `days_back` earlier dates, newest first;
// NoObjects when the window holds none.
[[nodiscard]] mirvok_radar_base::Result<std::vector<S3Object>, DataSourceError> recent_level2_objects(
    DataAccess& access, std::string_view site, int64_t days_back, uint64_t count);

// The scan time of a key whose file name holds YYYYMMDD_hhmmss around its first underscore.
[[nodiscard]] std::optional<UtcTime> level2_object_time_utc(std::string_view key);

}  // namespace mirvok_radar_data
