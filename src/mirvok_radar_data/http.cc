/*
 * Sends HTTP requests through libcurl and turns each outcome into a response held in memory or a
 * classified DataSourceError. HttpClient::send borrows a transfer handle from the pool in Impl,
 * configures it and blocks until the transfer ends. Meanwhile curl calls on_header, on_body and
 * on_progress, which share one Exchange on send's stack and stop a transfer by setting a flag
 * there and returning a failing value. Afterwards send turns those flags, or else curl's result
 * code, into an error. send_with_retry adds one resend, decided by is_send_failure.
 * HttpClient::build must come first, since it prepares the session share and the trust anchors.
 */
#include "mirvok_radar_data/http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <charconv>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_data {
namespace {

// curl wants its global setup done before other use; the once_flag also makes a concurrent first
// caller wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only the letters of `line`, so `name` must be given in lower case. The callers include the
// colon, so "Content-Length: 5" matches "content-length:" while a longer header name does not.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The stall limit of one transfer: a window opens at a mark; when a whole window passes with
// fewer than `window_bytes` moved since the mark (an average under the rate), the transfer is
// stalled; once that many have moved, the next window opens. curl calls the progress callback at
// least about once a second, also while nothing arrives.
struct StallWatch {
  using Clock = std::chrono::steady_clock;
  uint64_t window_bytes = 0;  // 0: no limit
  Clock::duration window{};
  Clock::time_point mark{};
  // The byte count at the time of `mark`; progress is measured from here.
  uint64_t mark_moved = 0;
  bool stalled = false;

  // False when the transfer is to end as stalled.
  bool observe(uint64_t moved) {
    const Clock::time_point now = Clock::now();
    // The first test also keeps the unsigned subtraction from wrapping. With 1,024 bytes for a 1 s
    // window, 1,500 new bytes open the next window at once, while 100 bytes leave the mark where
    // it is until a full second has passed and the transfer is stalled.
    if (moved < mark_moved || moved - mark_moved >= window_bytes) {
      // A new request of a redirect counts from zero again.
      mark = now;
      mark_moved = moved;
      return true;
    }
    if (now - mark < window) return true;
    stalled = true;
    return false;
  }
};

// State of one exchange, shared with curl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const BodyLimits* limits = nullptr;
  bool head = false;
  HttpResponse response;
  // Per header block: a redirect answer's block is followed by the next one.
  uint16_t block_status = 0;
  std::string block_reason;
  bool block_location = false;
  // Empty when the header is missing or is not a plain number; then the running count in on_body
  // alone enforces the cap.
  std::optional<uint64_t> block_length;
  std::string block_type;
  // Set once the headers of the final answer are complete. send uses it to tell a failure before
  // the answer from one within the body.
  bool headers_done = false;
  // A callback can only tell curl to stop, so these flags keep the reason for send to report.
  bool over_cap = false;
  bool out_of_memory = false;
  bool status_failure = false;
  StallWatch stall;
};

// A 3xx answer without a Location, or a code outside these five such as 304, counts as a final
// answer.
bool is_followed_redirect(uint16_t status, bool location) {
  return location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// curl calls this once for each header line; returning anything but the line's size ends the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so what was noted about the previous answer is dropped.
    // Otherwise a redirect's Location or length would be taken for that of the answer after it.
    x.block_status = 0;
    x.block_reason.clear();
    x.block_location = false;
    x.block_length.reset();
    x.block_type.clear();
    // "HTTP/1.1 404 Not Found"
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      unsigned code = 0;
      // from_chars stops behind the digits, so for "404 Not Found" `p` points at " Not Found" and
      // trimming leaves the reason phrase. The phrase may be empty, which status_error allows for.
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
      if (ec == std::errc() && code < 1000) x.block_status = static_cast<uint16_t>(code);
      x.block_reason = std::string(trim_ascii(std::string_view(p, rest.data() + rest.size() - p)));
    }
    return n;
  }
  if (iequals_prefix(line, "location:")) {
    x.block_location = true;
  } else if (iequals_prefix(line, "content-length:")) {
    const std::string_view v = trim_ascii(line.substr(15));
    uint64_t len = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    // The number must reach the end of the value: trailing characters or a value too large for 64
    // bits leave the length unset.
    if (ec == std::errc() && p == v.data() + v.size()) x.block_length = len;
  } else if (iequals_prefix(line, "content-type:")) {
    x.block_type = std::string(trim_ascii(line.substr(13)));
  } else if (line == "\r\n" || line == "\n") {
    // End of one answer's headers. Informational and followed redirect answers are passed by.
    if (x.block_status < 200 || is_followed_redirect(x.block_status, x.block_location)) return n;
    x.headers_done = true;
    x.response.status = x.block_status;
    x.response.content_type = x.block_type;
    x.response.reason = x.block_reason;
    if (x.limits->fail_on_status && x.block_status >= 400 && x.block_status <= 599) {
      x.status_failure = true;
      // A header line is never empty, so 0 is a short count and curl stops before it delivers any
      // of the error answer's body.
      return 0;
    }
    // A HEAD answer may declare the length of a body that it does not send, so only other requests
    // are refused on it.
    if (!x.head && x.block_length && *x.block_length > x.limits->limit) {
      x.over_cap = true;
      return 0;
    }
    // A declared length within the cap reserves nothing: the body grows as its bytes arrive, so
    // a peer's word alone takes no memory.
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  auto& body = x.response.body;
  // Testing `n` first keeps `limit - n` from wrapping, and subtracting avoids an overflow in the
  // sum. With a limit of 100 and 70 bytes held, 30 more fit exactly, while 40 more are refused
  // because 70 is above 60.
  if (n > x.limits->limit || body.size() > x.limits->limit - n) {
    x.over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!body.append(data, n, static_cast<size_t>(std::min<uint64_t>(x.limits->limit, SIZE_MAX)))) {
    x.out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Both directions count as progress, so a long upload is not taken for a stall. A nonzero return
// makes curl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& x = *static_cast<Exchange*>(user);
  return x.stall.observe(static_cast<uint64_t>(std::max<curl_off_t>(down, 0)) +
                         static_cast<uint64_t>(std::max<curl_off_t>(up, 0)))
             ? 0
             : 1;
}

HttpFailure failure(HttpFailureKind kind, std::string description, std::vector<std::string> causes) {
  HttpFailure f;
  f.kind = kind;
  f.description = std::move(description);
  f.causes = std::move(causes);
  return f;
}

// A TLS write to a peer that hung up raises SIGPIPE, which would end the process. libcurl is
// told to leave signals alone (it runs on many threads), so this thread blocks SIGPIPE for the
// transfer and takes back any that arrived before restoring its mask.
CURLcode perform_without_sigpipe(CURL* easy) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const CURLcode rc = curl_easy_perform(easy);
  // If the caller already had SIGPIPE blocked, the mask needs no restoring and a pending signal is
  // left for the caller to deal with.
  if (!sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      const timespec zero{0, 0};
      (void)sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return rc;
}

}  // namespace

// The source is left null and empty, so its destructor frees nothing and the block keeps a single
// owner.
ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  // Without this test a self-move would free the block and then go on pointing at it.
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

// Returns false when memory or the size range runs out, and leaves the contents as they were.
// `ceiling` bounds only the spare room, so the caller must enforce its limit beforehand, as
// on_body does.
bool ByteBuffer::append(const void* bytes, size_t n, size_t ceiling) {
  if (n == 0) return true;
  if (n > SIZE_MAX - size_) return false;
  if (size_ + n > capacity_) {
    const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    // With a ceiling of 100,000, a first 16,000 bytes get room for 65,536; when that is full,
    // doubling to 131,072 is cut to 100,000. The outer max makes the new bytes fit even if the
    // ceiling is smaller.
    const size_t want = std::max(size_ + n, std::min(std::max<size_t>(doubled, 65536), ceiling));
    // A separate pointer is needed because a failed realloc leaves the old block alive, still
    // owned by `data_`.
    void* grown = std::realloc(data_, want);
    if (!grown) return false;
    data_ = static_cast<std::byte*>(grown);
    capacity_ = want;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

// Connections are pooled in the transfer handles: a request takes an idle handle (with its
// kept-alive connections) and gives it back, so callers one after another reuse connections
// and concurrent callers never share one. DNS and TLS sessions are shared under locks.
struct HttpClient::Impl {
  // Limits only what is kept for reuse; more transfers may run at once, and surplus handles are
  // closed on release.
  static constexpr size_t MAX_IDLE_HANDLES = 16;
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can share, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<X509*> anchors;
  std::mutex pool_lock;
  std::vector<CURL*> idle;

  ~Impl() {
    // The handles must go before the share: a reset handle stays attached to it, and curl refuses
    // to clean up a share that is still in use.
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (share) curl_share_cleanup(share);
    for (X509* a : anchors) X509_free(a);
  }

  // Takes the handle that was returned last, or makes a new one when none is idle. The result is
  // null if curl cannot create one.
  CURL* acquire() {
    {
      std::lock_guard hold(pool_lock);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* e) {
    // The reset drops the options that point into the finished send's stack but keeps live
    // connections, which is what makes pooling worthwhile. It must come before push_back, since
    // another thread may take the handle as soon as the lock is released.
    curl_easy_reset(e);
    {
      std::lock_guard hold(pool_lock);
      if (idle.size() < MAX_IDLE_HANDLES) {
        idle.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // The access mode is ignored, so readers of shared data exclude each other as well.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
  // Adds the extra anchors to the default roots of each new TLS context.
  static CURLcode ssl_ctx(CURL*, void* ctx, void* user) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
    // The store takes its own reference, so the certificates stay owned by Impl and can serve
    // every later context.
    for (X509* a : static_cast<Impl*>(user)->anchors) (void)X509_STORE_add_cert(store, a);
    return CURLE_OK;
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

mirvok_radar_base::Result<HttpClientHandle, DataSourceError> HttpClient::build(const HttpClientOptions& options) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(options));
  // From here the client owns whatever is created, so the early returns below release it through
  // ~Impl.
  auto& impl = *client->impl_;
  if (!options.extra_trust_anchor_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.extra_trust_anchor_pem.data(),
                               static_cast<int>(options.extra_trust_anchor_pem.size()));
    // Reads one certificate after another, so a bundle adds several anchors; the first read that
    // yields none ends the loop.
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!cert) break;
      impl.anchors.push_back(cert);
    }
    if (bio) BIO_free(bio);
    // The read that ended the loop leaves an entry in this thread's OpenSSL error queue, where a
    // later TLS call could take it for its own failure.
    ERR_clear_error();
    if (impl.anchors.empty()) {
      return mirvok_radar_base::fail(DataSourceError::from_http(
          failure(HttpFailureKind::Builder, "builder error", {"the extra trust anchor holds no PEM certificate"})));
    }
  }
  impl.share = curl_share_init();
  if (!impl.share) {
    return mirvok_radar_base::fail(
        DataSourceError::from_http(failure(HttpFailureKind::Builder, "builder error", {"connection pool not created"})));
  }
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The address stays valid for the life of the share because Impl sits behind a unique_ptr and
  // cleans up the share itself.
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClientHandle(std::move(client));
}

mirvok_radar_base::Result<HttpResponse, DataSourceError> HttpClient::send(const HttpRequest& request,
                                                                          const BodyLimits& limits) const {
  const std::string& url = request.url;
  CURL* easy = impl_->acquire();
  if (!easy) {
    return mirvok_radar_base::fail(DataSourceError::from_http(
        failure(HttpFailureKind::Request, fmt::format("builder error for url ({})", url), {"no transfer handle"})));
  }
  // Runs on every return below. The handle is released first, so its reset has dropped the pointer
  // to the header list before the list is freed.
  struct EasyGuard {
    Impl* impl;
    CURL* e;
    curl_slist* h = nullptr;
    ~EasyGuard() {
      impl->release(e);
      curl_slist_free_all(h);
    }
  } guard{impl_.get(), easy};
  Exchange x;
  x.easy = easy;
  x.limits = &limits;
  x.head = request.method == "HEAD";
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // curl keeps only the pointer, so the buffer has to outlive the transfer.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // No proxy from the environment: the process environment steers nothing here.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 524288L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  if (options_.stall_min_bytes_per_second > 0 && options_.stall_window.count() > 0) {
    // The rate times the window gives the bytes one window needs, held at the maximum if the
    // product would overflow: 1,024 bytes/s over 30 s asks for 30,720.
    const uint64_t seconds = static_cast<uint64_t>(options_.stall_window.count());
    x.stall.window = options_.stall_window;
    x.stall.window_bytes = options_.stall_min_bytes_per_second > UINT64_MAX / seconds
                               ? UINT64_MAX
                               : options_.stall_min_bytes_per_second * seconds;
    // The first window starts before the connection is made, so a server that never answers is
    // caught too.
    x.stall.mark = StallWatch::Clock::now();
    // curl calls the progress callback only when this is switched to 0.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
  }
  if (!impl_->anchors.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  if (x.head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // curl does not copy the body; `request` has to stay unchanged until the blocking transfer
    // below has returned.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return mirvok_radar_base::fail(DataSourceError::from_http(failure(
        HttpFailureKind::Request, fmt::format("builder error for url ({})", url), {"unsupported method"})));
  }
  for (const auto& h : request.headers) guard.h = curl_slist_append(guard.h, h.c_str());
  if (guard.h) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, guard.h);

  const CURLcode rc = perform_without_sigpipe(easy);
  // The flags are read before `rc`, which for a callback that gave up holds only a general write
  // or abort code and would hide the real cause.
  if (x.over_cap) return mirvok_radar_base::fail(DataSourceError::over_cap(limits.label, limits.limit));
  if (x.out_of_memory) {
    return mirvok_radar_base::fail(
        DataSourceError::io(IoErrorKind::Other, fmt::format("out of memory reading {}", limits.label)));
  }
  if (x.status_failure) return mirvok_radar_base::fail(status_error(x.response.status, x.response.reason, url));
  if (rc == CURLE_OK) return std::move(x.response);
  if (x.stall.stalled) {
    // A stall before the final headers is a Timeout, one after them a Body failure.
    HttpFailure f = x.headers_done
                        ? failure(HttpFailureKind::Body, fmt::format("error reading response body for url ({})", url), {})
                        : failure(HttpFailureKind::Timeout, fmt::format("error sending request for url ({})", url), {});
    f.causes.push_back(fmt::format("transfer stalled: less than {} bytes/s for {} s", options_.stall_min_bytes_per_second,
                                   options_.stall_window.count()));
    // Keeps is_send_failure from approving an immediate resend, though the kind may be Timeout.
    f.stalled = true;
    return mirvok_radar_base::fail(DataSourceError::from_http(std::move(f)));
  }

  // curl leaves the buffer empty when it has no detail; the general text for the code stands in.
  std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  std::vector<std::string> causes;
  // The fallback for failures before the answer that match no case below.
  HttpFailureKind kind = HttpFailureKind::Connect;
  std::string what = fmt::format("error sending request for url ({})", url);
  // The specific codes are tested before `headers_done`, or a decoding error, which comes after
  // the headers, would be reported as Body.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
    kind = HttpFailureKind::Request;
    what = fmt::format("builder error for url ({})", url);
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    kind = HttpFailureKind::Redirect;
    what = fmt::format("error following redirect for url ({})", url);
  } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
    kind = HttpFailureKind::Decode;
    what = fmt::format("error decoding response body for url ({})", url);
  } else if (x.headers_done) {
    kind = HttpFailureKind::Body;
    what = fmt::format("error reading response body for url ({})", url);
    // A time-out within the body keeps the kind Body, so it is not resent at once; only the cause
    // tells of the time-out.
    if (rc == CURLE_OPERATION_TIMEDOUT) causes.emplace_back("operation timed out");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    kind = HttpFailureKind::Timeout;
    causes.emplace_back("operation timed out");
  }
  causes.push_back(std::move(detail));
  return mirvok_radar_base::fail(DataSourceError::from_http(failure(kind, std::move(what), std::move(causes))));
}

// 404 with "Not Found" gives "HTTP status client error (404 Not Found)"; an empty reason also
// drops the space and leaves "(404)". Statuses from 500 up are named as server errors.
DataSourceError status_error(uint16_t status, std::string_view reason, std::string_view url) {
  HttpFailure f = failure(HttpFailureKind::Status,
                          fmt::format("HTTP status {} error ({}{}{}) for url ({})", status < 500 ? "client" : "server",
                                      status, reason.empty() ? "" : " ", reason, url),
                          {});
  f.status = status;
  return DataSourceError::from_http(std::move(f));
}

// True for failures that came before a usable answer. Body, Decode and Status failures are not
// resent, nor is a stall, which has already cost a whole window.
bool is_send_failure(const DataSourceError& e) {
  if (e.kind != DataSourceErrorKind::Http || !e.http || e.http->stalled) return false;
  switch (e.http->kind) {
    case HttpFailureKind::Request:
    case HttpFailureKind::Connect:
    case HttpFailureKind::Timeout:
    case HttpFailureKind::Redirect:
      return true;
    default:
      return false;
  }
}

// Sends at most twice and returns the second result whatever it is. A request whose first try
// timed out may still have reached the server, so it should be one that can be repeated.
mirvok_radar_base::Result<HttpResponse, DataSourceError> send_with_retry(const HttpClient& client,
                                                                         const HttpRequest& request,
                                                                         const BodyLimits& limits) {
  auto first = client.send(request, limits);
  if (first || !is_send_failure(first.error())) return first;
  return client.send(request, limits);
}

std::string body_text(const HttpResponse& response) { return mirvok_radar_base::utf8_lossy(response.body.span()); }

}  // namespace mirvok_radar_data
