// The public NEXRAD Level III archive: archive site ids, key times, a site's product objects on
// one UTC date and its newest ones over recent days.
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

namespace mirvok_radar_data::level3 {

// Trimmed and upper-cased; a four-byte ASCII id loses its first character (KTLX: TLX).
[[nodiscard]] std::string level3_site_id(std::string_view site);

// The time of SITE_PRODUCT_YYYY_MM_DD_hh_mm_ss in the key's last segment; none otherwise.
[[nodiscard]] std::optional<UtcTime> level3_key_time(std::string_view key);

[[nodiscard]] mirvok_radar_base::Result<std::vector<S3Object>, DataSourceError> level3_objects_for_date(
    DataAccess& access, std::string_view site, std::string_view product, date::year_month_day date);

[[nodiscard]] mirvok_radar_base::Result<std::vector<S3Object>, DataSourceError> recent_level3_objects(
    DataAccess& access, std::string_view site, std::string_view product, int64_t days_back, uint64_t count);

}  // namespace mirvok_radar_data::level3
