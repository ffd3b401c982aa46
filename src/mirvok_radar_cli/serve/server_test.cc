#include "mirvok_radar_cli/serve/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mirvok_radar_cli/serve/test_tree.h"

namespace mirvok_radar_cli::serve {
namespace {

using namespace std::chrono_literals;
using testing::TestTree;
using mirvok_radar_base::Status;
namespace fs = std::filesystem;

size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Connects a prepared socket to the server on 127.0.0.1; an invalid Fd when that fails.
Fd connect_socket(Fd fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

Fd connect_to(uint16_t port) { return connect_socket(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port); }

// A connection from another loopback address (127.0.0.2, ...) to the server on 127.0.0.1.
Fd connect_from(const char* local, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local, &from.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return Fd();
  return connect_socket(std::move(fd), port);
}

// Whether the server has sent anything (or closed) on the connection yet.
bool answered(const Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void send_text(const Fd& fd, std::string_view text) {
  ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string read_all(const Fd& fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::string request(uint16_t port, std::string_view request) {
  Fd fd = connect_to(port);
  send_text(fd, request);
  return read_all(fd);
}

// A client from the loopback address `from` that asks for the 64 MiB /big.bin with a 4 KiB
// receive buffer and reads nothing.
Fd stalled_reader(uint16_t port, const char* from = "127.0.0.1") {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Fd();
  fd = connect_socket(std::move(fd), port);
  if (!fd.valid()) return fd;
  const std::string_view get = "GET /big.bin HTTP/1.1\r\n\r\n";
  if (::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) return Fd();
  return fd;
}

void put_big_file(const TestTree& tree) {
  testing::put(tree.root / "big.bin", "");
  fs::resize_file(tree.root / "big.bin", 64 << 20);
}

// How many times `what` stands in `text`.
size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A log file read back by the test.
struct Log {
  FILE* file = std::tmpfile();
  ~Log() { std::fclose(file); }
  [[nodiscard]] int fd() const { return ::fileno(file); }
  [[nodiscard]] std::string text() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(fd(), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

// A server on 127.0.0.1 with a port of the system's choice, serving on its own thread.
struct Running {
  uint16_t port = 0;
  std::thread thread;

  Running(const ServeConfig& config) {
    auto listener = listen_on("127.0.0.1:0");
    EXPECT_TRUE(listener);
    port = port_of(listener->get());
    thread = std::thread([l = std::move(*listener), &config]() mutable { serve(std::move(l), config); });
  }
  void wait() { thread.join(); }
};

ServeConfig quick(const TestTree& tree, const Log& log, uint64_t max_requests) {
  ServeConfig c;
  c.root = tree.root;
  c.max_requests = max_requests;
  c.log_fd = log.fd();
  c.read_timeout = 2000ms;
  c.head_deadline = 4000ms;
  c.send_timeout = 2000ms;
  c.stall_timeout = 2000ms;
  c.loops = 2;
  return c;
}

// A head fed whole and byte by byte comes out the same; bytes after the empty line stay unread.
TEST(HeadReader, FeedsLineByLine) {
  std::string at_limit = "GET / HTTP/1.1\r\n";
  while (at_limit.size() < 16384 - 2) at_limit += "X";
  at_limit.resize(16384 - 2);
  at_limit[at_limit.size() - 1] = '\n';
  const std::string full_at_limit = at_limit + "\r\n";
  const std::string too_long = std::string("GET / HTTP/1.1\r\n") + std::string(16400, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    HeadState state;
    size_t head_size;
  };
  const Case cases[] = {
      {"complete with a body after it", "GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY", HeadState::Complete, 27},
      {"bare line feeds", "GET /\nHost: x\n\nrest", HeadState::Complete, 15},
      {"no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", HeadState::More, 0},
      {"empty line ending at the limit", full_at_limit, HeadState::Complete, 16384},
      {"limit reached without an empty line", too_long, HeadState::TooLong, 16384},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {c.input.size(), size_t{1}, size_t{7}}) {
      HeadReader head;
      HeadState state = HeadState::More;
      size_t taken = 0;
      for (size_t at = 0; at < c.input.size() && state == HeadState::More; at += piece) {
        std::string_view data = std::string_view(c.input).substr(at, piece);
        const size_t before = data.size();
        state = head.feed(data);
        taken += before - data.size();
      }
      EXPECT_EQ(state, c.state) << c.name << " in pieces of " << piece;
      if (c.state != HeadState::More) {
        EXPECT_EQ(head.text().size(), c.head_size) << c.name;
        EXPECT_EQ(taken, c.head_size) << c.name;
        EXPECT_EQ(head.text(), c.input.substr(0, c.head_size)) << c.name;
      }
    }
  }
}

TEST(Serve, AnswersAndStopsAfterMaxRequests) {
  TestTree tree;
  Log log;
  const auto config = quick(tree, log, 2);
  Running server(config);
  EXPECT_TRUE(request(server.port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("\r\n\r\nalpha\n"));
  EXPECT_TRUE(request(server.port, "HEAD /sub HTTP/1.0\n\n").starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
  server.wait();
  EXPECT_FALSE(connect_to(server.port).valid());  // the listener is closed
  const std::string text = log.text();
  EXPECT_NE(text.find(" GET /a.txt 200 6\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" HEAD /sub 301 29\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("127.0.0.1:"));
}

TEST(Serve, HeadFailures) {
  TestTree tree;
  Log log;
  auto config = quick(tree, log, 4);
  config.read_timeout = 300ms;
  config.head_deadline = 900ms;
  Running server(config);

  // Silent client: one read times out.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(request(server.port, "").ends_with("\r\n\r\n408 Request Timeout: the request head was not sent in time\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // Trickling client: every read is in time, the whole head is not.
  {
    // The server's deadline runs from its accept, which may come before connect returns here,
    // so the clock is read before connecting.
    const auto start = std::chrono::steady_clock::now();
    Fd fd = connect_to(server.port);
    for (pollfd p{fd.get(), POLLIN, 0}; ::poll(&p, 1, 100) == 0;) send_text(fd, "G");
    EXPECT_TRUE(read_all(fd).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }

  // A head of 16384 bytes without its empty line.
  std::string long_head = "GET / HTTP/1.1\r\n";
  while (long_head.size() < 16384) long_head += "X-Fill: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  long_head.resize(16384);
  EXPECT_TRUE(request(server.port, long_head).ends_with("\r\n\r\n400 Bad Request: bad request: request head too long\n"));

  // The client ends its side before the empty line.
  {
    Fd fd = connect_to(server.port);
    send_text(fd, "GET / HTTP/1.1\r\n");
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(read_all(fd).ends_with("400 Bad Request: bad request: connection closed before the request ended\n"));
  }
  server.wait();
  EXPECT_EQ(log.text(), "");  // none of these is logged as a request
}

TEST(Serve, NotUtf8HeadAndEscapedLog) {
  TestTree tree;
  Log log;
  const auto config = quick(tree, log, 2);
  Running server(config);
  EXPECT_TRUE(request(server.port, "GET /\xff HTTP/1.1\r\n\r\n").ends_with("bad request: request head is not UTF-8\n"));
  EXPECT_TRUE(request(server.port, "GET /a\x1b[2J\x07 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
  server.wait();
  const std::string text = log.text();
  EXPECT_NE(text.find(" GET /a\\x1b[2J\\x07 404 "), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// A client still sending its head holds no slot: with one slot, a complete request that comes
// later is answered first.
TEST(Serve, SlowHeadHoldsNoSlot) {
  TestTree tree;
  Log log;
  auto config = quick(tree, log, 2);
  config.max_connections = 1;
  Running server(config);
  Fd first = connect_to(server.port);
  send_text(first, "GET /a.txt HTTP/1.1\r\n");  // still sending its head
  EXPECT_TRUE(request(server.port, "GET /b.json HTTP/1.1\r\n\r\n").ends_with("{\"b\": 1}\n"));
  EXPECT_FALSE(answered(first));
  send_text(first, "\r\n");
  EXPECT_TRUE(read_all(first).ends_with("alpha\n"));
  server.wait();
}

// More clients trickling their heads than there are slots: complete requests from new
// connections are all answered while every trickler is still connected and unanswered.
TEST(Serve, TricklingClientsDoNotStarveCompleteRequests) {
  TestTree tree;
  Log log;
  constexpr int TRICKLERS = 40;
  constexpr int REQUESTS = 20;
  auto config = quick(tree, log, TRICKLERS + REQUESTS);
  config.max_connections = 32;
  Running server(config);
  std::vector<Fd> slow;
  for (int i = 0; i < TRICKLERS; ++i) {
    slow.push_back(connect_to(server.port));
    send_text(slow.back(), "GET /a.txt HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (const Fd& fd : slow) (void)::send(fd.get(), "s", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  int served = 0;
  for (int i = 0; i < REQUESTS; ++i) {
    if (request(server.port, "GET /a.txt HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nalpha\n")) ++served;
  }
  int unanswered = 0;
  for (const Fd& fd : slow) unanswered += answered(fd) ? 0 : 1;
  stop = true;
  trickle.join();
  EXPECT_EQ(served, REQUESTS);
  EXPECT_EQ(unanswered, TRICKLERS);
  for (Fd& fd : slow) fd.reset();
  server.wait();
}

// When the head readers of one address, or all of them, fill their room, a new connection sheds
// the oldest head reader (of that address, or of all) with a 503; the others are served.
TEST(Serve, NewConnectionsShedTheOldestHeadReaders) {
  TestTree tree;
  Log log;
  struct Client {
    const char* name;
    const char* from;
    bool shed;
  };
  // Room for 6 head readers, 3 from one address. A4 finds its address full and sheds A1; C1
  // finds the table full and sheds the oldest, A2.
  const Client clients[] = {{"A1", "127.0.0.2", true},  {"A2", "127.0.0.2", true},  {"A3", "127.0.0.2", false},
                            {"B1", "127.0.0.3", false}, {"B2", "127.0.0.3", false}, {"A4", "127.0.0.2", false},
                            {"B3", "127.0.0.3", false}, {"C1", "127.0.0.4", false}};
  auto config = quick(tree, log, std::size(clients));
  config.loops = 1;
  config.max_head_readers = 6;
  config.head_readers_per_address = 3;
  Running server(config);
  std::vector<Fd> fds;
  for (const Client& c : clients) {
    fds.push_back(connect_from(c.from, server.port));
    ASSERT_TRUE(fds.back().valid()) << c.name;
    send_text(fds.back(), "GET /a.txt HTTP/1.1\r\n");
  }
  for (size_t i = 0; i < std::size(clients); ++i) {
    if (clients[i].shed) {
      EXPECT_TRUE(read_all(fds[i]).ends_with(
          "\r\n\r\n503 Service Unavailable: too many connections are still sending their request heads\n"))
          << clients[i].name;
    }
  }
  for (size_t i = 0; i < std::size(clients); ++i) {
    if (clients[i].shed) continue;
    EXPECT_FALSE(answered(fds[i])) << clients[i].name;
    send_text(fds[i], "\r\n");
    EXPECT_TRUE(read_all(fds[i]).ends_with("\r\n\r\nalpha\n")) << clients[i].name;
  }
  server.wait();
}

// With every slot held and the wait queue full, a complete request is answered 503 at once; a
// request that waits longer than the read time-out is answered 503 too.
TEST(Serve, BusyServerAnswers503) {
  TestTree tree;
  Log log;
  put_big_file(tree);
  auto config = quick(tree, log, 3);
  config.loops = 1;
  config.max_connections = 1;
  config.max_waiting = 1;
  config.read_timeout = 300ms;
  config.send_timeout = 5000ms;
  config.stall_timeout = 5000ms;
  Running server(config);
  // From three addresses, each within its share (one slot).
  Fd stalled = stalled_reader(server.port, "127.0.0.2");
  ASSERT_TRUE(stalled.valid());
  char some[1024];
  ASSERT_GT(::recv(stalled.get(), some, sizeof some, 0), 0);  // it holds the slot now
  Fd waiting = connect_from("127.0.0.3", server.port);
  send_text(waiting, "GET /a.txt HTTP/1.1\r\n\r\n");
  const std::string busy = "\r\n\r\n503 Service Unavailable: the server is busy\n";
  // The queue holds one request, so the next finds no room.
  Fd third = connect_from("127.0.0.4", server.port);
  send_text(third, "GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_all(third).ends_with(busy));
  EXPECT_TRUE(read_all(waiting).ends_with(busy));
  stalled.reset();
  server.wait();
}

TEST(Serve, ManyConnectionsLeaveNoDescriptorOrThread) {
  TestTree tree;
  Log log;
  const size_t fds_before = count_entries("/proc/self/fd");
  const size_t threads_before = count_entries("/proc/self/task");
  {
    auto config = quick(tree, log, 200);
    config.max_connections = 8;
    Running server(config);
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 20; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 10; ++i) {
          const std::string target = (c + i) % 3 == 0 ? "/" : (c + i) % 3 == 1 ? "/a.txt" : "/missing";
          const std::string got = request(server.port, "GET " + target + " HTTP/1.1\r\n\r\n");
          if (got.starts_with("HTTP/1.1 200 OK\r\n") || got.starts_with("HTTP/1.1 404 Not Found\r\n")) ++good;
        }
      });
    }
    for (auto& t : clients) t.join();
    server.wait();
    EXPECT_EQ(good.load(), 200);
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
  EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
}

TEST(Serve, FifoIsRefusedAtOnce) {
  TestTree tree;
  Log log;
  const auto config = quick(tree, log, 1);
  Running server(config);
  EXPECT_TRUE(request(server.port, "GET /fifo HTTP/1.1\r\n\r\n").ends_with("403 Forbidden: /fifo\n"));
  server.wait();
}

// Readers that never take their response hold every slot; each is dropped once its response
// has not advanced 64 KiB within the send time-out, and the next client is served.
TEST(Serve, StalledReadersAreDropped) {
  TestTree tree;
  Log log;
  put_big_file(tree);
  auto config = quick(tree, log, 3);
  config.max_connections = 2;
  config.send_timeout = 500ms;
  Running server(config);
  std::vector<Fd> stalled;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    stalled.push_back(stalled_reader(server.port, from));
    ASSERT_TRUE(stalled.back().valid());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(request(server.port, "GET /a.txt HTTP/1.1\r\n\r\n").ends_with("alpha\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  server.wait();
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "serve: the client did not take the response in time\n"), 2u) << text;
}

// Reads `n` bytes from the connection (fewer when it ends first).
size_t read_some(const Fd& fd, size_t n) {
  std::vector<char> buffer(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd.get(), buffer.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A client that took part of its response and then stopped is dropped once it has taken no
// byte for the stall time-out, however long the send time-out; one that keeps taking bytes
// slowly is kept past many stall time-outs, also while the server's send buffer stays full.
TEST(Serve, ClientsThatStopTakingAreDroppedAndSlowOnesKept) {
  TestTree tree;
  Log log;
  put_big_file(tree);
  auto config = quick(tree, log, 2);
  config.send_timeout = 5000ms;
  config.stall_timeout = 300ms;
  Running server(config);
  Fd stops = stalled_reader(server.port, "127.0.0.2");
  Fd slow = stalled_reader(server.port, "127.0.0.3");
  ASSERT_TRUE(stops.valid() && slow.valid());
  ASSERT_EQ(read_some(stops, 256 << 10), size_t{256} << 10);
  const auto stopped = std::chrono::steady_clock::now();
  // 16 KiB every 50 ms, for six stall time-outs (and not one send time-out).
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(read_some(slow, 16 << 10), size_t{16} << 10) << i;
    std::this_thread::sleep_for(50ms);
  }
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "serve: the client did not take the response in time\n"), 1u) << text;
  // What the server had queued before it let go, then the end, before the send time-out.
  EXPECT_LT(read_all(stops).size(), size_t{32} << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4500ms);
  slow.reset();
  server.wait();
}

// A client that reads nothing of its response is dropped once it has taken no byte for the
// stall time-out (10 s unless shortened, as documented), not a whole time-out later: what its
// system takes of the last bytes sent comes just after the send and is no later progress.
TEST(Serve, AClientThatTakesNothingIsDroppedAfterTheStallTimeOut) {
  EXPECT_EQ(ServeConfig{}.stall_timeout, 10000ms);
  TestTree tree;
  Log log;
  put_big_file(tree);
  auto config = quick(tree, log, 1);
  config.send_timeout = 60000ms;
  config.stall_timeout = 1000ms;
  Running server(config);
  const auto start = std::chrono::steady_clock::now();
  Fd silent = stalled_reader(server.port, "127.0.0.2");
  ASSERT_TRUE(silent.valid());
  const std::string dropped = "serve: the client did not take the response in time\n";
  while (log.text().find(dropped) == std::string::npos && std::chrono::steady_clock::now() - start < 5000ms) {
    std::this_thread::sleep_for(5ms);
  }
  const auto after = std::chrono::steady_clock::now() - start;
  EXPECT_NE(log.text().find(dropped), std::string::npos) << log.text();
  EXPECT_GE(after, 1000ms);
  EXPECT_LT(after, 1600ms);  // a look every tenth of the time-out, with room for a busy machine
  silent.reset();
  server.wait();
}

// One address holds at most its share of the slots (a quarter): its next complete request is
// answered 503 at once while other addresses are served at once; a slot it gives back is its
// own again.
TEST(Serve, OneAddressHoldsOnlyItsShare) {
  TestTree tree;
  Log log;
  put_big_file(tree);
  auto config = quick(tree, log, 5);
  config.loops = 1;
  config.max_connections = 8;
  config.send_timeout = 20000ms;
  config.stall_timeout = 20000ms;
  Running server(config);
  std::vector<Fd> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(stalled_reader(server.port, "127.0.0.2"));
    ASSERT_TRUE(held.back().valid());
    char some[16];
    ASSERT_EQ(::recv(held.back().get(), some, sizeof some, MSG_PEEK), 16);  // answered: it holds a slot
  }
  const auto start = std::chrono::steady_clock::now();
  Fd third = stalled_reader(server.port, "127.0.0.2");
  ASSERT_TRUE(third.valid());
  EXPECT_TRUE(read_all(third).ends_with("\r\n\r\n503 Service Unavailable: too many requests from this address\n"));
  Fd other = connect_from("127.0.0.3", server.port);
  send_text(other, "GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_all(other).ends_with("\r\n\r\nalpha\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  held[0].reset();  // reset by the client, so the server lets it go at once
  std::this_thread::sleep_for(100ms);
  Fd again = connect_from("127.0.0.2", server.port);
  send_text(again, "GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_all(again).ends_with("\r\n\r\nalpha\n"));
  held.clear();
  server.wait();
}

// Clients that hang up in the middle of a file body: the server logs the failed write and goes on.
TEST(Serve, ClientLeavingMidBodyIsLogged) {
  TestTree tree;
  Log log;
  testing::put(tree.root / "big.bin", "");
  fs::resize_file(tree.root / "big.bin", 16 << 20);
  const auto config = quick(tree, log, 4);
  Running server(config);
  for (int i = 0; i < 3; ++i) {
    Fd fd = connect_to(server.port);
    send_text(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
    char some[1024];
    ASSERT_GT(::recv(fd.get(), some, sizeof some, 0), 0);
  }
  EXPECT_TRUE(request(server.port, "GET /a.txt HTTP/1.1\r\n\r\n").ends_with("alpha\n"));
  server.wait();
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "serve: Broken pipe\n") + count_of(text, "serve: Connection reset by peer\n"), 3u) << text;
}

TEST(Serve, ListenFailures) {
  auto taken = listen_on("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string bind = fmt::format("127.0.0.1:{}", port_of(taken->get()));
  auto again = listen_on(bind);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cannot listen on " + bind + ": Address already in use");
  EXPECT_EQ(again.error().exit_status(), 1);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "[::1]", "127.0.0.1:x"}) {
    auto r = listen_on(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with(fmt::format("cannot listen on {}: ", bad)));
  }
  EXPECT_TRUE(listen_on("localhost:0"));
  auto v6 = listen_on("[::1]:0");
  if (v6) {
    EXPECT_TRUE(local_address(v6->get()).starts_with("[::1]:"));
  }
}

// Collects the start line and tells the test the port.
class StartLine final : public mirvok_radar_base::TextOut {
 public:
  Status<std::error_code> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  Status<std::error_code> flush() override {
    ready.set_value(text_);
    return {};
  }
  std::promise<std::string> ready;

 private:
  std::string text_;
};

TEST(ServeCommand, StartLineAndDirectoryChecks) {
  TestTree tree;
  Log log;
  ServeArgs args;
  args.dir = tree.root / "sub" / "..";
  args.bind = "127.0.0.1:0";
  args.max_requests = 0;
  args.max_connections = 0;
  StartLine out;
  auto line = out.ready.get_future();
  ServeConfig config;
  config.log_fd = log.fd();
  std::thread command([&] { EXPECT_TRUE(run(args, out, config)); });
  const std::string text = line.get();
  const std::string prefix = "serving " + tree.root.string() + " at http://127.0.0.1:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with("/ (Ctrl+C to stop)\n")) << text;
  const auto port = static_cast<uint16_t>(std::stoi(text.substr(prefix.size())));
  EXPECT_TRUE(request(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  command.join();

  mirvok_radar_base::StringOut sink;
  args.dir = tree.root / "a.txt";
  auto file = run(args, sink, config);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), args.dir.string() + ": " + (tree.root / "a.txt").string() + " is not a directory");
  EXPECT_EQ(file.error().exit_status(), 1);
  args.dir = tree.root / "nowhere";
  auto missing = run(args, sink, config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), args.dir.string() + ": No such file or directory");
  args.dir = tree.root;
  args.bind = "127.0.0.1:http";
  auto bad = run(args, sink, config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "cannot listen on 127.0.0.1:http: invalid port value");
  EXPECT_EQ(sink.text(), "");
}

}  // namespace
}  // namespace mirvok_radar_cli::serve
