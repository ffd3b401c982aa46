/*
 * Builds the fixed list of radar providers and supplies the shared logic around it: lookup by
 * name, site caching, default frame requests, time extraction, site ordering and hashing.
 * intl_providers creates the list over one DataAccess, and find_provider and provider_ids then
 * read it in that order. IntlProvider::recent and ArchiveFrames::day_plans are thin defaults that
 * pass the work to the virtual methods a provider implements. identity_time relies on digit
 * helpers that check no bounds, so it measures each digit run before it calls them.
 */
#include "mirvok_radar_data/international/provider.h"

#include <algorithm>

#include "mirvok_radar_data/international/australia_nci.h"
#include "mirvok_radar_data/international/dmi.h"
#include "mirvok_radar_data/international/chmi.h"
#include "mirvok_radar_data/international/dwd.h"
#include "mirvok_radar_data/international/fmi.h"
#include "mirvok_radar_data/international/geosphere.h"
#include "mirvok_radar_data/international/jma.h"
#include "mirvok_radar_data/international/kaia.h"
#include "mirvok_radar_data/international/lombardia.h"
#include "mirvok_radar_data/international/meteoromania.h"
#include "mirvok_radar_data/international/ord.h"
#include "mirvok_radar_data/international/smhi.h"
#include "mirvok_radar_data/international/piemonte.h"
#include "mirvok_radar_data/international/shmu.h"

namespace mirvok_radar_data::international {

// Returns a copy made under the lock, so the caller's list stays unchanged when another thread
// stores a new one.
std::optional<std::vector<IntlSite>> SiteCache::get() const {
  std::lock_guard hold(lock_);
  return sites_;
}

void SiteCache::store(const std::vector<IntlSite>& sites) {
  std::lock_guard hold(lock_);
  sites_ = sites;
}

// A failed build returns at once and leaves the cache as it was, so the next call tries again. A
// successful but empty list is cached too, because the optional then holds a value.
IntlResult<std::vector<IntlSite>> SiteCache::get_or_fill(
    const std::function<IntlResult<std::vector<IntlSite>>()>& build) {
  if (auto cached = get()) return std::move(*cached);
  MIRVOK_TRY_ASSIGN(auto sites, build());
  store(sites);
  return sites;
}

IntlResult<std::vector<FramePlan>> ArchiveFrames::day_plans(std::string_view site, date::year_month_day day) const {
  // A local flag is enough because it is passed by reference for this one call and nothing here
  // sets it.
  const CancelFlag never{false};
  return day_plans_with_progress(site, day, never, [](const ArchiveProgress&) {});
}

// The count matters only to a recent face. Without one the result is a single plan even for a
// count of 0, and a failure of latest is passed on.
IntlResult<std::vector<FramePlan>> IntlProvider::recent(std::string_view site, uint64_t count) const {
  if (const RecentFrames* r = recent_source()) return r->recent_frames(site, count);
  MIRVOK_TRY_ASSIGN(auto plan, latest(site));
  return std::vector<FramePlan>{std::move(plan)};
}

// The order is part of the contract: find_provider returns the first match and provider_ids prints
// the ids as they stand here. A new provider also needs its row in the registry test.
ProviderList intl_providers(DataAccess& access) {
  // Registry order; the providers not listed here are not part of this build.
  ProviderList out;
  out.push_back(std::make_unique<smhi::SmhiProvider>(access));
  out.push_back(std::make_unique<australia_nci::AustraliaNciProvider>(access));
  out.push_back(std::make_unique<dmi::DmiProvider>(access));
  out.push_back(std::make_unique<geosphere::GeoSphereProvider>(access));
  out.push_back(std::make_unique<fmi::FmiProvider>(access));
  out.push_back(std::make_unique<shmu::ShmuProvider>(access));
  out.push_back(std::make_unique<dwd::DwdProvider>(access, false, false));
  out.push_back(std::make_unique<chmi::ChmiProvider>(access));
  out.push_back(std::make_unique<piemonte::PiemonteProvider>(access));
  out.push_back(std::make_unique<lombardia::LombardiaProvider>(access));
  out.push_back(std::make_unique<JmaProvider>(access));
  out.push_back(std::make_unique<kaia::KaiaEstoniaProvider>(access));
  out.push_back(std::make_unique<meteoromania::MeteoRomaniaProvider>(access));
  out.push_back(std::make_unique<ord::OrdProvider>(access));
  return out;
}

// Every list made this way shares the one default access object, although the provider objects
// themselves are new.
ProviderList intl_providers() { return intl_providers(default_data_access()); }

// Only the requested name is lower-cased, so a provider id with a capital letter could never be
// found. The result points into the list and dies with it. Blanks are not trimmed.
const IntlProvider* find_provider(const ProviderList& providers, std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& p : providers) {
    if (lower == p->id()) return p.get();
  }
  return nullptr;
}

std::string provider_ids(const ProviderList& providers) {
  std::string out;
  for (const auto& p : providers) {
    if (!out.empty()) out += ", ";
    out += p->id();
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Requires at + n to lie within s and all n characters to be digits, as neither is checked. For
// "20250115" with at 4 and n 2 it gives 1.
int digits_value(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Needs 8 date digits and at least 4 time digits, or 6 with seconds; further digits are ignored.
// An hour of 24 or a second of 60 gives no time rather than rolling over.
std::optional<UtcTime> make_time(std::string_view date_digits, std::string_view time_digits, bool with_seconds) {
  const date::year_month_day day{date::year(digits_value(date_digits, 0, 4)),
                                 date::month(static_cast<unsigned>(digits_value(date_digits, 4, 2))),
                                 date::day(static_cast<unsigned>(digits_value(date_digits, 6, 2)))};
  if (!day.ok()) return std::nullopt;
  const int h = digits_value(time_digits, 0, 2);
  const int mi = digits_value(time_digits, 2, 2);
  const int s = with_seconds ? digits_value(time_digits, 4, 2) : 0;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return UtcTime(date::sys_days(day).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(s));
}

bool valid_date(std::string_view d) {
  const date::year_month_day day{date::year(digits_value(d, 0, 4)),
                                 date::month(static_cast<unsigned>(digits_value(d, 4, 2))),
                                 date::day(static_cast<unsigned>(digits_value(d, 6, 2)))};
  return day.ok();
}

}  // namespace

std::optional<UtcTime> identity_time(std::string_view id) {
  size_t i = 0;
  while (i < id.size()) {
    if (!is_digit(id[i]) || (i > 0 && is_digit(id[i - 1]))) {
      ++i;
      continue;
    }
    // Here i is the first digit of a run, and end becomes the position just past its last.
    size_t end = i;
    while (end < id.size() && is_digit(id[end])) ++end;
    const size_t len = end - i;
    const std::string_view run = id.substr(i, len);
    std::optional<UtcTime> t;
    // The length test must come first, since valid_date reads 8 characters unchecked. Runs of 9 to
    // 11 digits pass it but match no branch below, so they yield no time.
    if (len >= 8 && valid_date(run)) {
      if (len == 12 || len == 13) {
        t = make_time(run, run.substr(8), false);
      } else if (len >= 14) {
        t = make_time(run, run.substr(8), true);
      } else if (len == 8 && end < id.size() && (id[end] == '-' || id[end] == 'T' || id[end] == '_')) {
        size_t te = end + 1;
        while (te < id.size() && is_digit(id[te])) ++te;
        // The separator is not counted: in "20250115T1205" end is 8 and te is 13, which leaves 4
        // digits. With fewer than 4, t stays empty.
        const size_t tl = te - end - 1;
        if (tl == 4 || tl == 5) t = make_time(run, id.substr(end + 1), false);
        else if (tl >= 6) t = make_time(run, id.substr(end + 1), true);
      }
    }
    if (t) return t;
    // The scan resumes after the date run, not after the time run, so the digits behind the
    // separator are tried as a run of their own.
    i = end;
  }
  return std::nullopt;
}

// The limit is tested after every digit, so v cannot overflow its 64 bits however long the id is.
// The id 4294967295 is valid and has the same key as NONE.
uint32_t numeric_site_key(std::string_view id) {
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return NONE;
  uint64_t v = 0;
  for (char c : id) {
    if (!is_digit(c)) return NONE;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return NONE;
  }
  return static_cast<uint32_t>(v);
}

// Stability keeps ids with equal keys, such as "2" and "+2", or all non-numeric ones, in their
// incoming order.
void sort_sites_by_numeric_id(std::vector<IntlSite>& sites) {
  std::stable_sort(sites.begin(), sites.end(), [](const IntlSite& a, const IntlSite& b) {
    return numeric_site_key(a.id) < numeric_site_key(b.id);
  });
}

// The separator makes {"a", "b"} hash differently from the input of {"ab"}, yet {"a", "b"} and
// {"a\nb"} feed the same bytes. An empty list and a list of one empty text both return the
// starting value.
uint64_t fnv1a64_joined(const std::vector<std::string>& texts) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto feed = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) feed('\n');
    for (char c : texts[i]) feed(static_cast<unsigned char>(c));
  }
  return h;
}

}  // namespace mirvok_radar_data::international
