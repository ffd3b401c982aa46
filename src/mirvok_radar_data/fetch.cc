/*
 * Turns a URL into capped bytes, lossily decoded text or a yes/no answer, using one of the two
 * HTTP clients that DataAccess hands out. GETs go through fetch_bytes_limited, which sets up the
 * request and its body cap and leaves a single resend to send_with_retry. The text and listing
 * fetches decode its result, and the volume fetch wraps it in a second, paused attempt. url_exists
 * stays outside that path and sends its HEAD directly.
 */
#include "mirvok_radar_data/fetch.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_data {
namespace {

mirvok_radar_base::Result<HttpClientHandle, DataSourceError> client_for(DataAccess& access, ClientRole role) {
  return role == ClientRole::Metadata ? access.metadata_http_client() : access.download_http_client();
}

// A pause that resumes for the remaining time when a signal interrupts it.
void pause_for(std::chrono::milliseconds ms) {
  // nanosleep wants less than a billion nanoseconds, so 1,300 ms becomes 1 s and 300,000,000 ns.
  timespec left{static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_bytes_limited(
    DataAccess& access, ClientRole role, std::string_view url, uint64_t limit, std::string_view label) {
  MIRVOK_TRY_ASSIGN(auto client, client_for(access, role));
  HttpRequest request;
  request.url = std::string(url);
  BodyLimits limits;
  limits.limit = limit;
  limits.label = std::string(label);
  MIRVOK_TRY_ASSIGN(auto response, send_with_retry(*client, request, limits));
  return std::move(response.body);
}

mirvok_radar_base::Result<std::string, DataSourceError> fetch_text(DataAccess& access, std::string_view url) {
  MIRVOK_TRY_ASSIGN(auto body, fetch_bytes_limited(access, ClientRole::Metadata, url, TEXT_CAP, "text resource"));
  return mirvok_radar_base::utf8_lossy(body.span());
}

mirvok_radar_base::Result<std::string, DataSourceError> fetch_listing_text(DataAccess& access, std::string_view url) {
  MIRVOK_TRY_ASSIGN(auto body, fetch_bytes_limited(access, ClientRole::Download, url, LISTING_CAP, "listing"));
  return mirvok_radar_base::utf8_lossy(body.span());
}

mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_volume_bytes(DataAccess& access,
                                                                                     std::string_view url) {
  return fetch_volume_bytes_limited(access, url, VOLUME_CAP, "volume");
}

mirvok_radar_base::Result<ByteBuffer, DataSourceError> fetch_volume_bytes_limited(DataAccess& access,
                                                                                  std::string_view url, uint64_t limit,
                                                                                  std::string_view label) {
  limit = std::min(limit, VOLUME_CAP);
  auto first = fetch_bytes_limited(access, ClientRole::Download, url, limit, label);
  if (first) return first;
  const DataSourceError& e = first.error();
  // An over-cap body is an Io error, so it leaves here without a second download.
  if (e.kind != DataSourceErrorKind::Http || !e.http) return first;
  const HttpFailureKind k = e.http->kind;
  // A plain Timeout was already resent once inside send_with_retry, so a silent server can see
  // four requests in all; a Body failure was not, so it makes two.
  if (k != HttpFailureKind::Timeout && k != HttpFailureKind::Body && k != HttpFailureKind::Decode) return first;
  pause_for(access.settings().volume_retry_pause);
  return fetch_bytes_limited(access, ClientRole::Download, url, limit, label);
}

mirvok_radar_base::Result<bool, DataSourceError> url_exists(DataAccess& access, std::string_view url) {
  MIRVOK_TRY_ASSIGN(auto client, access.metadata_http_client());
  HttpRequest request;
  request.method = "HEAD";
  request.url = std::string(url);
  BodyLimits limits;
  // With this on, send would turn a 404 into an error before it could be read as false.
  limits.fail_on_status = false;
  MIRVOK_TRY_ASSIGN(auto response, client->send(request, limits));
  const uint16_t s = response.status;
  if (s >= 200 && s <= 299) return true;
  if (s == 404 || s == 410) return false;
  if (s >= 400 && s <= 599) return mirvok_radar_base::fail(status_error(s, response.reason, url));
  return false;
}

}  // namespace mirvok_radar_data
