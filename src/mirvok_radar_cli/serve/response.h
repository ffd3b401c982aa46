// One request of the static file server turned into one response: the request line split into
// method and target, the target mapped onto a file or directory below the served root (never
// outside it), and the response's form on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_cli::serve {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// A regular file below the root, opened while routing so that what is sent is the file that was
// checked. `path` is the resolved path, for messages.
struct FileBody {
  Fd fd;
  std::string path;
};

struct Response {
  uint16_t status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::variant<std::string, FileBody> body;
  uint64_t content_length = 0;
  bool head_only = false;

  // "{status} {reason}: {message}\n" as plain text.
  [[nodiscard]] static Response error(uint16_t status, std::string_view message);
};

// "OK", "Moved Permanently", ...; "Internal Server Error" for any status not in the table.
[[nodiscard]] std::string_view reason_phrase(uint16_t status);

// The Content-Type of a served file by its name's extension (the whole name when it has no ".").
[[nodiscard]] std::string_view content_type(std::string_view file_name);

// "&", "<", ">" and the double quote as entities; nothing else changes.
[[nodiscard]] std::string html_escape(std::string_view text);

// A name in an index link: ASCII letters, digits and "-._~" kept, every other byte as %XX.
[[nodiscard]] std::string percent_encode(std::string_view name);

struct RequestLine {
  std::string method;
  std::string target;
};

// The first two words of the head's first line (each empty when missing).
[[nodiscard]] RequestLine parse_request_line(std::string_view head);

// The routing of one request below `root` (absolute, links resolved). Never fails: every problem
// is an error response.
[[nodiscard]] Response respond(const std::filesystem::path& root, std::string_view method, std::string_view target);

// Where the response goes: a connected socket, written without blocking beyond `stall`: the
// connection fails when the response has neither advanced 64 KiB nor reached its end within it.
struct Sink {
  int fd = -1;
  std::chrono::milliseconds stall{60000};
};

// The status line and header lines, ending with the empty line.
[[nodiscard]] std::string format_head(const Response& response);

// Puts the response on the connection: the head, then the body unless `head_only`. The first
// failure ends the writing and is returned as text.
mirvok_radar_base::Status<std::string> write_response(const Sink& sink, const Response& response);

}  // namespace mirvok_radar_cli::serve
