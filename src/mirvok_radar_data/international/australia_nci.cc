/*
 * Lists Australian radar sites and turns the per-day text lists of a THREDDS file server into
 * download plans for single volume files. Each frame query builds a list address from site and
 * date, and read_day downloads it, parses it and keeps that date's frames in time order; latest,
 * recent_frames, day_plans and window_plans differ in which days they read and how they treat
 * failures. Chosen frames become addresses in frame_plan, mostly by way of
 * archive_frames_oldest_first, which sorts, removes repeats and applies the limit. Site lists come
 * either from the built-in table or from a downloaded CSV that is handed to the provider's cache.
 */
#include "mirvok_radar_data/international/australia_nci.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/archive_days.h"

namespace mirvok_radar_data::international::australia_nci {

using mirvok_radar_base::fail;

namespace {

struct SiteRow {
  int id;
  const char* location;
  const char* short_name;
  float latitude, longitude;
};

// Rows ascend by id, and static_sites returns them in this order. Different ids may share one
// position: 5 and 114 have the same coordinates, as do 73 and 106, so a position does not identify
// a site.
constexpr SiteRow SITES[] = {
    {2, "Melbourne", "Melb", -37.8553f, 144.7554f},
    {3, "Wollongong", "Wollgng", -34.2625f, 150.8752f},
    {4, "Newcastle", "LemnTre", -32.7298f, 152.0254f},
    {5, "Carnarvon", "Carnvn", -24.8879f, 113.6693f},
    {6, "Geraldton", "Gerlton", -28.8044f, 114.6972f},
    {7, "Wyndham", "Wyndham", -15.4517f, 128.1209f},
    {8, "Gympie", "Kanign", -25.9574f, 152.577f},
    {10, "Darwin AP", "Darwin", -12.4247f, 130.8919f},
    {14, "Mt Gambier", "Gambier", -37.7477f, 140.7746f},
    {15, "Dampier", "Dampier", -20.6535f, 116.6833f},
    {16, "Port Hedland", "PHedld", -20.3719f, 118.6317f},
    {17, "Broome", "Broome", -17.9483f, 122.2353f},
    {19, "Cairns", "Cairns", -16.8182f, 145.6628f},
    {22, "Mackay", "Mackay", -21.1173f, 149.2173f},
    {23, "Gladstone", "Gladstn", -23.855f, 151.2626f},
    {24, "Bowen", "Bowen", -19.8857f, 148.0756f},
    {25, "Alice Springs", "AliceSp", -23.795f, 133.8889f},
    {26, "Perth AP", "PrthAP", -31.9273f, 115.9756f},
    {27, "Woomera", "Woomera", -31.1558f, 136.8044f},
    {28, "Grafton", "Grafton", -29.6206f, 152.9633f},
    {29, "Learmonth", "Lrmonth", -22.1032f, 113.9997f},
    {31, "Albany", "Albany", -34.9418f, 117.8163f},
    {32, "Esperance", "Esprnce", -33.8303f, 121.8917f},
    {33, "Ceduna", "Ceduna", -32.1298f, 133.6963f},
    {36, "Gulf of Carpentaria (Mornington Island)", "GlfCarp", -16.664f, 139.1812f},
    {37, "Hobart Airport", "Hobart", -42.8374f, 147.5008f},
    {38, "Newdegate", "Ndegate", -33.097f, 119.0087f},
    {39, "Halls Creek", "HallsCk", -18.2289f, 127.6628f},
    {40, "Canberra (Captains Flat)", "CapFlat", -35.6614f, 149.5122f},
    {41, "Willis Island", "Willis", -16.2874f, 149.9646f},
    {42, "Katherine (Tindal)", "Tindal", -14.5124f, 132.4431f},
    {44, "Giles", "Giles", -25.0332f, 128.3017f},
    {46, "Adelaide (Sellicks Hill)", "Sellick", -35.3295f, 138.5024f},
    {48, "Kalgoorlie", "Kgrlie", -30.7843f, 121.4549f},
    {49, "Yarrawonga", "NEVic", -36.0297f, 146.0228f},
    {50, "Brisbane (Marburg)", "Marburg", -27.6063f, 152.5401f},
    {52, "N.W. Tasmania (West Takone)", "WTakone", -41.1791f, 145.58f},
    {53, "Moree", "Moree", -29.4903f, 149.8462f},
    {54, "Sydney (Kurnell)", "Kurnell", -34.0148f, 151.2263f},
    {55, "Wagga Wagga", "Wagga", -35.1582f, 147.4563f},
    {56, "Longreach", "Longrch", -23.4398f, 144.2822f},
    {58, "South Doodlakine", "SthDood", -31.7778f, 117.9528f},
    {63, "Darwin (Berrimah)", "Berrima", -12.4559f, 130.9265f},
    {64, "Adelaide (Buckland Park)", "BuckPk", -34.6169f, 138.4689f},
    {66, "Brisbane (Mt Stapylton)", "MtStapl", -27.7178f, 153.24f},
    {67, "Warrego", "Warrego", -26.44f, 147.3492f},
    {68, "Bairnsdale", "Bnsdale", -37.8876f, 147.5755f},
    {69, "Namoi (Blackjack Mountain)", "Namoi", -31.0242f, 150.1919f},
    {70, "Perth (Serpentine)", "Serptin", -32.3917f, 115.867f},
    {71, "Sydney (Terrey Hills)", "THills", -33.7008f, 151.2094f},
    {72, "Emerald", "Emerald", -23.5498f, 148.2392f},
    {73, "Townsville (Hervey Range)", "HrvyRng", -19.4198f, 146.5509f},
    {74, "Greenvale", "Grnvale", -18.9976f, 144.9959f},
    {75, "Mount Isa", "MntIsa", -20.7112f, 139.5552f},
    {76, "Hobart (Mt Koonya)", "Koonya", -43.1126f, 147.8052f},
    {77, "Warruwi", "Arafura", -11.6485f, 133.38f},
    {78, "Weipa", "Weipa78", -12.6664f, 141.9247f},
    {79, "Watheroo", "Wathroo", -30.36f, 116.2896f},
    {93, "Brewarrina", "Brewarr", -29.9708f, 146.8136f},
    {94, "Hillston", "Hillston", -33.552f, 145.5286f},
    {95, "Rainbow (Wimmera)", "Rainbow", -35.9976f, 142.0133f},
    {96, "Yeoval", "Yeoval", -32.7444f, 148.7081f},
    {97, "Mildura", "Mild_DP", -34.2871f, 141.5982f},
    {98, "Taroom", "Taroom", -25.6962f, 149.8982f},
    {105, "Meteopress C-band", "BrisAP", -27.3915f, 153.13f},
    {106, "Townsville", "Townsville", -19.4198f, 146.5509f},
    {107, "Richmond", "Rchmond", -20.7518f, 143.1414f},
    {108, "Toowoomba", "Toowoomba", -27.274f, 151.993f},
    {111, "Karratha", "Karratha", -20.9924f, 116.8758f},
    {112, "Gove", "Gove", -12.275f, 136.8199f},
    {114, "Carnarvon (Gascoyne)", "Carnarvon", -24.8879f, 113.6693f},
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The id becomes part of URL paths, so nothing but ASCII digits passes; an empty id is refused as
// well. Membership in SITES is not required, which lets ids known only to the downloaded list
// through.
mirvok_radar_base::Status<std::string> check_site(std::string_view site) {
  if (!all_digits(site)) return fail(fmt::format("Australia NCI: invalid site id '{}'", site));
  return {};
}

// Lines split at line feeds, a carriage return before each line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The result holds at least one line: empty text gives one empty line, and text ending in a line
  // feed gives an empty last line. The views point into the caller's text, which must outlive
  // them.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// A decimal floating-point number taking the whole text (a leading '+' allowed).
std::optional<double> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // std::from_chars takes no leading '+', hence the strip above, but it does take '-'; without
    // this test "+-5" would be read as -5.
    if (s.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the number, as in "12.5S", makes the whole value invalid instead of being
  // cut off.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "%Y%m%d_%H%M%S" read as UTC; the error says why not.
IntlResult<UtcTime> parse_stamp(std::string_view s) {
  // Checking the shape first guarantees that every character the digit reader below touches is a
  // digit. The first bad position decides the message: "2024" ends too early, while "2024-" has an
  // invalid character.
  constexpr std::string_view shape = "dddddddd_dddddd";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i >= s.size()) return fail(std::string("premature end of input"));
    const bool ok = shape[i] == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == '_';
    if (!ok) return fail(std::string("input contains invalid characters"));
  }
  if (s.size() > shape.size()) return fail(std::string("trailing input"));
  const auto n = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const date::year_month_day day{date::year(n(0, 4)), date::month(static_cast<unsigned>(n(4, 2))),
                                 date::day(static_cast<unsigned>(n(6, 2)))};
  const int h = n(9, 2), mi = n(11, 2), sec = n(13, 2);
  // Shape alone does not make a date: "20240230_000000" passes the loop above and is refused here
  // because February has no day 30. A seconds value of 60 is refused too.
  if (!day.ok() || h > 23 || mi > 59 || sec > 59) return fail(std::string("input is out of range"));
  return UtcTime(date::sys_days(day).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(sec));
}

std::string compact_date(date::year_month_day d) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Seconds are dropped, not rounded: 06:07:59 is written as 06:07Z.
std::string minute_text(UtcTime t) {
  const auto day = date::floor<date::days>(t);
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(t - day).count();
  return fmt::format("{} {:02}:{:02}Z", utc_date_text(date::year_month_day{day}), minutes / 60, minutes % 60);
}

// std::unique compares neighbours only, so the sort must come first to bring entries of one frame
// together. The sort is stable, so among neighbours with the same name and time the one listed
// first survives. Frames that share a time but differ in name are both kept.
void sort_and_dedupe(std::vector<TarlistFrame>& frames) {
  std::stable_sort(frames.begin(), frames.end(),
                   [](const TarlistFrame& a, const TarlistFrame& b) { return a.time < b.time; });
  frames.erase(std::unique(frames.begin(), frames.end(),
                           [](const TarlistFrame& a, const TarlistFrame& b) { return a.name == b.name; }),
               frames.end());
}

}  // namespace

std::string site_label(std::string_view location, std::string_view short_name, std::string_view id) {
  // Site 15 has the same location and short name and becomes "Dampier (15)"; site 2 becomes
  // "Melbourne / Melb (2)".
  if (short_name.empty() || short_name == location) return fmt::format("{} ({})", location, id);
  return fmt::format("{} / {} ({})", location, short_name, id);
}

std::vector<IntlSite> static_sites() {
  std::vector<IntlSite> out;
  out.reserve(std::size(SITES));
  for (const auto& r : SITES) {
    const std::string id = std::to_string(r.id);
    out.push_back({id, site_label(r.location, r.short_name, id), r.latitude, r.longitude, "australia-nci", "Australia"});
  }
  return out;
}

// Walks the line once with a flag for being inside quotes, where commas are ordinary text and a
// doubled quote stands for one. For example, 7,"Hill, ""B""",x gives the three fields 7, then
// Hill, "B", then x. There is at least one field in the result, even for an empty line, and
// callers rely on this when they read the first one.
std::vector<std::string> parse_csv_record(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  const auto end_field = [&] {
    // Trimming happens after the quotes are gone, so padding inside quotes is removed as well.
    out.emplace_back(mirvok_radar_base::trim_unicode_space(field));
    field.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        // Skips the second quote of the pair, which would otherwise be taken as the closing one.
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      end_field();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it, so it is closed here; a quote left open simply runs to
  // the end of the line.
  end_field();
  return out;
}

// Finds the columns by header name, so their order in the file is free and extra columns are
// ignored. A header lacking a needed column gives the same failure as a list with no usable site.
// Bad or unwanted rows are skipped one by one and do not spoil the rest.
IntlResult<std::vector<IntlSite>> parse_site_csv(std::string_view text) {
  const auto none = [] { return fail(std::string("Australia NCI site list parsed no current radar sites")); };
  const auto lines = split_lines(text);
  size_t at = 0;
  while (at < lines.size() && mirvok_radar_base::trim_unicode_space(lines[at]).empty()) ++at;
  if (at == lines.size()) return none();
  const auto header = parse_csv_record(lines[at]);
  // The position in this array is the number passed to `cell` below: 0 is the id, 4 the latitude,
  // 7 the notes. Inserting or reordering names here means renumbering those calls.
  constexpr const char* COLUMNS[] = {"id", "status", "short_name", "location", "site_lat", "site_lon",
                                     "prechange_end", "notes"};
  size_t col[std::size(COLUMNS)];
  for (size_t k = 0; k < std::size(COLUMNS); ++k) {
    const auto it = std::find(header.begin(), header.end(), COLUMNS[k]);
    if (it == header.end()) return none();
    col[k] = static_cast<size_t>(it - header.begin());
  }
  std::vector<IntlSite> sites;
  for (++at; at < lines.size(); ++at) {
    if (mirvok_radar_base::trim_unicode_space(lines[at]).empty()) continue;
    const auto row = parse_csv_record(lines[at]);
    const auto cell = [&](size_t k) -> std::string_view {
      // A row shorter than the header reads as empty cells instead of running past its end.
      return col[k] < row.size() ? std::string_view(row[col[k]]) : std::string_view();
    };
    const auto lat = parse_decimal(cell(4));
    const auto lon = parse_decimal(cell(5));
    // std::from_chars also accepts "inf" and "nan", so a successful parse does not yet prove a
    // usable coordinate.
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) continue;
    if (cell(0).empty() || cell(3).empty()) continue;
    if (cell(1) != "OK" && cell(1) != "CHECK") continue;
    // Only a literal "-" passes; an empty cell, including one missing from a short row, drops the
    // row.
    if (cell(6) != "-") continue;
    if (ascii_lower(cell(7)).find("not operational") != std::string::npos) continue;
    sites.push_back({std::string(cell(0)), site_label(cell(3), cell(2), cell(0)), static_cast<float>(*lat),
                     static_cast<float>(*lon), "australia-nci", "Australia"});
  }
  if (sites.empty()) return none();
  sort_sites_by_numeric_id(sites);
  return sites;
}

// Accepts lines with a file name alone or with site and time stamp after it. Blank lines, '#'
// lines, other file types and other sites are skipped, but a volume file whose time cannot be read
// fails the whole list, so a frame is not silently lost. Order and repeats are left as listed.
IntlResult<std::vector<TarlistFrame>> parse_tarlist(std::string_view text, std::string_view site) {
  constexpr std::string_view SUFFIX = ".pvol.h5";
  std::vector<TarlistFrame> out;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = mirvok_radar_base::trim_unicode_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const auto fields = parse_csv_record(line);
    const std::string& name = fields[0];
    // The suffix is 8 characters long.
    if (name.size() < 8 || !std::string_view(name).ends_with(SUFFIX)) continue;
    if (fields.size() >= 2 && fields[1] != site) continue;
    std::string stamp;
    if (fields.size() >= 3) {
      stamp = fields[2];
    } else {
      // With no stamp column the time comes from the name: "2_20240501_060000.pvol.h5" loses its
      // suffix, its last part "060000" must be six digits, and the text after the first
      // underscore, "20240501_060000", becomes the stamp. Further underscores before the date
      // would leave a longer text, which parse_stamp then refuses.
      const std::string_view stem = std::string_view(name).substr(0, name.size() - SUFFIX.size());
      const size_t last = stem.rfind('_');
      const std::string_view tail = last == std::string_view::npos ? "" : stem.substr(last + 1);
      if (tail.size() != 6 || !all_digits(tail)) return fail(fmt::format("missing timestamp for {}", name));
      stamp = std::string(stem.substr(stem.find('_') + 1));
    }
    auto time = parse_stamp(stamp);
    if (!time) return fail(fmt::format("bad timestamp '{}' for {}: {}", stamp, name, time.error()));
    out.push_back({name, std::string(site), *time});
  }
  return out;
}

std::string file_server_base(const DataAccessSettings& settings) {
  return settings.australia_nci_base + "/thredds/fileServer/rq0";
}

// Site 2 on 2024-05-01 gives base/2/2024/list/2_20240501_tarlist.txt.
std::string tarlist_url(std::string_view base, std::string_view site, date::year_month_day day) {
  return fmt::format("{}/{}/{:04}/list/{}_{}_tarlist.txt", base, site, static_cast<int>(day.year()), site,
                     compact_date(day));
}

// The path leads through the day's zip to a single file inside it, so one frame is addressed
// without naming the whole archive as the download. The year and the zip's date come from the
// frame's own time: a site 2 frame of 2024-05-01 lies under base/2/2024/vol/2_20240501.pvol.zip/
// followed by its name.
FramePlan frame_plan(const TarlistFrame& frame, std::string_view base) {
  const date::year_month_day day = utc_date_of(frame.time);
  return {fmt::format("australia-nci_{}_{}", frame.site, frame.name),
          {fmt::format("{}/{}/{:04}/vol/{}_{}.pvol.zip/{}", base, frame.site, static_cast<int>(day.year()), frame.site,
                       compact_date(day), frame.name)},
          false};
}

std::vector<FramePlan> archive_frames_oldest_first(std::vector<TarlistFrame> frames, uint64_t n,
                                                   std::string_view base) {
  sort_and_dedupe(frames);
  // The newest n frames are the tail of the sorted list: 5 frames with n = 2 start at index 3.
  // When n is at least the size, all are kept, so UINT64_MAX means no limit. Repeats must be gone
  // before this count, or they would use up places.
  const size_t from = frames.size() > n ? frames.size() - static_cast<size_t>(n) : 0;
  std::vector<FramePlan> out;
  out.reserve(frames.size() - from);
  for (size_t i = from; i < frames.size(); ++i) out.push_back(frame_plan(frames[i], base));
  return out;
}

std::vector<date::year_month_day> candidate_dates(date::year_month_day today, int n) {
  std::vector<date::year_month_day> out;
  // Newest date first, starting with today. Stepping in sys_days crosses month ends correctly: one
  // day before 2024-03-01 is 2024-02-29.
  for (int i = 0; i < n; ++i) out.emplace_back(date::sys_days(today) - date::days(i));
  return out;
}

IntlResult<std::vector<IntlSite>> AustraliaNciProvider::list_sites() const {
  // The whole download and parse is the cache's fill step, and its failures carry the address that
  // was tried.
  return cache_.get_or_fill([this]() -> IntlResult<std::vector<IntlSite>> {
    const std::string url = file_server_base(access_.settings()) + "/radar_site_list.csv";
    auto text = fetch_text(access_, url);
    if (!text) return fail(fmt::format("Australia NCI site list {}: {}", url, text.error().message()));
    return parse_site_csv(*text);
  });
}

mirvok_radar_base::Result<std::vector<TarlistFrame>, AustraliaNciProvider::DayFailure> AustraliaNciProvider::read_day(
    std::string_view site, date::year_month_day day) const {
  const auto wrap = [&](std::string_view cause, bool missing = false) {
    return fail(DayFailure{fmt::format("Australia NCI tarlist {} {}: {}", site, utc_date_text(day), cause), missing});
  };
  auto text = fetch_text(access_, tarlist_url(file_server_base(access_.settings()), site, day));
  // The flag keeps a list that does not exist apart from a failed download, since callers that
  // read several days skip the first and may stop on the second. Parse failures leave it false.
  if (!text) return wrap(text.error().message(), is_missing_listing(text.error()));
  auto frames = parse_tarlist(*text, site);
  if (!frames) return wrap(frames.error());
  std::stable_sort(frames->begin(), frames->end(),
                   [](const TarlistFrame& a, const TarlistFrame& b) { return a.time < b.time; });
  // Frames dated outside the requested day are dropped, so lists read for different days cannot
  // contribute the same frame.
  std::erase_if(*frames, [&](const TarlistFrame& f) { return utc_date_of(f.time) != day; });
  return std::move(*frames);
}

// Reduces the day failure to its message, so a missing list is an error here like any other. The
// id goes into the address as given; day_plans checks it before calling.
IntlResult<std::vector<TarlistFrame>> AustraliaNciProvider::tarlist_frames(std::string_view site,
                                                                           date::year_month_day day) const {
  auto frames = read_day(site, day);
  if (!frames) return fail(std::move(frames.error().message));
  return std::move(*frames);
}

IntlResult<FramePlan> AustraliaNciProvider::latest(std::string_view site) const {
  MIRVOK_TRY(check_site(site));
  std::optional<TarlistFrame> best;
  // Every one of the days is read; a missing list is an empty day, and any other failure ends
  // the call unless a newer day already gave frames.
  for (const auto day : candidate_dates(utc_date_of(access_.clock().utc_now()), LATEST_DAYS)) {
    auto frames = read_day(site, day);
    if (!frames) {
      // Days run from newest to oldest, so once a frame is found an older day's failure cannot
      // change the answer.
      if (frames.error().missing || best) continue;
      return fail(std::move(frames.error().message));
    }
    for (auto& f : *frames) {
      // On equal times the entry listed later wins. Older days hold only earlier times and so
      // never replace the best frame.
      if (!best || f.time >= best->time) best = std::move(f);
    }
  }
  if (!best) {
    return fail(fmt::format("Australia NCI: no tarlist frames for site {} in the last {} UTC days", site, LATEST_DAYS));
  }
  return frame_plan(*best, file_server_base(access_.settings()));
}

IntlResult<std::vector<FramePlan>> AustraliaNciProvider::recent_frames(std::string_view site, uint64_t count) const {
  MIRVOK_TRY(check_site(site));
  // A count of 0 is treated as 1, and larger requests are cut to RECENT_CAP.
  const uint64_t want = count == 0 ? 1 : std::min(count, RECENT_CAP);
  std::vector<TarlistFrame> gathered;
  for (const auto day : candidate_dates(utc_date_of(access_.clock().utc_now()), RECENT_DAYS)) {
    auto frames = read_day(site, day);
    if (!frames) {
      // Unlike in latest, a failure other than a missing list ends the call even when newer days
      // have already given frames, because the result would be short of the requested count.
      if (frames.error().missing) continue;
      return fail(std::move(frames.error().message));
    }
    gathered.insert(gathered.end(), std::make_move_iterator(frames->begin()), std::make_move_iterator(frames->end()));
    // Days are appended newest first, so the list needs sorting again, and repeats must go before
    // the size is compared with the wanted count. Reading stops at the first day that fills it;
    // any surplus of older frames is cut off at the end.
    sort_and_dedupe(gathered);
    if (gathered.size() >= want) break;
  }
  if (gathered.empty()) {
    return fail(
        fmt::format("Australia NCI: no recent tarlist frames for site {} in the last {} UTC days", site, RECENT_DAYS));
  }
  return archive_frames_oldest_first(std::move(gathered), want, file_server_base(access_.settings()));
}

IntlResult<std::vector<FramePlan>> AustraliaNciProvider::day_plans(std::string_view site,
                                                                   date::year_month_day day) const {
  MIRVOK_TRY(check_site(site));
  MIRVOK_TRY_ASSIGN(auto frames, tarlist_frames(site, day));
  // An existing list without frames for this day is reported as a failure, not as an empty result.
  if (frames.empty()) {
    return fail(fmt::format("Australia NCI archive: no tarlist frames for site {} on {}", site, utc_date_text(day)));
  }
  return archive_frames_oldest_first(std::move(frames), UINT64_MAX, file_server_base(access_.settings()));
}

IntlResult<std::vector<FramePlan>> AustraliaNciProvider::day_plans_with_progress(std::string_view site,
                                                                                 date::year_month_day day,
                                                                                 const CancelFlag& cancel,
                                                                                 const ProgressFn& progress) const {
  return day_plans_reported(site, day, cancel, progress, [&] { return day_plans(site, day); });
}

IntlResult<std::vector<FramePlan>> AustraliaNciProvider::window_plans(std::string_view site, UtcTime start,
                                                                      UtcTime end, uint64_t limit) const {
  MIRVOK_TRY(check_site(site));
  // Reversed windows are refused before the zero limit is looked at, so they fail whatever the
  // limit is; window_dates is called here just for its message. A zero limit then returns no plans
  // without any request, even for a window over the date cap.
  if (end < start) return fail(window_dates(start, end).error());
  if (limit == 0) return std::vector<FramePlan>{};
  MIRVOK_TRY_ASSIGN(const auto days, window_dates(start, end));
  std::vector<TarlistFrame> kept;
  for (const auto day : days) {
    auto frames = read_day(site, day);
    if (!frames) {
      if (frames.error().missing) continue;
      return fail(std::move(frames.error().message));
    }
    for (auto& f : *frames) {
      // Both ends are inclusive. The first and last dates are read whole, so their frames outside
      // the window are removed here.
      if (f.time >= start && f.time <= end) kept.push_back(std::move(f));
    }
  }
  // When more frames match than the limit allows, the newest are kept, and they are still returned
  // oldest first.
  auto plans = archive_frames_oldest_first(std::move(kept), limit, file_server_base(access_.settings()));
  if (plans.empty()) {
    return fail(fmt::format("Australia NCI archive: no tarlist frames for site {} between {} and {}", site,
                            minute_text(start), minute_text(end)));
  }
  return plans;
}

}  // namespace mirvok_radar_data::international::australia_nci
