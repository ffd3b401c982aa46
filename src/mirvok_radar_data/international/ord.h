// The EUMETNET OPERA open radar data provider: two S3-style stores (the 24-hour store and the
// archive) of ODIM_H5 objects keyed YYYY/MM/DD/CC/site/KIND/site@YYYYMMDDTHHMM@scans@moments.h5;
// the object-name grammar, the site tables, frame selection around anchor times, hour plans and
// the newest, recent and archived frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::ord {

// The two object families of a store, which are also a path segment of the keys. A site has a
// preferred one that is listed first, but the provider methods list both.
enum class ObjectKind : uint8_t { PVOL, SCAN };
[[nodiscard]] const char* kind_segment(ObjectKind kind);

// One stored object whose name passed the grammar. The strings are copies, so a value stays valid
// after the listing it came from is gone, and parse leaves neither scans nor moments empty.
struct OrdFile {
  std::string key;
  std::string scans;
  std::string moments;
  UtcTime time;

  // None when the key's object name does not follow the grammar or names another site.
  [[nodiscard]] static std::optional<OrdFile> parse(std::string_view key, std::string_view site);
  // Compares whole tokens, so "DBZHX" does not count. Plain "DBZ" counts here although moment_rank
  // puts it in group 2.
  [[nodiscard]] static bool has_reflectivity(std::string_view moments);
  // True when some token starts with 'V'; spectrum width names such as "WRADH" do not count.
  [[nodiscard]] static bool has_velocity(std::string_view moments);
  // 0 DBZH/DBZV, 1 TH/TV, 3 only V*/W* moments, else 2.
  [[nodiscard]] static uint8_t moment_rank(std::string_view moments);
};

// The upper form is the country segment of a live store prefix, and the name is what site lists
// show and sort by.
struct LiveCountry {
  const char* lower;
  const char* upper;
  const char* name;
};

// A row can exist for a site that the lists leave out or show without its coordinates, as with
// isx2. When pvol_first is false, SCAN is listed before PVOL.
struct StaticSite {
  const char* code;
  const char* name;
  float latitude;
  float longitude;
  bool pvol_first;
};

// list_sites walks this table in order and sends one listing per row, or two when the first yields
// no usable site, so a new row adds requests.
[[nodiscard]] const std::vector<LiveCountry>& live_countries();
[[nodiscard]] const std::vector<StaticSite>& static_site_table();
// Null for a code without a row; sites_from_prefixes then builds a name from the code itself.
[[nodiscard]] const StaticSite* find_static_site(std::string_view code);
// A site missing from the table counts as PVOL first.
[[nodiscard]] bool pvol_first(std::string_view code);

// Accepts three or more characters of a-z and 0-9. Case is not folded, so "Behel" fails.
[[nodiscard]] mirvok_radar_base::Status<std::string> validate_site_code(std::string_view code);
// Expects a lower-case code: "robuc" is superseded, "ROBUC" is not.
[[nodiscard]] bool site_superseded_by_native_provider(std::string_view code);
// The live and archive stores cover different countries: "deboo" has an archive country but no
// live one, so the two lookups cannot be swapped.
[[nodiscard]] std::optional<LiveCountry> country_for_live_code(std::string_view code);
// The archive store's upper-case country segment.
[[nodiscard]] std::optional<std::string> country_for_archive_code(std::string_view code);
// Keeps the order and the repeats of the keys and silently drops those that do not parse for the
// site.
[[nodiscard]] std::vector<OrdFile> parse_ord_files_for_site(const std::vector<std::string>& keys,
                                                           std::string_view site);
// May return one site more than once when several prefixes end in its code; list_sites removes the
// repeats.
[[nodiscard]] std::vector<IntlSite> sites_from_prefixes(const std::vector<std::string>& prefixes);

// Frame selection.
struct OrdFrameCandidate {
  FramePlan plan;
  // The time the frame was chosen around, which ord_candidate_is_better compares.
  UtcTime anchor;
  ObjectKind kind = ObjectKind::PVOL;
  // Higher is better. The step from 1 to 2 outweighs the age of a frame; see
  // ord_candidate_is_better.
  uint8_t quality = 0;
};

// Newest first, an order mixed_candidate_from_kind_keys depends on because it stops at the first
// anchor that gives a frame.
[[nodiscard]] std::vector<UtcTime> reflectivity_anchors_desc(const std::vector<OrdFile>& files);
[[nodiscard]] std::vector<OrdFile> choose_files_for_anchor(const std::vector<OrdFile>& files, ObjectKind kind,
                                                           UtcTime anchor);
[[nodiscard]] bool chosen_has_reflectivity_and_velocity(const std::vector<OrdFile>& files);
[[nodiscard]] uint8_t plan_quality_for_files(const std::vector<OrdFile>& files);
// None when no anchor can be chosen, which latest turns into an error.
[[nodiscard]] std::optional<UtcTime> select_frame_anchor(const std::vector<OrdFile>& files, ObjectKind kind);
[[nodiscard]] IntlResult<OrdFrameCandidate> plan_candidate_from_chosen_files(std::string_view base,
                                                                             std::string_view site, ObjectKind kind,
                                                                             UtcTime anchor,
                                                                             std::vector<OrdFile> chosen);
// Has three outcomes: an error ends the search, an empty optional sends the caller on to the next
// older anchor, and a value is a usable candidate.
[[nodiscard]] IntlResult<std::optional<OrdFrameCandidate>> mixed_ref_velocity_candidate_for_anchor(
    std::string_view base, std::string_view site, ObjectKind kind_a, const std::vector<OrdFile>& files_a,
    ObjectKind kind_b, const std::vector<OrdFile>& files_b, UtcTime anchor);

// Hour listings and plans.
struct OrdArchivePlan {
  // Tells repeated plans apart from new ones. Neighbouring hours are planned from overlapping key
  // lists, so the same frame can turn up twice.
  std::string identity;
  std::vector<std::string> urls;
  bool merge = false;
  // Used for sorting and for cutting to a window; frame() does not pass it on.
  UtcTime time;
  [[nodiscard]] FramePlan frame() const { return {identity, urls, merge}; }
};

// The plans of one source, either a single kind or a mix of both, with the grades by which
// best_plan_collection picks one collection as a whole.
struct OrdPlanCollection {
  std::vector<OrdArchivePlan> plans;
  UtcTime newest;
  ObjectKind kind = ObjectKind::PVOL;
  uint8_t quality = 0;
};

// The keys gathered for one kind, possibly over several hours. The provider methods sort them and
// remove repeats before storing them here.
struct KindKeys {
  ObjectKind kind;
  std::vector<std::string> keys;
};
using KindKeyList = std::vector<KindKeys>;

// One way to build a frame from both kinds: anchors come from the files of ref_keys, and the files
// of vel_keys are offered as the other half.
struct MixedKeyPair {
  ObjectKind ref_kind;
  std::vector<std::string> ref_keys;
  ObjectKind vel_kind;
  std::vector<std::string> vel_keys;
};

// Half open, unlike window_plans, which keeps frames stamped exactly at its end.
struct TimeWindow {
  UtcTime start;
  UtcTime end;  // excluded
};

[[nodiscard]] UtcTime truncate_to_utc_hour(UtcTime t);
// The prefix YYYY/MM/DD/CC/site/KIND/site@YYYYMMDDTHH of the hour holding `hour`.
[[nodiscard]] std::string hour_prefix(std::string_view country, std::string_view site, ObjectKind kind,
                                      UtcTime hour);
// An empty list is a valid answer and means that the hour holds nothing, whereas an error means
// the hour is unknown. Callers treat the two differently.
[[nodiscard]] IntlResult<std::vector<std::string>> list_hour_keys_from_base(DataAccess& access, std::string_view base,
                                                                            std::string_view country,
                                                                            std::string_view site, ObjectKind kind,
                                                                            UtcTime hour);
// Callers pass the keys of the hour together with those of the hour before it, so the list is
// wider than the hour being planned.
[[nodiscard]] IntlResult<std::vector<OrdArchivePlan>> plans_from_keys_for_hour(std::string_view base,
                                                                               std::string_view site,
                                                                               ObjectKind kind,
                                                                               const std::vector<std::string>& keys,
                                                                               UtcTime hour);
[[nodiscard]] std::vector<MixedKeyPair> mixed_key_pairs(const KindKeyList& list);
[[nodiscard]] IntlResult<std::vector<OrdArchivePlan>> mixed_ref_velocity_plans_from_keys_inner(
    std::string_view base, std::string_view site, const MixedKeyPair& pair, std::optional<TimeWindow> window);
// A collection of plans (not empty, ascending time) of one kind, graded by its last plan.
[[nodiscard]] OrdPlanCollection plan_collection(std::string_view site, std::vector<OrdArchivePlan> plans,
                                              ObjectKind kind);
// recent_frames calls this even when no mixed plan was made and adds a collection only when a
// value comes back.
[[nodiscard]] std::optional<OrdPlanCollection> plan_collection_from_mixed_plans(std::string_view site,
                                                                                std::vector<OrdArchivePlan> plans);
[[nodiscard]] uint8_t frame_plan_quality(std::string_view site, const std::vector<std::string>& urls);
[[nodiscard]] std::optional<std::vector<OrdArchivePlan>> best_plan_collection(
    const std::vector<OrdPlanCollection>& collections);
// Run before plans are counted or cut to a limit, so that repeats do not use up places.
void sort_dedupe_archive_plans(std::vector<OrdArchivePlan>& plans);
// Sorts by time (stable) and keeps the first of each run of equal identities.
void sort_by_time_drop_repeats(std::vector<OrdArchivePlan>& plans);

// Candidate choice of the newest and recent frames.
[[nodiscard]] bool ord_candidate_is_better(const OrdFrameCandidate& a, const std::optional<OrdFrameCandidate>& b);
[[nodiscard]] IntlResult<std::optional<OrdFrameCandidate>> mixed_candidate_from_kind_keys(std::string_view base,
                                                                                          std::string_view site,
                                                                                          const KindKeyList& list);

// The archive plans of one hour from the keys of both kinds.
[[nodiscard]] IntlResult<std::vector<OrdArchivePlan>> archive_plans_for_hour_from_kind_keys(
    std::string_view base, std::string_view site, UtcTime hour, const KindKeyList& list);

// Serves newest and recent frames from the live store and day or window requests from the archive
// store. Besides the site cache it holds no state between calls.
class OrdProvider final : public IntlProvider, public RecentFrames, public ArchiveFrames {
 public:
  // Keeps a reference, so the DataAccess must outlive the provider.
  explicit OrdProvider(DataAccess& access) : access_(access) {}

  const char* id() const override { return "ord"; }
  const char* label() const override { return "EUMETNET ORD"; }
  const char* country() const override { return "Europe (OPERA)"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return this; }
  std::vector<IntlSite> static_sites() const override;

  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

  IntlResult<std::vector<FramePlan>> day_plans_with_progress(std::string_view site, date::year_month_day day,
                                                             const CancelFlag& cancel,
                                                             const ProgressFn& progress) const override;
  // Includes both ends of the window and keeps the newest plans when there are more than the
  // limit.
  IntlResult<std::vector<FramePlan>> window_plans(std::string_view site, UtcTime start, UtcTime end,
                                                  uint64_t limit) const override;

 private:
  [[nodiscard]] std::string live_base() const;
  [[nodiscard]] std::string archive_base() const;
  // The plans of one archive hour; an hour without any plan is an error here, not an empty list.
  [[nodiscard]] IntlResult<std::vector<OrdArchivePlan>> window_hour(std::string_view site, UtcTime hour) const;

  DataAccess& access_;
  // Mutable because list_sites is const yet fills it on first use.
  mutable SiteCache cache_;
};

}  // namespace mirvok_radar_data::international::ord
