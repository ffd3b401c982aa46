/*
 * Reads S3-style XML listings and HTML index pages, and supplies the steps that turn their names
 * into sites and time-ordered frames. A fetched XML page goes through read_listing, which fails on
 * a malformed record instead of skipping it, while parse_autoindex quietly passes over links that
 * are not direct children. Names then yield 14-digit stamps, which parse_stamp turns into times.
 * cut_anchors puts these newest first, the order frames_from_anchors needs, and the finished
 * frames come out oldest first. No state is kept between calls; callers chain the steps.
 */
#include "mirvok_radar_data/international/listing.h"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/xml.h"

namespace mirvok_radar_data::international {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

// Text and comment nodes do not count, so the white space of an indented document is not taken for
// content.
bool has_element_child(pugi::xml_node node) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return true;
  }
  return false;
}

bool blank(std::string_view s) { return mirvok_radar_base::trim_unicode_space(s).empty(); }

// A record written as text (or as an attribute value) where child elements belong.
mirvok_radar_base::Status<std::string> record_shape(pugi::xml_node node, std::string_view record) {
  const std::string text = xml::element_text(node);
  if (!has_element_child(node) && !blank(text)) {
    return fail(fmt::format("invalid type: text {}, expected record `{}`", mirvok_radar_base::quoted(text), record));
  }
  return {};
}

// Returns the text of the one child named field. The shape is checked first, so a record holding
// bare text gets the "invalid type" error and not "missing field". Whether the field is missing is
// decided by the tracker, not by an empty value, and a second child of the same name is left to
// fields.single to judge.
Result<std::string, std::string> read_single_child(pugi::xml_node node, std::string_view record,
                                                   std::string_view field) {
  MIRVOK_TRY(record_shape(node, record));
  xml::FieldTracker fields;
  std::string value;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (std::string_view(c.name()) == field) {
      MIRVOK_TRY(fields.single(field));
      value = xml::element_text(c);
    } else {
      fields.other();
    }
  }
  if (!fields.seen(field)) return fail(xml::missing_field(field));
  return value;
}

Result<S3StyleListing, std::string> read_listing(std::string_view text) {
  MIRVOK_TRY_ASSIGN(auto doc, xml::parse_document(text));
  const pugi::xml_node root = doc->document_element();
  MIRVOK_TRY(record_shape(root, "ListBucketResult"));
  // An attribute with the name of a record list would be text where a record belongs, so it fails
  // the listing; other attributes are ignored.
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name == "Contents" || name == "CommonPrefixes") {
      return fail(fmt::format("invalid type: text {}, expected record `{}`", mirvok_radar_base::quoted(a.value()),
                              name));
    }
  }
  xml::FieldTracker fields;
  S3StyleListing out;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    if (name == "Contents") {
      MIRVOK_TRY(fields.list_item(name));
      MIRVOK_TRY_ASSIGN(auto key, read_single_child(c, "Contents", "Key"));
      out.keys.push_back(std::move(key));
    } else if (name == "CommonPrefixes") {
      MIRVOK_TRY(fields.list_item(name));
      MIRVOK_TRY_ASSIGN(auto prefix, read_single_child(c, "CommonPrefixes", "Prefix"));
      out.prefixes.push_back(std::move(prefix));
    } else if (name == "IsTruncated") {
      MIRVOK_TRY(fields.single(name));
      const std::string t = xml::element_text(c);
      // Setting bit 0x20 lowers an ASCII capital, so "true", "True" and "TRUE" all match. Other
      // text, such as "1", gives false without an error.
      out.truncated = t.size() == 4 && (t[0] | 0x20) == 't' && (t[1] | 0x20) == 'r' && (t[2] | 0x20) == 'u' &&
                      (t[3] | 0x20) == 'e';
    } else {
      // Unread elements are reported too, so the tracker sees the full sequence of children.
      fields.other();
    }
  }
  return out;
}

}  // namespace

IntlResult<S3StyleListing> parse_s3_style_listing(std::string_view xml) { return read_listing(xml); }

// Fetches one page only: when the listing is truncated, the flag is passed on and no further page
// is requested. Both kinds of failure name the URL, and a parse failure also says which format was
// expected.
IntlResult<S3StyleListing> fetch_s3_style_listing(DataAccess& access, std::string_view url) {
  auto body = fetch_text(access, url);
  if (!body) return fail(fmt::format("listing {}: {}", url, body.error().message()));
  auto page = read_listing(*body);
  if (!page) {
    return fail(fmt::format("listing {}: S3-style ListBucketResult XML parse failed: {}", url, page.error()));
  }
  return std::move(*page);
}

IntlResult<S3StyleListing> fetch_s3_style_listing(std::string_view url) {
  return fetch_s3_style_listing(default_data_access(), url);
}

namespace listing {
namespace {

// Returns -1 for anything but a hex digit, which reference() takes as an invalid reference.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a reference body (between '&' and ';') names.
std::optional<char32_t> reference(std::string_view body) {
  if (body == "lt") return U'<';
  if (body == "gt") return U'>';
  if (body == "amp") return U'&';
  if (body == "quot") return U'"';
  if (body == "apos") return U'\'';
  if (!body.starts_with('#')) return std::nullopt;
  body.remove_prefix(1);
  int base = 10;
  if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.starts_with('+')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : body) {
    const int d = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after every digit, so v stays small enough that the next multiplication cannot
    // overflow, however long the digit string is.
    if (v > 0x10FFFF) return std::nullopt;
  }
  // Surrogates are not characters and have no valid UTF-8 form.
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(v);
}

bool reference_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' || c == '+';
}

// Decodes the references of a value. A reference ends at its ';'; it can hold only letters,
// digits, '#' and '+', so the scan for the ';' stops at the first other character (where the
// reference could not be valid anyway) and no byte is looked at twice: one linear pass.
std::string decode_references(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < v.size() && reference_char(v[end])) ++end;
    std::optional<char32_t> cp;
    if (end < v.size() && v[end] == ';') cp = reference(v.substr(i + 1, end - i - 1));
    if (cp) {
      mirvok_radar_base::append_utf8(out, *cp);
      i = end + 1;
    } else {
      // Kept literally, with what follows up to the character that ended the scan.
      out.append(v.substr(i, end - i));
      // end is at least i + 1, so the loop always advances. The stopping character is not
      // consumed, since it may start a reference itself: in "a&&amp;b" the first '&' is kept and
      // the second is decoded, giving "a&&b".
      i = end;
    }
  }
  return out;
}

}  // namespace

// Collects the href values that name a direct child of the page, in page order and with duplicates
// kept. The search is plain text and case-sensitive, so it matches "href=" anywhere, not just
// inside anchor tags. Character references are decoded, percent escapes are not.
std::vector<ListingEntry> parse_autoindex(std::string_view html) {
  std::vector<ListingEntry> out;
  static constexpr std::string_view HREF = "href=";
  // After a search for a closing quote fails, no later value with that quote can close either.
  bool no_double_close = false;
  bool no_single_close = false;
  size_t pos = 0;
  for (;;) {
    const size_t at = html.find(HREF, pos);
    if (at == std::string_view::npos) break;
    size_t start = at + HREF.size();
    std::string_view value;
    if (start < html.size() && (html[start] == '"' || html[start] == '\'')) {
      const char q = html[start];
      // A reference to the flag for this quote type, so setting it below lasts for the rest of the
      // page. Without it, many unclosed quotes would each scan to the end of the text.
      bool& unclosed = q == '"' ? no_double_close : no_single_close;
      const size_t close = unclosed ? std::string_view::npos : html.find(q, start + 1);
      if (close == std::string_view::npos) {
        unclosed = true;
        // Resumes just after "href=", so links behind the unclosed quote are still found.
        pos = start;
        continue;
      }
      value = html.substr(start + 1, close - start - 1);
      pos = close + 1;
    } else {
      size_t end = start;
      while (end < html.size() && html[end] != '>' && mirvok_radar_base::unicode_space_at(html, end) == 0) ++end;
      value = html.substr(start, end - start);
      pos = end;
    }
    if (value.empty()) continue;
    // Decoding comes before the filters, so a slash or '#' written as a reference is judged like a
    // plain one.
    std::string name = value.find('&') == std::string_view::npos ? std::string(value) : decode_references(value);
    if (name.empty() || name[0] == '#' || name[0] == '/' || name[0] == '?') continue;
    if (name.size() > 1 && name.starts_with("./")) continue;
    if (name.size() >= 3 && name.starts_with("../")) continue;
    if (name.find("://") != std::string::npos) continue;
    bool dir = false;
    // Only one trailing slash is taken off, and it marks a directory: "abc/" becomes abc. Any
    // slash still left, as in "a/b" or "a//", means the link is not a direct child and is skipped
    // below.
    if (name.back() == '/') {
      name.pop_back();
      dir = true;
    }
    if (name.find('/') != std::string::npos) continue;
    if (name.empty()) continue;
    out.push_back({std::move(name), dir});
  }
  return out;
}

// Returns the first run of exactly 14 digits. A longer run is skipped whole, so its first 14
// digits are never mistaken for a stamp: "a12_20240501103000.h5" passes over "12" and gives
// "20240501103000". The result points into text and must not outlive it.
std::optional<std::string_view> digit_run(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - i == 14) return text.substr(i, 14);
    i = end;
  }
  return std::nullopt;
}

}  // namespace listing

namespace {

// Needs at + n within s and digits throughout; parse_stamp checks both before calling.
int digits_at(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// Reads YYYYMMDDhhmmss, so "20240501103000" is 2024-05-01 10:30:00. Impossible dates such as 30
// February, hour 24 and second 60 give nullopt instead of rolling over.
std::optional<StampTime> parse_stamp(std::string_view d) {
  if (d.size() != 14 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const date::year_month_day day{date::year(digits_at(d, 0, 4)), date::month(static_cast<unsigned>(digits_at(d, 4, 2))),
                                 date::day(static_cast<unsigned>(digits_at(d, 6, 2)))};
  const int h = digits_at(d, 8, 2), mi = digits_at(d, 10, 2), s = digits_at(d, 12, 2);
  if (!day.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return StampTime(date::sys_days(day).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
                   std::chrono::seconds(s));
}

namespace {

struct Civil {
  int y;
  unsigned mo, d;
  long h, mi, s;
};

Civil civil(StampTime t) {
  // floor rounds towards the earlier day also before 1970, so the rest of the day is never
  // negative. A rest of 37845 seconds gives 10:30:45.
  const auto days = date::floor<date::days>(t);
  const date::year_month_day ymd(days);
  const long secs = static_cast<long>((t - days).count());
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          secs / 3600, secs / 60 % 60, secs % 60};
}

}  // namespace

// The inverse of parse_stamp: for four-digit years the text reads back as the same time.
std::string stamp_text(StampTime t) {
  const Civil c = civil(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string display_time(StampTime t) {
  const Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string join_listing_url(std::string_view directory, std::string_view name) {
  if (directory.ends_with('/')) return fmt::format("{}{}", directory, name);
  return fmt::format("{}/{}", directory, name);
}

// The number of URLs and a hash over them are part of the identity, so a frame that later gains a
// file gets a new identity under the same stamp. The hash is padded to 16 hex digits.
std::string frame_identity(std::string_view site, std::string_view stamp, const std::vector<std::string>& urls) {
  return fmt::format("{}_{}_p{}_h{:016x}", site, stamp, urls.size(), fnv1a64_joined(urls));
}

std::string frame_identity(std::string_view site, StampTime anchor, const std::vector<std::string>& urls) {
  return frame_identity(site, stamp_text(anchor), urls);
}

// Accepts ASCII letters, digits, '-' and '_' only, so an id that passes holds no slash, dot or
// space that could change a path built from it.
bool is_valid_site_id(std::string_view site) {
  return !site.empty() && std::all_of(site.begin(), site.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Returns distinct times, newest first, and at least one if there are candidates: a count of 0
// acts as 1. Sorting must come before unique, which removes only equal neighbours. The times
// 10:00, 10:10, 10:00 with a count of 1 give 10:10.
std::vector<StampTime> cut_anchors(std::vector<StampTime> candidates, uint64_t count) {
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::reverse(candidates.begin(), candidates.end());
  const uint64_t keep = std::min<uint64_t>(std::max<uint64_t>(count, 1), candidates.size());
  candidates.resize(static_cast<size_t>(keep));
  return candidates;
}

// Expects anchors newest first, as cut_anchors returns them. If the newest cannot be assembled the
// whole call fails with its error, while an older one that fails is just left out. With 10:20,
// 10:10 and 10:00, where 10:10 fails, the result is 10:00, 10:20.
IntlResult<std::vector<FramePlan>> frames_from_anchors(
    const std::vector<StampTime>& anchors, const std::function<IntlResult<FramePlan>(StampTime)>& assemble,
    std::string_view unresolved) {
  if (anchors.empty()) return fail(std::string(unresolved));
  std::vector<FramePlan> out;
  MIRVOK_TRY_ASSIGN(auto newest, assemble(anchors.front()));
  out.push_back(std::move(newest));
  for (size_t i = 1; i < anchors.size(); ++i) {
    if (auto plan = assemble(anchors[i])) out.push_back(std::move(*plan));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<IntlSite> known_sites(const std::vector<KnownSite>& table, const char* provider, const char* country) {
  std::vector<IntlSite> out;
  for (const auto& k : table) out.push_back({k.id, k.name, k.latitude, k.longitude, provider, country});
  return out;
}

// Turns directory entries into sites; plain files and the directory named by skip are left out,
// and an empty skip excludes nothing. A directory that is not in the table is still listed, under
// its own name in ASCII capitals and without a position.
std::vector<IntlSite> sites_from_directories(const std::vector<listing::ListingEntry>& entries,
                                             const std::vector<KnownSite>& table, const char* provider,
                                             const char* country, std::string_view skip) {
  std::vector<IntlSite> out;
  for (const auto& e : entries) {
    if (!e.is_dir || (!skip.empty() && e.name == skip)) continue;
    const auto known = std::find_if(table.begin(), table.end(), [&](const KnownSite& k) { return e.name == k.id; });
    if (known != table.end()) {
      out.push_back({e.name, known->name, known->latitude, known->longitude, provider, country});
      continue;
    }
    std::string name = e.name;
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back({e.name, std::move(name), std::nullopt, std::nullopt, provider, country});
  }
  // Orders by id; the stable sort keeps entries with the same id in listing order, and duplicates
  // are not removed.
  std::stable_sort(out.begin(), out.end(), [](const IntlSite& a, const IntlSite& b) { return a.id < b.id; });
  return out;
}

}  // namespace mirvok_radar_data::international
