// The two listing readers of the providers: one page of an S3-style bucket listing (keys,
// common prefixes, truncation flag) and the names of an HTML directory index.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international {

struct S3StyleListing {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  bool truncated = false;
  friend bool operator==(const S3StyleListing&, const S3StyleListing&) = default;
};

// One listing document; the error is the XML reader's message.
[[nodiscard]] IntlResult<S3StyleListing> parse_s3_style_listing(std::string_view xml);

// One page at the complete address `url`, read as text (16 MiB cap); every failure is
// "listing {url}: {cause}".
[[nodiscard]] IntlResult<S3StyleListing> fetch_s3_style_listing(DataAccess& access, std::string_view url);
[[nodiscard]] IntlResult<S3StyleListing> fetch_s3_style_listing(std::string_view url);

namespace listing {

struct ListingEntry {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// The plain names an index page links to, in document order, in one linear pass: anchors,
// absolute paths, sort links, parents, other hosts and deeper paths left out; never fails.
[[nodiscard]] std::vector<ListingEntry> parse_autoindex(std::string_view html);

}  // namespace listing
}  // namespace mirvok_radar_data::international
