/*
 * Serves radar volumes of two Piemonte sites from the directory listing each site has on the
 * server. A request looks up the site, fetches and parses its listing, keeps the names that fit
 * the site's prefix and stamp, and sorts them into time order. The newest name, or the last few,
 * then become frame plans of one URL each. An unknown site or a failed fetch comes back as an
 * error before any plan is made.
 */
#include "mirvok_radar_data/international/piemonte.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"

namespace mirvok_radar_data::international::piemonte {

using mirvok_radar_base::fail;

namespace {

// Nothing is put between the base and the id, so the configured base must end with its own
// separator.
std::string listing_url(DataAccess& access, const PiemonteSite& site) {
  return fmt::format("{}{}/", access.settings().piemonte_base, site.id);
}

// The site and the names sorted by their bytes (the stamp is fixed-width, so this is time order).
IntlResult<std::pair<const PiemonteSite*, std::vector<std::string>>> sorted_files(DataAccess& access,
                                                                                std::string_view id) {
  // The pointer refers to the static site table, so it stays valid in the returned pair.
  const PiemonteSite* site = find_site(id);
  if (!site) return fail(fmt::format("ARPA Piemonte: unknown site '{}'", id));
  MIRVOK_TRY_ASSIGN(auto names, piemonte_volume_files(access, *site));
  std::stable_sort(names.begin(), names.end());
  return std::pair{site, std::move(names)};
}

}  // namespace

const std::vector<PiemonteSite>& piemonte_sites() {
  static const std::vector<PiemonteSite> rows = {{"bric", "Bric della Croce", "PAGZ41_C_PIEM_", 45.0342f, 7.7327f},
                                                 {"sett", "Monte Settepani", "PAGZ42_C_PIEM_", 44.245f, 8.1978f}};
  return rows;
}

const PiemonteSite* find_site(std::string_view id) {
  for (const auto& s : piemonte_sites()) {
    if (id == s.id) return &s;
  }
  return nullptr;
}

std::vector<std::string> parse_piemonte_volume_files(const std::vector<listing::ListingEntry>& entries,
                                                     std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const std::string_view name = e.name;
    // The 17 is 14 digits plus the 3 characters of ".h5", so "PAGZ41_C_PIEM_" with 14 characters
    // needs a name of 31. The length test also guarantees that the digits taken below lie fully
    // between prefix and suffix.
    if (e.is_dir || name.size() != prefix.size() + 17 || !name.starts_with(prefix) || !name.ends_with(".h5")) continue;
    const std::string_view digits = name.substr(prefix.size(), 14);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) out.push_back(e.name);
  }
  return out;
}

IntlResult<std::vector<std::string>> piemonte_volume_files(DataAccess& access, const PiemonteSite& site) {
  const std::string url = listing_url(access, site);
  auto page = fetch_text(access, url);
  // Adds the site name and URL to the fetch error, so the message shows which listing failed.
  if (!page) return fail(fmt::format("ARPA Piemonte {} listing {}: {}", site.name, url, page.error().message()));
  return parse_piemonte_volume_files(listing::parse_autoindex(*page), site.prefix);
}

// Each volume is a complete frame, so there is one URL and nothing to merge.
FramePlan frame_plan(std::string_view listing_url, std::string_view file) {
  return {std::string(file), {join_listing_url(listing_url, file)}, false};
}

std::vector<IntlSite> PiemonteProvider::static_sites() const {
  std::vector<IntlSite> out;
  for (const auto& s : piemonte_sites()) out.push_back({s.id, s.name, s.latitude, s.longitude, "arpa-piemonte", "Italy"});
  return out;
}

IntlResult<FramePlan> PiemonteProvider::latest(std::string_view id) const {
  MIRVOK_TRY_ASSIGN(const auto found, sorted_files(access_, id));
  const auto& [site, names] = found;
  // An empty listing is an error here, whereas `recent_frames` returns an empty list for it. The
  // check also protects `names.back()`, which needs at least one name.
  if (names.empty()) {
    return fail(fmt::format("ARPA Piemonte {} listing returned no full {}YYYYMMDDHHMMSS.h5 volumes", site->name,
                            site->prefix));
  }
  return frame_plan(listing_url(access_, *site), names.back());
}

IntlResult<std::vector<FramePlan>> PiemonteProvider::recent_frames(std::string_view id, uint64_t count) const {
  MIRVOK_TRY_ASSIGN(const auto found, sorted_files(access_, id));
  const auto& [site, names] = found;
  // A count of 0 is raised to 1 and a large one is capped at the number of names, so the
  // subtraction below cannot wrap.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(count, 1), names.size()));
  std::vector<FramePlan> out;
  const std::string url = listing_url(access_, *site);
  // Walks the tail of the sorted names, oldest first: 5 names and a count of 3 give indexes 2, 3
  // and 4.
  for (size_t i = names.size() - n; i < names.size(); ++i) out.push_back(frame_plan(url, names[i]));
  return out;
}

}  // namespace mirvok_radar_data::international::piemonte
