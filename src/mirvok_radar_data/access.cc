/*
 * Holds the access settings and hands out HTTP clients that are built on demand. Both client
 * methods go through shared_http_client with their own cell and total time-out, so the two clients
 * differ in that limit alone. The cell's lock guards the handle but is not held during a build, so
 * a slow build does not block other callers.
 */
#include "mirvok_radar_data/access.h"

#include "mirvok_radar_data/realtime_state.h"

namespace mirvok_radar_data {

DataAccess::DataAccess(DataAccessSettings settings, std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : system_clock()),
      realtime_(std::make_unique<realtime::RealtimeState>()) {}

// Defaulted here because the header only forward-declares RealtimeState, and unique_ptr needs the
// complete type to delete it.
DataAccess::~DataAccess() = default;

mirvok_radar_base::Result<HttpClientHandle, DataSourceError> shared_http_client(
    ClientCell& cell, const DataAccessSettings& settings, std::chrono::milliseconds total_timeout) {
  {
    std::lock_guard hold(cell.lock);
    if (cell.client) return cell.client;
  }
  HttpClientOptions options;
  options.user_agent = settings.user_agent;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = total_timeout;
  options.pool_idle_timeout = settings.pool_idle_timeout;
  options.extra_trust_anchor_pem = settings.extra_trust_anchor_pem;
  options.stall_min_bytes_per_second = settings.stall_min_bytes_per_second;
  options.stall_window = settings.stall_window;
  MIRVOK_TRY_ASSIGN(auto built, HttpClient::build(options));
  std::lock_guard hold(cell.lock);
  // Checked again because another thread may have filled the cell while the lock was free.
  if (!cell.client) cell.client = std::move(built);
  return cell.client;
}

mirvok_radar_base::Result<HttpClientHandle, DataSourceError> DataAccess::metadata_http_client() {
  return shared_http_client(metadata_cell_, settings_, settings_.metadata_total_timeout);
}

mirvok_radar_base::Result<HttpClientHandle, DataSourceError> DataAccess::download_http_client() {
  return shared_http_client(download_cell_, settings_, settings_.download_total_timeout);
}

DataAccess& default_data_access() {
  static DataAccess access;
  return access;
}

}  // namespace mirvok_radar_data
