// The SMHI provider: the Swedish open-data radar API lists radar areas in one JSON catalogue and,
// per area, the newest "qcvol" volume files with links down a year, month and day catalogue
// tree. A frame is one HDF5 volume file; the archive is the day catalogue of each date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/json_record.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::smhi {

namespace jr = mirvok_radar_base::json_record;

// The recent walk asks for at most this many frames and makes at most this many catalogue
// requests (the qcvol catalogue included).
inline constexpr uint64_t RECENT_CAP = 1000;
inline constexpr uint64_t WALK_REQUEST_CAP = 400;

struct AreaEntry {
  std::string key;
  static const jr::Spec<AreaEntry>& json_spec();
};
struct AreaCatalog {
  std::vector<AreaEntry> areas;
  static const jr::Spec<AreaCatalog>& json_spec();
};
struct LinkEntry {
  std::string key;
  std::string link;
  static const jr::Spec<LinkEntry>& json_spec();
};
struct FormatEntry {
  std::string key;
  std::string link;
  static const jr::Spec<FormatEntry>& json_spec();
};
struct FileEntry {
  std::string key;
  std::vector<FormatEntry> formats;
  static const jr::Spec<FileEntry>& json_spec();
};
struct QcvolCatalog {
  std::vector<FileEntry> lastFiles;
  std::vector<LinkEntry> years;
  static const jr::Spec<QcvolCatalog>& json_spec();
};
struct YearCatalog {
  std::vector<LinkEntry> months;
  static const jr::Spec<YearCatalog>& json_spec();
};
struct MonthCatalog {
  std::vector<LinkEntry> days;
  static const jr::Spec<MonthCatalog>& json_spec();
};
struct DayCatalog {
  std::vector<FileEntry> files;
  static const jr::Spec<DayCatalog>& json_spec();
};

// One catalogue document, or the reader's message with its position.
template <class T>
[[nodiscard]] IntlResult<T> read_catalog(std::string_view text) {
  auto r = jr::read<T>(text);
  if (!r) return mirvok_radar_base::fail(r.error().display());
  return std::move(*r);
}

// The API root: the base setting and "/api/version/latest".
[[nodiscard]] std::string api_root(const DataAccessSettings& settings);
[[nodiscard]] std::vector<IntlSite> static_sites();
[[nodiscard]] std::vector<IntlSite> sites_from_area_catalog(const AreaCatalog& catalog);
// The entries sorted by key (bytes, stable) with repeated keys removed, the first kept.
[[nodiscard]] std::vector<FileEntry> newest_unique_entries(const std::vector<FileEntry>& entries);
// The plans of the newest `n` distinct keys, ascending.
[[nodiscard]] IntlResult<std::vector<FramePlan>> plans_from_file_entries(std::string_view root, std::string_view area,
                                                                         std::vector<FileEntry> entries, uint64_t n);
// The key's 12-digit stamp (after its last underscore) as a UTC minute, when it is one.
[[nodiscard]] std::optional<UtcTime> key_stamp_time(std::string_view key);

class SmhiProvider final : public IntlProvider, public RecentFrames, public ArchiveFrames {
 public:
  explicit SmhiProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "smhi"; }
  const char* label() const override { return "SMHI Sweden"; }
  const char* country() const override { return "Sweden"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return this; }
  std::vector<IntlSite> static_sites() const override { return smhi::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;
  IntlResult<std::vector<FramePlan>> day_plans(std::string_view site, date::year_month_day day) const override;
  IntlResult<std::vector<FramePlan>> day_plans_with_progress(std::string_view site, date::year_month_day day,
                                                             const CancelFlag& cancel,
                                                             const ProgressFn& progress) const override;
  IntlResult<std::vector<FramePlan>> window_plans(std::string_view site, UtcTime start, UtcTime end,
                                                  uint64_t limit) const override;

 private:
  struct DayFailure {
    std::string message;
    bool empty_day = false;  // no day catalogue (404 or 410) or one without files
  };
  mirvok_radar_base::Result<std::vector<FramePlan>, DayFailure> plans_for_day(std::string_view area,
                                                                             date::year_month_day day) const;
  IntlResult<QcvolCatalog> qcvol_catalog(std::string_view area) const;

  DataAccess& access_;
  mutable SiteCache cache_;
};

}  // namespace mirvok_radar_data::international::smhi
