/*
 * Finds the newest volume files of a single radar by listing a fixed prefix from a start key that
 * lies some hours back. Both frame calls check the site, fetch the keys with window_wxrhof_keys
 * and let recent_plans sort, merge and cut them. The start key is built like a real file name, so
 * text order stands in for time order. A wider window is tried only when the narrower one holds no
 * matching file; a failed listing ends the call at once.
 */
#include "mirvok_radar_data/international/geosphere.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/international/s3_style_url.h"

namespace mirvok_radar_data::international::geosphere {

using mirvok_radar_base::fail;

namespace {

constexpr std::string_view SITE_ID = "hochficht";

std::string_view file_name(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string no_files() {
  // Names the last window of the array, which is the widest, since all windows have been tried by
  // then.
  return fmt::format("GeoSphere Hochficht listing returned no WXRHOF_*.hdf files in the last {} h",
                     WXRHOF_WINDOWS_HOURS.back());
}

mirvok_radar_base::Status<std::string> check_site(std::string_view site) {
  if (site != SITE_ID) return fail(fmt::format("GeoSphere: unknown site '{}' (only '{}')", site, SITE_ID));
  return {};
}

}  // namespace

std::vector<IntlSite> static_sites() {
  return {{std::string(SITE_ID), "Hochficht", 48.7369f, 13.9209f, "geosphere", "Austria"}};
}

bool is_wxrhof_key(std::string_view key) {
  const std::string_view name = file_name(key);
  return name.starts_with("WXRHOF_") && name.ends_with(".hdf");
}

std::string window_start_key(UtcTime start) {
  // Rounded down to the minute: 00:07:59 gives "0007".
  return fmt::format("{}WXRHOF_{}.hdf", HOCHFICHT_LISTING_PREFIX,
                     date::format("%Y%m%d%H%M", date::floor<std::chrono::minutes>(start)));
}

IntlResult<std::vector<std::string>> window_wxrhof_keys(DataAccess& access) {
  // Read once, so both windows count back from the same moment.
  const UtcTime now = access.clock().utc_now();
  for (const int hours : WXRHOF_WINDOWS_HOURS) {
    auto pages = list_s3_style_pages(access, access.settings().geosphere_datahub_url, HOCHFICHT_LISTING_PREFIX,
                                     std::nullopt, window_start_key(now - std::chrono::hours(hours)),
                                     WXRHOF_MAX_PAGES);
    if (!pages) return fail(fmt::format("GeoSphere Hochficht {}", pages.error()));
    std::vector<std::string> keys;
    for (auto& k : pages->keys) {
      if (is_wxrhof_key(k)) keys.push_back(std::move(k));
    }
    if (!keys.empty()) return keys;
  }
  return fail(no_files());
}

std::vector<FramePlan> recent_plans(std::string_view base, const std::vector<std::string>& keys, uint64_t count) {
  // Views into keys, which must outlive them; the frames built below hold their own copies.
  std::vector<std::string_view> kept;
  for (const auto& k : keys) {
    if (is_wxrhof_key(k)) kept.push_back(k);
  }
  std::sort(kept.begin(), kept.end());
  // Pages can repeat a key, and a repeat would take up one of the n places. The keys must be
  // sorted first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // At least 1 when anything was kept, and 0 for an empty list, so the loop does not run.
  const size_t n = std::min<size_t>(kept.size(), std::max<uint64_t>(count, 1));
  std::vector<FramePlan> out;
  for (size_t i = kept.size() - n; i < kept.size(); ++i) {
    out.push_back({std::string(file_name(kept[i])), {fmt::format("{}/{}", base, kept[i])}, false});
  }
  return out;
}

IntlResult<std::vector<FramePlan>> GeoSphereProvider::recent_frames(std::string_view site, uint64_t count) const {
  MIRVOK_TRY(check_site(site));
  MIRVOK_TRY_ASSIGN(const auto keys, window_wxrhof_keys(access_));
  return recent_plans(access_.settings().geosphere_datahub_url, keys, count);
}

IntlResult<FramePlan> GeoSphereProvider::latest(std::string_view site) const {
  MIRVOK_TRY(check_site(site));
  MIRVOK_TRY_ASSIGN(const auto keys, window_wxrhof_keys(access_));
  auto plans = recent_plans(access_.settings().geosphere_datahub_url, keys, 1);
  if (plans.empty()) return fail(no_files());
  return std::move(plans.back());
}

}  // namespace mirvok_radar_data::international::geosphere
