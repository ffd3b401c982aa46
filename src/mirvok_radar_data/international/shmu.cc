/*
 * Plans radar frames by walking directory indexes downwards from site to product, day and files.
 * shmu_recent_plans drives the walk: it checks the product directories, reads the newest day of
 * dBZ and of V into stamp maps, intersects them, steps back one day if too few stamps match, and
 * then looks up the extra products for the days in use. The stamp map helpers do no fetching and
 * work on plain data. A failure that blocks the dBZ and V pairing is returned as a message, while
 * a failed step back or extra product only leaves less in the result.
 */
#include "mirvok_radar_data/international/shmu.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"

namespace mirvok_radar_data::international::shmu {

using mirvok_radar_base::fail;

namespace {

// The fixed width of eight digits is what makes byte order equal date order when the names are
// sorted. The digits are not checked as a calendar date, so "99999999" would pass, while
// "2024-05-02" fails on its length.
bool is_day(const listing::ListingEntry& e) {
  return e.is_dir && e.name.size() == 8 &&
         std::all_of(e.name.begin(), e.name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// On a stamp held by both maps the name from `from` wins. Map keys are const, so the stamp is
// copied and only the file name is moved.
void merge_into(StampMap& into, StampMap&& from) {
  for (auto& [stamp, file] : from) into.insert_or_assign(stamp, std::move(file));
}

}  // namespace

const std::vector<KnownSite>& shmu_known_sites() {
  static const std::vector<KnownSite> rows = {
      {"skjav", "Mal\u00fd Javorn\u00edk", 48.2556f, 17.1524f},
      {"skkoj", "Koj\u0161ovsk\u00e1 ho\u013ea", 48.7827f, 20.9873f},
      {"skkub", "Kub\u00ednska ho\u013ea", 49.2717f, 19.2493f},
      {"sklaz", "\u0160pan\u00ed laz", 48.2404f, 19.2573f},
  };
  return rows;
}

const std::vector<const char*>& shmu_extra_products() {
  static const std::vector<const char*> rows = {"W", "ZDR", "RhoHV", "PhiDP", "KDP", "dBuZ"};
  return rows;
}

StampMap stamp_map(const std::vector<listing::ListingEntry>& entries) {
  StampMap out;
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    // A name without a 14-digit run is skipped without an error, so a listing of unrelated files
    // gives an empty map.
    if (const auto run = listing::digit_run(e.name)) out.insert_or_assign(std::string(*run), e.name);
  }
  return out;
}

IntlResult<StampMap> product_files_for_date(DataAccess& access, std::string_view site, std::string_view product,
                                            std::string_view day) {
  // Nothing is put between the base and the site, so shmu_base has to end with a slash.
  const std::string url = fmt::format("{}{}/{}/{}/", access.settings().shmu_base, site, product, day);
  auto page = fetch_text(access, url);
  if (!page) return fail(fmt::format("SHMU file listing {}: {}", url, page.error().message()));
  return stamp_map(listing::parse_autoindex(*page));
}

// `back` counts the day directories that exist, not calendar days: with 20240428 and 20240501
// listed, back 1 gives 20240428.
IntlResult<StampMap> product_files_for_newest_date(DataAccess& access, std::string_view site,
                                                   std::string_view product, uint64_t back) {
  const std::string url = fmt::format("{}{}/{}/", access.settings().shmu_base, site, product);
  auto page = fetch_text(access, url);
  if (!page) return fail(fmt::format("SHMU date listing {}: {}", url, page.error().message()));
  std::vector<std::string> days;
  for (auto& e : listing::parse_autoindex(*page)) {
    if (is_day(e)) days.push_back(std::move(e.name));
  }
  std::sort(days.begin(), days.end());
  // This must come before the index below: it covers an empty list and keeps size - 1 - back from
  // wrapping around.
  if (back >= days.size()) {
    return fail(fmt::format("SHMU date listing {}: no date directory {} back ({} available)", url, back, days.size()));
  }
  return product_files_for_date(access, site, product, days[days.size() - 1 - static_cast<size_t>(back)]);
}

std::vector<std::string> newest_common_stamps(const StampMap& dbz, const StampMap& v, uint64_t n) {
  std::vector<std::string> out;
  // Walks dBZ from its newest stamp and stops at n matches. With dBZ at 0955, 1000, 1005 and V at
  // 1000, 1005, 1010, n = 1 gives 1005 and n = 5 gives 1005, 1000.
  for (auto it = dbz.rbegin(); it != dbz.rend() && out.size() < n; ++it) {
    if (v.contains(it->first)) out.push_back(it->first);
  }
  return out;
}

std::string product_file_url(std::string_view base, std::string_view site, std::string_view product,
                             std::string_view stamp, std::string_view file) {
  // The day directory is taken from the first eight digits of the stamp, so a map merged from two
  // days needs no record of which listing a file came from.
  return join_listing_url(fmt::format("{}{}/{}/{}", base, site, product, stamp.substr(0, 8)), file);
}

std::vector<FramePlan> plans_from_stamp_maps(std::string_view base, std::string_view site,
                                             const std::vector<std::string>& stamps, const StampMap& dbz,
                                             const StampMap& v, const ExtrasList& extras) {
  std::vector<FramePlan> out;
  for (auto it = stamps.rbegin(); it != stamps.rend(); ++it) {
    const auto z = dbz.find(*it);
    const auto w = v.find(*it);
    // Stamps from newest_common_stamps are in both maps; this covers callers that pass other
    // stamps.
    if (z == dbz.end() || w == v.end()) continue;
    FramePlan plan;
    plan.urls.push_back(product_file_url(base, site, "dBZ", *it, z->second));
    plan.urls.push_back(product_file_url(base, site, "V", *it, w->second));
    for (const auto& [product, files] : extras) {
      if (const auto f = files.find(*it); f != files.end()) {
        plan.urls.push_back(product_file_url(base, site, product, *it, f->second));
      }
    }
    // The identity is made from the URLs, so it has to follow the last push_back.
    plan.identity = frame_identity(site, std::string_view(*it), plan.urls);
    plan.merge = true;
    out.push_back(std::move(plan));
  }
  return out;
}

IntlResult<std::vector<FramePlan>> shmu_recent_plans(DataAccess& access, std::string_view site, uint64_t count) {
  // Checked before a URL is built, so a bad id costs no request.
  if (!is_valid_site_id(site)) return fail(fmt::format("SHMU: invalid site id '{}'", site));
  const uint64_t n = std::max<uint64_t>(count, 1);
  const std::string& base = access.settings().shmu_base;
  const std::string url = fmt::format("{}{}/", base, site);
  auto page = fetch_text(access, url);
  if (!page) return fail(fmt::format("SHMU product listing {}: {}", url, page.error().message()));
  std::vector<std::string> products;
  for (auto& e : listing::parse_autoindex(*page)) {
    if (e.is_dir) products.push_back(std::move(e.name));
  }
  const auto has = [&](std::string_view p) { return std::find(products.begin(), products.end(), p) != products.end(); };
  for (const char* required : {"dBZ", "V"}) {
    if (!has(required)) {
      return fail(fmt::format("SHMU site '{}' is missing required product directory '{}'", site, required));
    }
  }
  MIRVOK_TRY_ASSIGN(auto dbz, product_files_for_newest_date(access, site, "dBZ", 0));
  MIRVOK_TRY_ASSIGN(auto v, product_files_for_newest_date(access, site, "V", 0));
  auto stamps = newest_common_stamps(dbz, v, n);
  // Each product steps back from its own newest day. A failed step back is ignored, which keeps
  // the frames already found, and the stamps are then matched again over the merged maps.
  if (stamps.size() < n) {
    // Just after a day change one product may not have the new day's files yet.
    if (auto older = product_files_for_newest_date(access, site, "dBZ", 1)) merge_into(dbz, std::move(*older));
    if (auto older = product_files_for_newest_date(access, site, "V", 1)) merge_into(v, std::move(*older));
    stamps = newest_common_stamps(dbz, v, n);
  }
  if (stamps.empty()) {
    return fail(fmt::format("SHMU site '{}': no timestamp common to dBZ and V ({} dBZ files, {} V files inspected)", site,
                            dbz.size(), v.size()));
  }
  // Only the days of the chosen stamps are read for the extras: stamps 20240501000000 and
  // 20240430235500 need two listings per product, two stamps of one day need one.
  std::vector<std::string> days;
  for (const auto& s : stamps) days.push_back(s.substr(0, 8));
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  ExtrasList extras;
  for (const char* product : shmu_extra_products()) {
    if (!has(product)) continue;
    StampMap files;
    for (const auto& day : days) {
      // An extra product is optional, so a day that cannot be listed adds nothing and the frame
      // goes on without it.
      if (auto day_files = product_files_for_date(access, site, product, day)) merge_into(files, std::move(*day_files));
    }
    extras.emplace_back(product, std::move(files));
  }
  return plans_from_stamp_maps(base, site, stamps, dbz, v, extras);
}

IntlResult<std::vector<IntlSite>> ShmuProvider::list_sites() const {
  const std::string& url = access_.settings().shmu_base;
  auto page = fetch_text(access_, url);
  if (!page) return fail(fmt::format("SHMU station listing {}: {}", url, page.error().message()));
  auto sites =
      sites_from_directories(listing::parse_autoindex(*page), shmu_known_sites(), "shmu", "Slovakia", "metadata");
  if (sites.empty()) return fail(fmt::format("SHMU station listing {} held no station directories", url));
  return sites;
}

std::vector<IntlSite> ShmuProvider::static_sites() const { return known_sites(shmu_known_sites(), "shmu", "Slovakia"); }

IntlResult<FramePlan> ShmuProvider::latest(std::string_view site) const {
  MIRVOK_TRY_ASSIGN(auto plans, shmu_recent_plans(access_, site, 1));
  if (plans.empty()) return fail(fmt::format("SHMU site '{}': no frames resolved", site));
  // Plans run oldest first, so the last one is the newest.
  return std::move(plans.back());
}

}  // namespace mirvok_radar_data::international::shmu
