// The two listing readers of the providers: one page of an S3-style bucket listing (keys,
// common prefixes, truncation flag) and the names of an HTML directory index; and the small
// rules the directory-index providers share: 14-digit stamps, file addresses, multi-file frame
// identities, site-id checks, anchor cuts and the recent-frames walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// The first run of exactly 14 ASCII digits; shorter and longer runs are passed over whole.
[[nodiscard]] std::optional<std::string_view> digit_run(std::string_view text);

}  // namespace listing

// A UTC stamp YYYYMMDDhhmmss read as a time of whole seconds (no zone is carried).
using StampTime = std::chrono::sys_seconds;

// The 14 digits as a valid date and time (month 13, hour 24, second 60 or 30 February: none).
[[nodiscard]] std::optional<StampTime> parse_stamp(std::string_view digits);
// The 14-digit stamp of a time.
[[nodiscard]] std::string stamp_text(StampTime t);
// "YYYY-MM-DD hh:mm:ss", the form times take in messages.
[[nodiscard]] std::string display_time(StampTime t);

// The directory address and the file name with exactly the one "/" the address may lack; the
// name is used as the index gave it.
[[nodiscard]] std::string join_listing_url(std::string_view directory, std::string_view name);

// "{site}_{stamp}_p{count}_h{fnv1a64:016x}" over the addresses joined by line feeds.
[[nodiscard]] std::string frame_identity(std::string_view site, std::string_view stamp,
                                         const std::vector<std::string>& urls);
[[nodiscard]] std::string frame_identity(std::string_view site, StampTime anchor, const std::vector<std::string>& urls);

// Not empty, and only ASCII letters, digits, '-' and '_': safe to put into an address.
[[nodiscard]] bool is_valid_site_id(std::string_view site);

// Candidate anchors sorted, deduplicated, newest first, cut to max(count, 1).
[[nodiscard]] std::vector<StampTime> cut_anchors(std::vector<StampTime> candidates, uint64_t count);

// The frames of an anchor list (newest first), oldest first: no anchors fail with `unresolved`,
// the newest anchor's failure fails the call, an older anchor that fails is dropped.
[[nodiscard]] IntlResult<std::vector<FramePlan>> frames_from_anchors(
    const std::vector<StampTime>& anchors, const std::function<IntlResult<FramePlan>(StampTime)>& assemble,
    std::string_view unresolved);

// A row of a provider's built-in site table.
struct KnownSite {
  const char* id;
  const char* name;
  float latitude, longitude;
};

[[nodiscard]] std::vector<IntlSite> known_sites(const std::vector<KnownSite>& table, const char* provider,
                                                const char* country);

// The sites of a station listing: one per directory entry other than `skip`, in index order;
// known ids take their table row, others their id in ASCII upper case without a position;
// sorted stably by id bytes. Empty when the page holds no station directory.
[[nodiscard]] std::vector<IntlSite> sites_from_directories(const std::vector<listing::ListingEntry>& entries,
                                                           const std::vector<KnownSite>& table,
                                                           const char* provider, const char* country,
                                                           std::string_view skip = {});
}  // namespace mirvok_radar_data::international
