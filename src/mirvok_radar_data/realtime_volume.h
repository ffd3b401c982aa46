// The newest real-time Level II volume of a site from the chunk bucket, and one volume folder
// read by number (twice, to confirm completeness), with their caches.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/realtime.h"

namespace mirvok_radar_data {

// One listing of SITE/N/ (one page, max-keys sent); NoObjects when it holds no usable run.
[[nodiscard]] mirvok_radar_base::Result<RealtimeLevel2Volume, DataSourceError> list_realtime_level2_volume_for_id(
    DataAccess& access, std::string_view site, uint16_t volume_id);

// A complete first listing is confirmed by a second one; any difference clears `complete`.
[[nodiscard]] mirvok_radar_base::Result<RealtimeLevel2Volume, DataSourceError> realtime_level2_volume_for_id(
    DataAccess& access, std::string_view site, uint16_t volume_id);

// The same through the 0.9 s memo.
[[nodiscard]] mirvok_radar_base::Result<RealtimeLevel2Volume, DataSourceError>
realtime_level2_volume_for_id_memoized(DataAccess& access, std::string_view site, uint16_t volume_id);

// Under the site's lock: the newest volume and whether the numbers came from the cache.
[[nodiscard]] mirvok_radar_base::Result<std::pair<RealtimeLevel2Volume, bool>, DataSourceError>
resolve_latest_realtime_volume(DataAccess& access, std::string_view upper_site);

// The newest real-time volume of `site` (ASCII letters upper-cased); calls for one site run one
// after the other, calls for different sites at once.
[[nodiscard]] mirvok_radar_base::Result<RealtimeLevel2Volume, DataSourceError> latest_realtime_level2_volume(
    DataAccess& access, std::string_view site);
[[nodiscard]] inline mirvok_radar_base::Result<RealtimeLevel2Volume, DataSourceError> latest_realtime_level2_volume(
    std::string_view site) {
  return latest_realtime_level2_volume(default_data_access(), site);
}

// The ring-newest number and the candidates of sorted, distinct volume numbers (not empty).
struct RingCandidates {
  uint16_t ring_newest = 0;
  std::vector<uint16_t> candidates;
};
[[nodiscard]] RingCandidates realtime_ring_candidates(const std::vector<uint16_t>& ids);

}  // namespace mirvok_radar_data
