// The FMI Finland provider: one ODIM_H5 polar volume per site and scan time in a public bucket
// listed in the S3 manner, keyed "YYYY/MM/DD/{site}/..._{site}_PVOL.h5". A frame is one file;
// the newest frames come from today and yesterday (UTC). The online site list is the day's
// common prefixes, read once per provider object and kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::fmi {

struct FmiSiteRow {
  const char* code;
  const char* name;
  float latitude;
  float longitude;
  bool enabled;  // listed by static_sites
};

// The 13 known radars in table order.
[[nodiscard]] std::span<const FmiSiteRow> fmi_site_table();
// The enabled rows as sites.
[[nodiscard]] std::vector<IntlSite> static_sites();

// Non-empty, lower-case ASCII letters and digits only.
[[nodiscard]] bool is_valid_site_code(std::string_view code);
// The key's file name (after its last "/") ends with "_{site}_PVOL.h5".
[[nodiscard]] bool is_pvol_key(std::string_view key, std::string_view site);
// "YYYY/MM/DD/".
[[nodiscard]] std::string day_prefix(date::year_month_day day);
// The sites the day's common prefixes name, in listing order: trailing slashes removed, the
// last path part as id (empty parts skipped), names and positions from the table when known.
[[nodiscard]] std::vector<IntlSite> sites_from_prefixes(const std::vector<std::string>& prefixes);
// Sorted by id (bytes, stable) with repeated ids dropped, the first kept.
void sort_unique_sites(std::vector<IntlSite>& sites);

// A listing is read in at most this many pages of 1000 keys; one still truncated then is an error.
inline constexpr uint64_t FMI_MAX_PAGES = 12;

class FmiProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit FmiProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "fmi"; }
  const char* label() const override { return "FMI Finland"; }
  const char* country() const override { return "Finland"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override { return fmi::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  // Every key of the site's folder of `day`, all pages read; the error is the listing's message.
  IntlResult<std::vector<std::string>> day_keys(std::string_view site, date::year_month_day day) const;
  [[nodiscard]] FramePlan plan_of(const std::string& key) const;
  [[nodiscard]] date::year_month_day today() const;

  DataAccess& access_;
  mutable SiteCache cache_;
};

}  // namespace mirvok_radar_data::international::fmi
