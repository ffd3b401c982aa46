// The archive sources (Level II volumes, Level III products), the site table, the download of one
// file and the source dispatch.
#include <algorithm>
#include <cmath>
#include <system_error>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/fetch/fetch.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/fetch/sources.h"
#include "mirvok_radar_cli/frames.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/level3.h"

namespace mirvok_radar_cli::fetch {

using drivers::written;
using mirvok_radar_base::fail;

// These overloads stand beside the inherited one that takes a string, so `fail(failed(x))` reads
// the same for each error type.
CliError failed(const mirvok_radar_data::DataSourceError& error) { return CliError::of(CliError::Kind::Failed, error.message()); }
CliError failed(const mirvok_radar_data::polling::PollingError& error) {
  return CliError::of(CliError::Kind::Failed, error.message());
}

// Works on bytes, not characters: "i", C2 85, "j" is refused for the control character U+0085,
// while the C3 A9 of an accented letter passes. The dot names are refused only as whole names, so
// "..." is accepted.
bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Backslash and colon are refused on every platform, since on Windows they separate folders
    // and name drives.
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The slash stays plain so that the key's segments remain path segments; a space becomes %20. The
// byte is formatted as unsigned because a negative char would print a minus sign instead of two
// hex digits.
std::string object_url(const DataAccess& access, std::string_view bucket, std::string_view key) {
  std::string url = access.settings().bucket_root_url(bucket);
  url += '/';
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) url += c;
    else url += fmt::format("%{:02X}", u);
  }
  return url;
}

// The result is a view into the key and lives no longer than it. A key that ends in "/" gives an
// empty segment, which is_safe_file_name refuses.
std::string_view last_segment(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The sum is in nanoseconds from the start, so the time of day is added without rounding.
UtcTime moment(Date date, TimeOfDay time) {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(sys_days(date)) + hours(time.hour) + minutes(time.minute) + seconds(time.second) +
         nanoseconds(time.nanosecond);
}

// The steps run from cheapest to most costly: name check, file already present, request, length
// check, write. Nothing reaches the disk before the body has passed the length check, so a short
// download cannot replace an existing file.
Result<fs::path, CliError> download(DataAccess& access, std::string_view url, const fs::path& directory,
                                    std::string_view name, std::optional<uint64_t> expected, TextOut& out) {
  if (!is_safe_file_name(name))
    return fail(CliError::of(CliError::Kind::Failed, fmt::format("{}: `{}` is not a safe file name", url, name)));
  const fs::path path = directory / fs::path(std::string(name));
  if (expected) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // The length alone decides whether the file is kept. The last `!ec` is needed because
    // file_size reports failure by setting it and returning the largest value, which could equal a
    // listed size.
    if (!ec && fs::is_regular_file(status) && fs::file_size(path, ec) == *expected && !ec) {
      MIRVOK_TRY(written(out.write(fmt::format("have  {} ({})\n", open::shown_path(path), output::human_bytes(*expected)))));
      return path;
    }
  }
  auto body = mirvok_radar_data::fetch_volume_bytes(access, url);
  if (!body) return fail(CliError::of(CliError::Kind::Failed, fmt::format("{}: {}", url, body.error().message())));
  if (expected && body->size() != *expected)
    return fail(CliError::of(CliError::Kind::Failed,
                             fmt::format("{}: downloaded {} bytes, the listing says {}", url, body->size(), *expected)));
  MIRVOK_TRY(output::write_file_atomically(
      path, std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size())));
  MIRVOK_TRY(written(out.write(fmt::format("wrote {} ({})\n", open::shown_path(path), output::human_bytes(body->size())))));
  return path;
}

// Takes the objects by value so the chosen ones can be moved out. For volumes at 00:05, 01:00,
// 01:30 and 02:00, a time of 01:10 and a count of 3 drop 00:05, which is 65 minutes away, and
// return the others in key order.
std::vector<S3Object> select_objects(std::vector<S3Object> objects, std::optional<Date> date,
                                     std::optional<TimeOfDay> time, uint32_t count, bool list,
                                     const KeyTime& time_of_key) {
  if (list && !time) return objects;
  if (time && date) {
    // Kept parallel to the objects, so that an index from `nearest` selects the matching object. A
    // key without a readable time stays in as an empty entry; leaving it out would shift the
    // indexes after it.
    std::vector<std::optional<UtcTime>> times;
    times.reserve(objects.size());
    for (const auto& o : objects) times.push_back(time_of_key(o.key));
    std::vector<S3Object> chosen;
    for (size_t i : frames::nearest(times, moment(*date, *time), count)) chosen.push_back(std::move(objects[i]));
    objects = std::move(chosen);
  } else if (objects.size() > count) {
    objects.resize(count);
  }
  // Restores key order whatever order the choice above came in, so downloads and listing lines run
  // by key.
  if (objects.size() >= 2)
    std::sort(objects.begin(), objects.end(), [](const S3Object& a, const S3Object& b) { return a.key < b.key; });
  return objects;
}

namespace {

// Holds references to the command's output path and the bucket name, so it must not outlive the
// call it is built for.
struct ArchiveRequest {
  std::optional<Date> date;
  std::optional<TimeOfDay> time;
  uint32_t count;
  bool list;
  const fs::path& output;
  std::string_view bucket;
};

// The listing lines or downloads of the chosen archive objects.
Status<CliError> fetch_objects(DataAccess& access, const std::vector<S3Object>& objects, const ArchiveRequest& r,
                               TextOut& out) {
  for (const auto& o : objects) {
    if (r.list) {
      MIRVOK_TRY(written(out.write(fmt::format("{:>10}  {}\n", o.size, last_segment(o.key)))));
      continue;
    }
    // The first failure ends the loop. Files finished before it stay, and a rerun reports them as
    // "have" and goes on from there.
    MIRVOK_TRY(download(access, object_url(access, r.bucket, o.key), r.output, last_segment(o.key), o.size, out));
  }
  return {};
}

// Expects the newest object first, as the recent listings give them, and turns the list round so
// both ways of choosing print in rising time.
std::vector<S3Object> oldest_first(std::vector<S3Object> objects) {
  std::reverse(objects.begin(), objects.end());
  return objects;
}

// With a date the whole day is listed and then narrowed by select_objects; without one the listing
// itself is limited to the count and the time of day is not used.
Status<CliError> level2(DataAccess& access, const Level2FetchArgs& a, TextOut& out) {
  const std::string site = mirvok_radar_data::ascii_upper(a.site);
  std::vector<S3Object> objects;
  if (a.date) {
    auto listed = mirvok_radar_data::level2_objects_for_date(access, site, calendar_day(*a.date));
    if (!listed) return fail(failed(listed.error()));
    objects = select_objects(std::move(*listed), a.date, a.time, a.count, a.list,
                             [](std::string_view key) { return mirvok_radar_data::level2_object_time_utc(key); });
  } else {
    auto recent = mirvok_radar_data::recent_level2_objects(access, site, 1, a.count);
    if (!recent) return fail(failed(recent.error()));
    objects = oldest_first(std::move(*recent));
  }
  // Tested after the choice, so an empty day and an empty recent listing end in the same message.
  if (objects.empty()) return fail(CliError::of(CliError::Kind::Failed, fmt::format("no Level II volumes for {}", site)));
  return fetch_objects(access, objects,
                       {a.date, a.time, a.count, a.list, a.output, access.settings().level2_archive_bucket}, out);
}

// Follows the same path as level2 with a product added. The site goes on as typed, and the message
// shows the converted form, for example TLX for KTLX.
Status<CliError> level3(DataAccess& access, const Level3FetchArgs& a, TextOut& out) {
  namespace l3 = mirvok_radar_data::level3;
  std::vector<S3Object> objects;
  if (a.date) {
    auto listed = l3::level3_objects_for_date(access, a.site, a.product, calendar_day(*a.date));
    if (!listed) return fail(failed(listed.error()));
    objects = select_objects(std::move(*listed), a.date, a.time, a.count, a.list,
                             [](std::string_view key) { return l3::level3_key_time(key); });
  } else {
    auto recent = l3::recent_level3_objects(access, a.site, a.product, 1, a.count);
    if (!recent) return fail(failed(recent.error()));
    objects = oldest_first(std::move(*recent));
  }
  if (objects.empty())
    return fail(CliError::of(CliError::Kind::Failed, fmt::format("no {} products for {}", mirvok_radar_data::ascii_upper(a.product),
                                                                 l3::level3_site_id(a.site))));
  return fetch_objects(access, objects,
                       {a.date, a.time, a.count, a.list, a.output, access.settings().level3_archive_bucket}, out);
}

Status<CliError> sites(const SitesFetchArgs& a, TextOut& out) {
  const auto table = mirvok_radar_data::fallback_sites();
  if (!a.json) {
    for (const auto& s : table) {
      // An empty name prints as "-" so the column is not blank and splitting a line on spaces
      // still finds it.
      MIRVOK_TRY(written(out.write(fmt::format("{:<5} {:<32} {:>9} {:>10}\n", s.id, s.name.empty() ? "-" : s.name,
                                               degrees_text(s.latitude), degrees_text(s.longitude)))));
    }
    return {};
  }
  mirvok_radar_base::JsonStream json(out, true);
  // JSON has no form for NaN or infinity, so such a value is written as null, like an absent one.
  const auto degrees = [&json](std::optional<float> v) {
    if (v && std::isfinite(*v)) json.number(static_cast<double>(*v));
    else json.null();
  };
  json.begin_array();
  for (const auto& s : table) {
    json.begin_object();
    json.key("id");
    json.text(s.id);
    json.key("latitude_deg");
    degrees(s.latitude);
    json.key("longitude_deg");
    degrees(s.longitude);
    json.key("name");
    if (s.name.empty()) json.null();
    else json.text(s.name);
    json.end_object();
  }
  json.end_array();
  // The status of the whole document is taken here, so it must be checked before the final newline
  // is written.
  MIRVOK_TRY(written(json.finish()));
  return written(out.write("\n"));
}

}  // namespace

// The lambda works on references into `args`, which this function owns until the source has
// finished. The last branch takes whatever the others did not name, so a new source type needs its
// own branch above it.
Status<CliError> run(FetchArgs args, TextOut& out, DataAccess& access) {
  return std::visit(
      [&](auto& source) -> Status<CliError> {
        using T = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<T, Level2FetchArgs>) return level2(access, source, out);
        else if constexpr (std::is_same_v<T, Level3FetchArgs>) return level3(access, source, out);
        else if constexpr (std::is_same_v<T, ChunksFetchArgs>) return chunks(access, source, out);
        else if constexpr (std::is_same_v<T, IntlFetchArgs>) return intl(access, source, out);
        else if constexpr (std::is_same_v<T, PollingFetchArgs>) return polling(access, source, out);
        else return sites(source, out);
      },
      args.source.source);
}

}  // namespace mirvok_radar_cli::fetch
