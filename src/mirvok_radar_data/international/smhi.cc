/*
 * Plans SMHI qcvol frames from JSON catalogues, each frame being one HDF5 file. latest and
 * recent_frames start from the lastFiles of an area, and recent_frames walks the year, month and
 * day catalogues, newest first, only when these are too few. Day and window requests go straight
 * to the day catalogues by a built URL. All these routes end in plans_from_file_entries, which
 * sorts by key, drops duplicates, keeps the last n and settles each URL. The code takes the order
 * of the keys as the order in time, so frames come out oldest first.
 */
#include "mirvok_radar_data/international/smhi.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/archive_days.h"
#include "mirvok_radar_data/international/unicode_upper.h"

namespace mirvok_radar_data::international::smhi {

using mirvok_radar_base::fail;

// The spec is a function-local static, as in the other json_spec functions: it is built on first
// use and the returned reference stays valid.
const jr::Spec<AreaEntry>& AreaEntry::json_spec() {
  static const auto s = jr::spec<AreaEntry>("AreaEntry", jr::Unknown::skip, {jr::field("key", &AreaEntry::key, jr::required)});
  return s;
}
const jr::Spec<AreaCatalog>& AreaCatalog::json_spec() {
  static const auto s = jr::spec<AreaCatalog>("AreaCatalog", jr::Unknown::skip, {jr::field("areas", &AreaCatalog::areas)});
  return s;
}
const jr::Spec<LinkEntry>& LinkEntry::json_spec() {
  static const auto s = jr::spec<LinkEntry>(
      "LinkEntry", jr::Unknown::skip,
      {jr::field("key", &LinkEntry::key, jr::required), jr::field("link", &LinkEntry::link, jr::required)});
  return s;
}
const jr::Spec<FormatEntry>& FormatEntry::json_spec() {
  static const auto s = jr::spec<FormatEntry>(
      "FormatEntry", jr::Unknown::skip,
      {jr::field("key", &FormatEntry::key, jr::required), jr::field("link", &FormatEntry::link, jr::required)});
  return s;
}
// Only the key is marked required: a key that ends in a stamp is enough to build the URL, and
// formats is read only for other keys.
const jr::Spec<FileEntry>& FileEntry::json_spec() {
  static const auto s = jr::spec<FileEntry>(
      "FileEntry", jr::Unknown::skip,
      {jr::field("key", &FileEntry::key, jr::required), jr::field("formats", &FileEntry::formats)});
  return s;
}
const jr::Spec<QcvolCatalog>& QcvolCatalog::json_spec() {
  static const auto s = jr::spec<QcvolCatalog>(
      "QcvolCatalog", jr::Unknown::skip,
      {jr::field("lastFiles", &QcvolCatalog::lastFiles), jr::field("years", &QcvolCatalog::years)});
  return s;
}
const jr::Spec<YearCatalog>& YearCatalog::json_spec() {
  static const auto s = jr::spec<YearCatalog>("YearCatalog", jr::Unknown::skip, {jr::field("months", &YearCatalog::months)});
  return s;
}
const jr::Spec<MonthCatalog>& MonthCatalog::json_spec() {
  static const auto s = jr::spec<MonthCatalog>("MonthCatalog", jr::Unknown::skip, {jr::field("days", &MonthCatalog::days)});
  return s;
}
const jr::Spec<DayCatalog>& DayCatalog::json_spec() {
  static const auto s = jr::spec<DayCatalog>("DayCatalog", jr::Unknown::skip, {jr::field("files", &DayCatalog::files)});
  return s;
}

namespace {

struct SiteRow {
  const char* id;
  const char* name;
  float latitude, longitude;
};

// Rows are found by a linear search on id, so their order matters only for the output of
// static_sites.
constexpr SiteRow SITES[] = {
    {"angelholm", "\u00c4ngelholm", 56.3675f, 12.8517f},  {"atvidaberg", "\u00c5tvidaberg", 58.1059f, 15.9365f},
    {"balsta", "B\u00e5lsta", 59.611f, 17.5833f},         {"hemse", "Hemse", 57.3035f, 18.4001f},
    {"hudiksvall", "Hudiksvall", 61.5771f, 16.7144f},     {"karlskrona", "Karlskrona", 56.2955f, 15.6102f},
    {"kiruna", "Kiruna", 67.7088f, 20.6178f},             {"leksand", "Leksand", 60.723f, 14.8776f},
    {"lulea", "Lule\u00e5", 65.4309f, 21.865f},           {"ornskoldsvik", "\u00d6rnsk\u00f6ldsvik", 63.6395f, 18.4019f},
    {"ostersund", "\u00d6stersund", 63.2951f, 14.7591f},  {"vara", "Vara", 58.2556f, 12.826f},
};

// The area goes into URL paths as it stands, so only lower-case ASCII letters and digits pass:
// "kiruna" does, "Kiruna" and "a/b" do not. The test for empty is needed because all_of is true
// for an empty range.
mirvok_radar_base::Status<std::string> check_area(std::string_view site) {
  const bool ok = !site.empty() && std::all_of(site.begin(), site.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!ok) return fail(fmt::format("SMHI: invalid area key '{}'", site));
  return {};
}

// The part of a key after its last underscore when it is twelve ASCII digits.
std::optional<std::string_view> key_stamp(std::string_view key) {
  // A key without an underscore is tested whole. For "x_202405011005" the result is
  // "202405011005", a view into the key, so the key has to outlive it.
  const size_t u = key.rfind('_');
  const std::string_view s = u == std::string_view::npos ? key : key.substr(u + 1);
  if (s.size() != 12 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return s;
}

// Month and day are padded to two digits, as in 2024/05/01, which is the same path that
// plans_from_file_entries cuts out of a stamp.
std::string day_url(std::string_view root, std::string_view area, date::year_month_day d) {
  return fmt::format("{}/area/{}/product/qcvol/{:04}/{:02}/{:02}", root, area, static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Keys are compared as text, so this is newest first only while they have equal width: "10" sorts
// before "09", but "9" would sort before "10".
void sort_descending(std::vector<LinkEntry>& links) {
  std::stable_sort(links.begin(), links.end(), [](const LinkEntry& a, const LinkEntry& b) { return a.key > b.key; });
}

}  // namespace

std::string api_root(const DataAccessSettings& settings) { return settings.smhi_base + "/api/version/latest"; }

std::vector<IntlSite> static_sites() {
  std::vector<IntlSite> out;
  for (const auto& r : SITES) out.push_back({r.id, r.name, r.latitude, r.longitude, "smhi", "Sweden"});
  return out;
}

std::vector<IntlSite> sites_from_area_catalog(const AreaCatalog& catalog) {
  std::vector<IntlSite> out;
  for (const auto& area : catalog.areas) {
    // This key names the whole country, so no radar site is made from it.
    if (area.key == "sweden") continue;
    const auto row = std::find_if(std::begin(SITES), std::end(SITES), [&](const SiteRow& r) { return area.key == r.id; });
    if (row != std::end(SITES)) {
      out.push_back({area.key, row->name, row->latitude, row->longitude, "smhi", "Sweden"});
    } else {
      // An area missing from the table is still offered, named after its key and without
      // coordinates.
      out.push_back({area.key, upper_first_char(area.key), std::nullopt, std::nullopt, "smhi", "Sweden"});
    }
  }
  return out;
}

// The result is in ascending key order, newest last. The sort is stable and unique keeps the first
// of equal keys, so the entry given earlier wins; in recent_frames that is the one from lastFiles.
// It works on a copy, which lets the walk call it again and again just to count.
std::vector<FileEntry> newest_unique_entries(const std::vector<FileEntry>& entries) {
  std::vector<FileEntry> out = entries;
  std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.key < b.key; });
  out.erase(std::unique(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.key == b.key; }),
            out.end());
  return out;
}

std::optional<UtcTime> key_stamp_time(std::string_view key) {
  const auto s = key_stamp(key);
  if (!s) return std::nullopt;
  // Reads a decimal number out of the stamp. key_stamp has already made sure that there are twelve
  // digits, so neither the index nor the subtraction needs a check.
  const auto n = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + ((*s)[i] - '0');
    return v;
  };
  const date::year_month_day day{date::year(n(0, 4)), date::month(static_cast<unsigned>(n(4, 2))),
                                 date::day(static_cast<unsigned>(n(6, 2)))};
  // Twelve digits need not be a time: 202402301200 fails as 30 February and 202405012400 on its
  // hour. Lower bounds for hour and minute are not needed, as digits cannot give a negative
  // number.
  if (!day.ok() || n(8, 2) > 23 || n(10, 2) > 59) return std::nullopt;
  return UtcTime(date::sys_days(day).time_since_epoch() + std::chrono::hours(n(8, 2)) + std::chrono::minutes(n(10, 2)));
}

IntlResult<std::vector<FramePlan>> plans_from_file_entries(std::string_view root, std::string_view area,
                                                           std::vector<FileEntry> entries, uint64_t n) {
  std::vector<FileEntry> u = newest_unique_entries(entries);
  if (u.empty()) return fail(fmt::format("SMHI qcvol catalog for '{}' has no file entries", area));
  // Index of the first entry to keep: five entries and n = 2 give 3, so the last two stay. An n at
  // or above the size, such as UINT64_MAX, keeps them all.
  const size_t from = u.size() > n ? u.size() - static_cast<size_t>(n) : 0;
  std::vector<FramePlan> out;
  out.reserve(u.size() - from);
  for (size_t i = from; i < u.size(); ++i) {
    const FileEntry& e = u[i];
    std::string url;
    // For "x_202405011005" the path is 2024/05/01/x_202405011005.h5. The entry's own links are not
    // looked at in this case.
    if (const auto s = key_stamp(e.key)) {
      url = fmt::format("{}/area/{}/product/qcvol/{}/{}/{}/{}.h5", root, area, s->substr(0, 4), s->substr(4, 2),
                        s->substr(6, 2), e.key);
    } else {
      // The service's own link; one of a scheme the clients do not fetch counts as none.
      const auto h5 = std::find_if(e.formats.begin(), e.formats.end(),
                                   [](const FormatEntry& f) { return f.key == "h5" && is_http_url(f.link); });
      // One entry without a usable link fails the whole call. Only the kept entries are looked at,
      // so an older one that was cut off does no harm.
      if (h5 == e.formats.end()) {
        return fail(fmt::format("SMHI qcvol entry '{}' for '{}' has no h5 format link", e.key, area));
      }
      url = h5->link;
    }
    // The key becomes the identity, and window_plans relies on this when it reads the time back
    // out of it.
    out.push_back({e.key, {std::move(url)}, false});
  }
  return out;
}

IntlResult<std::vector<IntlSite>> SmhiProvider::list_sites() const {
  return cache_.get_or_fill([this]() -> IntlResult<std::vector<IntlSite>> {
    const std::string url = api_root(access_.settings());
    auto text = fetch_text(access_, url);
    if (!text) return fail(fmt::format("SMHI area catalog ({}): {}", url, text.error().message()));
    auto catalog = read_catalog<AreaCatalog>(*text);
    if (!catalog) return fail(fmt::format("SMHI area catalog JSON parse failed: {}", catalog.error()));
    auto sites = sites_from_area_catalog(*catalog);
    // No areas is treated as a failure, so the fill never hands an empty list to the cache as a
    // success.
    if (sites.empty()) return fail(std::string("SMHI area catalog listed no radar areas"));
    return sites;
  });
}

IntlResult<QcvolCatalog> SmhiProvider::qcvol_catalog(std::string_view area) const {
  // Comes first, so a bad key costs no request.
  MIRVOK_TRY(check_area(area));
  const std::string url = fmt::format("{}/area/{}/product/qcvol", api_root(access_.settings()), area);
  auto text = fetch_text(access_, url);
  if (!text) return fail(fmt::format("SMHI qcvol catalog for '{}' ({}): {}", area, url, text.error().message()));
  auto catalog = read_catalog<QcvolCatalog>(*text);
  if (!catalog) return fail(fmt::format("SMHI qcvol catalog JSON parse failed for '{}': {}", area, catalog.error()));
  return std::move(*catalog);
}

IntlResult<FramePlan> SmhiProvider::latest(std::string_view site) const {
  MIRVOK_TRY_ASSIGN(auto catalog, qcvol_catalog(site));
  if (catalog.lastFiles.empty()) return fail(fmt::format("SMHI qcvol catalog for '{}' has no lastFiles entry", site));
  MIRVOK_TRY_ASSIGN(auto plans, plans_from_file_entries(api_root(access_.settings()), site, std::move(catalog.lastFiles), 1));
  // front() exists here: plans_from_file_entries fails on an empty list, and n is 1.
  return std::move(plans.front());
}

IntlResult<std::vector<FramePlan>> SmhiProvider::recent_frames(std::string_view site, uint64_t count) const {
  MIRVOK_TRY_ASSIGN(auto catalog, qcvol_catalog(site));
  const std::string root = api_root(access_.settings());
  // A count of zero acts as one, and larger counts are held to RECENT_CAP.
  const uint64_t n = count == 0 ? 1 : std::min(count, RECENT_CAP);
  if (catalog.lastFiles.size() >= n) return plans_from_file_entries(root, site, std::move(catalog.lastFiles), n);
  std::vector<FileEntry> collection = std::move(catalog.lastFiles);
  // Starts at one because the qcvol catalogue has already been fetched and counts towards the cap.
  uint64_t requests = 1;
  // Downloads and reads one catalogue of the walk, `what` naming it ("year 2024", "month
  // 2024-05", "day 2024-05-01"); the walk ends at the request cap.
  const auto step = [&]<class T>(std::type_identity<T>, const std::string& link,
                                 const std::string& what) -> IntlResult<T> {
    // Tested before the fetch, so the call makes no more than WALK_REQUEST_CAP catalogue requests.
    // Reaching the cap is a failure, and the entries gathered so far are not returned.
    if (requests >= WALK_REQUEST_CAP) {
      return fail(fmt::format("SMHI qcvol walk for '{}' stopped at the cap of {} catalogue requests", site,
                              WALK_REQUEST_CAP));
    }
    ++requests;
    auto text = fetch_text(access_, link);
    if (!text) return fail(fmt::format("SMHI qcvol {} for '{}': {}", what, site, text.error().message()));
    auto doc = read_catalog<T>(*text);
    if (!doc) return fail(fmt::format("SMHI qcvol {} JSON parse failed for '{}': {}", what, site, doc.error()));
    return std::move(*doc);
  };
  // Each level is sorted newest first, so the walk can end as soon as enough files are gathered,
  // without touching older years.
  sort_descending(catalog.years);
  for (const auto& year : catalog.years) {
    MIRVOK_TRY_ASSIGN(auto months, step(std::type_identity<YearCatalog>{}, year.link, "year " + year.key));
    sort_descending(months.months);
    for (const auto& month : months.months) {
      const std::string ym = year.key + "-" + month.key;
      MIRVOK_TRY_ASSIGN(auto days, step(std::type_identity<MonthCatalog>{}, month.link, "month " + ym));
      sort_descending(days.days);
      for (const auto& day : days.days) {
        MIRVOK_TRY_ASSIGN(auto files, step(std::type_identity<DayCatalog>{}, day.link, "day " + ym + "-" + day.key));
        collection.insert(collection.end(), std::make_move_iterator(files.files.begin()),
                          std::make_move_iterator(files.files.end()));
        // The newest day can repeat files from lastFiles, so only distinct keys count: three from
        // lastFiles and a day of five that includes them make five, not eight. A day is always
        // added whole, and the surplus is cut when the plans are made.
        if (newest_unique_entries(collection).size() >= n) {
          return plans_from_file_entries(root, site, std::move(collection), n);
        }
      }
    }
  }
  // The catalogues ran out before n was reached, so fewer frames are returned; with no files at
  // all this fails.
  return plans_from_file_entries(root, site, std::move(collection), n);
}

// Besides the message, a failure carries a flag that tells a day with nothing in it from a real
// error. window_plans needs the difference to know which days to skip.
mirvok_radar_base::Result<std::vector<FramePlan>, SmhiProvider::DayFailure> SmhiProvider::plans_for_day(
    std::string_view area, date::year_month_day day) const {
  if (auto ok = check_area(area); !ok) return fail(DayFailure{ok.error()});
  const std::string root = api_root(access_.settings());
  const std::string url = day_url(root, area, day);
  auto text = fetch_text(access_, url);
  if (!text) {
    return fail(DayFailure{fmt::format("SMHI qcvol day {} for '{}' ({}): {}", utc_date_text(day), area, url,
                                       text.error().message()),
                           is_missing_listing(text.error())});
  }
  auto catalog = read_catalog<DayCatalog>(*text);
  if (!catalog) return fail(DayFailure{fmt::format("SMHI qcvol day JSON parse failed for '{}': {}", area, catalog.error())});
  // Has to be read before the files are moved from. It marks the failure below as an empty day
  // only when there were no files; an entry without a link stays a real error.
  const bool no_files = catalog->files.empty();
  auto plans = plans_from_file_entries(root, area, std::move(catalog->files), UINT64_MAX);
  if (!plans) return fail(DayFailure{std::move(plans.error()), no_files});
  return std::move(*plans);
}

IntlResult<std::vector<FramePlan>> SmhiProvider::day_plans(std::string_view site, date::year_month_day day) const {
  auto plans = plans_for_day(site, day);
  // The flag is dropped here, so a single day without files is an error, unlike the same day
  // inside a window.
  if (!plans) return fail(std::move(plans.error().message));
  return std::move(*plans);
}

IntlResult<std::vector<FramePlan>> SmhiProvider::day_plans_with_progress(std::string_view site,
                                                                         date::year_month_day day,
                                                                         const CancelFlag& cancel,
                                                                         const ProgressFn& progress) const {
  return day_plans_reported(site, day, cancel, progress, [&] { return day_plans(site, day); });
}

IntlResult<std::vector<FramePlan>> SmhiProvider::window_plans(std::string_view site, UtcTime start, UtcTime end,
                                                              uint64_t limit) const {
  // Tested before the limit, so a reversed window is an error even with limit zero. The message is
  // the one window_dates gives.
  if (end < start) return fail(window_dates(start, end).error());
  // An empty success, reached without a request.
  if (limit == 0) return std::vector<FramePlan>{};
  MIRVOK_TRY_ASSIGN(const auto days, window_dates(start, end));
  std::vector<FramePlan> all;
  for (const auto day : days) {
    auto plans = plans_for_day(site, day);
    // A date without a catalogue or without files is empty; any other failure ends the window.
    if (!plans) {
      if (plans.error().empty_day) continue;
      return fail(std::move(plans.error().message));
    }
    for (auto& p : *plans) {
      const auto t = key_stamp_time(p.identity);
      // Both ends of the window are included. A frame whose key holds no readable time cannot be
      // compared and is kept on the strength of its day.
      if (!t || (*t >= start && *t <= end)) all.push_back(std::move(p));
    }
  }
  if (all.empty()) {
    return fail(fmt::format("no archive frames for '{}' between {} and {}", site, utc_instant_text(start),
                            utc_instant_text(end)));
  }
  // unique removes only neighbours. Keys within one day are already distinct, so this concerns a
  // key that closes one day's list and opens the next.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const FramePlan& a, const FramePlan& b) { return a.identity == b.identity; }),
            all.end());
  // Cuts from the front: ten frames with a limit of four lose the first six. It runs after
  // duplicates are gone, so they do not use up the limit.
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  return all;
}

}  // namespace mirvok_radar_data::international::smhi
