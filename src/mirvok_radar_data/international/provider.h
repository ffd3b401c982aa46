// The international provider contract: the sites and frame plans every provider returns, the
// optional recent and archive faces, the lock-guarded site cache, the registry in its fixed
// order, and the rule that finds a frame's UTC time in its identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data::international {

// Every provider operation fails with one plain message text.
template <class T>
using IntlResult = mirvok_radar_base::Result<T, std::string>;

struct IntlSite {
  std::string id;
  std::string name;
  std::optional<float> latitude;
  std::optional<float> longitude;
  const char* provider = "";
  const char* country = "";
  friend bool operator==(const IntlSite& a, const IntlSite& b) {
    return a.id == b.id && a.name == b.name && a.latitude == b.latitude && a.longitude == b.longitude &&
           std::string_view(a.provider) == b.provider && std::string_view(a.country) == b.country;
  }
};

struct FramePlan {
  std::string identity;
  std::vector<std::string> urls;
  // True: the files are parts of one scan, merged by the caller; false: each is a whole volume.
  bool merge = false;
  friend bool operator==(const FramePlan&, const FramePlan&) = default;
};

// The optional site list of a provider behind its own lock; the lock is never held across a
// request, so two racing fills both list and the later store wins.
class SiteCache {
 public:
  [[nodiscard]] std::optional<std::vector<IntlSite>> get() const;
  void store(const std::vector<IntlSite>& sites);
  // The cached list, or the list `build` makes (stored when it succeeds).
  [[nodiscard]] IntlResult<std::vector<IntlSite>> get_or_fill(
      const std::function<IntlResult<std::vector<IntlSite>>()>& build);

 private:
  mutable std::mutex lock_;
  std::optional<std::vector<IntlSite>> sites_;
};

struct ArchiveProgress {
  uint64_t steps_done = 0;
  uint64_t steps_total = 0;
  uint64_t plans_found = 0;
  uint64_t requests_made = 0;
  friend bool operator==(const ArchiveProgress&, const ArchiveProgress&) = default;
};

// Set by another thread to stop an archive walk at its next check.
using CancelFlag = std::atomic<bool>;
using ProgressFn = std::function<void(const ArchiveProgress&)>;

class RecentFrames {
 public:
  virtual ~RecentFrames() = default;
  [[nodiscard]] virtual IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site,
                                                                         uint64_t count) const = 0;
};

class ArchiveFrames {
 public:
  virtual ~ArchiveFrames() = default;
  [[nodiscard]] virtual IntlResult<std::vector<FramePlan>> day_plans(std::string_view site,
                                                                     date::year_month_day day) const;
  [[nodiscard]] virtual IntlResult<std::vector<FramePlan>> day_plans_with_progress(
      std::string_view site, date::year_month_day day, const CancelFlag& cancel,
      const ProgressFn& progress) const = 0;
  [[nodiscard]] virtual IntlResult<std::vector<FramePlan>> window_plans(std::string_view site, UtcTime start,
                                                                        UtcTime end, uint64_t limit) const = 0;
};

class IntlProvider {
 public:
  virtual ~IntlProvider() = default;
  [[nodiscard]] virtual const char* id() const = 0;
  [[nodiscard]] virtual const char* label() const = 0;
  [[nodiscard]] virtual const char* country() const = 0;
  [[nodiscard]] virtual IntlResult<std::vector<IntlSite>> list_sites() const = 0;
  [[nodiscard]] virtual IntlResult<FramePlan> latest(std::string_view site) const = 0;
  // `recent_frames` of the recent face; a provider without one gives its latest frame alone.
  [[nodiscard]] virtual IntlResult<std::vector<FramePlan>> recent(std::string_view site, uint64_t count) const;
  [[nodiscard]] virtual const RecentFrames* recent_source() const = 0;
  [[nodiscard]] bool supports_recent() const { return recent_source() != nullptr; }
  [[nodiscard]] virtual const ArchiveFrames* archive_source() const = 0;
  [[nodiscard]] bool supports_archive() const { return archive_source() != nullptr; }
  [[nodiscard]] virtual std::vector<IntlSite> static_sites() const = 0;
};

using ProviderList = std::vector<std::unique_ptr<IntlProvider>>;

// New provider objects, with empty caches, in registry order, over `access`.
[[nodiscard]] ProviderList intl_providers(DataAccess& access);
[[nodiscard]] ProviderList intl_providers();

// The first provider whose id equals `name` with its ASCII letters lower-cased; none otherwise.
[[nodiscard]] const IntlProvider* find_provider(const ProviderList& providers, std::string_view name);
// The ids in registry order joined by ", ".
[[nodiscard]] std::string provider_ids(const ProviderList& providers);

// The UTC time an identity carries: the first run of at least 8 digits not preceded by a digit
// whose first 8 digits are a valid date, with HHMM (12-13 digits), HHMMSS (14 or more) or, for
// exactly 8 digits followed by '-', 'T' or '_', the time of the next digit run.
[[nodiscard]] std::optional<UtcTime> identity_time(std::string_view identity);

// Sorts sites stably by their id read as an unsigned 32-bit decimal (optional '+'); other ids
// take the largest key and follow the numeric ones.
void sort_sites_by_numeric_id(std::vector<IntlSite>& sites);
[[nodiscard]] uint32_t numeric_site_key(std::string_view id);

// 64-bit FNV-1a over the texts joined by line feeds.
[[nodiscard]] uint64_t fnv1a64_joined(const std::vector<std::string>& texts);

}  // namespace mirvok_radar_data::international
