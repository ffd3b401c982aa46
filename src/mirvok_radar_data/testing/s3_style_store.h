// An object store on the loopback server answering listings in the S3 ListObjectsV2 manner by
// start key (prefix, delimiter, start-after, max-keys), path style ("/{bucket}/?..."), with a
// settable page size and a script that may answer any listing itself (failures, stalls,
// hand-made pages); objects are served at "/{bucket}/{key}".
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_data/testing/fake_s3.h"
#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data::testing {

// A ListBucketResult page of these keys and prefixes.
inline std::string s3_style_page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                                 bool truncated) {
  std::string inner;
  for (const auto& k : keys) inner += fmt::format("<Contents><Key>{}</Key><Size>1</Size></Contents>", xml_escape(k));
  for (const auto& p : prefixes) inner += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", xml_escape(p));
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>{}"
                     "<IsTruncated>{}</IsTruncated></ListBucketResult>",
                     inner, truncated ? "true" : "false");
}

class S3StyleStore {
 public:
  using Query = std::map<std::string, std::string>;
  // Given the 1-based number of the listing since the script was set, and its query; an answer
  // replaces the store's own.
  using Script = std::function<std::optional<LoopReply>(int listing, const Query& query)>;

  S3StyleStore() : server_([this](const LoopRequest& r) { return answer(r); }) {}

  void put(const std::string& key, std::string content = "x") {
    std::lock_guard hold(lock_);
    objects_[key] = std::move(content);
  }
  void set_page_keys(size_t n) {
    std::lock_guard hold(lock_);
    page_keys_ = n;
  }
  void script(Script s) {
    std::lock_guard hold(lock_);
    script_ = std::move(s);
    listing_ = 0;
  }
  // The path-style root of a bucket, without a trailing slash.
  [[nodiscard]] std::string base(std::string_view bucket = "b") const { return server_.url("") + "/" + std::string(bucket); }
  [[nodiscard]] LoopbackServer& server() { return server_; }
  // The decoded queries of the listings so far, in order.
  [[nodiscard]] std::vector<Query> listings() const {
    std::vector<Query> out;
    for (const auto& r : server_.log()) {
      if (!r.query.empty()) out.push_back(query_pairs(r.query));
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.log()) out.push_back(r.target);
    return out;
  }

 private:
  LoopReply answer(const LoopRequest& r) {
    const size_t slash = r.path.find('/', 1);
    const std::string rest = slash == std::string::npos ? std::string() : r.path.substr(slash + 1);
    std::lock_guard hold(lock_);
    if (r.query.empty()) {
      auto it = objects_.find(url_decode(rest));
      if (it == objects_.end()) return reply(404, "<Error><Code>NoSuchKey</Code></Error>", "", "Not Found");
      return reply(200, it->second);
    }
    const Query q = query_pairs(r.query);
    ++listing_;
    if (script_) {
      if (auto scripted = script_(listing_, q)) return *scripted;
    }
    const std::string prefix = q.count("prefix") ? q.at("prefix") : "";
    const std::string delimiter = q.count("delimiter") ? q.at("delimiter") : "";
    size_t page = q.count("max-keys") ? std::stoul(q.at("max-keys")) : 1000;
    page = std::min(page, page_keys_);
    auto it = q.count("start-after") ? objects_.upper_bound(q.at("start-after")) : objects_.lower_bound(prefix);
    if (it != objects_.end() && it->first < prefix) it = objects_.lower_bound(prefix);
    std::vector<std::string> keys, prefixes;
    bool truncated = false;
    for (; it != objects_.end() && it->first.starts_with(prefix); ++it) {
      if (keys.size() + prefixes.size() == page) {
        truncated = true;
        break;
      }
      if (!delimiter.empty()) {
        const size_t d = it->first.find(delimiter, prefix.size());
        if (d != std::string::npos) {
          const std::string common = it->first.substr(0, d + delimiter.size());
          if (prefixes.empty() || prefixes.back() != common) prefixes.push_back(common);
          continue;
        }
      }
      keys.push_back(it->first);
    }
    return reply(200, s3_style_page(keys, prefixes, truncated));
  }

  mutable std::mutex lock_;
  std::map<std::string, std::string> objects_;
  size_t page_keys_ = 1000;
  Script script_;
  int listing_ = 0;
  LoopbackServer server_;
};

}  // namespace mirvok_radar_data::testing
