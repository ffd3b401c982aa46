/*
 * Turns ListObjectsV2 requests into S3Listing records. The page walk calls the single-page request
 * in a loop, which builds the query, sends it and hands the body to the XML readers. Those readers
 * fail with plain strings, and parse_s3_listing wraps them as Xml errors, so transport and parse
 * failures leave through one error type. Nothing is kept between calls; within a walk only the
 * continuation token passes from one page to the next.
 */
#include "mirvok_radar_data/s3.h"

#include <charconv>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/xml.h"

namespace mirvok_radar_data {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

// The whole text must be the number: std::from_chars stops at the first non-digit, so the end
// pointer is compared too and "12x" fails. It takes no plus sign, hence one is dropped first and
// "+3" gives 3. Empty text and values above 2^64-1 also fail.
Result<uint64_t, std::string> parse_size(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || p != digits.data() + digits.size()) {
    return fail(fmt::format("invalid unsigned 64-bit integer {} in `Size`", mirvok_radar_base::quoted(text)));
  }
  return v;
}

// Children may come in any order, since Size is converted only after the loop. A missing Key is
// therefore reported before a malformed Size.
Result<S3Object, std::string> read_object(pugi::xml_node node) {
  xml::FieldTracker fields;
  S3Object object;
  // Kept optional so that an absent Size and an empty one give different errors.
  std::optional<std::string> size_text;
  std::optional<std::string> modified;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    if (name == "Key") {
      MIRVOK_TRY(fields.single(name));
      object.key = xml::element_text(c);
    } else if (name == "Size") {
      MIRVOK_TRY(fields.single(name));
      size_text = xml::element_text(c);
    } else if (name == "LastModified") {
      MIRVOK_TRY(fields.single(name));
      modified = xml::element_text(c);
    } else {
      fields.other();
    }
  }
  if (!fields.seen("Key")) return fail(xml::missing_field("Key"));
  if (!size_text) return fail(xml::missing_field("Size"));
  MIRVOK_TRY_ASSIGN(object.size, parse_size(*size_text));
  // An unreadable time leaves last_modified empty and does not reject the object or the page.
  if (modified) object.last_modified = parse_rfc3339(*modified);
  return object;
}

Result<CommonPrefix, std::string> read_prefix(pugi::xml_node node) {
  xml::FieldTracker fields;
  CommonPrefix out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (std::string_view(c.name()) == "Prefix") {
      MIRVOK_TRY(fields.single("Prefix"));
      out.prefix = xml::element_text(c);
    } else {
      fields.other();
    }
  }
  if (!fields.seen("Prefix")) return fail(xml::missing_field("Prefix"));
  return out;
}

// One bad Contents or CommonPrefixes entry fails the whole page, so a caller does not get a partly
// read listing. `doc` has to outlive the loop because pugixml nodes are only handles into it.
Result<S3Listing, std::string> read_listing(std::string_view text) {
  MIRVOK_TRY_ASSIGN(auto doc, xml::parse_document(text));
  xml::FieldTracker fields;
  S3Listing listing;
  for (pugi::xml_node c = doc->document_element().first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    if (name == "Contents") {
      MIRVOK_TRY(fields.list_item(name));
      MIRVOK_TRY_ASSIGN(auto object, read_object(c));
      listing.objects.push_back(std::move(object));
    } else if (name == "CommonPrefixes") {
      MIRVOK_TRY(fields.list_item(name));
      MIRVOK_TRY_ASSIGN(auto prefix, read_prefix(c));
      listing.common_prefixes.push_back(std::move(prefix));
    } else if (name == "NextContinuationToken") {
      MIRVOK_TRY(fields.single(name));
      listing.next_continuation_token = xml::element_text(c);
    } else {
      fields.other();
    }
  }
  return listing;
}

// Reads exactly `n` digits at `at`; `out` is written only on success. There is no overflow check,
// so `n` must stay small (the callers pass 2 or 4).
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<S3Listing, DataSourceError> parse_s3_listing(std::string_view xml) {
  auto r = read_listing(xml);
  if (!r) return fail(DataSourceError::xml(std::move(r).error()));
  return std::move(*r);
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int y, mo, d, h, mi, sec;
  // The length test has to come before the direct indexing: 19 characters of date and time plus at
  // least one for the zone make 20. It guards s[4] to s[16] through short-circuit evaluation.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t start = at;
    // The first fraction digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine
    // digits the scale reaches 0 and further digits are consumed without effect, which truncates
    // and does not round.
    int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // Offsets are relative to the sign: hours at 1 and 2, the colon at 3, minutes at 4 and 5, six
    // characters in all.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_min = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // The digit checks let through dates such as 30 February, which ok() rejects here. Second 60 is
  // accepted for leap seconds and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  using namespace std::chrono;
  // Local time minus its offset is UTC: 12:34:56+02:00 becomes 10:34:56, and a negative offset
  // moves the time forward.
  const auto t = date::sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_min);
  return time_point_cast<nanoseconds>(t) + nanoseconds(nanos);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and index HEX out of range.
    // Byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string s3_list_query(std::string_view prefix, const std::optional<std::string>& delimiter,
                          const std::optional<std::string>& continuation_token, bool with_max_keys) {
  std::string q = "list-type=2&prefix=" + form_urlencode(prefix);
  if (delimiter) q += "&delimiter=" + form_urlencode(*delimiter);
  // Tokens can hold "+" and "=", so they must be encoded; a raw "+" would be read back as a blank.
  if (continuation_token) q += "&continuation-token=" + form_urlencode(*continuation_token);
  if (with_max_keys) q += "&max-keys=1000";
  return q;
}

Result<S3Listing, DataSourceError> list_s3_limited(DataAccess& access, std::string_view bucket,
                                                   std::string_view prefix,
                                                   const std::optional<std::string>& delimiter,
                                                   const std::optional<std::string>& continuation_token,
                                                   bool with_max_keys) {
  MIRVOK_TRY_ASSIGN(auto client, access.metadata_http_client());
  HttpRequest request;
  request.url = access.settings().bucket_root_url(bucket) + "/?" +
                s3_list_query(prefix, delimiter, continuation_token, with_max_keys);
  BodyLimits limits;
  // Bounds the memory one answer can take; the label is what the limit error calls the body.
  limits.limit = LISTING_PAGE_CAP;
  limits.label = "listing";
  MIRVOK_TRY_ASSIGN(auto response, client->send(request, limits));
  return parse_s3_listing(body_text(response));
}

// A failure on any page returns its error and drops the pages already gathered. With three pages
// and `max_pages` 2, pages 1 and 2 are returned together with the token for page 3.
Result<S3Listing, DataSourceError> list_s3_all_limited(DataAccess& access, std::string_view bucket,
                                                       std::string_view prefix, bool with_max_keys,
                                                       uint64_t max_pages) {
  S3Listing all;
  std::optional<std::string> token;
  // Zero counts as one page; otherwise the decrement below would wrap around and the walk would be
  // practically unlimited.
  uint64_t budget = max_pages == 0 ? 1 : max_pages;
  for (;;) {
    MIRVOK_TRY_ASSIGN(auto page, list_s3_limited(access, bucket, prefix, std::nullopt, token, with_max_keys));
    all.objects.insert(all.objects.end(), std::make_move_iterator(page.objects.begin()),
                       std::make_move_iterator(page.objects.end()));
    all.common_prefixes.insert(all.common_prefixes.end(), std::make_move_iterator(page.common_prefixes.begin()),
                               std::make_move_iterator(page.common_prefixes.end()));
    if (!page.next_continuation_token) {
      all.next_continuation_token.reset();
      return all;
    }
    // Tested only after a page that names a successor, so a listing that ends exactly at the cap
    // still counts as complete.
    if (--budget == 0) {
      all.next_continuation_token = std::move(page.next_continuation_token);
      return all;
    }
    token = std::move(page.next_continuation_token);
  }
}

}  // namespace mirvok_radar_data
