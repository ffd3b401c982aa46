// The capped fetch operations against the scriptable loopback server.
#include "mirvok_radar_data/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data {
namespace {

using testing::LoopbackServer;
using testing::LoopReply;
using testing::LoopRequest;
using testing::reply;
using std::chrono::milliseconds;

// Short time-outs let silent or broken servers fail quickly. The 300 ms pause also serves as a
// yardstick: one test must finish sooner than it, another must take at least that much longer
// because of it.
DataAccessSettings quick_settings() {
  DataAccessSettings s;
  s.metadata_total_timeout = milliseconds(400);
  s.download_total_timeout = milliseconds(400);
  s.connect_timeout = milliseconds(400);
  s.volume_retry_pause = milliseconds(300);
  return s;
}

// The cap is inclusive: 16,777,216 bytes pass and one more fails. The failure is of kind Io, not
// Http, so is_send_failure turns it down and the server sees a single request.
TEST(FetchTest, TextCapExactAndOneOver) {
  LoopbackServer server([](const LoopRequest& r) {
    const size_t n = r.path == "/exact" ? TEXT_CAP : TEXT_CAP + 1;
    return reply(200, std::string(n, 'a'));
  });
  DataAccess access(quick_settings());
  auto exact = fetch_text(access, server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), TEXT_CAP);
  auto over = fetch_text(access, server.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, DataSourceErrorKind::Io);
  EXPECT_EQ(over.error().message(), "I/O error: text resource exceeds the 16777216-byte limit");
  EXPECT_EQ(server.requests_for("/over"), 1);
}

TEST(FetchTest, UndeclaredBodyOverTheCapStopsAtTheCap) {
  // No Content-Length: the body ends with the connection, so only the running count can stop it.
  LoopbackServer server([](const LoopRequest&) {
    LoopReply r;
    r.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // One MiB sent 40 times offers 40 MiB against the 32 MiB listing cap, so on_body refuses the
    // piece that would cross it.
    r.body = std::string(1 << 20, 'x');
    r.repeat = 40;
    r.close = true;
    return r;
  });
  DataAccess access(quick_settings());
  auto listing = fetch_listing_text(access, server.url("/big"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "I/O error: listing exceeds the 33554432-byte limit");
}

TEST(FetchTest, DeclaredOversizeVolumeIsRefusedUnreadAndNotRetried) {
  // The server declares the length, then never sends a body byte: reading any would time out.
  LoopbackServer server([](const LoopRequest&) {
    LoopReply r;
    // This is VOLUME_CAP plus one, the smallest length that on_header refuses at the end of the
    // headers.
    r.head = "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n";
    r.drop_after = 0;
    return r;
  });
  DataAccess access(quick_settings());
  const auto start = std::chrono::steady_clock::now();
  auto v = fetch_volume_bytes(access, server.url("/v"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "I/O error: volume exceeds the 268435456-byte limit");
  EXPECT_EQ(server.requests(), 1);
  // Less than 300 ms leaves room for neither the 400 ms time-out nor the pause before a second
  // volume attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(300));
}

// The process's virtual memory in KiB ("VmSize" of /proc/self/status), read without allocating.
size_t virtual_kib() {
  // One byte of the buffer is kept back for the terminator that strstr and strtoull need.
  char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "VmSize:");
  // Steps over the seven characters of "VmSize:"; strtoull skips the padding and stops at the
  // unit. 0 stands for a value that could not be read.
  return at == nullptr ? 0 : std::strtoull(at + 7, nullptr, 10);
}

// A declared length is no reservation: a server that declares the whole volume cap and sends
// 1,000 bytes costs the client next to no memory while it waits for the rest.
TEST(FetchTest, DeclaredLengthTakesNoMemoryBeforeItsBytes) {
  LoopbackServer server([](const LoopRequest& r) {
    if (r.path == "/warm") return reply(200, "warm");
    LoopReply rep;
    // A length equal to the cap is still accepted, so the transfer goes on to wait for the body
    // instead of failing at the headers.
    rep.head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", VOLUME_CAP);
    rep.body = std::string(1000, 'v');
    rep.stall_after = 1000;
    return rep;
  });
  DataAccess access(quick_settings());
  // The first transfer sets up the client and the server's connection, their threads and memory.
  ASSERT_TRUE(fetch_bytes_limited(access, ClientRole::Download, server.url("/warm"), VOLUME_CAP, "volume"));
  // `done` ends the sampler. `before` is both the baseline and the signal that sampling has begun,
  // which the main thread waits for before it starts the large transfer.
  std::atomic<bool> done{false};
  std::atomic<size_t> before{0};
  std::atomic<size_t> peak{0};
  // The sampler takes its baseline itself, once its own stack is there.
  std::thread sampler([&] {
    // `peak` is stored first, so once the main thread sees a nonzero `before` both are set. `peak`
    // only grows from there, and the unsigned difference at the end cannot wrap.
    before = peak = virtual_kib();
    while (!done.load()) {
      peak = std::max(peak.load(), virtual_kib());
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  while (before.load() == 0) std::this_thread::sleep_for(milliseconds(1));
  // Calls the plain fetch because fetch_volume_bytes would pause and try again after the Body
  // failure.
  auto v = fetch_bytes_limited(access, ClientRole::Download, server.url("/v"), VOLUME_CAP, "volume");
  // The flag must be set before the join, or the sampler would loop for ever. Both come before the
  // assertions: a failed ASSERT returns from the test, and destroying a thread that is still
  // joinable ends the process.
  done = true;
  sampler.join();
  ASSERT_FALSE(v);
  // The headers had arrived when the wait ended, so the failure counts as Body and not as Timeout.
  EXPECT_TRUE(v.error().is_http_kind(HttpFailureKind::Body)) << v.error().message();
  // Reserving the declared 256 MiB would show as at least that much.
  EXPECT_LT(peak.load() - before.load(), size_t{64} << 10);
}

// The body grows as it arrives but never holds more room than its cap.
TEST(FetchTest, BodyRoomStaysWithinTheCap) {
  // The sizes are picked so that doubling would overshoot: room of 65,536 bytes is too small for
  // 70,000, and twice that, 131,072, is above the 100,000 limit. Growth in steps therefore has to
  // be held back by the ceiling passed to ByteBuffer::append.
  LoopbackServer server([](const LoopRequest&) { return reply(200, std::string(70'000, 'c')); });
  DataAccess access(quick_settings());
  auto v = fetch_bytes_limited(access, ClientRole::Download, server.url("/c"), 100'000, "chunk");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 70'000u);
  EXPECT_LE(v->capacity(), 100'000u);
}

// An answered 404 is a Status failure. That kind is neither a send failure nor one of the three
// that earn a volume its second attempt, so both retry layers let it through after one request.
TEST(FetchTest, StatusErrorsAreSentOnceAndNamed) {
  LoopbackServer server([](const LoopRequest&) { return reply(404, "gone", "", "Not Found"); });
  DataAccess access(quick_settings());
  auto v = fetch_volume_bytes(access, server.url("/missing"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is_http_kind(HttpFailureKind::Status));
  EXPECT_EQ(v.error().message(),
            fmt::format("HTTP request failed: HTTP status client error (404 Not Found) for url ({})",
                        server.url("/missing")));
  EXPECT_EQ(server.requests(), 1);
}

TEST(FetchTest, SilentServerSendCounts) {
  LoopbackServer server([](const LoopRequest&) {
    LoopReply r;
    r.silent = true;
    return r;
  });
  DataAccess access(quick_settings());
  auto t = fetch_text(access, server.url("/t"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is_http_kind(HttpFailureKind::Timeout));
  // No header arrived, so the time-out counts as a send failure and send_with_retry sends once
  // more.
  EXPECT_EQ(server.requests_for("/t"), 2);
  EXPECT_EQ(t.error().message().find("HTTP request failed: error sending request for url ("), 0u);
  EXPECT_NE(t.error().message().find(": operation timed out: "), std::string::npos);
  // The existence probe is never resent.
  auto e = url_exists(access, server.url("/e"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_http_kind(HttpFailureKind::Timeout));
  EXPECT_EQ(server.requests_for("/e"), 1);

  const auto start = std::chrono::steady_clock::now();
  auto v = fetch_volume_bytes(access, server.url("/v"));
  ASSERT_FALSE(v);
  // Each of the two volume attempts is itself sent twice, which makes 2 x 2 = 4 requests.
  EXPECT_EQ(server.requests_for("/v"), 4);
  // Four time-outs of 400 ms and the pause of 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1900));
}

TEST(FetchTest, DropMidBodyIsABodyFailureRetriedOnlyForVolumes) {
  LoopbackServer server([](const LoopRequest&) {
    LoopReply r = reply(200, std::string(1000, 'b'));
    // The head promises 1,000 bytes and the connection drops after 500. Since the headers are
    // complete, this is a Body failure, which send_with_retry does not resend; only the volume
    // fetch asks again.
    r.drop_after = 500;
    return r;
  });
  DataAccess access(quick_settings());
  auto t = fetch_text(access, server.url("/t"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is_http_kind(HttpFailureKind::Body));
  EXPECT_EQ(server.requests_for("/t"), 1);
  auto v = fetch_volume_bytes(access, server.url("/v"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is_http_kind(HttpFailureKind::Body));
  EXPECT_EQ(server.requests_for("/v"), 2);
}

// A peer that goes quiet, before its answer or in the middle of the body, ends the transfer at
// the stall limit long before the total time-out; a stall is never resent at once, and only a
// volume makes its one paused second attempt. A slow body that keeps above the limit is read
// to its end, however long it takes.
TEST(FetchTest, StalledTransfersEndAtTheStallLimit) {
  // The path picks the behaviour: "/silent" endings never answer, "/slow" trickles its body, and
  // the others send a little of the body and then go quiet.
  LoopbackServer server([](const LoopRequest& r) {
    LoopReply rep;
    if (r.path.ends_with("/silent")) {
      rep.silent = true;
    } else if (r.path == "/slow") {
      // 1500 bytes every 600 ms, 2.4 s in all: above 1024 bytes/s over any second.
      rep = reply(200, std::string(1500, 'w'));
      // The length covers all four repeats, 4 x 1,500 = 6,000 bytes; the single 1,500-byte piece
      // would be too short.
      rep.head = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n";
      rep.repeat = 4;
      rep.gap = milliseconds(600);
    } else {
      rep = reply(200, std::string(100'000, 's'));
      // The complete headers followed by 100 bytes put this stall in the body, so it is reported
      // as Body, while a silent server gives Timeout.
      rep.stall_after = 100;
    }
    return rep;
  });
  DataAccessSettings s = quick_settings();
  // With total time-outs a minute away, only the one-second stall window can end the bad
  // transfers, and the 2.4 s slow body has time to finish.
  s.metadata_total_timeout = s.download_total_timeout = milliseconds(60'000);
  s.stall_window = std::chrono::seconds(1);
  DataAccess access(s);
  enum class Op { Text, Listing, Volume };
  struct Row {
    const char* path;
    Op op;
    HttpFailureKind kind;
    const char* what;
    // Requests the server should have seen for this path.
    int sends;
  };
  // The volume rows expect two sends, not the four of a plain time-out: a stalled failure is no
  // send failure, so each of the two attempts goes out once.
  const std::vector<Row> rows = {
      {"/text/silent", Op::Text, HttpFailureKind::Timeout, "error sending request", 1},
      {"/listing/body", Op::Listing, HttpFailureKind::Body, "error reading response body", 1},
      {"/volume/silent", Op::Volume, HttpFailureKind::Timeout, "error sending request", 2},
      {"/volume/body", Op::Volume, HttpFailureKind::Body, "error reading response body", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string url = server.url(row.path);
    // The volume fetch returns bytes and the other two return text, so only the error is carried
    // out of the branches for the shared checks below.
    std::optional<DataSourceError> error;
    if (row.op == Op::Volume) {
      auto v = fetch_volume_bytes(access, url);
      ASSERT_FALSE(v);
      error = v.error();
    } else {
      auto t = row.op == Op::Text ? fetch_text(access, url) : fetch_listing_text(access, url);
      ASSERT_FALSE(t);
      error = t.error();
    }
    EXPECT_TRUE(error->is_http_kind(row.kind)) << error->message();
    // The cause must name the configured rate and window, which shows that the stall limit and not
    // curl's own time-out ended the transfer.
    EXPECT_EQ(error->message(), fmt::format("HTTP request failed: {} for url ({}): transfer stalled: less than 1024 "
                                            "bytes/s for 1 s",
                                            row.what, url));
    EXPECT_EQ(server.requests_for(row.path), row.sends);
  }
  auto slow = fetch_volume_bytes(access, server.url("/slow"));
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->view(), std::string(6000, 'w'));
  // One request proves that the slow body passed at the first attempt and was not rescued by the
  // second.
  EXPECT_EQ(server.requests_for("/slow"), 1);
}

TEST(FetchTest, UrlExistsStatusTable) {
  struct Row {
    int status;
    const char* reason;
    std::optional<bool> exists;  // none: an Http status error
  };
  const std::vector<Row> rows = {
      {200, "OK", true},          {204, "No Content", true}, {404, "Not Found", false}, {410, "Gone", false},
      {403, "Forbidden", std::nullopt}, {500, "Internal Server Error", std::nullopt},
      {304, "Not Modified", false},  // a redirection not followed
  };
  LoopbackServer server([](const LoopRequest& r) {
    // The path carries the status to answer with: "/404" gives "404" and then 404.
    const int status = std::stoi(r.path.substr(1, 3));
    // Only the 403 and 500 rows check an error message, so only they need their real reason
    // phrase.
    const char* reason = status == 403 ? "Forbidden" : status == 500 ? "Internal Server Error" : "X";
    LoopReply rep = reply(status, "", "", reason);
    // HTTP gives 204 and 304 answers no body, so their heads are written out in full here.
    if (status == 204 || status == 304) rep.head = fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, reason);
    return rep;
  });
  DataAccess access(quick_settings());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const std::string url = server.url(fmt::format("/{}", row.status));
    auto e = url_exists(access, url);
    if (row.exists) {
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_EQ(*e, *row.exists);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(),
                fmt::format("HTTP request failed: HTTP status {} error ({} {}) for url ({})",
                            row.status < 500 ? "client" : "server", row.status, row.reason, url));
    }
  }
  for (const auto& req : server.log()) EXPECT_EQ(req.method, "HEAD");
  // One request for each row: even the 403 and 500 answers are not asked for again.
  EXPECT_EQ(server.requests(), static_cast<int>(rows.size()));
}

TEST(FetchTest, InvalidUtf8BecomesReplacementCharacters) {
  // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that the end of the text
  // cuts off; each becomes U+FFFD, the bytes EF BF BD. The literal is split so that the "b" is not
  // read as another digit of the hex escape.
  LoopbackServer server([](const LoopRequest&) { return reply(200, "a\xff" "b\xc3"); });
  DataAccess access(quick_settings());
  auto t = fetch_text(access, server.url("/t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(FetchTest, RequestsShareOneConnectionAndCarryTheUserAgent) {
  // The server echoes the header, so each body shows which user agent was really sent.
  LoopbackServer server([](const LoopRequest& r) { return reply(200, r.header("user-agent")); });
  DataAccessSettings s = quick_settings();
  DataAccess access(s);
  for (int i = 0; i < 6; ++i) {
    auto t = fetch_text(access, server.url(fmt::format("/r{}", i)));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, s.user_agent);
  }
  // Each call gives its transfer handle back with the connection still open, and the next call
  // takes the same handle from the idle pool.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(s.user_agent.starts_with("pitrang ("));
}

TEST(FetchTest, ConcurrentFirstCallersGetOneClient) {
  // A fresh DataAccess in each round gives the race for the first client another twenty chances to
  // show.
  for (int round = 0; round < 20; ++round) {
    DataAccess access(quick_settings());
    HttpClientHandle a, b;
    std::thread ta([&] { a = *access.metadata_http_client(); });
    std::thread tb([&] { b = *access.metadata_http_client(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get(), access.metadata_http_client()->get());
    // The two roles have separate clients.
    EXPECT_NE(a.get(), access.download_http_client()->get());
  }
}

TEST(FetchTest, ConcurrentCallersShareTheClient) {
  LoopbackServer server([](const LoopRequest& r) {
    LoopReply rep = reply(200, r.path);
    // The delay makes the calls overlap, so several transfer handles are in use at the same time.
    rep.delay = milliseconds(5);
    return rep;
  });
  DataAccess access(quick_settings());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string path = fmt::format("/t{}/{}", t, i);
        auto r = fetch_text(access, server.url(path));
        // The server answers with the path it was asked for, so a reply delivered to the wrong
        // caller would not be counted, and 8 threads with 10 calls each must reach exactly 80.
        if (r && *r == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  // Connections are kept with their handles: no more than one per concurrent caller.
  EXPECT_LE(server.connections(), 8);
}

TEST(FetchTest, FailedClientBuildLeavesTheCellEmpty) {
  ClientCell cell;
  DataAccessSettings bad = quick_settings();
  // A non-empty text without a PEM block: the reader finds no certificate and the build fails.
  bad.extra_trust_anchor_pem = "not a certificate";
  auto first = shared_http_client(cell, bad, milliseconds(100));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "HTTP request failed: builder error: the extra trust anchor holds no PEM certificate");
  // The failed build must leave nothing behind, so that the next call with usable settings can
  // build a client and store it.
  EXPECT_FALSE(cell.client);
  auto second = shared_http_client(cell, quick_settings(), milliseconds(100));
  ASSERT_TRUE(second);
  EXPECT_EQ(cell.client.get(), second->get());
}

TEST(FetchTest, RedirectsAndSchemes) {
  LoopbackServer server([](const LoopRequest& r) {
    if (r.path.starts_with("/hop/")) {
      const int left = std::stoi(r.path.substr(5));
      // "/hop/N" answers with N redirects in a row before it lands, so 10 just meets the limit of
      // ten and 11 exceeds it by one.
      if (left == 0) return reply(200, "landed");
      return reply(302, "", fmt::format("Location: /hop/{}\r\n", left - 1), "Found");
    }
    if (r.path == "/to-file") return reply(302, "", "Location: file:///etc/passwd\r\n", "Found");
    if (r.path == "/to-ftp") return reply(302, "", "Location: ftp://127.0.0.1/x\r\n", "Found");
    return reply(404, "", "", "Not Found");
  });
  DataAccess access(quick_settings());
  auto ten = fetch_text(access, server.url("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(*ten, "landed");

  // A Redirect failure counts as a send failure, so the whole chain is walked a second time before
  // this error comes back.
  auto eleven = fetch_text(access, server.url("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().is_http_kind(HttpFailureKind::Redirect));
  EXPECT_EQ(eleven.error().message(),
            fmt::format("HTTP request failed: error following redirect for url ({}): Maximum (10) redirects followed",
                        server.url("/hop/11")));

  // The first two URLs are refused only when the redirect names its target, the others straight
  // away. All are Request failures, and the message names the URL that was asked for, not the
  // redirect's target.
  for (const std::string& url :
       {server.url("/to-file"), server.url("/to-ftp"), std::string("file:///etc/passwd"),
        std::string("ftp://127.0.0.1/x"), std::string("dict://127.0.0.1/x"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto t = fetch_text(access, url);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is_http_kind(HttpFailureKind::Request)) << t.error().message();
    EXPECT_EQ(t.error().message().find(fmt::format("HTTP request failed: builder error for url ({})", url)), 0u)
        << t.error().message();
  }
}

// HttpFailure::text joins the description and the causes with ": " and leaves out a cause whose
// words already stand in an earlier part.
TEST(HttpFailureTest, CausesAreNotRepeated) {
  struct Row {
    const char* name;
    HttpFailure failure;
    const char* text;
  };
  // Each failure is given as kind, description, causes and status.
  const std::vector<Row> rows = {
      {"plain chain", {HttpFailureKind::Timeout, "error sending request", {"operation timed out", "after 25 s"}, {}},
       "error sending request: operation timed out: after 25 s"},
      {"cause quoted by the outer text",
       {HttpFailureKind::Connect, "error sending request: connection refused", {"connection refused"}, {}},
       "error sending request: connection refused"},
      {"cause quoted by an earlier cause",
       {HttpFailureKind::Connect, "error", {"tls: certificate expired", "certificate expired"}, {}},
       "error: tls: certificate expired"},
      {"no causes", {HttpFailureKind::Status, "HTTP status client error (404 Not Found)", {}, 404},
       "HTTP status client error (404 Not Found)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.failure.text(), row.text) << row.name;
}

TEST(DataSourceErrorTest, Messages) {
  EXPECT_EQ(DataSourceError::xml("missing field `Size`").message(), "S3 XML parse failed: missing field `Size`");
  EXPECT_EQ(DataSourceError::json("x").message(), "JSON parse failed: x");
  // The bucket and the prefix are joined by a slash, and the prefix keeps its own trailing one.
  EXPECT_EQ(DataSourceError::no_objects("bucket", "KTLX/7/").message(), "no objects found for bucket/KTLX/7/");
  EXPECT_EQ(DataSourceError::size_mismatch("chunk", 10, 7).message(),
            "downloaded chunk size mismatch: expected 10 bytes, got 7");
  EXPECT_EQ(DataSourceError::cancelled("by caller").message(), "download cancelled: by caller");
  EXPECT_EQ(DataSourceError::worker_panicked().message(), "realtime chunk download worker panicked");
}

}  // namespace
}  // namespace mirvok_radar_data
