// The ORD provider's newest frame and recent frames from the 24-hour store, and its archived
// frames of a day or a window from the archive store.
#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_data/international/ord.h"
#include "mirvok_radar_data/international/ord_internal.h"

namespace mirvok_radar_data::international::ord {

using mirvok_radar_base::fail;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

// Both kinds are always returned; the site decides which comes first. The order sets which listing
// fails first and how the kinds are named in the error of window_hour.
std::vector<ObjectKind> kind_order(std::string_view site) {
  if (pvol_first(site)) return {ObjectKind::PVOL, ObjectKind::SCAN};
  return {ObjectKind::SCAN, ObjectKind::PVOL};
}

// Needed because each hour is read together with the one before it, so most keys of a multi-hour
// pass arrive twice.
void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Checks the form of the code before looking up its country, so a malformed code gets its own
// message and no request is sent for it.
IntlResult<LiveCountry> live_site_checks(std::string_view site) {
  MIRVOK_TRY(validate_site_code(site));
  const auto country = country_for_live_code(site);
  if (!country) return fail(fmt::format("ORD: site '{}' is not in an enabled country", site));
  return *country;
}

// The same checks against the archive's countries, which differ from the live ones: "deboo" passes
// here and fails live_site_checks.
IntlResult<std::string> archive_site_checks(std::string_view site) {
  MIRVOK_TRY(validate_site_code(site));
  auto country = country_for_archive_code(site);
  if (!country) return fail(fmt::format("ORD: site '{}' is not in an enabled country", site));
  return std::move(*country);
}

std::vector<FramePlan> frames_of(const std::vector<OrdArchivePlan>& plans) {
  std::vector<FramePlan> out;
  out.reserve(plans.size());
  for (const auto& p : plans) out.push_back(p.frame());
  return out;
}

// Later errors are dropped, so the message names the first thing that went wrong.
void keep_first(std::optional<std::string>& kept, std::string error) {
  if (!kept) kept = std::move(error);
}

// 2024-05-01 10:00:00 UTC, with a fraction only when it is not zero.
std::string instant_text(UtcTime t) {
  const detail::Civil c = detail::civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000" and then ".05".
    // The trimming loop ends because a value other than zero has a digit that is not '0'.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " UTC";
}

std::string hour_text(UtcTime t) {
  const detail::Civil c = detail::civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}", c.year, c.month, c.day, c.hour);
}

std::string minute_text(UtcTime t) {
  const detail::Civil c = detail::civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace

// Ranks by quality group, then by clear age difference, then by exact quality, then by age, then
// by kind. With equal candidates it returns false, so the one found first stays.
bool ord_candidate_is_better(const OrdFrameCandidate& a, const std::optional<OrdFrameCandidate>& best) {
  if (!best) return true;
  const OrdFrameCandidate& b = *best;
  // Quality 2 or more beats anything lower whatever the times are: a quality 2 frame of 10:00 wins
  // over a quality 1 frame of 12:00.
  const bool ra = a.quality >= 2, rb = b.quality >= 2;
  if (ra != rb) return a.quality > b.quality;
  const auto gap = a.anchor > b.anchor ? a.anchor - b.anchor : b.anchor - a.anchor;
  // Within a group, more than 20 minutes decides by age and less lets quality decide. Quality 1 at
  // 10:00 loses to quality 0 at 10:25 but wins against it at 10:20, since a gap of exactly 1200
  // seconds is not greater.
  if (gap > seconds(1200)) return a.anchor > b.anchor;
  if (a.quality != b.quality) return a.quality > b.quality;
  if (a.anchor != b.anchor) return a.anchor > b.anchor;
  return a.kind == ObjectKind::PVOL && b.kind == ObjectKind::SCAN;
}

// Tries each pairing of the two kinds and returns the best frame found, or an empty optional when
// no pairing gives one. An error from building a candidate ends the whole search.
IntlResult<std::optional<OrdFrameCandidate>> mixed_candidate_from_kind_keys(std::string_view base,
                                                                            std::string_view site,
                                                                            const KindKeyList& list) {
  std::optional<OrdFrameCandidate> best;
  for (const auto& pair : mixed_key_pairs(list)) {
    const auto files_a = parse_ord_files_for_site(pair.ref_keys, site);
    const auto files_b = parse_ord_files_for_site(pair.vel_keys, site);
    for (const UtcTime anchor : reflectivity_anchors_desc(files_a)) {
      MIRVOK_TRY_ASSIGN(auto c, mixed_ref_velocity_candidate_for_anchor(base, site, pair.ref_kind, files_a,
                                                                        pair.vel_kind, files_b, anchor));
      // No frame can be made at this anchor, so the next older one is tried.
      if (!c) continue;
      if (ord_candidate_is_better(*c, best)) best = std::move(c);
      // Anchors run from newest to oldest, so each pair offers just its newest workable frame,
      // even when that one does not beat the current best.
      break;
    }
  }
  return best;
}

// Collects one candidate from each hour that has keys, for both kinds, then one from mixing the
// kinds, and lets ord_candidate_is_better choose. Listing errors end the call at once, unlike in
// recent_frames.
IntlResult<FramePlan> OrdProvider::latest(std::string_view site) const {
  MIRVOK_TRY_ASSIGN(const LiveCountry country, live_site_checks(site));
  const UtcTime now = access_.clock().utc_now();
  const std::string base = live_base();
  std::optional<OrdFrameCandidate> best;
  KindKeyList kind_keys;
  for (const ObjectKind kind : kind_order(site)) {
    std::vector<std::string> pool;
    // Covers the current hour and the six before it: at 12:30 the prefixes run from hour 12 down
    // to hour 06. The loop does not stop at the first hit, because an older frame of better
    // quality may win.
    for (int m = 0; m < 7; ++m) {
      const UtcTime t = now - hours(m);
      auto listed = list_hour_keys_from_base(access_, base, country.upper, site, kind, t);
      if (!listed) return fail(fmt::format("ORD '{}': {}", site, listed.error()));
      std::vector<std::string> keys = std::move(*listed);
      if (keys.empty()) continue;
      // An anchor early in the hour may need files stamped before the hour began, so the previous
      // hour's keys are added before anything is chosen.
      auto previous = list_hour_keys_from_base(access_, base, country.upper, site, kind, t - hours(1));
      if (!previous) return fail(fmt::format("ORD '{}': {}", site, previous.error()));
      keys.insert(keys.end(), previous->begin(), previous->end());
      pool.insert(pool.end(), keys.begin(), keys.end());
      const auto files = parse_ord_files_for_site(keys, site);
      const auto anchor = select_frame_anchor(files, kind);
      // Keys that give no anchor end the call with an error; older hours and the other kind are
      // not tried.
      if (!anchor) return fail(fmt::format("ORD '{}': no parseable volume keys in the listing", site));
      MIRVOK_TRY_ASSIGN(auto c, plan_candidate_from_chosen_files(base, site, kind, *anchor,
                                                                 choose_files_for_anchor(files, kind, *anchor)));
      if (ord_candidate_is_better(c, best)) best = std::move(c);
    }
    if (!pool.empty()) {
      // The pool holds most hours twice, once as the hour itself and once as the previous one.
      sort_unique(pool);
      kind_keys.push_back({kind, std::move(pool)});
    }
  }
  // Has to wait until both kinds are listed, since a pair takes its reflectivity from one and its
  // velocity from the other.
  MIRVOK_TRY_ASSIGN(auto mixed, mixed_candidate_from_kind_keys(base, site, kind_keys));
  if (mixed && ord_candidate_is_better(*mixed, best)) best = std::move(mixed);
  if (!best) return fail(fmt::format("ORD: no files for site '{}' in the last {} hours", site, 6));
  return std::move(best->plan);
}

IntlResult<std::vector<FramePlan>> OrdProvider::recent_frames(std::string_view site, uint64_t count) const {
  // Comes before the site checks, so a count of zero succeeds with an empty list even for an
  // unknown site.
  if (count == 0) return std::vector<FramePlan>{};
  MIRVOK_TRY_ASSIGN(const LiveCountry country, live_site_checks(site));
  const std::string base = live_base();
  const UtcTime h0 = truncate_to_utc_hour(access_.clock().utc_now());
  std::optional<std::string> kept;
  std::vector<OrdPlanCollection> collections;
  KindKeyList kind_keys;
  for (const ObjectKind kind : kind_order(site)) {
    std::vector<OrdArchivePlan> plans;
    std::vector<std::string> pass_keys;
    for (int m = 0; m < 24; ++m) {
      // Walks back from the current hour, so the newest plans are found first and the loop can
      // stop early.
      const UtcTime h = h0 - hours(m);
      auto listed = list_hour_keys_from_base(access_, base, country.upper, site, kind, h);
      if (!listed) {
        // A failed hour is skipped and its error is reported only if no collection comes out at
        // the end.
        keep_first(kept, std::move(listed).error());
        continue;
      }
      std::vector<std::string> keys = std::move(*listed);
      if (keys.empty()) continue;
      auto previous = list_hour_keys_from_base(access_, base, country.upper, site, kind, h - hours(1));
      // Without the previous hour the hour's own keys are still planned, and the failure is merely
      // remembered.
      if (previous) keys.insert(keys.end(), previous->begin(), previous->end());
      else keep_first(kept, std::move(previous).error());
      pass_keys.insert(pass_keys.end(), keys.begin(), keys.end());
      MIRVOK_TRY_ASSIGN(auto hour_plans, plans_from_keys_for_hour(base, site, kind, keys, h));
      plans.insert(plans.end(), std::make_move_iterator(hour_plans.begin()), std::make_move_iterator(hour_plans.end()));
      // Enough plans for this kind, so older hours are not requested. The other kind still gets
      // its own pass.
      if (plans.size() >= count) break;
    }
    if (!plans.empty()) {
      // The plans were appended hour by hour from newest to oldest, while plan_collection needs
      // them ascending because it grades by the last one.
      sort_by_time_drop_repeats(plans);
      collections.push_back(plan_collection(site, std::move(plans), kind));
    }
    if (!pass_keys.empty()) {
      sort_unique(pass_keys);
      kind_keys.push_back({kind, std::move(pass_keys)});
    }
  }
  std::vector<OrdArchivePlan> mixed;
  for (const auto& pair : mixed_key_pairs(kind_keys)) {
    // No window is given, so all keys gathered in both passes may form mixed frames.
    MIRVOK_TRY_ASSIGN(auto plans, mixed_ref_velocity_plans_from_keys_inner(base, site, pair, std::nullopt));
    mixed.insert(mixed.end(), std::make_move_iterator(plans.begin()), std::make_move_iterator(plans.end()));
  }
  if (auto c = plan_collection_from_mixed_plans(site, std::move(mixed))) collections.push_back(std::move(*c));
  // The result comes from one collection as a whole; frames of different collections are not
  // interleaved.
  const auto best = best_plan_collection(collections);
  if (!best) {
    if (kept) return fail(fmt::format("ORD '{}': {}", site, *kept));
    return fail(fmt::format("ORD: no recent files for site '{}' in the 24-hour cache", site));
  }
  // Keeps the end of the list: with 30 plans and a count of 12 the first 18 are skipped.
  const size_t skip = best->size() > count ? best->size() - static_cast<size_t>(count) : 0;
  return frames_of(std::vector<OrdArchivePlan>(best->begin() + static_cast<ptrdiff_t>(skip), best->end()));
}

// Goes through the 24 hours of a UTC day, planning each from its own keys and those of the hour
// before. It returns the whole day or an error, so a partial listing cannot pass for a full one.
IntlResult<std::vector<FramePlan>> OrdProvider::day_plans_with_progress(std::string_view site,
                                                                        date::year_month_day day,
                                                                        const CancelFlag& cancel,
                                                                        const ProgressFn& progress) const {
  MIRVOK_TRY_ASSIGN(const std::string country, archive_site_checks(site));
  const std::string base = archive_base();
  const auto order = kind_order(site);
  const std::string day_text = detail::date_text(day);
  const auto cancelled = [&]() -> std::string {
    return fmt::format("ORD archive: listing cancelled for {} on {}", site, day_text);
  };
  // Reported before the first cancel check, so a caller sees 0 of 24 even when the run is
  // cancelled straight away.
  progress({0, 24, 0, 0});
  if (cancel.load()) return fail(cancelled());
  std::optional<std::string> kept;
  const UtcTime midnight{date::sys_days(day).time_since_epoch()};
  // Lists one hour of one kind with a cancel check on each side; false when cancelled.
  const auto list = [&](ObjectKind kind, UtcTime hour, std::vector<std::string>& out) {
    // Checked before and after the request, so a cancel that arrives during a slow listing takes
    // effect without planning the hour.
    if (cancel.load()) return false;
    auto listed = list_hour_keys_from_base(access_, base, country, site, kind, hour);
    // A failed listing is not a cancel: it leaves out empty and returns true, and the remembered
    // error fails the day after the last hour.
    if (listed) out = std::move(*listed);
    else keep_first(kept, fmt::format("ORD archive '{}': {}", site, listed.error()));
    return !cancel.load();
  };
  // Holds the previous hour's keys, one entry for each kind in the same order as order. Carrying
  // them over means 50 listings for the day instead of the 96 needed to fetch both hours every
  // time.
  std::vector<std::vector<std::string>> carried(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // The first hour of the day also needs its predecessor, which is 23:00 of the day before.
    if (!list(order[k], midnight - hours(1), carried[k])) return fail(cancelled());
  }
  std::vector<OrdArchivePlan> plans;
  for (int i = 0; i < 24; ++i) {
    const UtcTime h = midnight + hours(i);
    KindKeyList kind_keys;
    for (size_t k = 0; k < order.size(); ++k) {
      std::vector<std::string> own;
      if (!list(order[k], h, own)) return fail(cancelled());
      std::vector<std::string> keys = carried[k];
      keys.insert(keys.end(), own.begin(), own.end());
      sort_unique(keys);
      kind_keys.push_back({order[k], std::move(keys)});
      // Moved only after the copy into keys, and without the older carried keys, so the next round
      // sees exactly one previous hour.
      carried[k] = std::move(own);
    }
    auto hour_plans = archive_plans_for_hour_from_kind_keys(base, site, h, kind_keys);
    if (hour_plans) plans.insert(plans.end(), hour_plans->begin(), hour_plans->end());
    else keep_first(kept, std::move(hour_plans).error());
    // Done after every hour so that the plan count in the progress report holds no repeats.
    sort_dedupe_archive_plans(plans);
    const auto done = static_cast<uint64_t>(i + 1);
    // The last value counts the listings: two for the hour before midnight and two for each hour
    // done, so 4 after the first hour and 50 after the last.
    progress({done, 24, plans.size(), 2 + 2 * done});
  }
  // Tested before the empty case and even when plans exist, because a single failed hour makes the
  // day incomplete.
  if (kept) return fail(fmt::format("ORD archive: incomplete full-day listing for {} on {}: {}", site, day_text, *kept));
  if (plans.empty()) return fail(fmt::format("ORD archive: no complete scans for {} on {}", site, day_text));
  return frames_of(plans);
}

// Plans one archive hour from both kinds, again with the keys of the hour before. Any failed
// listing fails this hour, and window_plans decides whether that matters.
IntlResult<std::vector<OrdArchivePlan>> OrdProvider::window_hour(std::string_view site, UtcTime hour) const {
  MIRVOK_TRY_ASSIGN(const std::string country, archive_site_checks(site));
  const std::string base = archive_base();
  const auto order = kind_order(site);
  KindKeyList kind_keys;
  for (const ObjectKind kind : order) {
    auto own = list_hour_keys_from_base(access_, base, country, site, kind, hour);
    if (!own) return fail(fmt::format("ORD archive '{}': {}", site, own.error()));
    auto previous = list_hour_keys_from_base(access_, base, country, site, kind, hour - hours(1));
    if (!previous) return fail(fmt::format("ORD archive '{}': {}", site, previous.error()));
    std::vector<std::string> keys = std::move(*own);
    keys.insert(keys.end(), previous->begin(), previous->end());
    sort_unique(keys);
    kind_keys.push_back({kind, std::move(keys)});
  }
  MIRVOK_TRY_ASSIGN(auto plans, archive_plans_for_hour_from_kind_keys(base, site, hour, kind_keys));
  // Reported as an error so that window_plans can tell the user which hour was empty if the whole
  // window yields nothing.
  if (plans.empty()) {
    return fail(fmt::format("ORD archive: no complete {}/{} scan for {} during {}Z", kind_segment(order[0]),
                            kind_segment(order[1]), site, hour_text(hour)));
  }
  return plans;
}

IntlResult<std::vector<FramePlan>> OrdProvider::window_plans(std::string_view site, UtcTime start, UtcTime end,
                                                             uint64_t limit) const {
  // Tested before the limit, so a reversed window is an error even when the limit is zero.
  if (end < start) {
    return fail(fmt::format("archive window end {} precedes start {}", instant_text(end), instant_text(start)));
  }
  if (limit == 0) return std::vector<FramePlan>{};
  std::vector<OrdArchivePlan> plans;
  std::optional<std::string> kept;
  // The end is included: a window from 10:40 to 12:00 visits the hours 10, 11 and 12, as a frame
  // stamped exactly 12:00 belongs to it.
  for (UtcTime t = truncate_to_utc_hour(start); t <= end; t += hours(1)) {
    auto hour_plans = window_hour(site, t);
    if (hour_plans) plans.insert(plans.end(), hour_plans->begin(), hour_plans->end());
    else keep_first(kept, std::move(hour_plans).error());
  }
  // Hours are planned whole, so the first and last can bring plans from outside the window, such
  // as 10:05 for a start of 10:40.
  std::erase_if(plans, [&](const OrdArchivePlan& p) { return p.time < start || p.time > end; });
  if (plans.empty()) {
    // An empty hour counts as an error too, so the message below appears just when every hour gave
    // plans and all of them fell outside the window.
    if (kept) return fail(std::move(*kept));
    return fail(fmt::format("ORD archive: no complete scans for {} between {} and {}", site, minute_text(start),
                            minute_text(end)));
  }
  // Must come before the cut, which drops from the front and so relies on the oldest plans being
  // there and on repeats being gone.
  sort_dedupe_archive_plans(plans);
  const size_t skip = plans.size() > limit ? plans.size() - static_cast<size_t>(limit) : 0;
  plans.erase(plans.begin(), plans.begin() + static_cast<ptrdiff_t>(skip));
  return frames_of(plans);
}

}  // namespace mirvok_radar_data::international::ord
