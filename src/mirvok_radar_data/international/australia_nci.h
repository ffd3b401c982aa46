// The Australia NCI provider: the THREDDS file server keeps one ZIP of ODIM_H5 volumes per radar
// and UTC day with a text list of its members (the tar list) beside it, and a CSV list of the
// radar sites. A frame is one member of a day's ZIP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::australia_nci {

inline constexpr int LATEST_DAYS = 14;
inline constexpr int RECENT_DAYS = 7;
inline constexpr uint64_t RECENT_CAP = 96;

struct TarlistFrame {
  std::string name;  // the member file name, "….pvol.h5"
  std::string site;
  UtcTime time;      // whole seconds
  friend bool operator==(const TarlistFrame&, const TarlistFrame&) = default;
};

// "{location} ({id})", or "{location} / {short} ({id})" when the short name differs.
[[nodiscard]] std::string site_label(std::string_view location, std::string_view short_name, std::string_view id);
// One line of comma-separated values; double quotes open and close quoted stretches anywhere,
// "" inside one is a quote; every field trimmed of Unicode white space.
[[nodiscard]] std::vector<std::string> parse_csv_record(std::string_view line);
// The current sites of the CSV site list, ordered by numeric id; fails with the parsed-no-sites
// message.
[[nodiscard]] IntlResult<std::vector<IntlSite>> parse_site_csv(std::string_view text);
// The volume lines of a tar list for `site`, in list order; fails with the line's message.
[[nodiscard]] IntlResult<std::vector<TarlistFrame>> parse_tarlist(std::string_view text, std::string_view site);
// The plans of the newest `n` distinct frames, oldest first.
[[nodiscard]] std::vector<FramePlan> archive_frames_oldest_first(std::vector<TarlistFrame> frames, uint64_t n,
                                                                 std::string_view base);
[[nodiscard]] FramePlan frame_plan(const TarlistFrame& frame, std::string_view base);
// The file-server base: the host setting and "/thredds/fileServer/rq0".
[[nodiscard]] std::string file_server_base(const DataAccessSettings& settings);
[[nodiscard]] std::string tarlist_url(std::string_view base, std::string_view site, date::year_month_day day);
// `today` and the n - 1 dates before it, newest first.
[[nodiscard]] std::vector<date::year_month_day> candidate_dates(date::year_month_day today, int n);
[[nodiscard]] std::vector<IntlSite> static_sites();

class AustraliaNciProvider final : public IntlProvider, public RecentFrames, public ArchiveFrames {
 public:
  explicit AustraliaNciProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "australia-nci"; }
  const char* label() const override { return "NCI Australia Radar"; }
  const char* country() const override { return "Australia"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return this; }
  std::vector<IntlSite> static_sites() const override { return australia_nci::static_sites(); }
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;
  IntlResult<std::vector<FramePlan>> day_plans(std::string_view site, date::year_month_day day) const override;
  IntlResult<std::vector<FramePlan>> day_plans_with_progress(std::string_view site, date::year_month_day day,
                                                             const CancelFlag& cancel,
                                                             const ProgressFn& progress) const override;
  IntlResult<std::vector<FramePlan>> window_plans(std::string_view site, UtcTime start, UtcTime end,
                                                  uint64_t limit) const override;
  // The frames of one site's tar list that fall on `day`, in time order.
  IntlResult<std::vector<TarlistFrame>> tarlist_frames(std::string_view site, date::year_month_day day) const;

 private:
  struct DayFailure {
    std::string message;
    bool missing = false;  // the list does not exist (404 or 410): an empty day
  };
  mirvok_radar_base::Result<std::vector<TarlistFrame>, DayFailure> read_day(std::string_view site,
                                                                           date::year_month_day day) const;

  DataAccess& access_;
  mutable SiteCache cache_;
};

}  // namespace mirvok_radar_data::international::australia_nci
