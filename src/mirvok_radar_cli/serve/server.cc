#include "mirvok_radar_cli/serve/server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli::serve {

namespace fs = std::filesystem;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t READ_PIECE = 8192;
constexpr size_t HEAD_LIMIT = 16384;
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);
constexpr auto ACCEPT_LOG_INTERVAL = std::chrono::seconds(1);

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

void log_line(int fd, const std::string& line) {
  // One write per line, so lines of different connections do not interleave.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

timeval as_timeval(std::chrono::microseconds us) {
  us = std::max(us, std::chrono::microseconds(1));
  return timeval{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

bool set_timeout(int fd, int option, std::chrono::microseconds us) {
  const timeval tv = as_timeval(us);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    if (::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host) == nullptr) return {};
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host) == nullptr) return {};
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return {};
}

std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return address_text(addr);
}

// Connections in flight, shared by the accepting thread and the connection threads.
struct Slots {
  std::mutex mutex;
  std::condition_variable freed;
  size_t in_flight = 0;
  uint64_t released = 0;  // slots given back so far

  void take(size_t cap) {
    std::unique_lock lock(mutex);
    freed.wait(lock, [&] { return in_flight < cap; });
    ++in_flight;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex);
      --in_flight;
      ++released;
    }
    freed.notify_one();
  }
  // Waits until a connection ends or the time has passed.
  void wait_release(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex);
    const uint64_t seen = released;
    freed.wait_for(lock, most, [&] { return released != seen; });
  }
};

// The head bytes through one 8192-byte buffer, line by line.
class LineReader {
 public:
  explicit LineReader(DeadlineReader& reader) : reader_(reader) {}

  // Appends one line (up to and including its line feed, never past `limit` bytes in `out`);
  // the number of bytes appended, 0 at the end of the stream.
  Result<size_t, ReadError> read_line(std::string& out, size_t limit) {
    size_t appended = 0;
    while (out.size() < limit) {
      if (pos_ == end_) {
        auto n = reader_.read(buffer_);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return appended;
        pos_ = 0;
        end_ = *n;
      }
      const size_t room = std::min(end_ - pos_, limit - out.size());
      const std::string_view avail(buffer_.data() + pos_, room);
      const size_t lf = avail.find('\n');
      const size_t take = lf == std::string_view::npos ? room : lf + 1;
      out.append(avail.substr(0, take));
      pos_ += take;
      appended += take;
      if (lf != std::string_view::npos) break;
    }
    return appended;
  }

 private:
  DeadlineReader& reader_;
  std::array<char, READ_PIECE> buffer_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Closes the connection so that what it sent last reaches the client: the write side is shut
// first and request bytes already received are read away, since closing a socket with unread
// input makes the system reset the connection.
void close_connection(Fd& sock) {
  ::shutdown(sock.get(), SHUT_WR);
  std::array<char, 4096> sink{};
  for (size_t drained = 0; drained < 65536;) {
    const ssize_t n = ::recv(sock.get(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  sock.reset();
}

void handle_connection(Fd sock, const ServeConfig& config) {
  const auto started = Clock::now();
  // A file body goes out through sendfile, which cannot be told not to raise SIGPIPE when the
  // client has gone: the signal is blocked on this thread, stays pending on it and ends with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const auto log = [&](const std::string& line) {
    if (config.log) log_line(config.log_fd, line);
  };
  if (!set_timeout(sock.get(), SO_RCVTIMEO, config.read_timeout) ||
      !set_timeout(sock.get(), SO_SNDTIMEO, config.send_timeout)) {
    const int error = errno;
    sock.reset();
    log(fmt::format("serve: {}\n", os_text(error)));
    return;
  }
  const std::string peer = peer_address(sock.get());
  DeadlineReader reader(sock.get(), started + config.head_deadline, config.read_timeout);
  auto head = read_head(reader);

  Response response;
  if (!head) {
    response = head.error().timed_out ? Response::error(408, "the request head was not sent in time")
                                      : Response::error(400, fmt::format("bad request: {}", head.error().text));
  } else {
    const auto line = parse_request_line(*head);
    response = respond(config.root, line.method, line.target);
    log(fmt::format("{} {} {} {} {}\n", peer, mirvok_radar_base::terminal_safe(line.method),
                    mirvok_radar_base::terminal_safe(line.target), response.status, response.content_length));
  }
  auto written = write_response(Sink{sock.get(), config.send_timeout}, response);
  response = Response{};  // closes an opened file
  close_connection(sock);
  if (!written) log(fmt::format("serve: {}\n", mirvok_radar_base::terminal_safe(written.error())));
}

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Lets the server open as many descriptors as the system allows this process.
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// A port number of up to five decimal digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Binds one address; the error text of a failed attempt.
Result<Fd, std::string> bind_one(const sockaddr* addr, socklen_t len) {
  Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(os_text(errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(os_text(errno));
  if (::bind(fd.get(), addr, len) != 0) return fail(os_text(errno));
  if (::listen(fd.get(), 128) != 0) return fail(os_text(errno));
  return fd;
}

}  // namespace

Result<size_t, ReadError> DeadlineReader::read(std::span<char> buffer) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return fail(ReadError{true, "the request head took too long"});
    if (!set_timeout(fd_, SO_RCVTIMEO, std::min<std::chrono::microseconds>(left, read_timeout_))) {
      return fail(ReadError{false, os_text(errno)});
    }
    const ssize_t n = ::recv(fd_, buffer.data(), std::min(buffer.size(), READ_PIECE), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ReadError{true, os_text(errno)});
    return fail(ReadError{false, os_text(errno)});
  }
}

Result<std::string, ReadError> read_head(DeadlineReader& reader) {
  LineReader lines(reader);
  std::string head;
  for (;;) {
    const size_t start = head.size();
    MIRVOK_TRY_ASSIGN(const size_t n, lines.read_line(head, HEAD_LIMIT));
    if (n == 0) return fail(ReadError{false, "connection closed before the request ended"});
    const std::string_view line = std::string_view(head).substr(start);
    if (line == "\n" || line == "\r\n") break;
    if (head.size() > HEAD_LIMIT - 1) return fail(ReadError{false, "request head too long"});
  }
  if (!mirvok_radar_base::is_valid_utf8(head)) return fail(ReadError{false, "request head is not UTF-8"});
  return head;
}

std::string local_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return address_text(addr);
}

Result<Fd, CliError> listen_on(std::string_view bind) {
  const auto refuse = [&](std::string_view why) {
    return fail(CliError::of(CliError::Kind::Failed, fmt::format("cannot listen on {}: {}", bind, why)));
  };
  std::string host;
  std::string_view port_text;
  bool bracketed = false;
  if (bind.starts_with('[')) {
    const size_t close = bind.find("]:");
    if (close == std::string_view::npos) return refuse("invalid socket address");
    host = std::string(bind.substr(1, close - 1));
    port_text = bind.substr(close + 2);
    bracketed = true;
  } else {
    const size_t colon = bind.rfind(':');
    if (colon == std::string_view::npos) return refuse("invalid socket address");
    host = std::string(bind.substr(0, colon));
    port_text = bind.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return refuse("invalid port value");

  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (!bracketed && ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    auto fd = bind_one(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (!fd) return refuse(fd.error());
    return std::move(*fd);
  }
  if (bracketed && ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    auto fd = bind_one(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    if (!fd) return refuse(fd.error());
    return std::move(*fd);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service(port_text);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return refuse(rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc));
  }
  std::string last = "could not resolve to any addresses";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fd = bind_one(a->ai_addr, a->ai_addrlen);
    if (fd) {
      ::freeaddrinfo(found);
      return std::move(*fd);
    }
    last = fd.error();
  }
  ::freeaddrinfo(found);
  return refuse(last);
}

void serve(Fd listener, const ServeConfig& config) {
  const auto slots = std::make_shared<Slots>();
  const size_t cap = std::max<size_t>(config.max_connections, 1);
  std::vector<Worker> workers;
  uint64_t accepted = 0;
  // Failed accepts come in bursts (above all when descriptors run out): an error is logged
  // again only when it differs from the last one logged or a second has passed.
  int logged_error = 0;
  Clock::time_point logged_at{};
  const auto log = [&](const std::string& line) {
    if (config.log) log_line(config.log_fd, line);
  };
  for (;;) {
    Fd sock(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!sock.valid()) {
      const int error = errno;
      if (error == EINTR) continue;
      const auto now = Clock::now();
      if (error != logged_error || now - logged_at >= ACCEPT_LOG_INTERVAL) {
        log(fmt::format("serve: accept failed: {}\n", os_text(error)));
        logged_error = error;
        logged_at = now;
      }
      // Out of descriptors the pending connection stays queued: wait for a connection to end
      // (which gives one back), at most the back-off time.
      if (out_of_descriptors(error)) slots->wait_release(ACCEPT_BACKOFF);
      continue;
    }
    slots->take(cap);

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::error_code refused = config.refuse_thread ? config.refuse_thread() : std::error_code();
    if (!refused) {
      try {
        std::thread thread([sock = std::move(sock), &config, slots, done]() mutable {
          handle_connection(std::move(sock), config);
          slots->give_back();
          done->store(true, std::memory_order_release);
        });
        workers.push_back(Worker{std::move(thread), std::move(done)});
      } catch (const std::system_error& e) {
        refused = e.code();
      }
    }
    if (refused) {
      // The connection is closed: by the dropped closure when the thread could not be created,
      // here when no start was tried.
      sock.reset();
      slots->give_back();
      log(fmt::format("serve: cannot start a connection thread: {}\n", refused.message()));
    }

    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load(std::memory_order_acquire)) return false;
      w.thread.join();
      return true;
    });
    ++accepted;
    if (config.max_requests && accepted >= *config.max_requests) break;
  }
  for (Worker& w : workers) w.thread.join();
  listener.reset();
}

Status<CliError> run(const ServeArgs& args, mirvok_radar_base::TextOut& out, ServeConfig config) {
  raise_file_limit();
  char* real = ::realpath(args.dir.c_str(), nullptr);
  if (real == nullptr) return fail(CliError::io_error(args.dir.string(), std::error_code(errno, std::system_category())));
  const fs::path root(real);
  std::free(real);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(CliError::file(args.dir.string(), fmt::format("{} is not a directory", root.string())));
  }
  MIRVOK_TRY_ASSIGN(Fd listener, listen_on(args.bind));

  const auto& name = root.native();
  const std::string line = fmt::format("serving {} at http://{}/ (Ctrl+C to stop)\n",
                                       mirvok_radar_base::utf8_lossy(std::as_bytes(std::span(name.data(), name.size()))),
                                       local_address(listener.get()));
  auto written = out.write(line);
  if (written) written = out.flush();
  if (!written) {
    CliError e;
    e.kind = CliError::Kind::Output;
    e.io = written.error();
    return fail(std::move(e));
  }

  config.root = root;
  config.max_requests = args.max_requests;
  config.max_connections = std::max<size_t>(args.max_connections, 1);
  serve(std::move(listener), config);
  return {};
}

}  // namespace mirvok_radar_cli::serve
