/*
 * Turns the dated listings of an object bucket into radar frames and a site list. latest and
 * recent_frames check the site code, read a day's keys through day_keys and list_all, keep the
 * names that is_pvol_key accepts and build frames with plan_of. latest starts with today and steps
 * back a day when nothing matches, while recent_frames needs both days. list_sites asks for the
 * day's common prefixes instead of keys and goes through cache_. The day comes from the clock of
 * access_, in UTC.
 */
#include "mirvok_radar_data/international/fmi.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/international/s3_style_url.h"

namespace mirvok_radar_data::international::fmi {

using mirvok_radar_base::fail;

namespace {

// static_sites leaves out disabled rows, but sites_from_prefixes searches the whole table, so a
// disabled row still supplies name and position. The codes are compared byte for byte with the
// listed ids.
constexpr FmiSiteRow SITE_TABLE[] = {
    {"fianj", "Anjalankoski", 60.9039f, 27.1081f, true},
    {"fiika", "Ikaalinen", 61.7673f, 23.0764f, false},
    {"fikan", "Kankaanp\u00e4\u00e4", 61.8108f, 22.502f, true},
    {"fikau", "Kaunisp\u00e4\u00e4", 68.4344f, 27.444f, true},
    {"fikes", "Kes\u00e4lahti", 61.9069f, 29.7977f, true},
    {"fikor", "Korppoo", 60.1285f, 21.6434f, true},
    {"fikuo", "Kuopio", 62.8626f, 27.3815f, true},
    {"filuo", "Luosto", 67.1391f, 26.8969f, true},
    {"finur", "Nurmes", 63.8378f, 29.4489f, true},
    {"fipet", "Pet\u00e4j\u00e4vesi", 62.3045f, 25.4401f, true},
    {"fiuta", "Utaj\u00e4rvi", 64.7749f, 26.3189f, true},
    {"fivih", "Vihti", 60.5562f, 24.4956f, true},
    {"fivim", "Vimpeli", 63.1048f, 23.8209f, true},
};

std::string_view file_name(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string no_files(std::string_view site) {
  return fmt::format("FMI: no PVOL files for site '{}' today or yesterday (UTC)", site);
}

// Every page of one listing; a listing still truncated after the last page is refused rather
// than answered from its oldest keys.
IntlResult<S3StylePages> list_all(DataAccess& access, std::string_view prefix, std::optional<char> delimiter) {
  // One file a minute, 1440 a day, takes two of the twelve pages. The error text names no provider
  // or site, because the callers put theirs in front.
  MIRVOK_TRY_ASSIGN(auto pages, list_s3_style_pages(access, access.settings().fmi_bucket_url, prefix, delimiter,
                                                    std::nullopt, FMI_MAX_PAGES));
  if (pages.truncated) {
    return fail(fmt::format("listing of prefix '{}' still truncated after {} pages", prefix, FMI_MAX_PAGES));
  }
  return pages;
}

}  // namespace

std::span<const FmiSiteRow> fmi_site_table() { return SITE_TABLE; }

std::vector<IntlSite> static_sites() {
  std::vector<IntlSite> out;
  for (const auto& row : SITE_TABLE) {
    if (row.enabled) out.push_back({row.code, row.name, row.latitude, row.longitude, "fmi", "Finland"});
  }
  return out;
}

bool is_valid_site_code(std::string_view code) {
  // The empty check is needed because all_of is true for an empty range. The accepted code goes
  // into a listing prefix, so a "/" must not get through.
  return !code.empty() &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool is_pvol_key(std::string_view key, std::string_view site) {
  // The leading "_" anchors the code: site "anj" does not match "x_fianj_PVOL.h5".
  const std::string suffix = fmt::format("_{}_PVOL.h5", site);
  return file_name(key).ends_with(suffix);
}

std::string day_prefix(date::year_month_day day) {
  return fmt::format("{:04}/{:02}/{:02}/", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::vector<IntlSite> sites_from_prefixes(const std::vector<std::string>& prefixes) {
  std::vector<IntlSite> out;
  for (const auto& prefix : prefixes) {
    // "2026/12/15/fiika//" becomes "2026/12/15/fiika" and gives the id "fiika"; "///" becomes
    // empty and is skipped.
    std::string_view p = prefix;
    while (p.ends_with('/')) p.remove_suffix(1);
    const std::string_view id = file_name(p);
    if (id.empty()) continue;
    IntlSite site{std::string(id), {}, std::nullopt, std::nullopt, "fmi", "Finland"};
    const auto row = std::find_if(std::begin(SITE_TABLE), std::end(SITE_TABLE),
                                  [&](const FmiSiteRow& r) { return id == r.code; });
    if (row != std::end(SITE_TABLE)) {
      site.name = row->name;
      site.latitude = row->latitude;
      site.longitude = row->longitude;
    } else {
      site.name = site.id;
      for (char& c : site.name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    out.push_back(std::move(site));
  }
  return out;
}

void sort_unique_sites(std::vector<IntlSite>& sites) {
  // unique merges neighbours only, so equal ids must first be brought together.
  std::stable_sort(sites.begin(), sites.end(), [](const IntlSite& a, const IntlSite& b) { return a.id < b.id; });
  sites.erase(std::unique(sites.begin(), sites.end(), [](const IntlSite& a, const IntlSite& b) { return a.id == b.id; }),
              sites.end());
}

date::year_month_day FmiProvider::today() const {
  return date::year_month_day{date::floor<date::days>(access_.clock().utc_now())};
}

IntlResult<std::vector<IntlSite>> FmiProvider::list_sites() const {
  return cache_.get_or_fill([this]() -> IntlResult<std::vector<IntlSite>> {
    const date::sys_days now{today()};
    // Day arithmetic on sys_days crosses month and year ends correctly. An empty day moves on to
    // the one before; a failed listing ends the call.
    for (const date::sys_days day : {now, now - date::days(1)}) {
      auto pages = list_all(access_, day_prefix(day), '/');
      if (!pages) return fail(fmt::format("FMI {}", pages.error()));
      auto sites = sites_from_prefixes(pages->prefixes);
      sort_unique_sites(sites);
      if (!sites.empty()) return sites;
    }
    return fail(std::string("FMI bucket listed no radar sites for today or yesterday (UTC)"));
  });
}

IntlResult<std::vector<std::string>> FmiProvider::day_keys(std::string_view site, date::year_month_day day) const {
  // The closing "/" keeps a code that begins another code from matching that other folder. Without
  // a delimiter the listing yields keys, not prefixes.
  auto pages = list_all(access_, fmt::format("{}{}/", day_prefix(day), site), std::nullopt);
  if (!pages) return fail(fmt::format("FMI site '{}' {}", site, pages.error()));
  return std::move(pages->keys);
}

FramePlan FmiProvider::plan_of(const std::string& key) const {
  return {std::string(file_name(key)), {fmt::format("{}/{}", access_.settings().fmi_bucket_url, key)}, false};
}

IntlResult<FramePlan> FmiProvider::latest(std::string_view site) const {
  if (!is_valid_site_code(site)) return fail(fmt::format("FMI: invalid site code '{}'", site));
  const date::sys_days now{today()};
  for (const date::sys_days day : {now, now - date::days(1)}) {
    MIRVOK_TRY_ASSIGN(const auto keys, day_keys(site, day));
    // Points into keys, which lives for this pass of the loop; plan_of copies what it needs before
    // the return.
    const std::string* best = nullptr;
    for (const auto& k : keys) {
      // Within one day's folder the names begin with the scan time, so the greatest text is the
      // newest scan.
      if (is_pvol_key(k, site) && (!best || k > *best)) best = &k;
    }
    if (best) return plan_of(*best);
  }
  return fail(no_files(site));
}

IntlResult<std::vector<FramePlan>> FmiProvider::recent_frames(std::string_view site, uint64_t count) const {
  if (!is_valid_site_code(site)) return fail(fmt::format("FMI: invalid site code '{}'", site));
  // A count of 0 is answered like 1.
  const uint64_t n = std::max<uint64_t>(count, 1);
  const date::sys_days now{today()};
  std::vector<std::string> matching;
  // A day whose listing fails fails the call: answering from the other day alone would hand
  // back stale frames as the newest.
  for (const date::sys_days day : {now - date::days(1), now}) {
    MIRVOK_TRY_ASSIGN(auto keys, day_keys(site, day));
    for (auto& k : keys) {
      if (is_pvol_key(k, site)) matching.push_back(std::move(k));
    }
  }
  if (matching.empty()) return fail(no_files(site));
  // Whole keys are sorted, so the date folder decides first: yesterday's 23:55 comes before
  // today's 00:00.
  std::sort(matching.begin(), matching.end());
  std::vector<FramePlan> out;
  // Six keys and n = 3 give indexes 3 to 5. The min keeps the start from wrapping below zero when
  // n = 100, which then yields all six.
  for (size_t i = matching.size() - std::min<size_t>(matching.size(), n); i < matching.size(); ++i) {
    out.push_back(plan_of(matching[i]));
  }
  return out;
}

}  // namespace mirvok_radar_data::international::fmi
