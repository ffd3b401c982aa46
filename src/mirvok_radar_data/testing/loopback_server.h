// A scriptable HTTP/1.1 server on 127.0.0.1 for the tests: a handler decides each answer (bytes,
// delay, a drop or a stall mid-body, silence), and the server counts requests and connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace mirvok_radar_data::testing {

struct LoopRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::string head;  // the whole request head
  std::string body;  // the request body (by Content-Length)
  int connection = 0;  // 1-based number of the connection it came on

  [[nodiscard]] std::string header(std::string_view name) const {
    std::string lower_head = head;
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + std::string(name) + ":";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower_head.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    const size_t end = head.find("\r\n", start);
    while (start < end && head[start] == ' ') ++start;
    return head.substr(start, end - start);
  }
};

struct LoopReply {
  std::string head;        // status line and headers, with the blank line
  std::string body;        // sent `repeat` times
  uint64_t repeat = 1;
  int64_t drop_after = -1;  // close after this many body bytes (-1: send all)
  // After the head and this many body bytes send nothing more, holding the connection open until
  // the peer or the server ends (-1: no stall).
  int64_t stall_after = -1;
  std::chrono::milliseconds delay{0};  // before anything is sent
  std::chrono::milliseconds gap{0};    // before each repeat of the body after the first
  bool silent = false;     // never answer; hold the connection until the peer or the server ends
  bool close = false;      // close the connection after the answer
};

// A complete answer with Content-Length.
inline LoopReply reply(int status, std::string body, std::string extra_headers = {},
                       std::string reason = "OK") {
  LoopReply r;
  r.head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n", status, reason, body.size(), extra_headers);
  r.body = std::move(body);
  return r;
}

class LoopbackServer {
 public:
  using Handler = std::function<LoopReply(const LoopRequest&)>;

  // With `cert_chain` and `key` (PEM files) the server speaks TLS with that chain.
  explicit LoopbackServer(Handler handler, const std::string& cert_chain = {}, const std::string& key = {})
      : handler_(std::move(handler)) {
    // A TLS write to a peer that hung up raises SIGPIPE; the server just drops the connection.
    std::signal(SIGPIPE, SIG_IGN);
    if (!cert_chain.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, cert_chain.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stop();
    if (tls_) SSL_CTX_free(tls_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void stop() {
    if (stopping_.exchange(true)) return;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard hold(lock_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view target = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, target);
  }
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int requests_for(const std::string& path) const {
    std::lock_guard hold(lock_);
    auto it = per_path_.find(path);
    return it == per_path_.end() ? 0 : it->second;
  }
  [[nodiscard]] std::vector<LoopRequest> log() const {
    std::lock_guard hold(lock_);
    return log_;
  }
  // The most requests handled at one time.
  [[nodiscard]] int peak_in_flight() const { return peak_.load(); }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int n = ++connections_;
      std::lock_guard hold(lock_);
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t recv_some(char* buf, size_t n) {
      if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(fd, buf, n, 0);
    }
    ssize_t send_some(const char* buf, size_t n) {
      if (ssl) return SSL_write(ssl, buf, static_cast<int>(n));
      return ::send(fd, buf, n, MSG_NOSIGNAL);
    }
  };

  // Waits for readable bytes; false when the server stops first.
  bool wait_readable(Conn& c) {
    if (c.ssl && SSL_pending(c.ssl) > 0) return true;
    while (!stopping_.load()) {
      pollfd p{c.fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
    }
    return false;
  }

  bool send_all(Conn& c, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = c.send_some(data, n);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void serve(int fd, int connection) {
    Conn conn{fd};
    if (tls_) {
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) <= 0) {
        SSL_free(conn.ssl);
        ::close(fd);
        return;
      }
    }
    serve_conn(conn, connection);
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    ::close(fd);
  }

  // Reads and drops whatever arrives until the peer hangs up or the server stops.
  void hold(Conn& c) {
    char sink[4096];
    while (wait_readable(c)) {
      if (c.recv_some(sink, sizeof sink) <= 0) break;
    }
  }

  void serve_conn(Conn& fd, int connection) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        const ssize_t r = fd.recv_some(chunk, sizeof chunk);
        if (r <= 0) return;
        buffer.append(chunk, static_cast<size_t>(r));
      }
      LoopRequest req;
      req.head = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      req.connection = connection;
      const size_t sp1 = req.head.find(' ');
      const size_t sp2 = req.head.find(' ', sp1 + 1);
      req.method = req.head.substr(0, sp1);
      req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      const size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      const std::string length = req.header("content-length");
      if (!length.empty()) {
        const size_t want = std::stoul(length);
        while (buffer.size() < want) {
          if (!wait_readable(fd)) return;
          const ssize_t r = fd.recv_some(chunk, sizeof chunk);
          if (r <= 0) return;
          buffer.append(chunk, static_cast<size_t>(r));
        }
        req.body = buffer.substr(0, want);
        buffer.erase(0, want);
      }
      ++requests_;
      {
        std::lock_guard hold(lock_);
        ++per_path_[req.path];
        log_.push_back(req);
      }
      const int now = ++in_flight_;
      int peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
      LoopReply rep = handler_(req);
      if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
      --in_flight_;
      if (rep.silent) {
        // Hold the connection open without a byte until the client gives up.
        hold(fd);
        return;
      }
      if (!send_all(fd, rep.head.data(), rep.head.size())) return;
      if (req.method != "HEAD") {
        const bool stall = rep.stall_after >= 0;
        int64_t budget = stall ? rep.stall_after : rep.drop_after;
        for (uint64_t i = 0; i < rep.repeat && budget != 0; ++i) {
          size_t n = rep.body.size();
          if (budget >= 0 && static_cast<int64_t>(n) > budget) n = static_cast<size_t>(budget);
          if (i > 0 && rep.gap.count() > 0) std::this_thread::sleep_for(rep.gap);
          if (!send_all(fd, rep.body.data(), n)) return;
          if (budget >= 0) budget -= static_cast<int64_t>(n);
        }
        if (stall) {
          hold(fd);
          return;
        }
        if (budget == 0) return;
      }
      if (rep.close) return;
    }
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
  mutable std::mutex lock_;
  std::map<std::string, int> per_path_;
  std::vector<LoopRequest> log_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace mirvok_radar_data::testing
