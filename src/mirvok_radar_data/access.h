// DataAccess: one set of data-access settings with its two shared HTTP clients (built on first
// use, kept for the object's life) and the process state of the real-time search. The
// process-wide instance uses the built-in settings; tests make their own against loopback.
#pragma once

#include <memory>
#include <mutex>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/error.h"
#include "mirvok_radar_data/http.h"
#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_data {

namespace realtime {
struct RealtimeState;
}

// A once-filled client cell: empty until the first successful build, never replaced.
struct ClientCell {
  std::mutex lock;
  HttpClientHandle client;
};

class DataAccess {
 public:
  explicit DataAccess(DataAccessSettings settings = {}, std::shared_ptr<const Clock> clock = system_clock());
  ~DataAccess();
  DataAccess(const DataAccess&) = delete;
  DataAccess& operator=(const DataAccess&) = delete;

  [[nodiscard]] const DataAccessSettings& settings() const { return settings_; }
  [[nodiscard]] const Clock& clock() const { return *clock_; }

  // 25 s total: texts, existence probes, bucket listings.
  [[nodiscard]] mirvok_radar_base::Result<HttpClientHandle, DataSourceError> metadata_http_client();
  // 180 s total: listing texts and volumes.
  [[nodiscard]] mirvok_radar_base::Result<HttpClientHandle, DataSourceError> download_http_client();

  [[nodiscard]] realtime::RealtimeState& realtime_state() { return *realtime_; }

 private:
  DataAccessSettings settings_;
  std::shared_ptr<const Clock> clock_;
  ClientCell metadata_cell_;
  ClientCell download_cell_;
  std::unique_ptr<realtime::RealtimeState> realtime_;
};

// The process-wide instance with the built-in settings, made on first use.
[[nodiscard]] DataAccess& default_data_access();

// The client held in `cell`, built from `settings` with `total_timeout` when the cell is empty.
// Concurrent first callers may each build one; the first stored is the one every caller gets.
// A failed build leaves the cell empty.
[[nodiscard]] mirvok_radar_base::Result<HttpClientHandle, DataSourceError> shared_http_client(
    ClientCell& cell, const DataAccessSettings& settings, std::chrono::milliseconds total_timeout);

}  // namespace mirvok_radar_data
