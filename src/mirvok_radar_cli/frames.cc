/*
 * Picks frames by time and derives local file names from their addresses. part_file_names cuts the
 * last segment from an address with before_query, cleans it with safe_name and keeps it only if
 * frame_time can read a time from it; otherwise the cleaned label stands in. nearest ranks
 * positions by distance_seconds and hands them back in list order. Nothing is kept between calls.
 */
#include "mirvok_radar_cli/frames.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_cli::frames {

namespace {

bool kept_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

// |t - target| in whole seconds, the fraction dropped; saturated.
uint64_t distance_seconds(UtcTime t, UtcTime target) {
  // Two 64-bit nanosecond counts can differ by almost 2^64, which overflows int64_t, so the
  // subtraction is done in 128 bits.
  const __int128 d = static_cast<__int128>(t.time_since_epoch().count()) - target.time_since_epoch().count();
  const __int128 s = (d < 0 ? -d : d) / 1'000'000'000;
  return static_cast<uint64_t>(s);  // at most 2^64 / 1e9
}

std::string before_query(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  std::string_view s = url.substr(0, cut);
  const size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 3) == "%40") {
      out += '@';
      // Skips "40"; the loop's own step passes the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<UtcTime> frame_time(std::string_view name) { return mirvok_radar_data::international::identity_time(name); }

std::vector<size_t> nearest(std::span<const std::optional<UtcTime>> times, UtcTime target, uint64_t count) {
  std::vector<size_t> order(times.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<uint64_t> distance(times.size());
  for (size_t i = 0; i < times.size(); ++i)
    distance[i] = times[i] ? distance_seconds(*times[i], target) : std::numeric_limits<uint64_t>::max();
  // Stability makes the lower position win a tie.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return distance[a] < distance[b]; });
  // The minimum keeps a count above the list's length from growing the list with zero positions.
  order.resize(static_cast<size_t>(std::min<uint64_t>(count, order.size())));
  std::sort(order.begin(), order.end());
  return order;
}

std::string safe_name(std::string_view text) {
  const std::string valid = mirvok_radar_base::utf8_lossy(mirvok_radar_base::as_bytes(text));
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) out += kept_in_name(c) ? c : '_';
    else if (u >= 0xC0) out += '_';  // the lead byte of one character; continuation bytes add nothing
  }
  // With nothing but dots the search gives npos, and the erase then empties the string.
  out.erase(0, out.find_first_not_of('.'));
  return out;
}

std::vector<std::string> part_file_names(std::string_view label, std::span<const std::string> urls) {
  std::string base = safe_name(label);
  if (base.empty()) base = "frame";
  std::vector<std::string> names;
  names.reserve(urls.size());
  std::unordered_set<std::string> given;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string name = safe_name(before_query(urls[i]));
    const bool usable = !name.empty() && name.find('.') != std::string::npos && frame_time(name).has_value() &&
                        !given.contains(name);
    if (!usable) {
      name = urls.size() == 1 ? base : fmt::format("{}-part{}", base, i);
      // A segment given to an earlier address may already hold the fallback name.
      const std::string stem = name;
      // Ends because `given` is finite; the suffix is always added to the stem, so it reads "-2",
      // not "-1-2".
      for (uint64_t n = 1; given.contains(name); ++n) name = fmt::format("{}-{}", stem, n);
    }
    given.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::chrono::minutes archive_search_span(uint32_t count) {
  return std::chrono::minutes(std::max<int64_t>(60, 10 * static_cast<int64_t>(std::min<uint32_t>(count, 1000))));
}

}  // namespace mirvok_radar_cli::frames
