// The static file server's listener and connections: the start of the serve command (directory,
// listening socket, start line), the accept loop with its cap on connections in flight, and the
// life of one connection (time-outs, the request head under a deadline, the response, the log).
// One request per connection; every connection runs on a thread of its own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/cmdline/inspect_args.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/serve/response.h"

namespace mirvok_radar_cli::serve {

struct ServeConfig {
  // Stop after this many accepted connections (0 and 1 both stop after the first).
  std::optional<uint64_t> max_requests;
  // The served directory, absolute with every link resolved.
  std::filesystem::path root;
  // The whole request head must arrive within this time of the connection's start.
  std::chrono::milliseconds head_deadline{20000};
  // A single read of the head waits at most this long.
  std::chrono::milliseconds read_timeout{10000};
  // A response that advances less than 64 KiB in this time (and has not ended) is dropped.
  std::chrono::milliseconds send_timeout{60000};
  size_t max_connections = 32;
  bool log = true;
  // Where log lines go, one whole line per write.
  int log_fd = STDERR_FILENO;
  // Tests: when set, called in place of starting a connection thread; an error it returns is
  // handled as a thread that could not be started.
  std::function<std::error_code()> refuse_thread;
};

// A read failure of the request head: a time-out (of one read or of the whole head) or another
// error, with its text.
struct ReadError {
  bool timed_out = false;
  std::string text;
};

// The read side of one connection: reads of at most 8192 bytes that fail once the deadline has
// passed, each waiting at most `read_timeout` and never past the deadline. The socket is borrowed.
class DeadlineReader {
 public:
  DeadlineReader(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds read_timeout)
      : fd_(fd), deadline_(deadline), read_timeout_(read_timeout) {}

  mirvok_radar_base::Result<size_t, ReadError> read(std::span<char> buffer);

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds read_timeout_;
};

// The request head, up to and including its empty line, read through an 8192-byte buffer and
// limited to 16384 bytes; valid UTF-8.
mirvok_radar_base::Result<std::string, ReadError> read_head(DeadlineReader& reader);

// A listening TCP socket on `bind` ("127.0.0.1:8080", "[::1]:0", or a host name and port),
// not inherited by child processes, with the local address reusable at once and a backlog of 128.
mirvok_radar_base::Result<Fd, CliError> listen_on(std::string_view bind);

// The socket's local address as "127.0.0.1:8080" or "[::1]:8080"; empty when it cannot be read.
[[nodiscard]] std::string local_address(int fd);

// Accepts and serves connections until `max_requests` have been accepted (never without it),
// then waits for every connection to finish and closes the listener.
void serve(Fd listener, const ServeConfig& config);

// The serve command: checks the directory, listens on `args.bind`, writes the start line to
// `out` and serves. The time-outs come from `config`; the rest is set from `args`.
mirvok_radar_base::Status<CliError> run(const ServeArgs& args, mirvok_radar_base::TextOut& out,
                                        ServeConfig config = {});

}  // namespace mirvok_radar_cli::serve
