// The KAIA Estonia provider: the volume files of the two Estonian radars found by one paged JSON
// query (POST, bookmarks) against the open-data list service, one frame per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::kaia {

struct KaiaRadarSite {
  const char* id;
  const char* name;
  const char* radar;  // the service's "Radar" value
  float latitude, longitude;
};

struct KaiaFrameEntry {
  std::string title;
  std::string url;
  UtcTime time;
  friend bool operator==(const KaiaFrameEntry&, const KaiaFrameEntry&) = default;
};

// Answers are read under this cap.
inline constexpr uint64_t KAIA_ANSWER_CAP = 32 * 1024 * 1024;
inline constexpr int QUERY_DAYS = 14;

[[nodiscard]] const std::vector<KaiaRadarSite>& radar_sites();
[[nodiscard]] std::vector<IntlSite> static_sites();
// The list base address: the service root and "/api/lists/active".
[[nodiscard]] std::string list_base(const DataAccessSettings& settings);
// The compact query body, keys in byte order.
[[nodiscard]] std::string query_body(const KaiaRadarSite& site, UtcTime since, const std::optional<std::string>& bookmark);
// One answer's documents as entries, with its next bookmark.
struct KaiaPage {
  std::vector<KaiaFrameEntry> entries;
  std::optional<std::string> next_bookmark;
};
[[nodiscard]] IntlResult<KaiaPage> entries_from_query_json(const KaiaRadarSite& site, std::string_view list_base,
                                                           std::string_view body);
[[nodiscard]] IntlResult<std::vector<KaiaFrameEntry>> query_recent_entries(DataAccess& access,
                                                                           const KaiaRadarSite& site, UtcTime since);
[[nodiscard]] std::vector<FramePlan> entries_to_plans(std::vector<KaiaFrameEntry> entries, uint64_t count);

class KaiaEstoniaProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit KaiaEstoniaProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "kaia"; }
  const char* label() const override { return "KAIA Estonia"; }
  const char* country() const override { return "Estonia"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override { return kaia::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  DataAccess& access_;
  mutable SiteCache cache_;
};

}  // namespace mirvok_radar_data::international::kaia
