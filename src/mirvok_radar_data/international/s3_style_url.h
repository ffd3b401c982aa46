// Object stores listed in the S3 ListObjectsV2 manner: the address of one page (list-type,
// max-keys (always 1000), prefix, then the optional delimiter and start key, in that order) and a
// bounded walk over the pages of one listing by start key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international {

// The page size every listing asks for.
inline constexpr uint64_t S3_STYLE_PAGE_KEYS = 1000;

// "{base}/?list-type=2&max-keys=1000&prefix={prefix}" followed by "&delimiter={c}" and
// "&start-after={key}" when given. The base, prefix and delimiter are used exactly as given; the
// start key, which is usually a key the server itself listed, is percent-encoded as a query value
// except for ASCII letters, digits and "/_-.", so a key holding "&", "#", "+" or a blank cannot
// change the request. Never fails.
[[nodiscard]] std::string s3_style_listing_url(std::string_view base, std::string_view prefix,
                                               std::optional<char> delimiter,
                                               std::optional<std::string_view> start_after);

// The query-value form used for the start key: the characters above kept, every other byte %XX.
[[nodiscard]] std::string encode_listing_query_value(std::string_view text);

// The pages of one listing read in order.
struct S3StylePages {
  std::vector<std::string> keys;      // every page's keys, in listing order
  std::vector<std::string> prefixes;  // every page's common prefixes, in listing order
  uint64_t pages = 0;                 // pages that held a key or a common prefix
  bool truncated = false;             // the last page read still said more follow
};

// Reads pages from `start_after` on (none: from the beginning): while a page is truncated, the
// next one starts after the greater of its last key and its last common prefix. Stops at a page
// that is not truncated, at a page with neither keys nor prefixes, or after `max_pages` pages
// (at least 1) that held something. A failing page fails the walk with the listing's own message
// ("listing {url}: {cause}"); what earlier pages gave is dropped.
[[nodiscard]] IntlResult<S3StylePages> list_s3_style_pages(DataAccess& access, std::string_view base,
                                                           std::string_view prefix, std::optional<char> delimiter,
                                                           std::optional<std::string> start_after,
                                                           uint64_t max_pages);

}  // namespace mirvok_radar_data::international
