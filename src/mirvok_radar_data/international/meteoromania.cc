/*
 * Picks recent frames out of one directory index of HDF files, one file per product and 16-digit
 * stamp. anm_recent_plans drives the work: it checks the site, fetches the index once, groups the
 * names by stamp, chooses anchor stamps and turns them into plans. Anchors are chosen newest first
 * and plans_from_groups reverses them, so callers get the oldest frame first and latest takes the
 * last one. A stamp needs both dBZ and V to count, and stamps less than 540 seconds old are used
 * only when no older one qualifies.
 */
#include "mirvok_radar_data/international/meteoromania.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/listing.h"

namespace mirvok_radar_data::international::meteoromania {

using mirvok_radar_base::fail;

namespace {

struct Site {
  const char* id;
  const char* name;
  float latitude, longitude;
};

constexpr Site SITES[] = {
    {"BAR", "B\u00e2rnova", 47.0118f, 27.5825f},   {"BOB", "Bobohalma", 46.3602f, 24.2252f},
    {"BUC", "Bucure\u0219ti", 44.5127f, 26.0773f}, {"CRA", "Craiova", 44.3103f, 23.8674f},
    {"MED", "Medgidia", 44.2434f, 28.2506f},       {"ORA", "Oradea", 47.0922f, 21.9429f},
    {"TIM", "Timi\u0219oara", 45.7717f, 21.2577f},
};

// Serves both as the filter for file names, matched exactly and with case, and as the order of the
// addresses in a plan. The identity hashes the addresses in that order, so a reordering changes
// it.
constexpr const char* PRODUCTS[] = {"dBZ", "V", "ZDR", "KDP", "RhoHV"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The first run of exactly 16 digits in `rest`, when `rest` begins with it.
std::optional<std::string_view> leading_stamp(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size()) {
    if (!digit(rest[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < rest.size() && digit(rest[end])) ++end;
    if (end - i == 16) {
      // A 16-digit run further in does not count, because the product name is cut at a fixed
      // offset after a leading stamp.
      if (i != 0) return std::nullopt;
      return rest.substr(0, 16);
    }
    // Skips the whole run, so the last 16 digits of a longer one are never taken for a stamp.
    i = end;
  }
  return std::nullopt;
}

// The scan time of a stamp's first 14 digits, when they are a valid UTC date and time.
std::optional<UtcTime> stamp_time(std::string_view s) {
  // Reads digits without checking them or the length. The stamps passed in are group keys from
  // leading_stamp, so 16 digits are there; the last two are not used.
  const auto n = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const date::year_month_day day{date::year(n(0, 4)), date::month(static_cast<unsigned>(n(4, 2))),
                                 date::day(static_cast<unsigned>(n(6, 2)))};
  const int h = n(8, 2), mi = n(10, 2), sec = n(12, 2);
  // Rejects what the digits alone allow, such as 30 February or hour 24.
  if (!day.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return UtcTime(date::sys_days(day).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(sec));
}

bool complete(const std::map<std::string, std::string>& group) { return group.contains("dBZ") && group.contains("V"); }

}  // namespace

std::vector<IntlSite> static_sites() {
  std::vector<IntlSite> out;
  for (const auto& s : SITES) out.push_back({s.id, s.name, s.latitude, s.longitude, "meteoromania", "Romania"});
  return out;
}

StampGroups group_entries(std::string_view site, std::string_view html) {
  StampGroups groups;
  for (const auto& e : listing::parse_autoindex(html)) {
    if (e.is_dir) continue;
    const std::string_view name = e.name;
    // The length test comes before the read of the character after the id. The underscore keeps an
    // id from matching a longer name that merely starts with it.
    if (!name.starts_with(site) || name.size() <= site.size() || name[site.size()] != '_') continue;
    const std::string_view rest = name.substr(site.size() + 1);
    const auto stamp = leading_stamp(rest);
    // More than 20 characters means 16 of stamp, 4 of ".hdf" and at least one of product.
    if (!stamp || rest.size() <= 20 || !rest.ends_with(".hdf")) continue;
    // For "BUC_2024050110050000dBZ.hdf" the rest has 23 characters, so 23 - 20 = 3 are taken from
    // position 16: "dBZ".
    const std::string_view product = rest.substr(16, rest.size() - 20);
    if (std::find(std::begin(PRODUCTS), std::end(PRODUCTS), product) == std::end(PRODUCTS)) continue;
    // A later entry with the same stamp and product replaces the earlier one.
    groups[std::string(*stamp)][std::string(product)] = std::string(name);
  }
  return groups;
}

std::vector<std::string> anchor_stamps(const StampGroups& groups, uint64_t count, UtcTime now) {
  std::vector<std::string> out;
  for (auto it = groups.rbegin(); it != groups.rend() && out.size() < count; ++it) {
    if (!complete(it->second)) continue;
    const auto t = stamp_time(it->first);
    // At 10:10:00 a stamp of 10:01:00 is 540 seconds old and passes, while 10:01:01 does not. A
    // stamp in the future has a negative age and fails, as does one with an invalid date.
    if (t && std::chrono::duration_cast<std::chrono::seconds>(now - *t).count() >= 540) out.push_back(it->first);
  }
  // A single settled stamp is enough to return here, even when count asks for more; younger stamps
  // are not added to fill the list.
  if (!out.empty()) return out;
  // Every complete stamp is too young or has no valid date, so the newest ones are taken without a
  // look at their age.
  for (auto it = groups.rbegin(); it != groups.rend() && out.size() < count; ++it) {
    if (complete(it->second)) out.push_back(it->first);
  }
  return out;
}

std::vector<FramePlan> plans_from_groups(const StampGroups& groups, const std::vector<std::string>& stamps,
                                         std::string_view directory, std::string_view site) {
  std::vector<FramePlan> out;
  for (auto it = stamps.rbegin(); it != stamps.rend(); ++it) {
    const auto g = groups.find(*it);
    if (g == groups.end()) continue;
    FramePlan plan;
    for (const char* product : PRODUCTS) {
      const auto f = g->second.find(product);
      if (f == g->second.end()) continue;
      plan.urls.push_back(directory.ends_with('/') ? fmt::format("{}{}", directory, f->second)
                                                   : fmt::format("{}/{}", directory, f->second));
    }
    // Only the number of files is tested, not which ones; stamps from anchor_stamps bring dBZ and
    // V with them.
    if (plan.urls.size() < 2) continue;
    // Computed once all addresses are in, so a product that is listed later for the same stamp
    // changes both the count and the hash.
    plan.identity = fmt::format("{}_{}_p{}_h{:016x}", site, *it, plan.urls.size(), fnv1a64_joined(plan.urls));
    plan.merge = true;
    out.push_back(std::move(plan));
  }
  return out;
}

IntlResult<std::vector<FramePlan>> anm_recent_plans(DataAccess& access, std::string_view site, uint64_t count,
                                                    UtcTime now) {
  // Runs before the address is built, so only the ids of the table, in their exact upper-case
  // form, become part of it.
  if (std::none_of(std::begin(SITES), std::end(SITES), [&](const Site& s) { return site == s.id; })) {
    return fail(fmt::format("unknown ANM site '{}'", site));
  }
  const std::string& base = access.settings().meteoromania_base;
  const std::string url = fmt::format("{}{}/", base, site);
  auto text = fetch_listing_text(access, url);
  if (!text) return fail(fmt::format("ANM listing {}: {}", url, text.error().message()));
  const StampGroups groups = group_entries(site, *text);
  // A count of 0 would choose no anchors and end in the failure below, so at least one is asked
  // for.
  const auto anchors = anchor_stamps(groups, std::max<uint64_t>(count, 1), now);
  if (anchors.empty()) {
    // The number in the message includes incomplete stamps, which tells an empty index from one
    // that lacks dBZ or V.
    return fail(fmt::format("ANM site '{}': no timestamp with both dBZ and V ({} stamps listed)", site, groups.size()));
  }
  return plans_from_groups(groups, anchors, fmt::format("{}{}", base, site), site);
}

IntlResult<FramePlan> MeteoRomaniaProvider::latest(std::string_view site) const {
  MIRVOK_TRY_ASSIGN(auto plans, anm_recent_plans(access_, site, 1, access_.clock().utc_now()));
  if (plans.empty()) return fail(fmt::format("ANM site '{}': no frames resolved", site));
  return std::move(plans.back());
}

IntlResult<std::vector<FramePlan>> MeteoRomaniaProvider::recent_frames(std::string_view site, uint64_t count) const {
  return anm_recent_plans(access_, site, count, access_.clock().utc_now());
}

}  // namespace mirvok_radar_data::international::meteoromania
