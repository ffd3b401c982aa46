// ORD hour listings and plans: one hour of one site and kind listed and planned into frames,
// the mixed-kind plans, plan collections and the choice among them.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/ord.h"
#include "mirvok_radar_data/international/ord_internal.h"

namespace mirvok_radar_data::international::ord {

using mirvok_radar_base::fail;
using std::chrono::seconds;

// Rounds down: 12:40 becomes 12:00. floor also rounds down for times before 1970, where a plain
// duration cast would round towards zero.
UtcTime truncate_to_utc_hour(UtcTime t) { return date::floor<std::chrono::hours>(t); }

// Ends at the hour without minutes, as in 2025/01/15/BE/behel/PVOL/behel@20250115T12, so one
// listing covers every object of that hour. Minutes in the argument have no effect.
std::string hour_prefix(std::string_view country, std::string_view site, ObjectKind kind, UtcTime hour) {
  const detail::Civil c = detail::civil(hour);
  return fmt::format("{:04}/{:02}/{:02}/{}/{}/{}/{}@{}", c.year, c.month, c.day, country, site, kind_segment(kind),
                     site, detail::hour_stamp(hour));
}

// Reads a single page and never asks for a second one. An hour with more than 1000 keys is an
// error, because planning from part of the keys could leave files out of a frame unnoticed.
IntlResult<std::vector<std::string>> list_hour_keys_from_base(DataAccess& access, std::string_view base,
                                                              std::string_view country, std::string_view site,
                                                              ObjectKind kind, UtcTime hour) {
  const std::string prefix = hour_prefix(country, site, kind, hour);
  const std::string url = fmt::format("{}/?list-type=2&max-keys={}&prefix={}", base, 1000, prefix);
  MIRVOK_TRY_ASSIGN(auto page, fetch_s3_style_listing(access, url));
  if (page.truncated) {
    return fail(fmt::format("hour listing truncated at 1000 keys for {} \u2014 refusing an incomplete plan", prefix));
  }
  // The move is needed to avoid a copy, since a member of a local is not moved implicitly on
  // return.
  return std::move(page.keys);
}

namespace {

// Measures a frame against what the hour offers. If the hour has both reflectivity and velocity,
// the frame needs both; if it has only DBZH files, one with DBZH is enough; if it has neither, any
// frame passes.
bool complete_for_hour(const std::vector<OrdFile>& chosen, bool hour_ref, bool hour_vel) {
  const auto any = [&](auto pred) { return std::any_of(chosen.begin(), chosen.end(), pred); };
  if (hour_ref && hour_vel) return chosen_has_reflectivity_and_velocity(chosen);
  if (hour_vel) return any([](const OrdFile& f) { return OrdFile::has_velocity(f.moments); });
  if (hour_ref) return any([](const OrdFile& f) { return OrdFile::has_reflectivity(f.moments); });
  return true;
}

void sort_by_time(std::vector<OrdArchivePlan>& plans) {
  std::stable_sort(plans.begin(), plans.end(),
                   [](const OrdArchivePlan& a, const OrdArchivePlan& b) { return a.time < b.time; });
}

OrdArchivePlan plan_of(OrdFrameCandidate c) {
  return {std::move(c.plan.identity), std::move(c.plan.urls), c.plan.merge, c.anchor};
}

}  // namespace

// Cuts the files of one kind into frames, one anchor time per round, and returns the plans oldest
// first. The keys may reach outside the hour: such files can still complete a frame and count
// towards what the hour offers, but only anchors within the hour give a plan. No parseable key
// gives an empty list, not an error.
IntlResult<std::vector<OrdArchivePlan>> plans_from_keys_for_hour(std::string_view base, std::string_view site,
                                                                 ObjectKind kind,
                                                                 const std::vector<std::string>& keys,
                                                                 UtcTime hour) {
  std::vector<OrdFile> working = parse_ord_files_for_site(keys, site);
  std::vector<OrdArchivePlan> plans;
  if (working.empty()) return plans;
  const bool hour_ref = std::any_of(working.begin(), working.end(),
                                    [](const OrdFile& f) { return OrdFile::has_reflectivity(f.moments); });
  const bool hour_vel =
      std::any_of(working.begin(), working.end(), [](const OrdFile& f) { return OrdFile::has_velocity(f.moments); });
  std::set<std::string> made;
  while (const auto anchor = select_frame_anchor(working, kind)) {
    auto chosen = choose_files_for_anchor(working, kind, *anchor);
    // The hour is half open: 12:00:00 belongs to hour 12 and 13:00:00 to the next, so adjacent
    // hours do not both plan the same anchor.
    if (*anchor >= hour && *anchor < hour + seconds(3600) && !chosen.empty() &&
        complete_for_hour(chosen, hour_ref, hour_vel)) {
      MIRVOK_TRY_ASSIGN(auto c, plan_candidate_from_chosen_files(base, site, kind, *anchor, std::move(chosen)));
      if (made.insert(c.plan.identity).second) plans.push_back(plan_of(std::move(c)));
    }
    // Runs even when no plan was made, as the loop ends only by using up files. With an anchor of
    // 12:25 it drops files after 12:20 up to and including 12:25; one at exactly 12:20 stays for a
    // later frame.
    std::erase_if(working, [&](const OrdFile& f) { return f.time > *anchor - seconds(300) && f.time <= *anchor; });
  }
  sort_by_time(plans);
  return plans;
}

// Gives both ways to combine the kinds: reflectivity from SCAN with velocity from PVOL, then the
// reverse. A kind missing from the list gets no keys, and if a kind is listed twice only its first
// entry is used.
std::vector<MixedKeyPair> mixed_key_pairs(const KindKeyList& list) {
  const auto keys_of = [&](ObjectKind k) {
    for (const auto& e : list) {
      if (e.kind == k) return e.keys;
    }
    return std::vector<std::string>{};
  };
  return {{ObjectKind::SCAN, keys_of(ObjectKind::SCAN), ObjectKind::PVOL, keys_of(ObjectKind::PVOL)},
          {ObjectKind::PVOL, keys_of(ObjectKind::PVOL), ObjectKind::SCAN, keys_of(ObjectKind::SCAN)}};
}

// Anchors come from the reflectivity files alone, so velocity files without a partner make no
// plan. A window keeps its start and excludes its end; without one all anchors are tried. An
// anchor with no candidate is skipped, while an error ends the call.
IntlResult<std::vector<OrdArchivePlan>> mixed_ref_velocity_plans_from_keys_inner(std::string_view base,
                                                                                 std::string_view site,
                                                                                 const MixedKeyPair& pair,
                                                                                 std::optional<TimeWindow> window) {
  const auto files_a = parse_ord_files_for_site(pair.ref_keys, site);
  const auto files_b = parse_ord_files_for_site(pair.vel_keys, site);
  std::vector<OrdArchivePlan> plans;
  for (const UtcTime anchor : reflectivity_anchors_desc(files_a)) {
    if (window && (anchor < window->start || anchor >= window->end)) continue;
    MIRVOK_TRY_ASSIGN(auto c, mixed_ref_velocity_candidate_for_anchor(base, site, pair.ref_kind, files_a,
                                                                      pair.vel_kind, files_b, anchor));
    if (c) plans.push_back(plan_of(std::move(*c)));
  }
  sort_by_time_drop_repeats(plans);
  return plans;
}

// URLs that do not parse for the site are left out, so the quality rests on the remaining files.
uint8_t frame_plan_quality(std::string_view site, const std::vector<std::string>& urls) {
  std::vector<OrdFile> files;
  for (const auto& u : urls) {
    if (auto f = OrdFile::parse(u, site)) files.push_back(std::move(*f));
  }
  return plan_quality_for_files(files);
}

// Mixed plans are filed under SCAN, which lets a PVOL collection win a full tie in
// best_plan_collection. The empty check is required because plan_collection reads the last plan.
std::optional<OrdPlanCollection> plan_collection_from_mixed_plans(std::string_view site,
                                                                  std::vector<OrdArchivePlan> plans) {
  if (plans.empty()) return std::nullopt;
  sort_by_time_drop_repeats(plans);
  return plan_collection(site, std::move(plans), ObjectKind::SCAN);
}

// Needs a non-empty list sorted by ascending time: the last plan stands for the whole collection,
// giving both its newest time and its quality. These are read before the plans are moved away.
OrdPlanCollection plan_collection(std::string_view site, std::vector<OrdArchivePlan> plans, ObjectKind kind) {
  OrdPlanCollection c;
  c.newest = plans.back().time;
  c.kind = kind;
  c.quality = frame_plan_quality(site, plans.back().urls);
  c.plans = std::move(plans);
  return c;
}

// Higher quality wins, then the newer last plan. On a full tie the later entry replaces the
// earlier one, except that PVOL is kept against SCAN. With PVOL and SCAN both at quality 2 and
// 12:55, PVOL wins in either order; between two SCAN entries the second wins.
std::optional<std::vector<OrdArchivePlan>> best_plan_collection(const std::vector<OrdPlanCollection>& collections) {
  if (collections.empty()) return std::nullopt;
  const OrdPlanCollection* best = &collections.front();
  for (size_t i = 1; i < collections.size(); ++i) {
    const OrdPlanCollection& c = collections[i];
    const bool best_greater =
        best->quality != c.quality ? best->quality > c.quality : best->newest > c.newest;
    const bool equal = best->quality == c.quality && best->newest == c.newest;
    const bool pvol_keeps = equal && best->kind == ObjectKind::PVOL && c.kind == ObjectKind::SCAN;
    if (!best_greater && !pvol_keeps) best = &c;
  }
  return best->plans;
}

// Only neighbours are compared, so this relies on repeats of an identity standing next to each
// other after the sort; the first of them is kept.
void sort_by_time_drop_repeats(std::vector<OrdArchivePlan>& plans) {
  sort_by_time(plans);
  plans.erase(std::unique(plans.begin(), plans.end(),
                          [](const OrdArchivePlan& a, const OrdArchivePlan& b) { return a.identity == b.identity; }),
              plans.end());
}

// Ordering equal times by identity makes the order independent of how the plans arrived. The set
// then finds repeats anywhere in the list, even under different times, and keeps the earliest.
void sort_dedupe_archive_plans(std::vector<OrdArchivePlan>& plans) {
  std::stable_sort(plans.begin(), plans.end(), [](const OrdArchivePlan& a, const OrdArchivePlan& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.identity < b.identity;
  });
  std::set<std::string> seen;
  std::erase_if(plans, [&](const OrdArchivePlan& p) { return !seen.insert(p.identity).second; });
}

// Each kind's own plans form one collection and the mixed plans of both pairs form another. The
// result is one of these collections as a whole, never a blend, so a frame missing from the winner
// is not filled in from the others. Nothing usable gives an empty list.
IntlResult<std::vector<OrdArchivePlan>> archive_plans_for_hour_from_kind_keys(std::string_view base,
                                                                              std::string_view site, UtcTime hour,
                                                                              const KindKeyList& list) {
  std::vector<OrdPlanCollection> collections;
  for (const auto& entry : list) {
    MIRVOK_TRY_ASSIGN(auto plans, plans_from_keys_for_hour(base, site, entry.kind, entry.keys, hour));
    if (!plans.empty()) collections.push_back(plan_collection(site, std::move(plans), entry.kind));
  }
  std::vector<OrdArchivePlan> mixed;
  for (const auto& pair : mixed_key_pairs(list)) {
    MIRVOK_TRY_ASSIGN(auto plans,
                      mixed_ref_velocity_plans_from_keys_inner(base, site, pair, TimeWindow{hour, hour + seconds(3600)}));
    mixed.insert(mixed.end(), std::make_move_iterator(plans.begin()), std::make_move_iterator(plans.end()));
  }
  if (auto c = plan_collection_from_mixed_plans(site, std::move(mixed))) collections.push_back(std::move(*c));
  return best_plan_collection(collections).value_or(std::vector<OrdArchivePlan>{});
}

}  // namespace mirvok_radar_data::international::ord
