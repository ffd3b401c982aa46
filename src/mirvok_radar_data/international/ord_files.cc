// ORD object names, moment tests, site codes and the two site lists.
#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/ord.h"
#include "mirvok_radar_data/international/ord_internal.h"

namespace mirvok_radar_data::international::ord {

using mirvok_radar_base::fail;

const char* kind_segment(ObjectKind kind) { return kind == ObjectKind::PVOL ? "PVOL" : "SCAN"; }

namespace {

// Reads s[at] and s[at + 1] without a length check, so the caller must have checked the size. On
// failure out is left untouched.
bool two_digits(std::string_view s, size_t at, int& out) {
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// YYYYMMDDTHHMM exactly.
std::optional<UtcTime> parse_stamp(std::string_view s) {
  // The size test has to come first: it covers s[8] and the fixed offsets read below.
  if (s.size() != 13 || s[8] != 'T') return std::nullopt;
  int c, y, mo, d, h, mi;
  // The offsets jump over the 'T' at 8. For "20250115T1205" the pairs are 20, 25, 01, 15, 12 and
  // 05, and the year is 20 * 100 + 25 = 2025.
  if (!two_digits(s, 0, c) || !two_digits(s, 2, y) || !two_digits(s, 4, mo) || !two_digits(s, 6, d) ||
      !two_digits(s, 9, h) || !two_digits(s, 11, mi)) {
    return std::nullopt;
  }
  const date::year_month_day day{date::year(c * 100 + y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // Digits alone do not make a date: day 32 fails ok(), and hour 24 is refused rather than rolled
  // over to the next day.
  if (!day.ok() || h > 23 || mi > 59) return std::nullopt;
  return UtcTime(date::sys_days(day).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi));
}

}  // namespace

std::optional<OrdFile> OrdFile::parse(std::string_view key, std::string_view site) {
  const size_t slash = key.rfind('/');
  // The folders are ignored, so the site is judged by the object name alone, and a bare name
  // without a slash parses too.
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (name.size() < 3 || !name.ends_with(".h5")) return std::nullopt;
  name.remove_suffix(3);
  std::string_view parts[4];
  size_t n = 0;
  for (;;) {
    const size_t at = name.find('@');
    // Checked before the store below, so a fifth part is refused instead of being written past the
    // end of the array.
    if (n == 4) return std::nullopt;
    // When no '@' is left, at is npos and substr takes the whole rest, which makes the last part.
    parts[n++] = name.substr(0, at);
    if (at == std::string_view::npos) break;
    name.remove_prefix(at + 1);
  }
  if (n != 4 || parts[0] != site) return std::nullopt;
  const auto time = parse_stamp(parts[1]);
  if (!time || parts[2].empty() || parts[3].empty()) return std::nullopt;
  return OrdFile{std::string(key), std::string(parts[2]), std::string(parts[3]), *time};
}

bool OrdFile::has_reflectivity(std::string_view moments) {
  bool found = false;
  detail::for_each_token(moments, [&](std::string_view t) {
    if (t == "TH" || t == "TV" || t == "DBZ" || t == "DBZH" || t == "DBZV") found = true;
  });
  return found;
}

bool OrdFile::has_velocity(std::string_view moments) {
  bool found = false;
  detail::for_each_token(moments, [&](std::string_view t) {
    // An empty token, as from a trailing underscore, has no first character to read.
    if (!t.empty() && t[0] == 'V') found = true;
  });
  return found;
}

uint8_t OrdFile::moment_rank(std::string_view moments) {
  // all_vw starts true and any other token clears it, an empty one included: "VRADH_WRADH" ranks 3
  // but "VRADH_" ranks 2.
  bool dbz = false, total = false, all_vw = true;
  detail::for_each_token(moments, [&](std::string_view t) {
    if (t == "DBZH" || t == "DBZV") dbz = true;
    if (t == "TH" || t == "TV") total = true;
    if (t.empty() || (t[0] != 'V' && t[0] != 'W')) all_vw = false;
  });
  // The order sets the precedence, so "TH_DBZH" ranks 0 although it also holds a total-power
  // moment.
  if (dbz) return 0;
  if (total) return 1;
  return all_vw ? 3 : 2;
}

mirvok_radar_base::Status<std::string> validate_site_code(std::string_view code) {
  const bool ok = code.size() >= 3 && std::all_of(code.begin(), code.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                  });
  if (!ok) return fail(fmt::format("ORD: invalid site code '{}'", code));
  return {};
}

std::vector<OrdFile> parse_ord_files_for_site(const std::vector<std::string>& keys, std::string_view site) {
  std::vector<OrdFile> out;
  for (const auto& k : keys) {
    if (auto f = OrdFile::parse(k, site)) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<IntlSite> sites_from_prefixes(const std::vector<std::string>& prefixes) {
  std::vector<IntlSite> out;
  for (const auto& p : prefixes) {
    std::string_view s = p;
    while (s.ends_with('/')) s.remove_suffix(1);
    const size_t slash = s.rfind('/');
    const std::string_view code = slash == std::string_view::npos ? s : s.substr(slash + 1);
    // Unusable prefixes are skipped without an error, because one odd folder must not hide the
    // other sites of the listing.
    if (!validate_site_code(code) || site_superseded_by_native_provider(code)) continue;
    // The country follows from the code, not from the folder, so ".../BE/frabb/" still becomes a
    // French site.
    const auto country = country_for_live_code(code);
    if (!country) continue;
    IntlSite site;
    site.id = std::string(code);
    site.provider = "ord";
    site.country = country->name;
    if (const StaticSite* row = find_static_site(code)) {
      site.name = fmt::format("{} ({})", row->name, country->name);
      // This site has a table row, but only its name is used; its coordinates stay unset.
      if (code != "isx2") {
        site.latitude = row->latitude;
        site.longitude = row->longitude;
      }
    } else {
      // Without a row the code serves as the name, so "frxyz" shows as "FRXYZ (France)".
      std::string upper(code);
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      site.name = fmt::format("{} ({})", upper, country->name);
    }
    out.push_back(std::move(site));
  }
  return out;
}

std::vector<IntlSite> OrdProvider::static_sites() const {
  std::vector<IntlSite> out;
  for (const auto& row : static_site_table()) {
    const std::string_view code = row.code;
    // Leaves out isx2, for which no coordinates are given out; the online list can still contain
    // it.
    if (site_superseded_by_native_provider(code) || code == "isx2") continue;
    const auto country = country_for_live_code(code);
    if (!country) continue;
    out.push_back({std::string(code), fmt::format("{} ({})", row.name, country->name), row.latitude, row.longitude,
                   "ord", country->name});
  }
  return out;
}

IntlResult<std::vector<IntlSite>> OrdProvider::list_sites() const {
  // The listing work runs inside the cache's fill step. The tests call again after a failure and
  // expect a new listing, so an error must not be kept as the cached result.
  return cache_.get_or_fill([this]() -> IntlResult<std::vector<IntlSite>> {
    std::vector<IntlSite> sites;
    std::optional<std::string> first_error;
    for (const auto& country : live_countries()) {
      // Days are counted in UTC, as in the key prefixes.
      const date::sys_days today = date::floor<date::days>(access_.clock().utc_now());
      // Yesterday is the fallback for the time just after midnight, when a country may not have
      // stored anything yet today.
      for (const date::sys_days day : {today, today - date::days(1)}) {
        const date::year_month_day ymd{day};
        const std::string prefix = fmt::format("{:04}/{:02}/{:02}/{}/", static_cast<int>(ymd.year()),
                                               static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                               country.upper);
        // The delimiter makes the store group keys by their next path segment, so the answer holds
        // site folders instead of every object.
        const std::string url =
            fmt::format("{}/?list-type=2&max-keys={}&prefix={}&delimiter=/", live_base(), 1000, prefix);
        auto page = fetch_s3_style_listing(access_, url);
        if (!page) {
          // A failed listing does not stop the others. The first error is kept for the case that
          // no country yields a site.
          if (!first_error) first_error = std::move(page).error();
          continue;
        }
        auto found = sites_from_prefixes(page->prefixes);
        // Counts accepted sites, not prefixes: a day whose folders are all superseded or invalid
        // still leads to yesterday's listing.
        const bool any = !found.empty();
        sites.insert(sites.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        if (any) break;
      }
    }
    if (sites.empty()) {
      if (first_error) return fail(fmt::format("ORD bucket listed no sites ({})", *first_error));
      return fail(std::string("ORD bucket listed no sites for today or yesterday (UTC)"));
    }
    std::stable_sort(sites.begin(), sites.end(), [](const IntlSite& a, const IntlSite& b) {
      // The views make the comparison work on the text; comparing the fields directly would
      // compare pointers.
      const std::string_view ca = a.country, cb = b.country;
      if (ca != cb) return ca < cb;
      return a.id < b.id;
    });
    // unique drops only neighbours. That is enough because equal ids have equal countries, both
    // coming from the code, and so lie side by side after the sort.
    sites.erase(std::unique(sites.begin(), sites.end(), [](const IntlSite& a, const IntlSite& b) { return a.id == b.id; }),
                sites.end());
    return sites;
  });
}

std::string OrdProvider::live_base() const { return access_.settings().ord_live_base; }
std::string OrdProvider::archive_base() const { return access_.settings().ord_archive_base; }

}  // namespace mirvok_radar_data::international::ord
