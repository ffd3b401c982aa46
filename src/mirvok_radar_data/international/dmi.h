// The DMI provider: the Danish open-data API lists every radar volume file as one item of a
// GeoJSON feature collection, filtered by station and sorted newest first. A frame is one
// volume file; there is no archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/json_record.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::dmi {

namespace jr = mirvok_radar_base::json_record;

inline constexpr uint64_t STATION_LIST_LIMIT = 50;
inline constexpr uint64_t RECENT_CAP = 1000;

struct FeatureAssetData {
  std::optional<std::string> href;
  static const jr::Spec<FeatureAssetData>& json_spec();
};
struct FeatureAsset {
  std::optional<FeatureAssetData> data;
  static const jr::Spec<FeatureAsset>& json_spec();
};
struct FeatureProperties {
  std::optional<std::string> stationId;
  static const jr::Spec<FeatureProperties>& json_spec();
};
struct Feature {
  std::string id;
  FeatureProperties properties;
  std::optional<FeatureAsset> asset;  // also read from "assets"
  static const jr::Spec<Feature>& json_spec();
};
struct FeatureCollection {
  std::vector<Feature> features;
  static const jr::Spec<FeatureCollection>& json_spec();
};

// The answer, or "DMI volume items JSON parse failed: …".
[[nodiscard]] IntlResult<FeatureCollection> read_feature_collection(std::string_view text);
// The volume-items endpoint: the host setting and "/v1/radardata/collections/volume/items".
[[nodiscard]] std::string items_endpoint(const DataAccessSettings& settings);
[[nodiscard]] std::vector<IntlSite> static_sites();
// One site per station, the newest item of each deciding, ordered by id.
[[nodiscard]] IntlResult<std::vector<IntlSite>> sites_from_features(const FeatureCollection& collection);
[[nodiscard]] IntlResult<FramePlan> plan_from_feature(std::string_view station, const Feature& feature);

class DmiProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit DmiProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "dmi"; }
  const char* label() const override { return "DMI Denmark"; }
  const char* country() const override { return "Denmark"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override { return dmi::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  IntlResult<FeatureCollection> station_items(std::string_view station, uint64_t limit) const;

  DataAccess& access_;
  mutable SiteCache cache_;
};

}  // namespace mirvok_radar_data::international::dmi
