/*
 * Builds listing addresses for S3-style object stores and walks a listing page by page.
 * list_s3_style_pages asks s3_style_listing_url for an address, fetches that page, appends its
 * entries to the result and derives the next start key from them. Only the start key passes
 * through encode_listing_query_value, so callers must supply a base, prefix and delimiter that are
 * already fit for a URL.
 */
#include "mirvok_radar_data/international/s3_style_url.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "mirvok_radar_data/international/listing.h"

namespace mirvok_radar_data::international {

std::string encode_listing_query_value(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast a byte above 127 could be negative and index outside HEX. Byte C3
    // gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
        c == '-' || c == '.') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string s3_style_listing_url(std::string_view base, std::string_view prefix, std::optional<char> delimiter,
                                 std::optional<std::string_view> start_after) {
  std::string url = fmt::format("{}/?list-type=2&max-keys={}&prefix={}", base, S3_STYLE_PAGE_KEYS, prefix);
  if (delimiter) {
    url += "&delimiter=";
    url += *delimiter;
  }
  // Tests for presence, not content: an empty start key still adds "&start-after=".
  if (start_after) {
    url += "&start-after=";
    url += encode_listing_query_value(*start_after);
  }
  return url;
}

IntlResult<S3StylePages> list_s3_style_pages(DataAccess& access, std::string_view base, std::string_view prefix,
                                             std::optional<char> delimiter, std::optional<std::string> start_after,
                                             uint64_t max_pages) {
  S3StylePages out;
  for (;;) {
    const std::string url = s3_style_listing_url(base, prefix, delimiter, start_after);
    MIRVOK_TRY_ASSIGN(auto page, fetch_s3_style_listing(access, url));
    // Set before the empty-page exit, so the flag also reflects a final page that held nothing and
    // is not counted.
    out.truncated = page.truncated;
    if (page.keys.empty() && page.prefixes.empty()) break;
    ++out.pages;
    // Copied now because the keys are moved out below. With last key "r/b" and last prefix "r/c/",
    // the walk continues from "r/c/".
    std::string last = page.keys.empty() ? std::string() : page.keys.back();
    if (!page.prefixes.empty() && page.prefixes.back() > last) last = page.prefixes.back();
    out.keys.insert(out.keys.end(), std::make_move_iterator(page.keys.begin()),
                    std::make_move_iterator(page.keys.end()));
    out.prefixes.insert(out.prefixes.end(), std::make_move_iterator(page.prefixes.begin()),
                        std::make_move_iterator(page.prefixes.end()));
    // A max_pages of 0 is raised to 1, so the first page is still kept.
    if (!page.truncated || out.pages >= std::max<uint64_t>(max_pages, 1)) break;
    start_after = std::move(last);
  }
  return out;
}

}  // namespace mirvok_radar_data::international
