// The four capped fetch operations over the shared clients: text (16 MiB), listing text
// (32 MiB), volume bytes (256 MiB, one paused second attempt) and the HEAD existence probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/http.h"

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/access.h"
#include "mirvok_radar_data/error.h"

namespace mirvok_radar_data {

inline constexpr uint64_t TEXT_CAP = 16 * 1024 * 1024;
inline constexpr uint64_t LISTING_CAP = 32 * 1024 * 1024;
inline constexpr uint64_t VOLUME_CAP = 256 * 1024 * 1024;

enum class ClientRole { Metadata, Download };

// GET with one resend on a send failure, a 400-599 status as Http, the body under `limit`.
[[nodiscard]] mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_bytes_limited(
    DataAccess& access, ClientRole role, std::string_view url, uint64_t limit, std::string_view label);

// Metadata client, "text resource", 16 MiB.
[[nodiscard]] mirvok_radar_base::Result<std::string, DataSourceError> fetch_text(DataAccess& access,
                                                                                std::string_view url);
// Download client, "listing", 32 MiB.
[[nodiscard]] mirvok_radar_base::Result<std::string, DataSourceError> fetch_listing_text(DataAccess& access,
                                                                                        std::string_view url);
// Download client, "volume", 256 MiB; after a time-out, body or decode failure one more attempt
// follows the retry pause.
[[nodiscard]] mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_volume_bytes(
    DataAccess& access, std::string_view url);
// The same under `limit` bytes (the smaller of it and the volume cap), the body named `label`
// in the cap message.
[[nodiscard]] mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_volume_bytes_limited(
    DataAccess& access, std::string_view url, uint64_t limit, std::string_view label);
// HEAD on the metadata client, never retried: 2xx true; 404, 410 and other non-error statuses
// false; other 400-599 an Http status failure.
[[nodiscard]] mirvok_radar_base::Result<bool, DataSourceError> url_exists(DataAccess& access, std::string_view url);

// The same over the process-wide instance.
[[nodiscard]] inline mirvok_radar_base::Result<std::string, DataSourceError> fetch_text(std::string_view url) {
  return fetch_text(default_data_access(), url);
}
[[nodiscard]] inline mirvok_radar_base::Result<std::string, DataSourceError> fetch_listing_text(std::string_view url) {
  return fetch_listing_text(default_data_access(), url);
}
[[nodiscard]] inline mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_volume_bytes(
    std::string_view url) {
  return fetch_volume_bytes(default_data_access(), url);
}
[[nodiscard]] inline mirvok_radar_base::Result<bool, DataSourceError> url_exists(std::string_view url) {
  return url_exists(default_data_access(), url);
}

}  // namespace mirvok_radar_data
