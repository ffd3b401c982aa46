// The ARPA Lombardia provider: one HTML directory index per radar of ".h5.gz" files, one per
// product and 16-character stamp; a frame is the products of one stamp that has both DBZH and
// VRADH, merged into one scan.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::lombardia {

struct LombardiaSite {
  const char* code;
  const char* name;
  const char* upper;
  const char* prefix;
  float latitude, longitude;
};

[[nodiscard]] const std::vector<LombardiaSite>& lombardia_sites();
[[nodiscard]] const LombardiaSite* find_site(std::string_view code);

// Product, then stamp (YYYYMMDDTHHMMSSZ), then file name.
using ProductFileMap = std::map<std::string, std::map<std::string, std::string>>;

// The files of an index page that have the site's name shape; a later entry replaces an earlier
// one of the same product and stamp.
[[nodiscard]] ProductFileMap parse_lombardia_product_files(const LombardiaSite& site, std::string_view html);
[[nodiscard]] IntlResult<ProductFileMap> lombardia_product_files(DataAccess& access, const LombardiaSite& site);
// The stamps present for both DBZH and VRADH, ascending.
[[nodiscard]] std::vector<std::string> common_stamps(const ProductFileMap& files);
// The site's directory address: the base, the upper-case code and "/".
[[nodiscard]] std::string site_directory(std::string_view base, const LombardiaSite& site);
// The frame of one stamp under the service's base address: the files of the quantities DBZH,
// VRADH (both required; the first missing one is named), TH, ZDR, RHOHV, PHIDP, KDP, WRADH and
// CLASS present at it, in that order, merged; no request.
[[nodiscard]] IntlResult<FramePlan> frame_plan(std::string_view base, const LombardiaSite& site,
                                               const ProductFileMap& files, std::string_view stamp);

class LombardiaProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit LombardiaProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "arpa-lombardia"; }
  const char* label() const override { return "ARPA Lombardia Italy"; }
  const char* country() const override { return "Italy"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override { return static_sites(); }
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override;
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international::lombardia
