// The Japan Meteorological Agency provider: one GRIB2 tar per product (N5, N6) and five-minute
// slot under a directory per UTC date; with no listing, the newest frame is found by existence
// probes backwards from now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international {

// {base}/YYYY/MM/DD/Z__C_RJTD_{YYYYMMDDHHMMSS}_RDR_JMAGPV_{product}_grib2.tar
[[nodiscard]] std::string jma_tar_url(std::string_view base, std::string_view product, UtcTime time);
[[nodiscard]] std::vector<IntlSite> jma_static_sites();

class JmaProvider final : public IntlProvider {
 public:
  explicit JmaProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "jma"; }
  const char* label() const override { return "JMA Japan"; }
  const char* country() const override { return "Japan"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override { return jma_static_sites(); }
  // Nine slot probes (the last 40 minutes, newest first) and one N6 probe at the slot found.
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return nullptr; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override { return jma_static_sites(); }

 private:
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international
