// A loopback server of directory-index pages for the provider tests: one page per path, 404 for
// the rest, and the pages "500", "drop", "silence" and "oversize" answering as named.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data::testing {

// An nginx-style index page linking `names` (a trailing "/" marks a directory).
inline std::string index_of(const std::vector<std::string>& names) {
  std::string html = "<html><body><h1>Index</h1><pre><a href=\"../\">../</a>\n";
  for (const auto& n : names) html += fmt::format("<a href=\"{}\">{}</a> 01-May-2024 10:00 1234\n", n, n);
  return html + "</pre></body></html>";
}

class IndexServer {
 public:
  IndexServer() : server_([this](const LoopRequest& r) { return answer(r); }) {}
  void set(const std::string& path, std::string page) {
    std::lock_guard hold(lock_);
    pages_[path] = std::move(page);
  }
  void clear() {
    std::lock_guard hold(lock_);
    pages_.clear();
  }
  [[nodiscard]] std::string url(const std::string& p = "") const { return server_.url(p); }
  [[nodiscard]] int requests() const { return server_.requests(); }
  [[nodiscard]] int requests_for(const std::string& path) const { return server_.requests_for(path); }

 private:
  LoopReply answer(const LoopRequest& r) {
    std::string page;
    {
      std::lock_guard hold(lock_);
      const auto it = pages_.find(r.path);
      if (it == pages_.end()) return reply(404, "", "", "Not Found");
      page = it->second;
    }
    if (page == "500") return reply(500, "", "", "Internal Server Error");
    LoopReply rep = reply(200, page);
    if (page == "drop") {
      rep = reply(200, std::string(100000, 'x'));
      rep.drop_after = 1000;
    } else if (page == "silence") {
      rep.silent = true;
    } else if (page == "oversize") {
      const std::string chunk(1 << 20, 'a');
      rep.head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", chunk.size() * 40);
      rep.body = chunk;
      rep.repeat = 40;
    }
    return rep;
  }
  std::mutex lock_;
  std::map<std::string, std::string> pages_;
  LoopbackServer server_;
};

}  // namespace mirvok_radar_data::testing
