// A bucket served by the loopback server: objects by key, answering ListObjectsV2 pages (prefix,
// delimiter "/", continuation tokens, max-keys) in key order, and a settable clock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "mirvok_radar_data/settings.h"
#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data::testing {

// Serves named buckets of in-memory objects over loopback HTTP, and offers a clock that moves only
// when told to. A request reaches answer(), which decodes the query and then either returns one
// object's content or builds a listing page by walking the sorted key map. Tests change buckets,
// failures and hooks while server threads are answering, so the maps and callbacks share one
// mutex. Request counts are not kept here: they are worked out afterwards from the server's log.
class ManualClock : public Clock {
 public:
  explicit ManualClock(UtcTime utc) : utc_(utc.time_since_epoch().count()) {}
  UtcTime utc_now() const override { return UtcTime(std::chrono::nanoseconds(utc_.load())); }
  MonoTime monotonic_now() const override { return MonoTime(std::chrono::nanoseconds(mono_.load())); }
  void set_utc(UtcTime t) { utc_ = t.time_since_epoch().count(); }
  // Moves both clocks by the same step, whereas set_utc moves the wall clock alone and so can
  // imitate a clock correction that leaves elapsed time untouched.
  void advance(std::chrono::nanoseconds d) {
    utc_ += d.count();
    mono_ += d.count();
  }

 private:
  std::atomic<int64_t> utc_;
  std::atomic<int64_t> mono_{1'000'000'000'000};
};

// "a%2Fb+c" becomes "a/b c". A '%' with fewer than two characters after it is copied as it stands;
// the two that follow must otherwise be hex digits, since std::stoi throws when it finds none.
inline std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its value. "a=1&b&a=2" gives
// a="2" and b="": the last duplicate wins, and a name without '=' maps to an empty string.
inline std::map<std::string, std::string> query_pairs(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    out[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

inline std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

struct FakeObject {
  FakeObject(uint64_t size_ = 1, std::string content_ = {}) : size(size_), content(std::move(content_)) {}
  // The size that listings report. It is independent of content, so a test can list a huge object
  // without holding its bytes.
  uint64_t size;
  std::string content;  // served on GET /KEY
  std::string last_modified = "2026-08-11T23:00:00.000Z";
};

// Buckets are the first label of the Host header ("{bucket}.localhost:PORT").
class FakeS3 {
 public:
  explicit FakeS3(size_t default_page = 1000)
      : default_page_(default_page), server_([this](const LoopRequest& r) { return answer(r); }) {}

  void put(const std::string& bucket, const std::string& key, FakeObject object = {}) {
    std::lock_guard hold(lock_);
    buckets_[bucket][key] = std::move(object);
  }
  void erase(const std::string& bucket, const std::string& key) {
    std::lock_guard hold(lock_);
    buckets_[bucket].erase(key);
  }
  void clear() {
    std::lock_guard hold(lock_);
    buckets_.clear();
  }
  using Query = std::map<std::string, std::string>;
  // Answers every listing whose prefix starts with `prefix` with `status`.
  void fail_prefix(std::string prefix, int status) {
    fail_when([prefix](const Query& q) { return q.at("prefix").starts_with(prefix); }, status);
  }
  // Answers the listings the predicate picks with `status`; an empty predicate fails none.
  void fail_when(std::function<bool(const Query&)> pick, int status = 500) {
    // The predicate later runs with this same non-recursive mutex held, so it must not call back
    // into put, erase or the other locking setters.
    std::lock_guard hold(lock_);
    fail_ = std::move(pick);
    fail_status_ = status;
  }
  // Runs before each listing is answered, outside the bucket lock (it may change the bucket).
  void on_list(std::function<void(const Query&)> hook) {
    std::lock_guard hold(lock_);
    on_list_ = std::move(hook);
  }
  // Listings that `pick` selects.
  [[nodiscard]] int listings_where(const std::function<bool(const Query&)>& pick) const {
    int n = 0;
    // The log holds object requests as well as listings, and a request enters it before it is
    // answered, so one still waiting out its delay is already counted.
    for (const auto& r : server_.log()) {
      if (pick(query_pairs(r.query))) ++n;
    }
    return n;
  }
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  // The same before each object's answer.
  void set_object_delay(std::chrono::milliseconds d) { object_delay_ = d; }

  [[nodiscard]] std::string base_template() const {
    return fmt::format("http://{{bucket}}.localhost:{}", server_.port());
  }
  [[nodiscard]] LoopbackServer& server() { return server_; }
  // Listings whose prefix equals `prefix`.
  [[nodiscard]] int listings_of(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : server_.log()) {
      if (query_pairs(r.query)["prefix"] == prefix) ++n;
    }
    return n;
  }

 private:
  LoopReply answer(const LoopRequest& r) {
    auto q = query_pairs(r.query);
    const std::string host = r.header("host");
    std::string bucket = host.substr(0, host.find('.'));
    std::string path = r.path;
    // Only listings may name the bucket in the path: "/data/" and "/data" both give "data", and
    // the path is then reset so the listing branch below takes it. Object requests keep the bucket
    // from the Host header.
    if (q.count("list-type") && path != "/") {
      // Path style: /{bucket}/ or /{bucket}
      bucket = path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
      path = "/";
    }
    if (path != "/") {
      std::lock_guard hold(lock_);
      const auto& objects = buckets_[bucket];
      auto it = objects.find(url_decode(r.path.substr(1)));
      LoopReply rep = it == objects.end() ? reply(404, "<Error><Code>NoSuchKey</Code></Error>", "", "Not Found")
                                          : reply(200, it->second.content);
      rep.delay = object_delay_;
      return rep;
    }
    // Indexing inserts an empty prefix when the query has none, which is why the predicate made by
    // fail_prefix can use at("prefix") without throwing.
    const std::string prefix = q["prefix"];
    const std::string delimiter = q.count("delimiter") ? q["delimiter"] : "";
    const size_t page = q.count("max-keys") ? std::stoul(q["max-keys"]) : default_page_;
    std::function<void(const Query&)> hook;
    {
      std::lock_guard hold(lock_);
      // Copied under the lock and called after its release, so the hook can use put, erase or
      // fail_when, and its changes show in this very answer.
      hook = on_list_;
    }
    if (hook) hook(q);
    std::lock_guard hold(lock_);
    LoopReply rep;
    if (fail_ && fail_(q)) {
      rep = reply(fail_status_, "<Error/>", "", "Failure");
    } else {
      const auto& objects = buckets_[bucket];
      std::string inner;
      size_t n = 0;
      std::string last_prefix;
      std::string next;
      // The token is simply the first key not yet served. With keys a, b, c and a page of 2, the
      // first page lists a and b and returns "c"; lower_bound("c") then resumes exactly there.
      auto it = q.count("continuation-token") ? objects.lower_bound(q["continuation-token"])
                                               : objects.lower_bound(prefix);
      for (; it != objects.end() && it->first.starts_with(prefix); ++it) {
        if (n == page) {
          next = it->first;
          break;
        }
        if (!delimiter.empty()) {
          // The search starts past the prefix so that delimiters inside it don't count: prefix
          // "a/" and key "a/b/c" find the slash at 3 and give "a/b/".
          const size_t d = it->first.find(delimiter, prefix.size());
          if (d != std::string::npos) {
            const std::string common = it->first.substr(0, d + delimiter.size());
            // Keys sharing a common prefix are adjacent in the sorted map, so comparing with the
            // last one is enough to list it once per page.
            if (common != last_prefix) {
              inner += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", xml_escape(common));
              last_prefix = common;
              ++n;
            }
            continue;
          }
        }
        inner += fmt::format("<Contents><Key>{}</Key><LastModified>{}</LastModified><Size>{}</Size></Contents>",
                             xml_escape(it->first), it->second.last_modified, it->second.size);
        ++n;
      }
      inner += next.empty() ? "<IsTruncated>false</IsTruncated>" : "<IsTruncated>true</IsTruncated>";
      if (!next.empty()) inner += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xml_escape(next));
      rep = reply(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket + "</Name>" +
                           inner + "</ListBucketResult>");
    }
    // Applies to failures too. The server sleeps after this function returns, so the lock is free
    // meanwhile and the page shows the bucket as it was before the wait.
    rep.delay = delay_;
    return rep;
  }

  size_t default_page_;
  mutable std::mutex lock_;
  std::map<std::string, std::map<std::string, FakeObject>> buckets_;
  std::function<bool(const Query&)> fail_;
  std::function<void(const Query&)> on_list_;
  int fail_status_ = 500;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds object_delay_{0};
  // Must stay the last member: its thread starts in its constructor and calls answer(), which uses
  // the fields above, and it is destroyed first, joining its threads while those fields still
  // exist.
  LoopbackServer server_;
};

}  // namespace mirvok_radar_data::testing
