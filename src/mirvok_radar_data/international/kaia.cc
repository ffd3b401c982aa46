/*
 * Queries the KAIA file service for recent VOL documents of one Estonian radar and turns them into
 * frame plans. recent_frames sets the time window, query_recent_entries posts the query and
 * follows bookmarks from page to page, entries_from_query_json reads each answer, and
 * entries_to_plans sorts, removes repeats and keeps the newest. latest is the last plan of that
 * same path. The answer is read strictly: a wrong type or a missing id fails the whole query
 * instead of dropping one document.
 */
#include "mirvok_radar_data/international/kaia.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirvok_radar_data/http.h"
#include "mirvok_radar_data/international/ord_internal.h"
#include "mirvok_radar_data/s3.h"

namespace mirvok_radar_data::international::kaia {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using Json = nlohmann::json;

// The list is built once and lives until the program ends, so recent_frames can keep a pointer to
// one of its elements.
const std::vector<KaiaRadarSite>& radar_sites() {
  static const std::vector<KaiaRadarSite> sites = {
      {"eehar", "Harku", "Harku radar (HAR)", 59.3971f, 24.6021f},
      {"eesur", "S\u00fcrgavere", "S\u00fcrgavere radar (SUR)", 58.4823f, 25.5187f}};
  return sites;
}

std::vector<IntlSite> static_sites() {
  std::vector<IntlSite> out;
  for (const auto& s : radar_sites()) out.push_back({s.id, s.name, s.latitude, s.longitude, "kaia", "Estonia"});
  return out;
}

std::string list_base(const DataAccessSettings& settings) { return settings.kaia_root + "/api/lists/active"; }

// Builds the JSON query for one radar from a start time on. Without a bookmark the field is sent
// as null, which is the form of the first request; later pages send back the bookmark of the
// answer before.
std::string query_body(const KaiaRadarSite& site, UtcTime since, const std::optional<std::string>& bookmark) {
  const auto c = ord::detail::civil(since);
  // The fraction is cut to milliseconds, not rounded: 1,999,999 ns is written as .001.
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                                        c.minute, c.second, c.nanos / 1'000'000);
  // Yields an object keyed by the operator, such as {"isEqual": {"field": "Phenomenon", "value":
  // "VOL"}}.
  const auto condition = [](const char* op, const char* field, const std::string& value) {
    return Json{{op, {{"field", field}, {"value", value}}}};
  };
  Json body = {
      {"bookmark", bookmark ? Json(*bookmark) : Json(nullptr)},
      {"fields", {"Timestamp", "Phenomenon", "Radar", "RMTitle", "RMFileSize"}},
      {"filter",
       {{"and",
         {{"children", Json::array({condition("isEqual", "Radar", site.radar), condition("isEqual", "Phenomenon", "VOL"),
                                    condition("greaterThanOrEqual", "Timestamp", stamp)})}}}}},
      {"includeFileMetadata", true},
      {"pageSize", 5000},
  };
  // The replace handler writes invalid UTF-8 as the replacement character, where the default
  // handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The answer records, read strictly: keys exact, a key given twice or a required key missing
// named, each record also accepted as an array of its fields in order.
struct ReadError {
  std::string message;
};

// Words a JSON value for the type errors below. Strings are dumped with quotes and escapes, and
// bad UTF-8 is replaced so that building an error message does not throw.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Accepts whole numbers from zero up. The signed branch is for values held as signed integers: -1
// is refused there, and 1.0 is refused as a floating point number.
Result<uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return fail(fmt::format("invalid type: {}, expected u64", describe(v)));
}

// JSON null gives no value, while an empty string remains a value. The title choice in
// entries_from_query_json depends on that difference.
Result<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
  return std::optional<std::string>(v.get<std::string>());
}

// The fields of a record, by name or by position.
class Record {
 public:
  // Wraps an object or an array without copying it, so the JSON value must outlive the Record. An
  // array must have exactly one element per field: three elements for two fields is an error.
  // Unknown keys of an object are not looked at.
  static Result<Record, std::string> of(const Json& v, const char* name, std::vector<const char*> fields) {
    Record r;
    r.name_ = name;
    r.fields_ = std::move(fields);
    if (v.is_object()) {
      r.object_ = &v;
    } else if (v.is_array()) {
      if (v.size() != r.fields_.size()) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                                r.fields_.size()));
      }
      r.array_ = &v;
    } else {
      return fail(fmt::format("invalid type: {}, expected struct {}", describe(v), name));
    }
    return r;
  }
  // The field's value, or none when absent.
  const Json* get(const char* field) const {
    // A field present with null returns a pointer to that null, not nullptr, so a caller can tell
    // it from a missing field.
    if (object_) {
      const auto it = object_->find(field);
      return it == object_->end() ? nullptr : &*it;
    }
    // The position in the field list is the position in the array: with id and name, "name" reads
    // element 1. Reordering a list passed to of() changes how arrays are read.
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (std::string_view(fields_[i]) == field) return &(*array_)[i];
    }
    return nullptr;
  }

 private:
  const char* name_ = "";
  std::vector<const char*> fields_;
  // After a successful of(), exactly one of these two pointers is set, and get relies on that.
  const Json* object_ = nullptr;
  const Json* array_ = nullptr;
};

struct FileMeta {
  uint64_t id = 0;
  std::optional<std::string> name;
};

struct Document {
  uint64_t id = 0;
  std::optional<std::string> timestamp;
  std::optional<std::string> title;
  std::vector<FileMeta> files;
};

struct Response {
  std::optional<std::string> next_bookmark;
  std::vector<Document> documents;
};

// Reads a list item by item through read_one. A missing list is empty, but a list given as null is
// an error, and the first item that fails ends the read with its error.
template <class T, class F>
Result<std::vector<T>, std::string> read_list(const Json* v, F&& read_one) {
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe(*v)));
  for (const auto& item : *v) {
    MIRVOK_TRY_ASSIGN(auto one, read_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

// The id is required because the download address is built from it; the name may be missing or
// null.
Result<FileMeta, std::string> read_file(const Json& v) {
  MIRVOK_TRY_ASSIGN(auto r, Record::of(v, "KaiaFileMetadata", {"id", "name"}));
  FileMeta f;
  const Json* id = r.get("id");
  if (!id) return fail(std::string("missing field `id`"));
  MIRVOK_TRY_ASSIGN(f.id, read_u64(*id));
  if (const Json* n = r.get("name")) {
    MIRVOK_TRY_ASSIGN(f.name, read_opt_text(*n));
  }
  return f;
}

Result<Document, std::string> read_document(const Json& v) {
  MIRVOK_TRY_ASSIGN(auto r, Record::of(v, "KaiaDocument", {"id", "metadata", "fileMetadata"}));
  Document d;
  const Json* id = r.get("id");
  if (!id) return fail(std::string("missing field `id`"));
  MIRVOK_TRY_ASSIGN(d.id, read_u64(*id));
  // Metadata may be missing, but when present it must be an object or an array, so an explicit
  // null fails the document.
  if (const Json* m = r.get("metadata")) {
    MIRVOK_TRY_ASSIGN(auto meta, Record::of(*m, "KaiaMetadata", {"Timestamp", "RMTitle"}));
    if (const Json* t = meta.get("Timestamp")) {
      MIRVOK_TRY_ASSIGN(d.timestamp, read_opt_text(*t));
    }
    if (const Json* t = meta.get("RMTitle")) {
      MIRVOK_TRY_ASSIGN(d.title, read_opt_text(*t));
    }
  }
  MIRVOK_TRY_ASSIGN(d.files, read_list<FileMeta>(r.get("fileMetadata"), read_file));
  return d;
}

Result<Response, std::string> read_response(std::string_view body) {
  // A key given twice in one object is refused while parsing (the reader would keep the last).
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  // Keeps a stack with one set of keys per open object, so the same key in a parent and its child
  // is no clash: {"a": {"a": 1}} passes and {"a": 1, "a": 2} does not. Returning true keeps the
  // parsed values.
  const auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    else if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    else if (event == Json::parse_event_t::key && !keys.empty() && !duplicate) {
      std::string k = parsed.get<std::string>();
      if (!keys.back().insert(k).second) duplicate = std::move(k);
    }
    return true;
  };
  Json doc;
  try {
    // The parser throws on malformed text, which becomes an error here. It takes precedence over a
    // repeated key, which is checked after the parse is complete.
    doc = Json::parse(body.begin(), body.end(), callback);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
  if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
  MIRVOK_TRY_ASSIGN(auto r, Record::of(doc, "KaiaQueryResponse", {"nextBookmark", "documents"}));
  Response out;
  if (const Json* b = r.get("nextBookmark")) {
    MIRVOK_TRY_ASSIGN(out.next_bookmark, read_opt_text(*b));
  }
  MIRVOK_TRY_ASSIGN(out.documents, read_list<Document>(r.get("documents"), read_document));
  return out;
}

// Meant for a timestamp that has already failed to parse; it just separates empty text from
// malformed text.
std::string rfc3339_failure(std::string_view text) {
  return text.empty() ? "input is empty" : "input is not an RFC 3339 date and time";
}

}  // namespace

// Turns one answer into entries. A document without a timestamp or without files is skipped, but a
// timestamp that does not parse fails the page, even for a document without files, because the
// time is checked first.
IntlResult<KaiaPage> entries_from_query_json(const KaiaRadarSite& site, std::string_view base, std::string_view body) {
  auto response = read_response(body);
  if (!response) return fail(fmt::format("KAIA query JSON parse for {}: {}", site.id, response.error()));
  KaiaPage page;
  page.next_bookmark = std::move(response->next_bookmark);
  for (const auto& d : response->documents) {
    if (!d.timestamp) continue;
    const auto time = parse_rfc3339(*d.timestamp);
    if (!time) {
      return fail(fmt::format("KAIA {} Timestamp '{}' parse failed: {}", site.id, *d.timestamp,
                              rfc3339_failure(*d.timestamp)));
    }
    if (d.files.empty()) continue;
    // The first file whose name ends in .h5 wins, and without one the document's first file is
    // taken. Of "a.txt" and "b.h5", the second is chosen.
    const FileMeta* file = &d.files.front();
    for (const auto& f : d.files) {
      if (f.name && f.name->ends_with(".h5")) {
        file = &f;
        break;
      }
    }
    // The document title comes first, then the file name, then the ids: document 12 with file 34
    // gives "kaia-12-34". The title later serves as the frame's identity and as the key for
    // dropping repeats.
    std::string title = d.title ? *d.title : file->name ? *file->name : fmt::format("kaia-{}-{}", d.id, file->id);
    page.entries.push_back({std::move(title), fmt::format("{}/items/{}/files/{}", base, d.id, file->id), *time});
  }
  return page;
}

IntlResult<std::vector<KaiaFrameEntry>> query_recent_entries(DataAccess& access, const KaiaRadarSite& site,
                                                             UtcTime since) {
  HttpClientOptions options;
  options.user_agent = access.settings().kaia_user_agent;
  options.total_timeout = access.settings().kaia_timeout;
  auto client = HttpClient::build(options);
  if (!client) return fail(fmt::format("KAIA HTTP client: {}", client.error().message()));
  const std::string base = list_base(access.settings());
  std::vector<KaiaFrameEntry> out;
  std::optional<std::string> bookmark;
  // At most four requests of up to 5000 documents each, so 20,000 documents bound the query; a
  // bookmark in the fourth answer is not followed.
  for (int request_no = 0; request_no < 4; ++request_no) {
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/items/query";
    request.headers = {"Content-Type: application/json"};
    request.body = query_body(site, since, bookmark);
    BodyLimits limits;
    limits.limit = KAIA_ANSWER_CAP;
    limits.label = "KAIA query answer";
    auto answer = (*client)->send(request, limits);
    if (!answer) {
      const DataSourceError& e = answer.error();
      // Chooses the wording by the stage that failed: the status, reading or decoding the body, or
      // anything else, such as reaching the server.
      const char* what = e.is_http_kind(HttpFailureKind::Status) ? "KAIA query status for"
                         : e.kind == DataSourceErrorKind::Io || e.is_http_kind(HttpFailureKind::Body) ||
                                 e.is_http_kind(HttpFailureKind::Decode)
                             ? "KAIA query body for"
                             : "KAIA query for";
      return fail(fmt::format("{} {}: {}", what, site.id, e.message()));
    }
    // An error on a later page returns at once and discards the entries gathered from earlier
    // ones.
    MIRVOK_TRY_ASSIGN(auto page, entries_from_query_json(site, base, body_text(*answer)));
    out.insert(out.end(), std::make_move_iterator(page.entries.begin()), std::make_move_iterator(page.entries.end()));
    // Ends on no bookmark, on "*", or on the bookmark just sent, which would otherwise ask for the
    // same page again. On the first request none was sent, so that last test cannot match a
    // bookmark that is present.
    if (!page.next_bookmark || *page.next_bookmark == "*" || page.next_bookmark == bookmark) break;
    bookmark = std::move(page.next_bookmark);
  }
  return out;
}

std::vector<FramePlan> entries_to_plans(std::vector<KaiaFrameEntry> entries, uint64_t count) {
  // Oldest first, with the title breaking ties, so that entries with the same time and title end
  // up side by side for the step below.
  std::stable_sort(entries.begin(), entries.end(), [](const KaiaFrameEntry& a, const KaiaFrameEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.title < b.title;
  });
  // Drops an entry whose title equals that of the one kept before it, so the earlier of the two
  // stays.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const KaiaFrameEntry& a, const KaiaFrameEntry& b) { return a.title == b.title; }),
                entries.end());
  // Skips the oldest surplus: five entries and a count of 2 skip three. Comparing before
  // subtracting keeps the unsigned result from wrapping when there are fewer entries than asked
  // for.
  const size_t skip = entries.size() > count ? entries.size() - static_cast<size_t>(count) : 0;
  std::vector<FramePlan> out;
  for (size_t i = skip; i < entries.size(); ++i) out.push_back({entries[i].title, {entries[i].url}, false});
  return out;
}

IntlResult<std::vector<IntlSite>> KaiaEstoniaProvider::list_sites() const {
  // The filler returns the fixed table, so listing sites sends no request.
  return cache_.get_or_fill([]() -> IntlResult<std::vector<IntlSite>> { return kaia::static_sites(); });
}

IntlResult<std::vector<FramePlan>> KaiaEstoniaProvider::recent_frames(std::string_view site, uint64_t count) const {
  const KaiaRadarSite* record = nullptr;
  for (const auto& s : radar_sites()) {
    if (site == s.id) record = &s;
  }
  if (!record) return fail(fmt::format("KAIA: unknown site '{}'", site));
  const UtcTime now = access_.clock().utc_now();
  // The window is measured back from the injected clock, so its length in the request and in the
  // message below comes from the same constant.
  const UtcTime since = now - std::chrono::days(QUERY_DAYS);
  MIRVOK_TRY_ASSIGN(auto entries, query_recent_entries(access_, *record, since));
  if (entries.empty()) {
    return fail(fmt::format("KAIA returned no recent VOL files for {} in the last {} days", record->id, QUERY_DAYS));
  }
  // A count of zero is raised to one. Entries are not empty at this point, so at least one plan
  // results.
  return entries_to_plans(std::move(entries), std::max<uint64_t>(count, 1));
}

IntlResult<FramePlan> KaiaEstoniaProvider::latest(std::string_view site) const {
  MIRVOK_TRY_ASSIGN(auto plans, recent_frames(site, 1));
  if (plans.empty()) return fail(fmt::format("KAIA returned no VOL files for {}", site));
  // Plans run oldest first, so the last is the newest; the check above keeps back() from being
  // called on an empty vector.
  return std::move(plans.back());
}

}  // namespace mirvok_radar_data::international::kaia
