// The static file server's listener and connections: the start of the serve command (directory,
// listening socket, start line), the event loops that accept connections and read their request
// heads without holding a slot, the cap on responses in flight with its bounded wait and its
// share per client address, and the life of one connection (time-outs, the request head under a deadline, the response, the log).
// One request per connection.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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
  // The whole request head must arrive within this time of the connection's accept.
  std::chrono::milliseconds head_deadline{20000};
  // A head that receives nothing for this long is given up; a complete request waits at most
  // this long for a slot before it is answered 503.
  std::chrono::milliseconds read_timeout{10000};
  // A response whose client takes less than 64 KiB of it in this time (and has not ended) is
  // dropped.
  std::chrono::milliseconds send_timeout{60000};
  // A response whose client takes no byte of it for this long is dropped (looked at every tenth
  // of it, so within 1.1 times this after its last byte).
  std::chrono::milliseconds stall_timeout{10000};
  // Responses in flight (each holds a slot from routing until its connection closes).
  size_t max_connections = 32;
  // Complete requests (answered or waiting for a slot) one client address may have at once; one
  // more is answered 503 at once. 0: a quarter of max_connections, at least 1.
  size_t slots_per_address = 0;
  // Complete requests that may wait for a slot; one more is answered 503 at once.
  size_t max_waiting = 1024;
  // Connections still sending their request heads, over all loops, and from one client address.
  // A new connection past either cap sheds the oldest such head reader of its loop (of that
  // address for the second), which is answered 503.
  size_t max_head_readers = 4096;
  size_t head_readers_per_address = 1024;
  // Event-loop threads, the calling thread being the first; 0: one per processor this process
  // may run on, at most 16 and at most one per 8 descriptors it may open.
  size_t loops = 0;
  bool log = true;
  // Where log lines go, one whole line per write.
  int log_fd = STDERR_FILENO;
};

// The outcome of feeding bytes to a request head.
enum class HeadState { More, Complete, TooLong };

// A request head read piece by piece: lines up to and including their line feed, never past
// 16384 bytes in total, ending with the first empty line ("\n" or "\r\n"). Bytes after the
// empty line are not taken.
class HeadReader {
 public:
  // Takes bytes from the front of `data` (removing what it took) and says where the head stands.
  HeadState feed(std::string_view& data);
  [[nodiscard]] const std::string& text() const { return head_; }

 private:
  std::string head_;
  size_t line_start_ = 0;
};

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
