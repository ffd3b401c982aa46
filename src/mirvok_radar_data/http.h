// The HTTP/1.1 + TLS client over libcurl: connection pool shared by every caller of one client,
// http and https only (also on redirects, at most 10), peers always verified, bodies read under
// a byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_data/error.h"

namespace mirvok_radar_data {

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{25'000};
  std::chrono::seconds pool_idle_timeout{15};
  // PEM certificates trusted beside the TLS layer's default roots; empty for none.
  std::string extra_trust_anchor_pem;
  // A transfer that moves fewer than `stall_min_bytes_per_second` on average over
  // `stall_window` (from its start, answer wait included) ends as stalled; 0 in either: no check.
  uint64_t stall_min_bytes_per_second = 0;
  std::chrono::seconds stall_window{0};
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent for POST
};

// How much of an answer is read.
struct BodyLimits {
  uint64_t limit = std::numeric_limits<uint64_t>::max();  // body bytes kept at most
  std::string label = "body";                              // names the body in the cap message
  // A 400-599 answer ends the exchange as a Status failure before its body is read.
  bool fail_on_status = true;
};

// A growing byte buffer on malloc/realloc: large buffers grow by remapping their pages rather
// than copying and touching fresh memory, which a 256 MiB body would pay for twice.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  [[nodiscard]] const std::byte* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const std::byte> span() const { return {data_, size_}; }
  operator std::span<const std::byte>() const { return span(); }
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  [[nodiscard]] std::vector<std::byte> to_vector() const { return {data_, data_ + size_}; }
  // Grows by doubling, but not past `ceiling` unless the bytes need it. False when memory runs
  // out; the buffer is unchanged then.
  [[nodiscard]] bool append(const void* bytes, size_t n, size_t ceiling = SIZE_MAX);
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct HttpResponse {
  uint16_t status = 0;
  std::string reason;        // the status line's reason phrase
  std::string content_type;  // as sent, empty when absent
  ByteBuffer body;
};

class HttpClient;
using HttpClientHandle = std::shared_ptr<const HttpClient>;

class HttpClient {
 public:
  // A Builder failure when the options cannot be honoured (an unreadable trust anchor).
  [[nodiscard]] static mirvok_radar_base::Result<HttpClientHandle, DataSourceError> build(
      const HttpClientOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, no resend. Failures: Http (every kind), or Io for a body over the cap,
  // declared (refused before any of it is read) or actual.
  [[nodiscard]] mirvok_radar_base::Result<HttpResponse, DataSourceError> send(const HttpRequest& request,
                                                                              const BodyLimits& limits) const;

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

  struct Impl;

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// A failure that happened before any answer arrived: connection, time-out, redirect or
// request building; such a send is made once more. A stalled transfer is not: its peer took the
// connection and then fell silent for a whole stall window.
[[nodiscard]] bool is_send_failure(const DataSourceError& e);

// `send`, and once more at once when the first send fails to be sent (`is_send_failure`);
// status, body and cap failures are returned unchanged.
[[nodiscard]] mirvok_radar_base::Result<HttpResponse, DataSourceError> send_with_retry(
    const HttpClient& client, const HttpRequest& request, const BodyLimits& limits);

// The Status failure of a 400-599 answer.
[[nodiscard]] DataSourceError status_error(uint16_t status, std::string_view reason, std::string_view url);

// The body as text, each malformed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string body_text(const HttpResponse& response);

}  // namespace mirvok_radar_data
