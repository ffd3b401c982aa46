// The process state of the newest real-time volume search: the per-site lock registry and the
// three caches, each behind its own lock. A cache whose locked section was left by an exception
// is bypassed from then on (lookups miss, stores are skipped), so a half-changed cache is never
// read; the site locks go on working.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_data/realtime.h"
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data::realtime {

// Locks by key; the registry holds weak references only, so a lock lives while a caller holds it.
class KeyedMutexes {
 public:
  [[nodiscard]] std::shared_ptr<std::mutex> mutex_for(const std::string& key);
  [[nodiscard]] size_t entries();

 private:
  std::mutex registry_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// A map behind a lock with the bypass mark. `fault_hook`, when set, runs inside every locked
// section: the tests make it throw to leave a section abnormally.
template <class Map>
class GuardedCache {
 public:
  // Runs `f(map)` under the lock; false when the cache is bypassed (f does not run).
  template <class F>
  bool with(F&& f) {
    std::lock_guard hold(lock_);
    if (bypassed_) return false;
    try {
      if (fault_hook) fault_hook();
      f(map_);
    } catch (...) {
      bypassed_ = true;
      throw;
    }
    return true;
  }
  [[nodiscard]] bool bypassed() {
    std::lock_guard hold(lock_);
    return bypassed_;
  }
  std::function<void()> fault_hook;

 private:
  std::mutex lock_;
  bool bypassed_ = false;
  Map map_;
};

// Site: the sorted volume numbers and the monotonic time they were stored.
using ActiveIdsCache = GuardedCache<std::map<std::string, std::pair<std::vector<uint16_t>, MonoTime>>>;
// Site: complete volumes sorted by volume time, at most 8.
using CompletedVolumeCache = GuardedCache<std::map<std::string, std::vector<RealtimeLevel2Volume>>>;
// (site, number): the folder's volume and the monotonic time it was stored.
using LiveVolumeListingCache =
    GuardedCache<std::map<std::pair<std::string, uint16_t>, std::pair<RealtimeLevel2Volume, MonoTime>>>;

inline constexpr size_t COMPLETED_PER_SITE = 8;

// Stores a complete volume (others are dropped): replaces one of the same number and time,
// keeps the list sorted by volume time and drops the oldest beyond 8.
void insert_completed(CompletedVolumeCache& cache, RealtimeLevel2Volume volume);

struct RealtimeState {
  KeyedMutexes flights;
  ActiveIdsCache active_ids;
  CompletedVolumeCache completed;
  LiveVolumeListingCache live;
};

}  // namespace mirvok_radar_data::realtime
