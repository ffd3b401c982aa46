// The SHMU Slovakia provider: a tree of directory indexes (site, product, day, files); a frame is
// the dBZ and V files of one 14-digit stamp with the further products that carry the same stamp.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::shmu {

// Stamp (14 digits, so byte order is time order) to file name.
using StampMap = std::map<std::string, std::string>;
using ExtrasList = std::vector<std::pair<std::string, StampMap>>;

[[nodiscard]] const std::vector<KnownSite>& shmu_known_sites();
// "W", "ZDR", "RhoHV", "PhiDP", "KDP", "dBuZ": joined to a frame, in this order, when present.
[[nodiscard]] const std::vector<const char*>& shmu_extra_products();

// The files of a day listing by the first 14-digit run of their names; a later name wins.
[[nodiscard]] StampMap stamp_map(const std::vector<listing::ListingEntry>& entries);
[[nodiscard]] IntlResult<StampMap> product_files_for_date(DataAccess& access, std::string_view site,
                                                          std::string_view product, std::string_view day);
// The files of the day `back` days before the newest day directory of the product.
[[nodiscard]] IntlResult<StampMap> product_files_for_newest_date(DataAccess& access, std::string_view site,
                                                                 std::string_view product, uint64_t back);
// The dBZ stamps that V has too, newest first, at most n.
[[nodiscard]] std::vector<std::string> newest_common_stamps(const StampMap& dbz, const StampMap& v, uint64_t n);
[[nodiscard]] std::string product_file_url(std::string_view base, std::string_view site, std::string_view product,
                                           std::string_view stamp, std::string_view file);
// The frames of the stamps (newest first), oldest first.
[[nodiscard]] std::vector<FramePlan> plans_from_stamp_maps(std::string_view base, std::string_view site,
                                                           const std::vector<std::string>& stamps, const StampMap& dbz,
                                                           const StampMap& v, const ExtrasList& extras);
[[nodiscard]] IntlResult<std::vector<FramePlan>> shmu_recent_plans(DataAccess& access, std::string_view site,
                                                                   uint64_t count);

class ShmuProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit ShmuProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "shmu"; }
  const char* label() const override { return "SHMU Slovakia"; }
  const char* country() const override { return "Slovakia"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override;
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override {
    return shmu_recent_plans(access_, site, count);
  }

 private:
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international::shmu
