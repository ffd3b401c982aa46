// The GeoSphere Austria provider: the volumes of the one radar Hochficht, listed in the S3
// manner under a fixed prefix of the data hub, one "WXRHOF_*.hdf" file per scan time. The
// newest frames are the keys after a start key 12 hours back, else 72 hours back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::geosphere {

inline constexpr std::string_view HOCHFICHT_LISTING_PREFIX = "resources/radar_volumen_hochficht-v1-5min/filelisting/";
inline constexpr std::array<int, 2> WXRHOF_WINDOWS_HOURS = {12, 72};
inline constexpr uint64_t WXRHOF_MAX_PAGES = 12;

[[nodiscard]] std::vector<IntlSite> static_sites();
// The key's file name (after its last "/") begins with "WXRHOF_" and ends with ".hdf".
[[nodiscard]] bool is_wxrhof_key(std::string_view key);
// The listing prefix followed by "WXRHOF_{%Y%m%d%H%M}.hdf" of `start` (UTC, minutes).
[[nodiscard]] std::string window_start_key(UtcTime start);
// The matching keys of the newest look-back window that has any, in listing order; each window
// is read in at most 12 pages.
[[nodiscard]] IntlResult<std::vector<std::string>> window_wxrhof_keys(DataAccess& access);
// The newest max(count, 1) distinct matching keys as frames under `base`, oldest first.
[[nodiscard]] std::vector<FramePlan> recent_plans(std::string_view base, const std::vector<std::string>& keys,
                                                  uint64_t count);

class GeoSphereProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit GeoSphereProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "geosphere"; }
  const char* label() const override { return "GeoSphere Austria"; }
  const char* country() const override { return "Austria"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override { return geosphere::static_sites(); }
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override { return geosphere::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international::geosphere
