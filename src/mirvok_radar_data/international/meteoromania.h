// The ANM Romania provider: one directory index per radar of ".hdf" files, one per product
// (dBZ, V, ZDR, KDP, RhoHV) and 16-digit stamp; a frame is the products of one stamp with dBZ
// and V, at least nine minutes old when such a stamp exists.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::meteoromania {

// Stamp, then product, then file name.
using StampGroups = std::map<std::string, std::map<std::string, std::string>>;

[[nodiscard]] std::vector<IntlSite> static_sites();
// The accepted files of an index page of `site`.
[[nodiscard]] StampGroups group_entries(std::string_view site, std::string_view html);
[[nodiscard]] std::vector<std::string> anchor_stamps(const StampGroups& groups, uint64_t count, UtcTime now);
[[nodiscard]] std::vector<FramePlan> plans_from_groups(const StampGroups& groups, const std::vector<std::string>& stamps,
                                                       std::string_view directory, std::string_view site);
[[nodiscard]] IntlResult<std::vector<FramePlan>> anm_recent_plans(DataAccess& access, std::string_view site,
                                                                  uint64_t count, UtcTime now);

class MeteoRomaniaProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit MeteoRomaniaProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "meteoromania"; }
  const char* label() const override { return "ANM Romania"; }
  const char* country() const override { return "Romania"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override { return meteoromania::static_sites(); }
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override { return meteoromania::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international::meteoromania
