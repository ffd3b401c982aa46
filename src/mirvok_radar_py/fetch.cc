/*
 * Backs the Python functions that list and download radar data from NEXRAD archives, polling
 * servers and international providers. A typical call converts its arguments to C++ values, takes
 * a data access from current_access(), runs the data layer with the interpreter lock released,
 * then builds dicts and lists once the lock is back. Malformed arguments raise TypeError,
 * ValueError or OverflowError, while failures reported by the data layer become the Fetch
 * exception. The shared state is the replaceable data access behind ACCESS_LOCK, which
 * set_data_access swaps and later calls pick up. register_functions attaches the entry points to
 * the module.
 */
#include "mirvok_radar_py/fetch.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_cli/cmdline/values.h"
#include "mirvok_radar_cli/frames.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/provider.h"
#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/level3.h"
#include "mirvok_radar_data/polling.h"
#include "mirvok_radar_data/realtime_volume.h"
#include "mirvok_radar_data/s3.h"
#include "mirvok_radar_py/args.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/module.h"
#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py::fetch {

namespace data = mirvok_radar_data;
namespace intl = mirvok_radar_data::international;
namespace frames = mirvok_radar_cli::frames;
using args::noted;
using args::str_arg;
using data::UtcTime;

// Formats a UTC time as ISO 8601 with a trailing Z and the shortest of zero, three, six or nine
// fraction digits that loses nothing. A whole second gives 2024-05-01T12:00:00Z, and half a second
// later gives 2024-05-01T12:00:00.500Z.
std::string iso(UtcTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too. Half a
  // second before the epoch falls on day -1 and prints as 1969-12-31T23:59:59.500Z; truncation
  // would pick day 0 and leave a negative remainder.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const int64_t ns = tod.subseconds().count();
  if (ns % 1'000'000'000 != 0) {
    // The coarsest unit that divides the fraction evenly wins, so the tests must run from
    // milliseconds down. 250'000 ns fails the first test, passes the second and prints .000250,
    // while 1'500 ns fails both and prints .000001500.
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += 'Z';
  return out;
}

namespace {

// ---- the data access the functions use: the process-wide one unless a test replaced it

std::mutex ACCESS_LOCK;
// Never destroyed, so no client is torn down while the process exits.
std::shared_ptr<data::DataAccess>* const REPLACED = new std::shared_ptr<data::DataAccess>();

// Hands out the data access for one call. The copy is made while ACCESS_LOCK is held, so a
// replacement installed during the call cannot free the instance that call is using. Callers keep
// the returned pointer in a local until their result is built.
std::shared_ptr<data::DataAccess> current_access() {
  std::lock_guard hold(ACCESS_LOCK);
  if (*REPLACED) return *REPLACED;
  // Shares no ownership: the process-wide instance lives to the end.
  return std::shared_ptr<data::DataAccess>(std::shared_ptr<data::DataAccess>(), &data::default_data_access());
}

// ---- errors

PyObject* fetch_error(const std::string& message) { return errors::raise(errors::ErrorType::Fetch, message.c_str()); }
// The two overloads for data-layer errors reduce them to their message, so Python sees the same
// exception type for archive and polling failures. Both return null, which an entry point can
// return directly.
PyObject* fetch_error(const data::DataSourceError& e) { return fetch_error(e.message()); }
PyObject* fetch_error(const data::polling::PollingError& e) { return fetch_error(e.message()); }

// Returns null so that a PyObject* function can write `return value_error(...)`. Helpers with
// another return type ignore the result and report failure in their own way.
PyObject* value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// ---- arguments

// A non-negative integer that fits an unsigned machine word.
bool count_arg(PyObject* object, uint64_t& out) {
  // PyNumber_Index accepts integers and objects with __index__ and raises TypeError for floats and
  // strings, so 2.5 is refused instead of being cut to 2.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  const size_t v = PyLong_AsSize_t(index.get());
  // The largest size_t doubles as the error marker, so the pending exception decides which it is.
  // A negative or too large integer has set OverflowError by now.
  if (v == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Signed counterpart of count_arg. Negative values pass through unchanged, and integers outside 64
// bits fail with OverflowError.
bool i64_arg(PyObject* object, int64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is also a legitimate argument, so it counts as a failure only when an exception is pending.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// "%Y-%m-%d" as a UTC date; null optional with ValueError set.
std::optional<date::year_month_day> date_arg(const std::string& text) {
  // The parser's own reason is appended to the quoted input, so the ValueError shows both what was
  // passed and why it was refused.
  auto parsed = mirvok_radar_cli::parse_date(text);
  if (!parsed) {
    value_error(fmt::format("date {} is not YYYY-MM-DD: {}", mirvok_radar_base::quoted(text), parsed.error()));
    return std::nullopt;
  }
  // The parser yields the standard library's calendar type while the data layer's day functions
  // are given the one from the date library, so the three fields are carried over one by one.
  const std::chrono::year_month_day d = *parsed;
  return date::year_month_day{date::year(static_cast<int>(d.year())), date::month(static_cast<unsigned>(d.month())),
                              date::day(static_cast<unsigned>(d.day()))};
}

// ---- results

PyRef text(std::string_view s) {
  // With "replace", bytes that are not valid UTF-8 turn into U+FFFD instead of raising
  // UnicodeDecodeError. One odd key or site name from a server therefore does not make a whole
  // listing fail.
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// An absent time becomes None, so the dict keeps its "time" key and Python callers can read it
// without testing for its presence.
PyRef optional_time(const std::optional<UtcTime>& t) { return t ? text(iso(*t)) : PyRef::borrow(Py_None); }

// Widens the float to Python's double exactly, which can show digits beyond the short decimal
// form: 35.1f reads as about 35.099998. An absent coordinate becomes None.
PyRef optional_degrees(const std::optional<float>& v) {
  return v ? PyRef::steal(PyFloat_FromDouble(static_cast<double>(*v))) : PyRef::borrow(Py_None);
}

PyRef unsigned_int(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

PyRef boolean(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }

// One entry for dict_of. The key is a plain pointer, here to string literals, and the value may be
// null when its conversion failed; dict_of checks for that, so the call sites don't have to.
struct Item {
  const char* key;
  PyRef value;
};

// A dict with the keys inserted in the order given; null when any value is.
PyRef dict_of(std::initializer_list<Item> items) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const Item& item : items) {
    // A null value means its maker has already set an exception, so returning an empty PyRef lets
    // that exception reach Python. PyDict_SetItemString takes its own reference and leaves the one
    // in the Item alone.
    if (!item.value || PyDict_SetItemString(dict.get(), item.key, item.value.get()) < 0) return {};
  }
  return dict;
}

// A list of one `make(element)` per element.
template <class Range, class Make>
PyRef list_of(const Range& range, Make make) {
  // The list starts empty and grows by appending, so it holds no unset slots if `make` fails
  // halfway. An empty range gives an empty list, not None.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& element : range) {
    PyRef item = make(element);
    // PyList_Append does not steal the reference, so `item` still owns its own. A null item stops
    // the loop and passes on the exception that `make` set.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

PyRef text_list(const std::vector<std::string>& texts) {
  return list_of(texts, [](const std::string& s) { return text(s); });
}

// An object's public address: the bucket's root, "/" and the key as listed.
std::string object_url(const data::DataAccess& access, std::string_view bucket, std::string_view key) {
  return access.settings().bucket_root_url(bucket) + "/" + std::string(key);
}

// The part of the dict shared by archive objects and real-time chunks. The caller supplies the
// time because the two kinds take it from different places: the archive lists read it from the
// key, chunk_dict from the object's modification time.
PyRef object_dict(const data::S3Object& object, const std::string& url, const std::optional<UtcTime>& time) {
  // The name is what follows the last slash: "2024/05/01/KTLX/file" gives "file". A key without a
  // slash is its own name, and one ending in a slash gives an empty name.
  const size_t slash = object.key.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(object.key)
                                                           : std::string_view(object.key).substr(slash + 1);
  return dict_of({{"key", text(object.key)},
                  {"name", text(name)},
                  {"size", unsigned_int(object.size)},
                  {"time", optional_time(time)},
                  {"url", text(url)}});
}

// Builds URLs from the Level II archive bucket of the same data access that made the listing, so
// `access` must be the one passed to the query. With another one the URLs could point at a
// different bucket.
PyRef level2_list(const data::DataAccess& access, const std::vector<data::S3Object>& objects) {
  const std::string& bucket = access.settings().level2_archive_bucket;
  return list_of(objects, [&](const data::S3Object& o) {
    return object_dict(o, object_url(access, bucket, o.key), data::level2_object_time_utc(o.key));
  });
}

// Same shape as level2_list, but with the Level III bucket and key format, which is why the two
// lists are not interchangeable even though both take S3Object.
PyRef level3_list(const data::DataAccess& access, const std::vector<data::S3Object>& objects) {
  const std::string& bucket = access.settings().level3_archive_bucket;
  return list_of(objects, [&](const data::S3Object& o) {
    return object_dict(o, object_url(access, bucket, o.key), data::level3::level3_key_time(o.key));
  });
}

// The strings are values Python callers can compare against. There is no default label, so a
// compiler can warn when a new kind is added; until it gets a case of its own, such a kind would
// come out as "end".
const char* chunk_type(data::RealtimeChunkKind kind) {
  switch (kind) {
    case data::RealtimeChunkKind::Start:
      return "start";
    case data::RealtimeChunkKind::Intermediate:
      return "intermediate";
    case data::RealtimeChunkKind::End:
      break;
  }
  return "end";
}

PyRef chunk_dict(const data::DataAccess& access, const data::RealtimeChunkObject& chunk) {
  // The common dict comes first and the two chunk fields are added to it, so "type" and "chunk_id"
  // follow "url" in iteration order.
  PyRef dict = object_dict(chunk.object, object_url(access, access.settings().realtime_chunk_bucket, chunk.object.key),
                           chunk.object.last_modified);
  if (!dict) return {};
  PyRef type = PyRef::steal(PyUnicode_FromString(chunk_type(chunk.kind)));
  PyRef id = unsigned_int(chunk.chunk_id);
  // Both conversions are checked before either is stored, since PyDict_SetItemString must not be
  // given a null value.
  if (!type || !id || PyDict_SetItemString(dict.get(), "type", type.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "chunk_id", id.get()) < 0) {
    return {};
  }
  return dict;
}

// ---- NEXRAD archives, real time and polling servers

PyObject* level2_objects(PyObject*, PyObject* a, PyObject* kw) {
  // The layout here recurs in the entry points below that take keywords: a null-terminated keyword
  // list, one object pointer per name in the same order, and one O in the format for each. The
  // three must change together, or parsing writes through the wrong pointers. The text after the
  // colon is the function name used in argument errors.
  static const char* keywords[] = {"site", "date", nullptr};
  PyObject *site_obj = nullptr, *date_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OO:_level2_objects", const_cast<char**>(keywords), &site_obj, &date_obj)) {
    return nullptr;
  }
  std::string site, date_text;
  // The parsed objects are borrowed references, so they are copied into C++ strings here, while
  // the interpreter lock is held. Nothing after this point needs the Python arguments.
  if (!noted(str_arg(site_obj, site), "site") || !noted(str_arg(date_obj, date_text), "date")) return nullptr;
  // Lets callers write "ktlx" for "KTLX". The Level II and real-time functions fold the site this
  // way, while the Level III ones pass it on as given.
  site = data::ascii_upper(site);
  const auto day = date_arg(date_text);
  if (!day) return nullptr;
  auto access = current_access();
  // The lambda runs without the interpreter lock and so must not touch Python objects; it works on
  // the copied strings, the parsed day and the data access. Other Python threads can run while the
  // request waits.
  auto objects = without_gil([&] { return data::level2_objects_for_date(*access, site, *day); });
  if (!objects) return fetch_error(objects.error());
  return level2_list(*access, *objects).release();
}

PyObject* recent_level2_objects(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"site", "days_back", "count", nullptr};
  PyObject *site_obj = nullptr, *days_obj = nullptr, *count_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOO:_recent_level2_objects", const_cast<char**>(keywords), &site_obj,
                                   &days_obj, &count_obj)) {
    return nullptr;
  }
  std::string site;
  int64_t days_back = 0;
  uint64_t count = 0;
  // The conversions run left to right and stop at the first failure, so one exception is pending
  // and it concerns the first bad argument.
  if (!noted(str_arg(site_obj, site), "site") || !noted(i64_arg(days_obj, days_back), "days_back") ||
      !noted(count_arg(count_obj, count), "count")) {
    return nullptr;
  }
  site = data::ascii_upper(site);
  auto access = current_access();
  // days_back is signed and handed on without a range check here, so what a negative value means
  // is up to the data layer.
  auto objects = without_gil([&] { return data::recent_level2_objects(*access, site, days_back, count); });
  if (!objects) return fetch_error(objects.error());
  return level2_list(*access, *objects).release();
}

PyObject* level3_objects(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"site", "product", "date", nullptr};
  PyObject *site_obj = nullptr, *product_obj = nullptr, *date_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOO:_level3_objects", const_cast<char**>(keywords), &site_obj, &product_obj,
                                   &date_obj)) {
    return nullptr;
  }
  std::string site, product, date_text;
  if (!noted(str_arg(site_obj, site), "site") || !noted(str_arg(product_obj, product), "product") ||
      !noted(str_arg(date_obj, date_text), "date")) {
    return nullptr;
  }
  // The date is checked before the data access is taken, so a malformed one raises ValueError
  // without a request being made.
  const auto day = date_arg(date_text);
  if (!day) return nullptr;
  auto access = current_access();
  auto objects = without_gil([&] { return data::level3::level3_objects_for_date(*access, site, product, *day); });
  if (!objects) return fetch_error(objects.error());
  return level3_list(*access, *objects).release();
}

PyObject* recent_level3_objects(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"site", "product", "days_back", "count", nullptr};
  PyObject *site_obj = nullptr, *product_obj = nullptr, *days_obj = nullptr, *count_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOOO:_recent_level3_objects", const_cast<char**>(keywords), &site_obj,
                                   &product_obj, &days_obj, &count_obj)) {
    return nullptr;
  }
  std::string site, product;
  int64_t days_back = 0;
  uint64_t count = 0;
  if (!noted(str_arg(site_obj, site), "site") || !noted(str_arg(product_obj, product), "product") ||
      !noted(i64_arg(days_obj, days_back), "days_back") || !noted(count_arg(count_obj, count), "count")) {
    return nullptr;
  }
  auto access = current_access();
  // Site, product and both limits go to the data layer as converted. The result keeps the order in
  // which it comes back, since level3_list does not sort.
  auto objects = without_gil(
      [&] { return data::level3::recent_level3_objects(*access, site, product, days_back, count); });
  if (!objects) return fetch_error(objects.error());
  return level3_list(*access, *objects).release();
}

PyObject* realtime_volume(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"site", nullptr};
  PyObject* site_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "O:_realtime_volume", const_cast<char**>(keywords), &site_obj)) return nullptr;
  std::string site;
  if (!noted(str_arg(site_obj, site), "site")) return nullptr;
  site = data::ascii_upper(site);
  auto access = current_access();
  auto volume = without_gil([&] { return data::latest_realtime_level2_volume(*access, site); });
  if (!volume) return fetch_error(volume.error());
  // Built before the outer dict so that it can be moved in. If a chunk fails to convert, `chunks`
  // is null and dict_of turns that into a null result with the exception still set.
  PyRef chunks = list_of(volume->chunks, [&](const data::RealtimeChunkObject& c) { return chunk_dict(*access, c); });
  return dict_of({{"site", text(volume->site)},
                  {"volume_id", unsigned_int(volume->volume_id)},
                  {"volume_time", text(iso(volume->volume_time))},
                  {"complete", boolean(volume->complete)},
                  {"total_size", unsigned_int(volume->total_size)},
                  {"chunks", std::move(chunks)}})
      .release();
}

PyObject* fetch_bytes(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"url", nullptr};
  PyObject* url_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "O:_fetch_bytes", const_cast<char**>(keywords), &url_obj)) return nullptr;
  std::string url;
  if (!noted(str_arg(url_obj, url), "url")) return nullptr;
  auto access = current_access();
  auto body = without_gil([&] { return data::fetch_volume_bytes(*access, url); });
  // The URL is put in front of the message, so a caller downloading many files can tell which one
  // failed.
  if (!body) return fetch_error(fmt::format("{}: {}", url, body.error().message()));
  // Copies the body into a new bytes object, so the C++ buffer can go when the function returns.
  // For a moment both copies exist, which doubles the memory a large volume needs. An empty body
  // gives b"".
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body->data()), static_cast<Py_ssize_t>(body->size()));
}

PyObject* polling_sites(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"url", nullptr};
  PyObject* url_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "O:_polling_sites", const_cast<char**>(keywords), &url_obj)) return nullptr;
  std::string url;
  if (!noted(str_arg(url_obj, url), "url")) return nullptr;
  auto access = current_access();
  // The result is a list of site names, which text_list turns into str objects in the order
  // received.
  auto sites = without_gil([&] { return data::polling::fetch_site_config(*access, url); });
  if (!sites) return fetch_error(sites.error());
  return text_list(*sites).release();
}

PyObject* polling_dir_list(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"url", "site", nullptr};
  PyObject *url_obj = nullptr, *site_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OO:_polling_dir_list", const_cast<char**>(keywords), &url_obj, &site_obj)) {
    return nullptr;
  }
  std::string url, site;
  if (!noted(str_arg(url_obj, url), "url") || !noted(str_arg(site_obj, site), "site")) return nullptr;
  auto access = current_access();
  auto entries = without_gil([&] { return data::polling::fetch_dir_list(*access, url, site); });
  if (!entries) return fetch_error(entries.error());
  return list_of(*entries,
                 [](const data::polling::DirListEntry& e) {
                   PyRef size = unsigned_int(e.size);
                   PyRef name = text(e.name);
                   // PyTuple_Pack adds its own references, so `size` and `name` keep theirs. It
                   // must not receive null, hence the test first; an empty PyRef makes list_of
                   // stop with the pending exception.
                   return size && name ? PyRef::steal(PyTuple_Pack(2, size.get(), name.get())) : PyRef();
                 })
      .release();
}

// Joins the parts into a URL and makes no request, so it takes no data access and keeps the
// interpreter lock.
PyObject* polling_file_url(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"url", "site", "name", nullptr};
  PyObject *url_obj = nullptr, *site_obj = nullptr, *name_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOO:_polling_file_url", const_cast<char**>(keywords), &url_obj, &site_obj,
                                   &name_obj)) {
    return nullptr;
  }
  std::string url, site, name;
  if (!noted(str_arg(url_obj, url), "url") || !noted(str_arg(site_obj, site), "site") ||
      !noted(str_arg(name_obj, name), "name")) {
    return nullptr;
  }
  return text(data::polling::site_file_url(url, site, name)).release();
}

// Reads a built-in table, so it needs neither a data access nor a release of the interpreter lock.
PyObject* nexrad_sites(PyObject*, PyObject*) {
  return list_of(data::fallback_sites(),
                 [](const data::RadarSite& s) {
                   // An empty name is reported as None, so Python code can tell a nameless site
                   // from its text value with a plain None test. Missing coordinates become None
                   // as well.
                   return dict_of({{"id", text(s.id)},
                                   {"name", s.name.empty() ? PyRef::borrow(Py_None) : text(s.name)},
                                   {"latitude", optional_degrees(s.latitude)},
                                   {"longitude", optional_degrees(s.longitude)}});
                 })
      .release();
}

// ---- international providers

PyRef provider_dict(const intl::IntlProvider& p) {
  // "sites" is the length of the built-in list, so it can differ from what _intl_sites returns
  // with online=True. "archive" comes from supports_archive() while require_archive tests
  // archive_source(), so a provider has to keep the two in agreement.
  return dict_of({{"id", text(p.id())},
                  {"name", text(p.label())},
                  {"country", text(p.country())},
                  {"sites", unsigned_int(p.static_sites().size())},
                  {"recent", boolean(p.supports_recent())},
                  {"archive", boolean(p.supports_archive())}});
}

PyRef site_dict(const intl::IntlSite& s) {
  return dict_of({{"provider", text(s.provider)},
                  {"id", text(s.id)},
                  {"name", text(s.name)},
                  {"country", text(s.country)},
                  {"latitude", optional_degrees(s.latitude)},
                  {"longitude", optional_degrees(s.longitude)}});
}

// Shared result format of the three frame functions. One plan can cover several URLs, so "names"
// and "urls" are lists even for a frame with a single file. The time is derived from the identity
// and is None when the identity yields none.
PyRef frame_list(const std::vector<intl::FramePlan>& plans) {
  return list_of(plans, [](const intl::FramePlan& plan) {
    return dict_of({{"identity", text(plan.identity)},
                    {"time", optional_time(frames::frame_time(plan.identity))},
                    {"merge", boolean(plan.merge)},
                    {"names", text_list(frames::part_file_names(plan.identity, plan.urls))},
                    {"urls", text_list(plan.urls)}});
  });
}

// The providers of one call and the one chosen among them.
struct Chosen {
  // Kept next to the pointer so the list lives as long as the provider chosen from it. Callers
  // also declare their data access before the Chosen, so it is destroyed after the providers that
  // were made from it.
  intl::ProviderList providers;
  const intl::IntlProvider* provider = nullptr;
};

// The provider whose id is `name` with its ASCII capitals lowered; ValueError otherwise.
std::optional<Chosen> find_provider(data::DataAccess& access, const std::string& name) {
  Chosen chosen{intl::intl_providers(access), nullptr};
  // Names the known ids in the message, so a caller who mistypes one sees the valid choices in the
  // ValueError.
  const std::string unknown = fmt::format("unknown provider {} (known: {})", mirvok_radar_base::quoted(name),
                                          intl::provider_ids(chosen.providers));
  // The intl:: qualifier selects the lookup over the list; without it the name would refer to this
  // function.
  chosen.provider = intl::find_provider(chosen.providers, name);
  if (chosen.provider == nullptr) {
    value_error(unknown);
    return std::nullopt;
  }
  return chosen;
}

// Passes a provider with an archive; ValueError naming the providers with one otherwise.
bool require_archive(data::DataAccess& access, const intl::IntlProvider& provider) {
  if (provider.archive_source() != nullptr) return true;
  std::string with_archive;
  // Reached only on failure, so a fresh provider list costs nothing in the normal case. The ids
  // are joined with ", " and the separator is added from the second one on.
  for (const auto& p : intl::intl_providers(access)) {
    if (!p->supports_archive()) continue;
    if (!with_archive.empty()) with_archive += ", ";
    with_archive += p->id();
  }
  value_error(fmt::format("{} has no archive (providers with one: {})", mirvok_radar_base::quoted(provider.id()),
                          with_archive));
  return false;
}

PyObject* intl_providers(PyObject*, PyObject*) {
  auto access = current_access();
  // Each call builds its provider list from the current data access, so a replacement set by
  // set_data_access shows up in the next call.
  return list_of(intl::intl_providers(*access), [](const auto& p) { return provider_dict(*p); }).release();
}

PyObject* intl_sites(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"provider", "online", nullptr};
  PyObject *provider_obj = nullptr, *online_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OO:_intl_sites", const_cast<char**>(keywords), &provider_obj, &online_obj)) {
    return nullptr;
  }
  std::string name;
  bool online = false;
  if (!noted(str_arg(provider_obj, name), "provider") || !noted(args::bool_arg(online_obj, online, false), "online")) {
    return nullptr;
  }
  auto access = current_access();
  auto chosen = find_provider(*access, name);
  if (!chosen) return nullptr;
  std::vector<intl::IntlSite> sites;
  // The live catalog needs a request, so it runs without the interpreter lock and its failure is
  // raised. There is no fall-back to the built-in list, so a caller can tell the two sources
  // apart.
  if (online) {
    auto listed = without_gil([&] { return chosen->provider->list_sites(); });
    if (!listed) return fetch_error(listed.error());
    sites = std::move(*listed);
  } else {
    sites = chosen->provider->static_sites();
  }
  return list_of(sites, site_dict).release();
}

PyObject* intl_frames(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"provider", "site", "count", nullptr};
  PyObject *provider_obj = nullptr, *site_obj = nullptr, *count_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOO:_intl_frames", const_cast<char**>(keywords), &provider_obj, &site_obj,
                                   &count_obj)) {
    return nullptr;
  }
  std::string name, site;
  uint64_t count = 0;
  if (!noted(str_arg(provider_obj, name), "provider") || !noted(str_arg(site_obj, site), "site") ||
      !noted(count_arg(count_obj, count), "count")) {
    return nullptr;
  }
  auto access = current_access();
  auto chosen = find_provider(*access, name);
  if (!chosen) return nullptr;
  const intl::IntlProvider& provider = *chosen->provider;
  // The return type is spelled out because the branches return a result, a wrapped error and a
  // plain vector, from which the compiler could not deduce one type.
  auto plans = without_gil([&]() -> intl::IntlResult<std::vector<intl::FramePlan>> {
    // Two or more frames come from recent(). A count of 0 or 1 goes to latest(), whose single plan
    // is wrapped in a vector so that both paths end in frame_list.
    if (count > 1) return provider.recent(site, count);
    auto latest = provider.latest(site);
    // latest() yields a result for one plan and this lambda a result for a vector, so the error
    // has to be moved into the other type.
    if (!latest) return mirvok_radar_base::fail(std::move(latest.error()));
    return std::vector<intl::FramePlan>{std::move(*latest)};
  });
  if (!plans) return fetch_error(plans.error());
  return frame_list(*plans).release();
}

// The archive of a provider, or the error text of one without.
const intl::ArchiveFrames* archive_of(const intl::IntlProvider& provider, std::string& error) {
  const intl::ArchiveFrames* archive = provider.archive_source();
  if (archive == nullptr) error = fmt::format("{} has no archive", provider.id());
  return archive;
}

PyObject* intl_archive_day(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"provider", "site", "date", nullptr};
  PyObject *provider_obj = nullptr, *site_obj = nullptr, *date_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOO:_intl_archive_day", const_cast<char**>(keywords), &provider_obj,
                                   &site_obj, &date_obj)) {
    return nullptr;
  }
  std::string name, site, date_text;
  if (!noted(str_arg(provider_obj, name), "provider") || !noted(str_arg(site_obj, site), "site") ||
      !noted(str_arg(date_obj, date_text), "date")) {
    return nullptr;
  }
  auto access = current_access();
  auto chosen = find_provider(*access, name);
  // The provider and its archive are checked before the date, so a bad date for a provider without
  // an archive reports the missing archive. The || also keeps chosen->provider from being read
  // when no provider was found.
  if (!chosen || !require_archive(*access, *chosen->provider)) return nullptr;
  const auto day = date_arg(date_text);
  if (!day) return nullptr;
  const intl::IntlProvider& provider = *chosen->provider;
  auto plans = without_gil([&]() -> intl::IntlResult<std::vector<intl::FramePlan>> {
    std::string error;
    const intl::ArchiveFrames* archive = archive_of(provider, error);
    if (archive == nullptr) return mirvok_radar_base::fail(std::move(error));
    // The explicit return type of the lambda lets day_plans' result and the error text above share
    // one path, and failures of either kind surface as the Fetch exception below.
    return archive->day_plans(site, *day);
  });
  if (!plans) return fetch_error(plans.error());
  return frame_list(*plans).release();
}

// Fetches the frames in a window around `when`, then picks the closest ones locally. The window
// grows out of `count`, so fewer frames than asked for can come back when the archive is sparse
// there.
PyObject* intl_archive_nearest(PyObject*, PyObject* a, PyObject* kw) {
  static const char* keywords[] = {"provider", "site", "when", "count", nullptr};
  PyObject *provider_obj = nullptr, *site_obj = nullptr, *when_obj = nullptr, *count_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(a, kw, "OOOO:_intl_archive_nearest", const_cast<char**>(keywords), &provider_obj,
                                   &site_obj, &when_obj, &count_obj)) {
    return nullptr;
  }
  std::string name, site, when_text;
  uint64_t count = 0;
  if (!noted(str_arg(provider_obj, name), "provider") || !noted(str_arg(site_obj, site), "site") ||
      !noted(str_arg(when_obj, when_text), "when") || !noted(count_arg(count_obj, count), "count")) {
    return nullptr;
  }
  auto access = current_access();
  auto chosen = find_provider(*access, name);
  if (!chosen || !require_archive(*access, *chosen->provider)) return nullptr;
  const std::optional<UtcTime> moment = data::parse_rfc3339(when_text);
  if (!moment) {
    return value_error(fmt::format("time {}: expected an RFC 3339 date and time with a UTC offset, such as "
                                   "2024-05-01T12:00:00Z",
                                   mirvok_radar_base::quoted(when_text)));
  }
  // The count is capped before narrowing to 32 bits. 5'000'000'000 becomes 4'294'967'295; a bare
  // cast would wrap it to 705'032'704 and search a different span.
  const auto span = frames::archive_search_span(
      static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max())));
  // The window is symmetric: if the span were two hours, 12:00 would search from 10:00 to 14:00.
  // Frames on either side of the moment can then compete on distance.
  const UtcTime start = *moment - span;
  const UtcTime end = *moment + span;
  const intl::IntlProvider& provider = *chosen->provider;
  auto plans = without_gil([&]() -> intl::IntlResult<std::vector<intl::FramePlan>> {
    std::string error;
    const intl::ArchiveFrames* archive = archive_of(provider, error);
    if (archive == nullptr) return mirvok_radar_base::fail(std::move(error));
    // The largest limit asks for everything in the window. A smaller one could cut off plans
    // before their distance to the moment has been compared.
    return archive->window_plans(site, start, end, std::numeric_limits<uint64_t>::max());
  });
  if (!plans) return fetch_error(plans.error());
  std::vector<std::optional<UtcTime>> times;
  times.reserve(plans->size());
  // One entry per plan, even when a plan has no readable time, so position i in `times` belongs to
  // plan i. Leaving out the empty ones would shift the indexes that nearest() returns.
  for (const auto& plan : *plans) times.push_back(frames::frame_time(plan.identity));
  std::vector<intl::FramePlan> kept;
  // nearest() gives positions in the order to report, and the full 64-bit count applies here, not
  // the capped one. Plans are moved out of `plans`, so it must not be read afterwards and a
  // position may appear only once.
  for (const size_t at : frames::nearest(times, *moment, count)) kept.push_back(std::move((*plans)[at]));
  return frame_list(kept).release();
}

// ---- the tests' hook: data access over settings given as a dict

struct TextSetting {
  // Dict key as Python passes it, and also the argument name given to noted() when the value is
  // converted.
  const char* key;
  std::string data::DataAccessSettings::* field;
};
// Like TextSetting, but for durations. The separate type keeps the member pointers distinct, so a
// string value cannot be assigned to a timeout field.
struct MillisSetting {
  const char* key;
  std::chrono::milliseconds data::DataAccessSettings::* field;
};

// A new text setting needs one row here and no change in apply_setting. Keys must be unique across
// both tables, because the first match wins and this table is searched first.
constexpr TextSetting TEXT_SETTINGS[] = {
    {"bucket_base_template", &data::DataAccessSettings::bucket_base_template},
    {"level2_archive_bucket", &data::DataAccessSettings::level2_archive_bucket},
    {"realtime_chunk_bucket", &data::DataAccessSettings::realtime_chunk_bucket},
    {"level3_archive_bucket", &data::DataAccessSettings::level3_archive_bucket},
    {"ord_live_base", &data::DataAccessSettings::ord_live_base},
    {"ord_archive_base", &data::DataAccessSettings::ord_archive_base},
    {"jma_base", &data::DataAccessSettings::jma_base},
    {"lombardia_base", &data::DataAccessSettings::lombardia_base},
    {"kaia_root", &data::DataAccessSettings::kaia_root},
    {"meteoromania_base", &data::DataAccessSettings::meteoromania_base},
    {"user_agent", &data::DataAccessSettings::user_agent},
    {"extra_trust_anchor_pem", &data::DataAccessSettings::extra_trust_anchor_pem},
};
// The keys end in _ms because Python passes plain integers; the fields have no suffix since their
// type carries the unit.
constexpr MillisSetting MILLIS_SETTINGS[] = {
    {"connect_timeout_ms", &data::DataAccessSettings::connect_timeout},
    {"metadata_total_timeout_ms", &data::DataAccessSettings::metadata_total_timeout},
    {"download_total_timeout_ms", &data::DataAccessSettings::download_total_timeout},
    {"volume_retry_pause_ms", &data::DataAccessSettings::volume_retry_pause},
    {"kaia_timeout_ms", &data::DataAccessSettings::kaia_timeout},
};

// Converts one dict entry and stores it in the matching field. False means a Python exception is
// set, either from the conversion or for a key found in neither table, so a misspelt setting is
// reported instead of ignored.
bool apply_setting(data::DataAccessSettings& settings, const std::string& key, PyObject* value) {
  for (const auto& s : TEXT_SETTINGS) {
    if (key == s.key) return noted(str_arg(value, settings.*s.field), s.key);
  }
  for (const auto& s : MILLIS_SETTINGS) {
    if (key != s.key) continue;
    uint64_t ms = 0;
    if (!noted(count_arg(value, ms), s.key)) return false;
    // The millisecond count is signed, so the unsigned value is capped first. 1500 passes
    // unchanged as 1.5 seconds, while 2^64 - 1 becomes the largest int64_t instead of -1.
    settings.*s.field = std::chrono::milliseconds(
        static_cast<int64_t>(std::min<uint64_t>(ms, std::numeric_limits<int64_t>::max())));
    return true;
  }
  value_error(fmt::format("unknown data-access setting {}", mirvok_radar_base::quoted(key)));
  return false;
}

// _set_data_access(settings): the built-in settings with the dict's entries over them, in a
// fresh data access (new clients, empty real-time caches) that every later call uses; None goes
// back to the process-wide one.
PyObject* set_data_access(PyObject*, PyObject* settings_obj) {
  // Stays empty when the argument is None. Storing an empty pointer in REPLACED is what makes
  // current_access() fall back to the process-wide instance.
  std::shared_ptr<data::DataAccess> replacement;
  if (settings_obj != Py_None) {
    if (!PyDict_Check(settings_obj)) {
      args::type_error(fmt::format("'{}' object cannot be converted to 'PyDict'", args::type_name(settings_obj)));
      return nullptr;
    }
    data::DataAccessSettings settings;
    PyObject *key_obj = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed references, so nothing is released here. Each value is converted
    // into `settings` before the loop moves on.
    while (PyDict_Next(settings_obj, &pos, &key_obj, &value)) {
      std::string key;
      // The swap happens after the loop, so a bad entry leaves the data access now in use
      // untouched and no partly applied settings become visible.
      if (!str_arg(key_obj, key) || !apply_setting(settings, key, value)) return nullptr;
    }
    replacement = std::make_shared<data::DataAccess>(std::move(settings));
  }
  // Declared outside the locked block so the old access outlives the lock. Tearing down its
  // clients then holds up neither ACCESS_LOCK nor, in the reset below, the interpreter lock.
  std::shared_ptr<data::DataAccess> previous;
  {
    std::lock_guard hold(ACCESS_LOCK);
    previous = std::exchange(*REPLACED, std::move(replacement));
  }
  // A call still running keeps its own reference; the last one drops the old clients.
  without_gil([&] { previous.reset(); });
  Py_RETURN_NONE;
}

// Guard<fn>::call is what Python actually invokes, so a C++ exception becomes a Python one. The
// cast through void (*)() allows the three-argument functions to sit in a PyCFunction field; the
// compiler no longer checks the signature, so the METH_ flags must match it.
#define FUNCTION(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
// Static because function objects keep a pointer to their PyMethodDef. The array has no null
// terminator and is walked by its size in register_functions, so it cannot be passed to CPython
// calls that look for one. In each docstring, the first line and the "--" after it form the
// signature that CPython exposes as __text_signature__.
PyMethodDef FUNCTIONS[] = {
    {"_level2_objects", FUNCTION(level2_objects), METH_VARARGS | METH_KEYWORDS,
     "_level2_objects(site, date)\n--\n\n"
     "Level II volumes of `site` on `date` (YYYY-MM-DD) in the AWS archive."},
    {"_recent_level2_objects", FUNCTION(recent_level2_objects), METH_VARARGS | METH_KEYWORDS,
     "_recent_level2_objects(site, days_back, count)\n--\n\n"
     "The newest `count` Level II volumes of `site`, looking back `days_back`\ndays, newest first."},
    {"_level3_objects", FUNCTION(level3_objects), METH_VARARGS | METH_KEYWORDS,
     "_level3_objects(site, product, date)\n--\n\n"
     "Level III products `product` of `site` on `date` in the AWS archive."},
    {"_recent_level3_objects", FUNCTION(recent_level3_objects), METH_VARARGS | METH_KEYWORDS,
     "_recent_level3_objects(site, product, days_back, count)\n--\n\n"
     "The newest `count` Level III products, newest first."},
    {"_realtime_volume", FUNCTION(realtime_volume), METH_VARARGS | METH_KEYWORDS,
     "_realtime_volume(site)\n--\n\n"
     "The newest real-time Level II volume of `site` in the chunks bucket:\n"
     "`{\"site\", \"volume_id\", \"volume_time\", \"complete\", \"total_size\", \"chunks\":\n"
     "[{\"key\", \"name\", \"size\", \"url\", \"type\", \"chunk_id\"}]}`"},
    {"_fetch_bytes", FUNCTION(fetch_bytes), METH_VARARGS | METH_KEYWORDS,
     "_fetch_bytes(url)\n--\n\n"
     "Download `url` (radar volumes up to the data-access size cap), with the\n"
     "data-access retry policy."},
    {"_intl_providers", FUNCTION(intl_providers), METH_NOARGS,
     "_intl_providers()\n--\n\n"
     "Every international provider:\n"
     "`{\"id\", \"name\", \"country\", \"sites\",\n\"recent\", \"archive\"}`"},
    {"_intl_sites", FUNCTION(intl_sites), METH_VARARGS | METH_KEYWORDS,
     "_intl_sites(provider, online)\n--\n\n"
     "A provider's sites: the built-in list, or the provider's live catalog\nwith `online=True`."},
    {"_intl_frames", FUNCTION(intl_frames), METH_VARARGS | METH_KEYWORDS,
     "_intl_frames(provider, site, count)\n--\n\n"
     "The newest `count` frames of a provider's site, oldest first (see\n[`frame_list`]). A frame with `merge` "
     "true is split into parts of one\nscan."},
    {"_intl_archive_day", FUNCTION(intl_archive_day), METH_VARARGS | METH_KEYWORDS,
     "_intl_archive_day(provider, site, date)\n--\n\n"
     "Every archived frame of a site on the UTC date `date`, oldest first."},
    {"_intl_archive_nearest", FUNCTION(intl_archive_nearest), METH_VARARGS | METH_KEYWORDS,
     "_intl_archive_nearest(provider, site, when, count)\n--\n\n"
     "The `count` archived frames of a site nearest `when` (ISO 8601, UTC),\noldest first; the archive is "
     "searched\n`mirvok_radar_cli::frames::archive_search_span(count)` either side."},
    {"_polling_sites", FUNCTION(polling_sites), METH_VARARGS | METH_KEYWORDS,
     "_polling_sites(url)\n--\n\n"
     "The sites a GR2Analyst polling server lists in its `config.cfg`."},
    {"_polling_dir_list", FUNCTION(polling_dir_list), METH_VARARGS | METH_KEYWORDS,
     "_polling_dir_list(url, site)\n--\n\n"
     "A polling site's `dir.list`: `(size, name)` pairs, oldest first."},
    {"_polling_file_url", FUNCTION(polling_file_url), METH_VARARGS | METH_KEYWORDS,
     "_polling_file_url(url, site, name)\n--\n\n"
     "The URL of a file in a polling site's folder."},
    {"_nexrad_sites", FUNCTION(nexrad_sites), METH_NOARGS,
     "_nexrad_sites()\n--\n\n"
     "The built-in NEXRAD site table:\n`{\"id\", \"name\", \"latitude\", \"longitude\"}`"},
};

// Kept out of FUNCTIONS because register_functions attaches it with a plain attribute assignment
// instead of add_function.
PyMethodDef SET_DATA_ACCESS_DEF = {
    "_set_data_access", FUNCTION(set_data_access), METH_O,
    "_set_data_access(settings)\n--\n\n"
    "Tests only: the data-access settings (a dict over the built-in ones, durations\n"
    "in milliseconds) that the fetching functions use from now on; None restores\n"
    "the built-in settings."};
#undef FUNCTION

}  // namespace

// Returns false with a Python exception set at the first failure. Functions added before that stay
// on the module, so the caller should treat false as a failed import.
bool register_functions(PyObject* module) {
  for (PyMethodDef& def : FUNCTIONS) {
    if (!add_function(module, &def)) return false;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The module is passed as the function's self and its name becomes __module__. The definition
  // must outlive the function object, which its namespace scope guarantees.
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&SET_DATA_ACCESS_DEF, module, module_name.get()));
  // The && skips the assignment when creation failed. PyObject_SetAttrString adds its own
  // reference, so `hook` still owns the one it holds.
  return hook && PyObject_SetAttrString(module, SET_DATA_ACCESS_DEF.ml_name, hook.get()) == 0;
}

}  // namespace mirvok_radar_py::fetch
