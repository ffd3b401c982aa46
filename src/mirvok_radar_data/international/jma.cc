/*
 * Finds the newest JMA radar tar by asking whether guessed addresses exist. latest checks the site
 * against a fixed table, rounds the clock down to a five-minute slot and probes N5 backwards until
 * one is found, then probes N6 at that same slot. The site is not part of the address: it goes
 * into the frame's identity, so different sites share the same tars at a given slot.
 */
#include "mirvok_radar_data/international/jma.h"

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/ord_internal.h"

namespace mirvok_radar_data::international {

using mirvok_radar_base::fail;

namespace {

struct JmaSite {
  const char* id;
  int station;
  float latitude, longitude;
};

// Row order is the order of the site list. Ids are matched exactly, and the station number is used
// in the display name alone.
constexpr JmaSite SITES[] = {
    {"AKIT", 47582, 39.7178f, 140.0994f}, {"FUNC", 47909, 28.3942f, 129.5519f}, {"HAIG", 47792, 34.2703f, 132.5933f},
    {"HAKO", 47432, 41.9336f, 140.7814f}, {"ISHI", 47920, 24.4267f, 124.1822f}, {"ITOK", 47937, 26.1533f, 127.765f},
    {"KASH", 47695, 35.8597f, 139.9597f}, {"KURU", 47611, 36.1031f, 138.1958f}, {"KUSH", 47419, 42.9608f, 144.5175f},
    {"MAKI", 47659, 34.7428f, 138.1336f}, {"MISA", 47791, 35.5417f, 133.1036f}, {"MURO", 47899, 33.2525f, 134.1772f},
    {"NAGO", 47636, 35.1681f, 136.9653f}, {"SAPP", 47415, 43.1389f, 141.0097f}, {"SEFU", 47806, 33.4344f, 130.3569f},
    {"SEND", 47590, 38.2622f, 140.8972f}, {"TAKA", 47773, 34.6164f, 135.6564f}, {"TANE", 47869, 30.6397f, 130.9792f},
    {"TOJI", 47705, 36.2375f, 136.1422f}, {"YAHI", 47572, 37.7186f, 138.8161f},
};

std::string digits14(UtcTime t) {
  const auto c = ord::detail::civil(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

// Directory and file name derive from the same UTC time, so a 23:55 slot probed after midnight
// stays under the previous day's directory.
std::string jma_tar_url(std::string_view base, std::string_view product, UtcTime time) {
  const auto c = ord::detail::civil(time);
  return fmt::format("{}/{:04}/{:02}/{:02}/Z__C_RJTD_{}_RDR_JMAGPV_{}_grib2.tar", base, c.year, c.month, c.day,
                     digits14(time), product);
}

std::vector<IntlSite> jma_static_sites() {
  std::vector<IntlSite> out;
  for (const auto& s : SITES) {
    out.push_back({s.id, fmt::format("{} (RS{})", s.id, s.station), s.latitude, s.longitude, "jma", "Japan"});
  }
  return out;
}

IntlResult<FramePlan> JmaProvider::latest(std::string_view site) const {
  bool known = false;
  for (const auto& s : SITES) known = known || site == s.id;
  if (!known) return fail(fmt::format("unknown JMA site '{}'", site));
  using std::chrono::seconds;
  const UtcTime now = access_.clock().utc_now();
  const auto since_epoch = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  // Rounds down to a multiple of 300 s: at 12:29:59 the remainder is 299, giving 12:25:00. The
  // second modulo keeps the remainder non-negative for times before 1970.
  const int64_t slot0 = since_epoch - ((since_epoch % 300) + 300) % 300;
  const std::string& base = access_.settings().jma_base;
  std::optional<std::string> first_error;
  std::optional<UtcTime> found;
  // Offsets run from 0 to 8 slots, that is 0 to 40 minutes back, which is the 40 in the messages
  // below.
  for (int i = 0; i < 9 && !found; ++i) {
    const UtcTime slot{seconds(slot0 - 300 * i)};
    const date::year_month_day ymd{date::floor<date::days>(slot)};
    // A year outside four digits does not fit the address layout, so the slot is skipped without a
    // probe.
    if (!ymd.ok() || ymd.year() < date::year(0) || ymd.year() > date::year(9999)) continue;
    const std::string url = jma_tar_url(base, "N5", slot);
    auto exists = url_exists(access_, url);
    if (!exists) {
      // A failed probe does not stop the search. The first error is kept and reported if no slot
      // is found.
      if (!first_error) first_error = fmt::format("{}: {}", url, exists.error().message());
    } else if (*exists) {
      found = slot;
    }
  }
  if (!found) {
    if (first_error) {
      return fail(fmt::format("no JMA tar reachable in the last {} minutes (first probe error: {})", 40, *first_error));
    }
    return fail(fmt::format("no JMA tar published in the last {} minutes", 40));
  }
  FramePlan plan;
  plan.urls.push_back(jma_tar_url(base, "N5", *found));
  const std::string n6 = jma_tar_url(base, "N6", *found);
  auto n6_exists = url_exists(access_, n6);
  // A failed N6 probe counts as no N6, so the frame goes ahead with N5 alone.
  const bool with_n6 = n6_exists && *n6_exists;
  if (with_n6) plan.urls.push_back(n6);
  plan.merge = with_n6;
  // The products are part of the identity, so a slot whose N6 appears later gets a new one:
  // 20240501122500_AKIT_N5 becomes 20240501122500_AKIT_N5_N6.
  plan.identity = fmt::format("{}_{}_{}", digits14(*found), site, with_n6 ? "N5_N6" : "N5");
  return plan;
}

}  // namespace mirvok_radar_data::international
