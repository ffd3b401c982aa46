// A loopback server with one scripted answer per request target (path and query, or the path
// alone), 404 for the rest; answers can be failures (status, a body cut short, silence, a body
// over the text cap). It keeps the targets requested, in order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data::testing {

inline LoopReply page(std::string body) { return reply(200, std::move(body)); }
inline LoopReply status_reply(int status) { return reply(status, "", "", status == 404 ? "Not Found" : "Error"); }
inline LoopReply cut_reply() {
  LoopReply r = reply(200, std::string(100000, ' '));
  r.drop_after = 1000;
  return r;
}
inline LoopReply silent_reply() {
  LoopReply r;
  r.silent = true;
  return r;
}
// A chunked body of 17 MiB: over the 16 MiB text cap.
inline LoopReply oversize_reply() {
  LoopReply r;
  r.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  r.body = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, ' '));
  r.repeat = 17;
  return r;
}

class PageServer {
 public:
  PageServer() : server_([this](const LoopRequest& r) { return answer(r); }) {}
  void set(const std::string& target, LoopReply rep) {
    std::lock_guard hold(lock_);
    pages_[target] = std::move(rep);
  }
  void set(const std::string& target, std::string body) { set(target, page(std::move(body))); }
  void clear() {
    std::lock_guard hold(lock_);
    pages_.clear();
  }
  [[nodiscard]] std::string url(std::string_view target = "") const { return server_.url(target); }
  [[nodiscard]] int requests() const { return server_.requests(); }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.log()) out.push_back(r.target);
    return out;
  }

 private:
  LoopReply answer(const LoopRequest& r) {
    std::lock_guard hold(lock_);
    auto it = pages_.find(r.target);
    if (it == pages_.end()) it = pages_.find(r.path);
    if (it == pages_.end()) return status_reply(404);
    return it->second;
  }
  mutable std::mutex lock_;
  std::map<std::string, LoopReply> pages_;
  LoopbackServer server_;
};

}  // namespace mirvok_radar_data::testing
