#include "mirvok_radar_cli/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/open.h"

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

constexpr auto WRITE_BUDGET = uint64_t{4} << 20;  // bytes one connection sends before others get a turn
constexpr uint64_t PROGRESS_BYTES = 64 * 1024;
constexpr int ACCEPT_BATCH = 64;
constexpr std::string_view BUSY = "the server is busy";
constexpr std::string_view SHED = "too many connections are still sending their request heads";
constexpr std::string_view ADDRESS_FULL = "too many requests from this address";

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The client's address without the port, as raw bytes: the key of the per-address cap.
std::string address_key(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    return std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    return std::string(reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr);
  }
  return {};
}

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

// Processors this process may run on.
size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Loop;

enum class Room { Free, AddressFull, Full };

// What the event loops share: the listener, the count of accepted connections, the slots of
// responses in flight and the complete requests waiting for one.
struct Shared {
  const ServeConfig& config;
  int listener;
  uint64_t limit;  // connections to accept; 0: no limit
  size_t cap;      // responses in flight
  size_t share;    // complete requests of one client address
  std::atomic<uint64_t> reserved{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> stopping{false};
  std::atomic<size_t> in_flight{0};
  std::atomic<size_t> waiting{0};
  std::vector<Loop*> loops;

  std::mutex log_mutex;
  int logged_error = 0;
  Clock::time_point logged_at{};

  Shared(const ServeConfig& c, int l)
      : config(c),
        listener(l),
        limit(c.max_requests ? std::max<uint64_t>(*c.max_requests, 1) : 0),
        cap(std::max<size_t>(c.max_connections, 1)),
        share(c.slots_per_address != 0 ? c.slots_per_address : std::max<size_t>(cap / 4, 1)) {}

  void log(const std::string& line) const {
    if (config.log) log_line(config.log_fd, line);
  }

  // Failed accepts come in bursts (above all when descriptors run out): an error is logged
  // again only when it differs from the last one logged or a second has passed.
  void log_accept_failure(int error) {
    const auto now = Clock::now();
    std::lock_guard lock(log_mutex);
    if (error == logged_error && now - logged_at < ACCEPT_LOG_INTERVAL) return;
    logged_error = error;
    logged_at = now;
    log(fmt::format("serve: accept failed: {}\n", os_text(error)));
  }

  bool take_slot() {
    size_t n = in_flight.load();
    while (n < cap) {
      if (in_flight.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  // Counts a new head reader of the client address `key`; says whether the caps were already
  // reached.
  Room enter_head(const std::string& key) {
    std::lock_guard lock(heads_mutex);
    size_t& of_address = per_address[key];
    const Room room = of_address >= config.head_readers_per_address ? Room::AddressFull
                      : heads >= config.max_head_readers               ? Room::Full
                                                                       : Room::Free;
    ++of_address;
    ++heads;
    return room;
  }

  void leave_head(const std::string& key) {
    std::lock_guard lock(heads_mutex);
    --heads;
    const auto it = per_address.find(key);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  // Counts a complete request of the client address `key`, unless that address already has its
  // share.
  bool enter_requests(const std::string& key) {
    std::lock_guard lock(heads_mutex);
    size_t& of_address = requests_per_address[key];
    if (of_address >= share) return false;
    ++of_address;
    return true;
  }

  void leave_requests(const std::string& key) {
    std::lock_guard lock(heads_mutex);
    const auto it = requests_per_address.find(key);
    if (it != requests_per_address.end() && --it->second == 0) requests_per_address.erase(it);
  }

  void give_back_slot();
  void stop();

 private:
  std::mutex heads_mutex;
  size_t heads = 0;
  std::unordered_map<std::string, size_t> per_address;
  std::unordered_map<std::string, size_t> requests_per_address;
};

struct Conn {
  enum class Stage { Head, Waiting, Writing };

  Fd sock;
  sockaddr_storage peer{};
  std::string key;
  Stage stage = Stage::Head;
  bool dead = false;
  bool registered = false;
  bool holds_slot = false;
  bool in_head_table = false;
  bool counted = false;                  // among its address's complete requests
  size_t index = 0;                      // in the loop's connection list
  std::list<Conn*>::iterator position;   // in the head table or the wait queue
  HeadReader head;
  Clock::time_point accepted;
  Clock::time_point last_read;
  Clock::time_point queued;
  std::optional<ResponseWriter> writer;
  // The response's progress, by the bytes its client has taken: those handed to the socket less
  // those still queued in it.
  uint64_t handed = 0;
  Clock::time_point window_start;
  uint64_t window_taken = 0;  // taken when the window opened
  Clock::time_point progress_at;  // when the client was last seen taking a byte
  uint64_t taken_seen = 0;        // taken by then
  Clock::time_point looked_at;    // the last look at what it has taken
};

// One event loop: accepts from the shared listener, reads request heads, waits for slots and
// writes responses, all without blocking, on one thread.
class Loop {
 public:
  explicit Loop(Shared& shared) : shared_(shared), config_(shared.config) {}

  Status<std::string> open() {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return fail(os_text(errno));
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) return fail(os_text(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return fail(os_text(errno));
    if (!watch_listener()) return fail(os_text(errno));
    return {};
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  std::atomic<size_t> waiting_here{0};

  void run() {
    std::array<epoll_event, 256> events{};
    while (!(shared_.stopping.load() && conns_.empty())) {
      int timeout = -1;
      if (!ready_.empty() || drain_pending_) {
        timeout = 0;
      } else if (next_sweep_ != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
      }
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        shared_.log(fmt::format("serve: {}\n", os_text(errno)));
        std::this_thread::sleep_for(ACCEPT_BACKOFF);
      }
      for (int i = 0; i < n; ++i) {
        void* tag = events[static_cast<size_t>(i)].data.ptr;
        const uint32_t what = events[static_cast<size_t>(i)].events;
        if (tag == nullptr) {
          accept_some();
        } else if (tag == &wake_) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
          drain_pending_ = true;
        } else {
          on_event(*static_cast<Conn*>(tag), what);
        }
      }
      if (shared_.stopping.load() && listening_) unwatch_listener();
      continue_ready();
      if (drain_pending_) {
        drain_pending_ = false;
        drain_waiting();
      }
      const auto now = Clock::now();
      if (now >= next_sweep_) sweep(now);
      graveyard_.clear();
    }
    unwatch_listener();
  }

  // For a loop whose thread could not be started: it takes no connections.
  void stand_down() { unwatch_listener(); }

 private:
  bool watch_listener() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.listener, &ev) == 0;
    return listening_;
  }

  void unwatch_listener() {
    if (!listening_) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, shared_.listener, nullptr);
    listening_ = false;
  }

  void accept_some() {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      if (shared_.stopping.load()) return;
      // With a limit, a connection is accepted only on a reserved number, so exactly `limit`
      // connections are accepted whichever loops take them.
      if (shared_.limit != 0 && shared_.reserved.fetch_add(1) >= shared_.limit) {
        shared_.reserved.fetch_sub(1);
        return;
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(shared_.listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (shared_.limit != 0) shared_.reserved.fetch_sub(1);
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        shared_.log_accept_failure(error);
        // Out of descriptors the pending connection stays queued: accepting pauses until a
        // connection of this loop ends (which gives one back), at most the back-off time.
        if (out_of_descriptors(error)) {
          unwatch_listener();
          resume_at_ = Clock::now() + ACCEPT_BACKOFF;
          next_sweep_ = std::min(next_sweep_, resume_at_);
        }
        return;
      }
      if (shared_.limit != 0 && shared_.accepted.fetch_add(1) + 1 >= shared_.limit) shared_.stop();
      admit(Fd(fd), peer);
    }
  }

  void admit(Fd sock, const sockaddr_storage& peer) {
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.sock = std::move(sock);
    c.peer = peer;
    c.key = address_key(peer);
    c.accepted = c.last_read = Clock::now();
    c.index = conns_.size();
    conns_.push_back(std::move(owned));
    // Most clients have sent their request by now: it is read at once.
    read_head(c);
  }

  void on_event(Conn& c, uint32_t what) {
    if (c.dead) return;
    switch (c.stage) {
      case Conn::Stage::Head:
        if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) read_head(c);
        break;
      case Conn::Stage::Writing:
        if ((what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) write(c);
        break;
      case Conn::Stage::Waiting:
        break;
    }
  }

  bool watch(Conn& c) {
    if (c.registered) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.sock.get(), &ev) != 0) {
      shared_.log(fmt::format("serve: {}\n", os_text(errno)));
      return false;
    }
    c.registered = true;
    return true;
  }

  void read_head(Conn& c) {
    for (;;) {
      const ssize_t n = ::recv(c.sock.get(), buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        c.last_read = Clock::now();
        std::string_view data(buffer_.data(), static_cast<size_t>(n));
        switch (c.head.feed(data)) {
          case HeadState::Complete: return head_done(c);
          case HeadState::TooLong: return reply(c, Response::error(400, "bad request: request head too long"));
          case HeadState::More: continue;
        }
      }
      if (n == 0) return reply(c, Response::error(400, "bad request: connection closed before the request ended"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return reply(c, Response::error(400, fmt::format("bad request: {}", os_text(errno))));
      }
      if (!c.in_head_table) enter_head_table(c);
      if (!watch(c)) return drop(c);
      return;
    }
  }

  // A connection still sending its head takes room among the head readers of all loops; when
  // its client address, or all of them, have no room left, the oldest head reader of this loop
  // (of that address for the first) is answered 503 and closed: slow and idle clients cannot
  // keep new ones out. (A loop without such a reader admits the new one anyway, so the caps are
  // passed by at most one connection per loop.)
  void enter_head_table(Conn& c) {
    const auto room = shared_.enter_head(c.key);
    Conn* victim = nullptr;
    if (room == Room::AddressFull) {
      const auto oldest = std::find_if(heads_.begin(), heads_.end(), [&](const Conn* h) { return h->key == c.key; });
      if (oldest != heads_.end()) victim = *oldest;
    } else if (room == Room::Full && !heads_.empty()) {
      victim = heads_.front();
    }
    c.position = heads_.insert(heads_.end(), &c);
    c.in_head_table = true;
    if (victim != nullptr) reply(*victim, Response::error(503, SHED));
    arm(deadline(c));
  }

  void leave_head_table(Conn& c) {
    if (!c.in_head_table) return;
    heads_.erase(c.position);
    c.in_head_table = false;
    shared_.leave_head(c.key);
  }

  void head_done(Conn& c) {
    leave_head_table(c);
    if (!mirvok_radar_base::is_valid_utf8(c.head.text())) {
      return reply(c, Response::error(400, "bad request: request head is not UTF-8"));
    }
    // One address, however its connections behave, never holds more than its share of the
    // slots, nor waits for more.
    if (!shared_.enter_requests(c.key)) return reply(c, Response::error(503, ADDRESS_FULL));
    c.counted = true;
    if (shared_.take_slot()) {
      c.holds_slot = true;
      return start_response(c);
    }
    if (shared_.waiting.load() >= config_.max_waiting) return reply(c, Response::error(503, BUSY));
    // Counted as waiting before the slot is tried again, so that a slot given back meanwhile
    // either sees this request or is taken by it.
    c.stage = Conn::Stage::Waiting;
    c.queued = Clock::now();
    c.position = waiting_.insert(waiting_.end(), &c);
    ++waiting_here;
    ++shared_.waiting;
    arm(deadline(c));
    drain_waiting();
  }

  void leave_wait_queue(Conn& c) {
    waiting_.erase(c.position);
    --waiting_here;
    --shared_.waiting;
  }

  void drain_waiting() {
    while (!waiting_.empty() && shared_.take_slot()) {
      Conn& c = *waiting_.front();
      leave_wait_queue(c);
      c.holds_slot = true;
      start_response(c);
    }
  }

  void start_response(Conn& c) {
    const auto line = parse_request_line(c.head.text());
    Response response = respond(config_.root, line.method, line.target);
    shared_.log(fmt::format("{} {} {} {} {}\n", address_text(c.peer), mirvok_radar_base::terminal_safe(line.method),
                            mirvok_radar_base::terminal_safe(line.target), response.status,
                            response.content_length));
    c.head = HeadReader{};
    c.writer.emplace(std::move(response));
    c.stage = Conn::Stage::Writing;
    c.window_start = c.progress_at = c.looked_at = Clock::now();
    arm(deadline(c));
    write(c);
  }

  void write(Conn& c) {
    uint64_t sent = 0;
    auto progress = c.writer->send(c.sock.get(), WRITE_BUDGET, sent);
    c.handed += sent;
    if (!progress) return finish(c, std::move(progress).error());
    switch (*progress) {
      case ResponseWriter::Progress::Done: return finish(c, {});
      case ResponseWriter::Progress::More: ready_.push_back(&c); return;
      case ResponseWriter::Progress::Blocked:
        // The socket is full: from now on only the client taking bytes is progress.
        if (sent > 0) {
          c.progress_at = c.looked_at = Clock::now();
          c.taken_seen = taken(c);
        }
        if (!watch(c)) return finish(c, {});
        return;
    }
  }

  // The bytes of the response the client has taken (acknowledged), by the socket's queue.
  static uint64_t taken(const Conn& c) {
    int queued = 0;
    if (::ioctl(c.sock.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return c.handed;
    return c.handed - std::min<uint64_t>(c.handed, static_cast<uint64_t>(queued));
  }

  // How often a response's progress is looked at: a tenth of the stall time-out, so that a
  // client is dropped between one and 1.1 stall time-outs after the last byte it took. (The
  // bytes of the last send are taken by the client's system only after that send: one look a
  // whole time-out later would count them and let a client that reads nothing stay twice as long.)
  [[nodiscard]] std::chrono::milliseconds look_interval() const {
    return std::max(config_.stall_timeout / 10, std::chrono::milliseconds(1));
  }

  // At a look at a response: whether its client took a byte within the stall time-out and
  // 64 KiB within the send time-out; each look that finds 64 KiB opens the next window.
  bool still_progressing(Conn& c, Clock::time_point now) {
    const uint64_t got = taken(c);
    c.looked_at = now;
    if (got > c.taken_seen) {
      c.progress_at = now;
      c.taken_seen = got;
    } else if (now >= c.progress_at + config_.stall_timeout) {
      return false;
    }
    if (now >= c.window_start + config_.send_timeout) {
      if (got - c.window_taken < PROGRESS_BYTES) return false;
      c.window_start = now;
      c.window_taken = got;
    }
    return true;
  }

  void continue_ready() {
    std::vector<Conn*> now;
    now.swap(ready_);
    for (Conn* c : now) {
      if (!c->dead) write(*c);
    }
  }

  // A response to a connection that holds no slot (a late, bad or shed head, a busy server):
  // small enough for an empty send buffer, sent once, and the connection is closed.
  void reply(Conn& c, Response response) {
    ResponseWriter writer(std::move(response));
    uint64_t sent = 0;
    auto progress = writer.send(c.sock.get(), WRITE_BUDGET, sent);
    finish(c, progress ? std::string() : std::move(progress).error());
  }

  // Closes the connection, logs a failed write and gives the slot back.
  void finish(Conn& c, const std::string& failure) {
    c.writer.reset();  // closes an opened file
    close_connection(c.sock);
    if (!failure.empty()) shared_.log(fmt::format("serve: {}\n", mirvok_radar_base::terminal_safe(failure)));
    const bool held = c.holds_slot;
    c.holds_slot = false;
    drop(c);
    if (held) shared_.give_back_slot();
  }

  // Forgets the connection; it is freed after the current batch of events, which may still
  // name it.
  void drop(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    leave_head_table(c);
    if (c.stage == Conn::Stage::Waiting) leave_wait_queue(c);
    if (c.counted) shared_.leave_requests(c.key);
    c.counted = false;
    c.sock.reset();
    const size_t at = c.index;
    std::swap(conns_[at], conns_.back());
    conns_[at]->index = at;
    graveyard_.push_back(std::move(conns_.back()));
    conns_.pop_back();
    if (!listening_ && resume_at_ != Clock::time_point::max() && !shared_.stopping.load()) resume_accepting();
  }

  void resume_accepting() {
    resume_at_ = Clock::time_point::max();
    if (!watch_listener()) {
      resume_at_ = Clock::now() + ACCEPT_BACKOFF;
      next_sweep_ = std::min(next_sweep_, resume_at_);
    }
  }

  [[nodiscard]] Clock::time_point deadline(const Conn& c) const {
    switch (c.stage) {
      case Conn::Stage::Head: return std::min(c.accepted + config_.head_deadline, c.last_read + config_.read_timeout);
      case Conn::Stage::Waiting: return c.queued + config_.read_timeout;
      case Conn::Stage::Writing:
        return std::min({c.looked_at + look_interval(), c.progress_at + config_.stall_timeout,
                         c.window_start + config_.send_timeout});
    }
    return Clock::time_point::max();
  }

  void arm(Clock::time_point at) { next_sweep_ = std::min(next_sweep_, at); }

  // Ends what has run out of time and finds the next moment anything can.
  void sweep(Clock::time_point now) {
    next_sweep_ = Clock::time_point::max();
    if (resume_at_ != Clock::time_point::max()) {
      if (now >= resume_at_ && !shared_.stopping.load()) resume_accepting();
      if (resume_at_ != Clock::time_point::max()) arm(resume_at_);
    }
    std::vector<Conn*> late;
    for (const auto& c : conns_) {
      const auto at = deadline(*c);
      if (at <= now) {
        late.push_back(c.get());
      } else {
        arm(at);
      }
    }
    for (Conn* c : late) {
      if (c->dead) continue;
      switch (c->stage) {
        case Conn::Stage::Head: reply(*c, Response::error(408, "the request head was not sent in time")); break;
        case Conn::Stage::Waiting: reply(*c, Response::error(503, BUSY)); break;
        case Conn::Stage::Writing:
          if (still_progressing(*c, now)) {
            arm(deadline(*c));
          } else {
            finish(*c, "the client did not take the response in time");
          }
          break;
      }
    }
  }

  Shared& shared_;
  const ServeConfig& config_;
  Fd epoll_;
  Fd wake_;
  bool listening_ = false;
  bool drain_pending_ = false;
  Clock::time_point resume_at_ = Clock::time_point::max();
  Clock::time_point next_sweep_ = Clock::time_point::max();
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> graveyard_;
  std::list<Conn*> heads_;    // oldest first
  std::list<Conn*> waiting_;  // first come first served
  std::vector<Conn*> ready_;
  std::array<char, READ_PIECE> buffer_{};
};

void Shared::give_back_slot() {
  in_flight.fetch_sub(1);
  if (waiting.load() == 0) return;
  for (Loop* loop : loops) {
    if (loop->waiting_here.load() > 0) loop->wake();
  }
}

void Shared::stop() {
  stopping.store(true);
  for (Loop* loop : loops) loop->wake();
}

// Lets the server open as many descriptors as the system allows this process.
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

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

HeadState HeadReader::feed(std::string_view& data) {
  while (!data.empty()) {
    const std::string_view room = data.substr(0, HEAD_LIMIT - head_.size());
    const size_t lf = room.find('\n');
    const size_t take = lf == std::string_view::npos ? room.size() : lf + 1;
    head_.append(room.substr(0, take));
    data.remove_prefix(take);
    if (lf == std::string_view::npos && head_.size() < HEAD_LIMIT) return HeadState::More;
    // A whole line, or one cut where the head reaches its limit.
    const std::string_view line = std::string_view(head_).substr(line_start_);
    if (line == "\n" || line == "\r\n") return HeadState::Complete;
    if (head_.size() > HEAD_LIMIT - 1) return HeadState::TooLong;
    line_start_ = head_.size();
  }
  return HeadState::More;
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
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    if (config.log) log_line(config.log_fd, fmt::format("serve: {}\n", os_text(errno)));
    return;
  }
  Shared shared(config, listener.get());
  size_t wanted = config.loops != 0 ? config.loops : std::min<size_t>(processors(), 16);
  // Each loop holds two descriptors (its epoll set and its wake-up): under a low descriptor limit
  // one per processor would take them all and leave none for a connection. Unless told how many,
  // the loops take at most one in eight of the descriptors the process may open.
  if (rlimit limit{}; config.loops == 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    wanted = std::min<size_t>(wanted, std::max<size_t>(1, static_cast<size_t>(limit.rlim_cur / 8)));
  }
  std::vector<std::unique_ptr<Loop>> loops;
  for (size_t i = 0; i < wanted; ++i) {
    auto loop = std::make_unique<Loop>(shared);
    if (auto opened = loop->open(); !opened) {
      shared.log(fmt::format("serve: {}\n", opened.error()));
      break;
    }
    loops.push_back(std::move(loop));
  }
  if (loops.empty()) return;
  for (const auto& loop : loops) shared.loops.push_back(loop.get());

  // A file body goes out through sendfile, which cannot be told not to raise SIGPIPE when the
  // client has gone: the signal is blocked on the loop threads, and a pending one is taken
  // away before the calling thread's mask is put back.
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    try {
      threads.emplace_back([loop = loops[i].get()] { loop->run(); });
    } catch (const std::system_error& e) {
      // The loops that started share the work; this one only answers its wake-ups.
      shared.log(fmt::format("serve: cannot start a connection thread: {}\n", e.code().message()));
      loops[i]->stand_down();
    }
  }
  loops[0]->run();
  for (auto& t : threads) t.join();
  const timespec zero{};
  while (::sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  listener.reset();
}

Status<CliError> run(const ServeArgs& args, mirvok_radar_base::TextOut& out, ServeConfig config) {
  raise_file_limit();
  char* real = ::realpath(args.dir.c_str(), nullptr);
  if (real == nullptr) return fail(CliError::io_error(open::shown_path(args.dir), std::error_code(errno, std::system_category())));
  const fs::path root(real);
  std::free(real);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(CliError::file(open::shown_path(args.dir), fmt::format("{} is not a directory", open::shown_path(root))));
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
