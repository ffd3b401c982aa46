// The S3 ListObjectsV2 client of the NEXRAD buckets: one page per request or a walk of at most
// `max_pages` pages, and the page reader into S3Listing records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/error.h"
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data {

struct S3Object {
  std::string key;
  uint64_t size = 0;
  std::optional<UtcTime> last_modified;
  friend bool operator==(const S3Object&, const S3Object&) = default;
};

struct CommonPrefix {
  std::string prefix;
  friend bool operator==(const CommonPrefix&, const CommonPrefix&) = default;
};

struct S3Listing {
  std::vector<S3Object> objects;
  std::vector<CommonPrefix> common_prefixes;
  // The last page's NextContinuationToken; absent when the listing is complete.
  std::optional<std::string> next_continuation_token;
};

// One listing page; an Xml error with the reader's message when the body is not one.
[[nodiscard]] mirvok_radar_base::Result<S3Listing, DataSourceError> parse_s3_listing(std::string_view xml);

// RFC 3339 date and time with any UTC offset, as UTC; none when the text is not one.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and *-._ kept, blank as +, the rest %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);

// The query: list-type, prefix (always), delimiter, continuation-token, max-keys=1000, in order.
[[nodiscard]] std::string s3_list_query(std::string_view prefix, const std::optional<std::string>& delimiter,
                                        const std::optional<std::string>& continuation_token, bool with_max_keys);

// Pages are read under the 32 MiB listing cap.
inline constexpr uint64_t LISTING_PAGE_CAP = 32 * 1024 * 1024;

// One page: one GET on the metadata client, never resent.
[[nodiscard]] mirvok_radar_base::Result<S3Listing, DataSourceError> list_s3_limited(
    DataAccess& access, std::string_view bucket, std::string_view prefix, const std::optional<std::string>& delimiter,
    const std::optional<std::string>& continuation_token, bool with_max_keys);

// At most `max_pages` (at least 1) pages, following NextContinuationToken; a cut walk keeps the
// last page's token.
[[nodiscard]] mirvok_radar_base::Result<S3Listing, DataSourceError> list_s3_all_limited(
    DataAccess& access, std::string_view bucket, std::string_view prefix, bool with_max_keys, uint64_t max_pages);

}  // namespace mirvok_radar_data
