// One request of the static file server turned into one response: the request line split into
// method and target, the target mapped onto a file or directory below the served root (never
// outside it), and the response's form on the wire.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_cli::serve {

// The system's text for an errno value.
[[nodiscard]] inline std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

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

// The status line and header lines, ending with the empty line.
[[nodiscard]] std::string format_head(const Response& response);

// Puts a response on a connection in steps: the head, then the body unless `head_only`; a file
// body goes from the page cache to the socket (sendfile), never past `content_length`. On a
// non-blocking socket each step sends what the socket takes now.
class ResponseWriter {
 public:
  enum class Progress {
    Done,     // everything is sent
    Blocked,  // the socket takes no more now
    More,     // the step's byte budget is spent; call again
  };

  explicit ResponseWriter(Response response);

  // Sends at most about `budget` bytes and adds what went out to `sent`. The first failure ends
  // the writing and is returned as text.
  mirvok_radar_base::Result<Progress, std::string> send(int fd, uint64_t budget, uint64_t& sent);

  [[nodiscard]] const Response& response() const { return response_; }

 private:
  Response response_;
  std::string head_;
  size_t head_sent_ = 0;
  size_t bytes_sent_ = 0;  // of an in-memory body
  uint64_t file_left_ = 0;
  off_t file_offset_ = 0;
};

}  // namespace mirvok_radar_cli::serve
