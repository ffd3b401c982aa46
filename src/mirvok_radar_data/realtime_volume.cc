/*
 * Finds the newest real-time volume of a site in a bucket of chunk objects with few listings. A
 * search gets the site's volume numbers, narrows them to ring candidates, reads each from the
 * completed cache, the short memo or the bucket, and keeps the newest. If that one is too old, it
 * lists chunks across the whole site. Caches and per-site locks live in the access object's
 * real-time state; caches are used inside `with` callbacks, while listings run outside them. The
 * public entry point holds the site's lock for the whole search and turns exceptions into errors.
 */
#include "mirvok_radar_data/realtime_volume.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/realtime_state.h"

namespace mirvok_radar_data {
namespace realtime {

// Returns the mutex shared by current holders of the key. The registry keeps weak references, so a
// caller must hold the returned pointer for as long as it holds the lock.
std::shared_ptr<std::mutex> KeyedMutexes::mutex_for(const std::string& key) {
  std::lock_guard hold(registry_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = locks_.find(key); it != locks_.end()) {
    // The last holder may let go between the sweep and this line, since that does not need the
    // registry lock; a new mutex then replaces the entry.
    if (auto lock = it->second.lock()) return lock;
  }
  auto lock = std::make_shared<std::mutex>();
  locks_[key] = lock;
  return lock;
}

size_t KeyedMutexes::entries() {
  std::lock_guard hold(registry_);
  return locks_.size();
}

// Partial volumes are ignored because they can still grow. The same number with a different time
// is a separate entry, as numbers are reused.
void insert_completed(CompletedVolumeCache& cache, RealtimeLevel2Volume volume) {
  if (!volume.complete) return;
  (void)cache.with([&](auto& map) {
    auto& list = map[volume.site];
    std::erase_if(list, [&](const RealtimeLevel2Volume& v) {
      return v.volume_id == volume.volume_id && v.volume_time == volume.volume_time;
    });
    // The move has to come after the uses of volume.site and the comparison above, which read the
    // same captured object.
    list.push_back(std::move(volume));
    // Oldest first, so trimming from the front drops the oldest; that may be the volume just
    // added.
    std::stable_sort(list.begin(), list.end(), [](const RealtimeLevel2Volume& a, const RealtimeLevel2Volume& b) {
      return a.volume_time < b.volume_time;
    });
    while (list.size() > COMPLETED_PER_SITE) list.erase(list.begin());
  });
}

}  // namespace realtime

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using namespace std::chrono;

// Inclusive limit, used both for trusting a completed cache entry and for accepting the best
// candidate without the wide listing.
constexpr int64_t YOUNG_SECONDS = 1200;

// Whole seconds from `then` to `now`, toward zero.
int64_t age_seconds(UtcTime now, UtcTime then) { return duration_cast<seconds>(now - then).count(); }

// Truncation makes 9.999 s count as 9, so entries stay fresh until a full 10 s. A stored time
// later than `now` counts as fresh: readers take the clock before entering the cache, and another
// thread may store in between.
bool ids_fresh(MonoTime now, MonoTime stored) { return now < stored || duration_cast<seconds>(now - stored).count() <= 9; }

bool memo_fresh(MonoTime now, MonoTime stored) { return now < stored || now - stored < milliseconds(900); }

std::string site_prefix(std::string_view site) { return fmt::format("{}/", site); }

// Drops empty objects and unparseable keys. The separate flag is needed because 0 is a valid
// volume number and cannot stand for "no filter".
std::vector<RealtimeChunkObject> chunks_of(std::vector<S3Object> objects, uint16_t only_id, bool filter_id) {
  std::vector<RealtimeChunkObject> chunks;
  for (auto& o : objects) {
    if (o.size == 0) continue;
    auto c = parse_realtime_chunk_object(std::move(o));
    if (!c || (filter_id && c->volume_id != only_id)) continue;
    chunks.push_back(std::move(*c));
  }
  return chunks;
}

// The site's volume numbers: cached while fresh, else one delimited listing of its folders.
Result<std::pair<std::vector<uint16_t>, bool>, DataSourceError> volume_ids(DataAccess& access,
                                                                          const std::string& site) {
  auto& state = access.realtime_state();
  std::optional<std::vector<uint16_t>> cached;
  const MonoTime now = access.clock().monotonic_now();
  (void)state.active_ids.with([&](auto& map) {
    auto it = map.find(site);
    if (it != map.end() && ids_fresh(now, it->second.second)) cached = it->second.first;
  });
  if (cached) return std::make_pair(std::move(*cached), true);
  MIRVOK_TRY_ASSIGN(auto listing, list_s3_limited(access, access.settings().realtime_chunk_bucket, site_prefix(site),
                                                  std::string("/"), std::nullopt, false));
  std::vector<uint16_t> ids;
  for (const auto& p : listing.common_prefixes) {
    if (auto id = realtime_volume_id_from_prefix(site, p.prefix)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  // The ring step needs ascending, distinct numbers, and two folders can give the same one: "5/"
  // and "+5/" both parse as 5.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Read again after the listing, so a slow request does not use up the entry's lifetime.
  const MonoTime stored = access.clock().monotonic_now();
  (void)state.active_ids.with([&](auto& map) { map[site] = {ids, stored}; });
  return std::make_pair(std::move(ids), false);
}

// Looks for a completed volume under this number that is at most 1200 s old. Older entries are
// passed over because the number may have been reused, which sends the caller back to the bucket.
std::optional<RealtimeLevel2Volume> completed_lookup(DataAccess& access, const std::string& site, uint16_t id) {
  const UtcTime now = access.clock().utc_now();
  std::optional<RealtimeLevel2Volume> found;
  (void)access.realtime_state().completed.with([&](auto& map) {
    auto it = map.find(site);
    if (it == map.end()) return;
    const RealtimeLevel2Volume* best = nullptr;
    for (const auto& v : it->second) {
      if (v.volume_id != id || age_seconds(now, v.volume_time) > YOUNG_SECONDS) continue;
      if (!best || v.volume_time >= best->volume_time) best = &v;
    }
    // Copied inside the callback, since `best` points into the shared map.
    if (best) found = *best;
  });
  return found;
}

// Compares time first and chunk count second. It is strict, so on a full tie the candidate
// examined earlier stays.
bool newer(const RealtimeLevel2Volume& a, const RealtimeLevel2Volume& b) {
  return std::make_pair(a.volume_time, a.chunks.size()) > std::make_pair(b.volume_time, b.chunks.size());
}

}  // namespace

// Picks the numbers followed by a gap on a ring of 1000. The input must be non-empty, ascending
// and distinct.
RingCandidates realtime_ring_candidates(const std::vector<uint16_t>& ids) {
  RingCandidates out;
  if (ids.size() == 1) {
    out.ring_newest = ids[0];
    out.candidates = ids;
    return out;
  }
  constexpr int RING = 1000;
  int largest = -1;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The last number wraps to the first: for {3, 901} the distance after 901 is 3 + 1000 - 901 =
    // 102.
    const int next = i + 1 < ids.size() ? ids[i + 1] : ids[0] + RING;
    const int distance = next - ids[i];
    if (distance > largest) {
      largest = distance;
      out.ring_newest = ids[i];
    }
    if (distance >= 2) out.candidates.push_back(ids[i]);
  }
  // No gap exists when all 1000 numbers are in use; the highest one then serves as newest and as
  // sole candidate.
  if (largest < 2) out.ring_newest = ids.back();
  if (out.candidates.empty()) out.candidates.push_back(ids.back());
  return out;
}

Result<RealtimeLevel2Volume, DataSourceError> list_realtime_level2_volume_for_id(DataAccess& access,
                                                                                 std::string_view site,
                                                                                 uint16_t volume_id) {
  const std::string prefix = fmt::format("{}/{}/", site, volume_id);
  const std::string& bucket = access.settings().realtime_chunk_bucket;
  MIRVOK_TRY_ASSIGN(auto listing, list_s3_limited(access, bucket, prefix, std::nullopt, std::nullopt, true));
  auto volume = latest_realtime_volume_from_chunks(site, chunks_of(std::move(listing.objects), volume_id, true));
  // Also reached when the folder has objects but no usable run, for example without a Start chunk.
  if (!volume) return fail(DataSourceError::no_objects(bucket, prefix));
  return std::move(*volume);
}

// A complete volume must look identical in two consecutive listings before it is reported
// complete; otherwise the second listing is returned as partial. A partial first listing is
// returned at once.
Result<RealtimeLevel2Volume, DataSourceError> realtime_level2_volume_for_id(DataAccess& access, std::string_view site,
                                                                            uint16_t volume_id) {
  MIRVOK_TRY_ASSIGN(auto first, list_realtime_level2_volume_for_id(access, site, volume_id));
  if (!first.complete) return first;
  MIRVOK_TRY_ASSIGN(auto second, list_realtime_level2_volume_for_id(access, site, volume_id));
  second.complete = second.complete && second == first;
  return second;
}

// The site is used as key exactly as given, so differently cased spellings do not share entries. A
// failed read returns before the store and is tried again next time.
Result<RealtimeLevel2Volume, DataSourceError> realtime_level2_volume_for_id_memoized(DataAccess& access,
                                                                                     std::string_view site,
                                                                                     uint16_t volume_id) {
  auto& memo = access.realtime_state().live;
  const auto key = std::make_pair(std::string(site), volume_id);
  std::optional<RealtimeLevel2Volume> hit;
  const MonoTime now = access.clock().monotonic_now();
  (void)memo.with([&](auto& map) {
    auto it = map.find(key);
    if (it != map.end() && memo_fresh(now, it->second.second)) hit = it->second.first;
  });
  if (hit) return std::move(*hit);
  MIRVOK_TRY_ASSIGN(auto volume, realtime_level2_volume_for_id(access, site, volume_id));
  const MonoTime stored = access.clock().monotonic_now();
  RealtimeLevel2Volume copy = volume;
  (void)memo.with([&](auto& map) {
    // Each store clears stale entries of all sites, which keeps the map from growing with old
    // numbers.
    std::erase_if(map, [&](const auto& entry) { return !memo_fresh(stored, entry.second.second); });
    map.insert_or_assign(key, std::make_pair(std::move(copy), stored));
  });
  return volume;
}

// Returns the volume and whether its numbers came from the cache; the caller uses that flag to
// decide on a second pass.
Result<std::pair<RealtimeLevel2Volume, bool>, DataSourceError> resolve_latest_realtime_volume(
    DataAccess& access, std::string_view upper_site) {
  const std::string site(upper_site);
  const std::string& bucket = access.settings().realtime_chunk_bucket;
  auto& state = access.realtime_state();
  MIRVOK_TRY_ASSIGN(auto numbers, volume_ids(access, site));
  const auto& [ids, from_cache] = numbers;
  if (ids.empty()) return fail(DataSourceError::no_objects(bucket, site_prefix(site)));
  const RingCandidates ring = realtime_ring_candidates(ids);

  std::optional<RealtimeLevel2Volume> best;
  std::optional<DataSourceError> first_failure;
  for (uint16_t id : ring.candidates) {
    std::optional<RealtimeLevel2Volume> volume = completed_lookup(access, site, id);
    if (!volume) {
      auto read = realtime_level2_volume_for_id_memoized(access, site, id);
      if (!read) {
        // One unreadable candidate does not end the search; its error matters only if none can be
        // read.
        if (!first_failure) first_failure = std::move(read).error();
        continue;
      }
      realtime::insert_completed(state.completed, *read);
      volume = std::move(*read);
    }
    if (!best || newer(*volume, *best)) best = std::move(volume);
  }
  if (!best) {
    auto retry = realtime_level2_volume_for_id_memoized(access, site, ring.ring_newest);
    // Candidates are never empty here, so having no best means each one failed and first_failure
    // is set.
    if (!retry) return fail(std::move(*first_failure));
    realtime::insert_completed(state.completed, *retry);
    return std::make_pair(std::move(*retry), from_cache);
  }
  if (age_seconds(access.clock().utc_now(), best->volume_time) <= YOUNG_SECONDS) {
    return std::make_pair(std::move(*best), from_cache);
  }
  // The best is stale: a newer volume may sit under a number the ring did not point at.
  auto all = list_s3_all_limited(access, bucket, site_prefix(site), true, 80);
  if (!all) return std::make_pair(std::move(*best), from_cache);
  auto newest = latest_realtime_volume_from_chunks(site, chunks_of(std::move(all->objects), 0, false));
  if (!newest) return std::make_pair(std::move(*best), from_cache);
  if (newest->complete) {
    auto confirmed = realtime_level2_volume_for_id(access, site, newest->volume_id);
    if (!confirmed) return std::make_pair(std::move(*best), from_cache);
    // The folder may have changed since the wide listing, so the comparison below uses the
    // confirmed volume.
    newest = std::move(*confirmed);
  }
  if (newest->volume_time > best->volume_time) {
    realtime::insert_completed(state.completed, *newest);
    return std::make_pair(std::move(*newest), from_cache);
  }
  return std::make_pair(std::move(*best), from_cache);
}

Result<RealtimeLevel2Volume, DataSourceError> latest_realtime_level2_volume(DataAccess& access,
                                                                            std::string_view site) {
  try {
    // Locks and cache keys use the upper-case name, so "ktlx" and "KTLX" share both.
    const std::string upper = ascii_upper(site);
    auto& state = access.realtime_state();
    // Declared before the guard so that the mutex outlives the unlock; the registry does not keep
    // it alive.
    const std::shared_ptr<std::mutex> flight = state.flights.mutex_for(upper);
    std::lock_guard hold(*flight);
    MIRVOK_TRY_ASSIGN(auto first, resolve_latest_realtime_volume(access, upper));
    // With a complete volume found through cached numbers, the next volume may already have a new
    // folder. The numbers are dropped and the search repeated, usually at the cost of one folder
    // listing; an error in that pass is returned.
    if (first.first.complete && first.second) {
      (void)state.active_ids.with([&](auto& map) { map.erase(upper); });
      MIRVOK_TRY_ASSIGN(auto again, resolve_latest_realtime_volume(access, upper));
      return std::move(again.first);
    }
    return std::move(first.first);
  } catch (const std::exception& e) {
    // A failed allocation or a cache section left abnormally: the call fails, the cache stays
    // bypassed.
    return fail(DataSourceError::io(IoErrorKind::Other, e.what()));
  }
}

}  // namespace mirvok_radar_data
