/*
 * Builds the URLs of a polling server's files and reads its site configuration and directory
 * lists. A fetch gets the text, a parser walks it line by line under length and count limits, and
 * a final pass drops unusable and repeated names. Breaking a limit fails the whole read, while a
 * malformed line or a refused name is just skipped. The parsers need no network and can be run on
 * text alone.
 */
#include "mirvok_radar_data/polling.h"

#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/level2.h"

namespace mirvok_radar_data::polling {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

PollingError limit(std::string text) { return {PollingErrorKind::LimitExceeded, {}, std::move(text)}; }

// The URL patterns add their own slash, so "host/data//" and "host/data" must give the same
// result.
std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte characters stay as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lines cut at line feeds, a CR before the feed removed, a leading byte-order mark skipped.
template <class F>
auto for_each_line(std::string_view text, F&& f) -> decltype(f(size_t{}, std::string_view{})) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t number = 0;
  // Empty lines are passed on and counted, so error texts give the true line number; a final line
  // feed adds no extra line.
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    MIRVOK_TRY(f(++number, line));
  }
  return {};
}

// The byte length of a white-space code point at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
  // The shortest prefix is tried first, so of two spaces in a row only one is measured. Three
  // bytes are enough for any white-space code point in UTF-8.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (mirvok_radar_base::trim_unicode_space(s.substr(0, n)).empty()) return n;
  }
  return 0;
}

// The whole text must be one decimal number: "12k" or a value over 64 bits gives none, and
// parse_dir_list then skips the line.
std::optional<uint64_t> parse_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Safe names, dropping a later one equal to a kept one without regard to ASCII case.
template <class T, class Name>
std::vector<T> keep_safe_unique(std::vector<T> items, Name name_of) {
  std::vector<T> out;
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    // A reference into item, so every use of it must come before the move below. Order is kept and
    // the first spelling wins: "KTLX" then "ktlx" leaves "KTLX".
    const std::string& name = name_of(item);
    if (!is_safe_file_name(name)) continue;
    if (!seen.insert(ascii_lower(name)).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string PollingError::message() const {
  switch (kind) {
    case PollingErrorKind::Source:
      return source.message();
    case PollingErrorKind::LimitExceeded:
      return fmt::format("polling file limit exceeded: {}", text);
    case PollingErrorKind::NotPlainName:
      return fmt::format("listed name {} is not a plain file name", mirvok_radar_base::quoted(text));
  }
  return {};
}

// Joins its parts as given, without escaping; fetch_dir_list checks the site before it calls this.
std::string dir_list_url(std::string_view base, std::string_view site) {
  return fmt::format("{}/{}/dir.list", without_trailing_slashes(base), site);
}

std::string site_file_url(std::string_view base, std::string_view site, std::string_view name) {
  return fmt::format("{}/{}/{}", without_trailing_slashes(base), site, name);
}

bool is_safe_file_name(std::string_view name) {
  // Refusing a leading dot also rules out "." and ".."; Windows drops a trailing dot, so two names
  // could otherwise mean one file.
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  // Windows reserves device names whatever the extension and case, so only the text before the
  // first dot counts: "con.txt" has the stem "CON" and is refused, while "CONE.txt" passes.
  const std::string stem = ascii_upper(name.substr(0, name.find('.')));
  if (stem == "AUX" || stem == "CON" || stem == "NUL" || stem == "PRN") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

bool is_volume_name(std::string_view name) {
  if (!is_safe_file_name(name)) return false;
  // Lower-casing first makes "A.TMP" fail like "a.tmp". Other extensions, or none at all, pass.
  const std::string lower = ascii_lower(name);
  for (std::string_view ext : {".tmp", ".txt", ".cfg", ".part", ".json", ".list", ".html"}) {
    if (lower.ends_with(ext)) return false;
  }
  return true;
}

Result<std::vector<DirListEntry>, PollingError> parse_dir_list(std::string_view text) {
  std::vector<DirListEntry> entries;
  size_t taken = 0;
  MIRVOK_TRY(for_each_line(text, [&](size_t number, std::string_view line) -> mirvok_radar_base::Status<PollingError> {
    // Measured before trimming, so a line of 1025 spaces fails the read although a blank line is
    // otherwise skipped.
    if (line.size() > LINE_LIMIT) {
      return fail(limit(fmt::format("dir.list line {} is {} bytes (limit {})", number, line.size(), LINE_LIMIT)));
    }
    line = mirvok_radar_base::trim_unicode_space(line);
    if (line.empty()) return {};
    // Tested before counting: entry 100000 is accepted and the next non-blank line fails. Lines
    // skipped below as malformed count too, which bounds the work on any input.
    if (taken == DIR_LIST_ENTRY_LIMIT) {
      return fail(limit(fmt::format("dir.list has more than {} entries", DIR_LIST_ENTRY_LIMIT)));
    }
    ++taken;
    // Splits at the first white space: "2048 KTLX_1" stops at i = 4 with size 2048 and name
    // "KTLX_1". Later white space stays inside the name, which the final name check then refuses.
    // A line without white space runs off the loop and is skipped.
    for (size_t i = 0; i < line.size(); ++i) {
      const size_t sp = leading_space(line.substr(i));
      if (sp == 0) continue;
      const auto size = parse_size(line.substr(0, i));
      if (!size) return {};
      const std::string_view name = mirvok_radar_base::trim_unicode_space(line.substr(i + sp));
      entries.push_back({std::string(name), *size});
      return {};
    }
    return {};
  }));
  return keep_safe_unique(std::move(entries), [](const DirListEntry& e) -> const std::string& { return e.name; });
}

Result<std::vector<std::string>, PollingError> parse_site_config(std::string_view text) {
  std::vector<std::string> values;
  std::unordered_set<std::string> taken;
  MIRVOK_TRY(for_each_line(text, [&](size_t number, std::string_view line) -> mirvok_radar_base::Status<PollingError> {
    if (line.size() > LINE_LIMIT) {
      return fail(
          limit(fmt::format("site configuration line {} is {} bytes (limit {})", number, line.size(), LINE_LIMIT)));
    }
    // Only the first colon splits, so a value may hold more of them. The key matches in any case:
    // "Site: KTLX" gives "KTLX".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view key = mirvok_radar_base::trim_unicode_space(line.substr(0, colon));
    const std::string_view value = mirvok_radar_base::trim_unicode_space(line.substr(colon + 1));
    if (ascii_lower(key) != "site" || value.empty()) return {};
    // Comes before the limit test so that exact repeats use up none of it. Here "KTLX" and "ktlx"
    // count as two; keep_safe_unique merges them afterwards.
    if (taken.contains(std::string(value))) return {};
    if (taken.size() == SITE_LIMIT) {
      return fail(limit(fmt::format("site configuration names more than {} sites", SITE_LIMIT)));
    }
    taken.emplace(value);
    values.emplace_back(value);
    return {};
  }));
  return keep_safe_unique(std::move(values), [](const std::string& s) -> const std::string& { return s; });
}

Result<std::vector<DirListEntry>, PollingError> fetch_dir_list(DataAccess& access, std::string_view base,
                                                               std::string_view site) {
  // The site becomes a path segment of the URL, so it is checked before any request is made.
  if (!is_safe_file_name(site)) {
    // The first 80 characters, cut at a character boundary.
    size_t cut = 0, chars = 0;
    // Each round takes one lead byte and its continuation bytes (10xxxxxx), so eighty two-byte
    // characters end with cut at 160.
    while (cut < site.size() && chars < 80) {
      ++cut;
      while (cut < site.size() && (static_cast<unsigned char>(site[cut]) & 0xC0) == 0x80) ++cut;
      ++chars;
    }
    return fail(PollingError{PollingErrorKind::NotPlainName, {}, std::string(site.substr(0, cut))});
  }
  auto text = fetch_listing_text(access, dir_list_url(base, site));
  if (!text) return fail(PollingError{PollingErrorKind::Source, std::move(text).error(), {}});
  return parse_dir_list(*text);
}

Result<std::vector<std::string>, PollingError> fetch_site_config(DataAccess& access, std::string_view base) {
  // The configuration lies directly under base, not in a site's folder, so there is no site name
  // to check.
  auto text = fetch_text(access, fmt::format("{}/config.cfg", without_trailing_slashes(base)));
  if (!text) return fail(PollingError{PollingErrorKind::Source, std::move(text).error(), {}});
  return parse_site_config(*text);
}

}  // namespace mirvok_radar_data::polling
