/*
 * Checks routing, listings, the small text helpers and the bytes that reach a socket, working on a
 * directory tree made afresh by each test that needs one. Routing tests call respond() and look
 * into the Response through header() and body(). Wire tests pass the Response to on_the_wire(),
 * which drives a ResponseWriter over a socket pair while a second thread reads. The last tests
 * alter files between routing and sending, or during routing, to show that a response keeps to the
 * file that was opened.
 */
#include "mirvok_radar_cli/serve/response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "mirvok_radar_cli/serve/test_tree.h"

namespace mirvok_radar_cli::serve {
namespace {

using testing::TestTree;
using mirvok_radar_base::Status;
namespace fs = std::filesystem;

// Gives the first header with exactly this name. The marker tells a missing header from one with
// an empty value.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Reads a file to its real end, not to content_length, so comparing the two sizes is a true check.
// pread leaves the descriptor's own position alone, so the same response can be read again.
std::string body(const Response& r) {
  if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
  const auto& f = std::get<FileBody>(r.body);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::pread(f.fd.get(), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Everything the writer puts on a non-blocking socket for the response, step by step.
std::string on_the_wire(Response r, Status<std::string>* status = nullptr) {
  int fds[2];
  // Both ends start non-blocking. The reader thread switches its own end back to blocking so that
  // it can simply wait in read.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::string got;
  // Reading has to run alongside the sending: a response larger than the socket's buffer would
  // otherwise stay Blocked for good.
  std::thread reader([&] {
    ::fcntl(fds[1], F_SETFL, 0);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  ResponseWriter writer(std::move(r));
  Status<std::string> written;
  uint64_t sent = 0;
  for (;;) {
    // A budget of 256 KiB per step makes larger files pass through Progress::More.
    auto step = writer.send(fds[0], 256 * 1024, sent);
    if (!step) {
      written = mirvok_radar_base::fail(std::move(step).error());
      break;
    }
    if (*step == ResponseWriter::Progress::Done) break;
    if (*step == ResponseWriter::Progress::Blocked) {
      // Waits until the socket takes more. The result is not needed, since after a timeout the
      // next send just reports Blocked again.
      pollfd p{fds[0], POLLOUT, 0};
      ::poll(&p, 1, 5000);
    }
  }
  ::close(fds[0]);
  // Closing the sending end makes the reader's read return 0 and its loop end. `got` has no lock,
  // so it may be looked at only after this join.
  reader.join();
  ::close(fds[1]);
  // The count reported by the writer must match what arrived, but this is compared only when the
  // sending succeeded.
  if (written) {
    EXPECT_EQ(sent, got.size());
  }
  if (status) *status = written;
  // A failed send fails the test unless the caller passed `status` to examine the failure itself.
  EXPECT_TRUE(written || status) << written.error();
  return got;
}

// One request and its expected answer. An empty `location` means that the response must carry no
// Location header.
struct Case {
  std::string method;
  std::string target;
  uint16_t status;
  std::string body_or_type;  // the whole body of an error, or the Content-Type of a 200
  std::string location = "";
};

TEST(Respond, RoutingTable) {
  TestTree tree;
  // Some rows turn on the order of the checks. "/%C0%AE" is an overlong form of a dot and fails as
  // invalid UTF-8 with 400, before the dot test could give 403. "/%252e%252e/a.txt" decodes once
  // to "%2e%2e", an ordinary name that does not exist, so 404. In "//example.com/../sub" the
  // host-like part is a plain piece, and the ".." after it brings the 403 before the disk is
  // consulted.
  const Case cases[] = {
      {"GET", "/a.txt", 200, "text/plain; charset=utf-8"},
      {"GET", "/a.txt?x=1#frag", 200, "text/plain; charset=utf-8"},
      {"GET", "/a.txt/", 200, "text/plain; charset=utf-8"},
      {"GET", "//a.txt", 200, "text/plain; charset=utf-8"},
      {"GET", "/./a.txt", 200, "text/plain; charset=utf-8"},
      {"GET", "/b.json", 200, "application/json"},
      {"GET", "/json", 200, "application/json"},
      {"GET", "/dir.list", 200, "text/plain; charset=utf-8"},
      {"GET", "/KTLX20260101_000000_V06.AR2V.GZ", 200, "application/gzip"},
      {"GET", "/noext", 200, "application/octet-stream"},
      {"GET", "/a%20b%26c.txt", 200, "text/plain; charset=utf-8"},
      {"GET", "/link_in.bin", 200, "text/plain; charset=utf-8"},  // the type of the link's target
      {"GET", "/%FF.bin", 400, "400 Bad Request: /%FF.bin\n"},
      {"GET", "/sub/inner.txt", 200, "text/plain; charset=utf-8"},
      {"GET", "/sub/", 200, "text/html; charset=utf-8"},
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/sub", 301, "301 Moved Permanently: moved\n", "/sub/"},
      {"GET", "/sub?x=1", 301, "301 Moved Permanently: moved\n", "/sub/"},
      {"GET", "//sub", 301, "301 Moved Permanently: moved\n", "/sub/"},
      {"GET", "//example.com/../sub", 403, "403 Forbidden: //example.com/../sub\n"},
      {"GET", "/./sub", 301, "301 Moved Permanently: moved\n", "/sub/"},
      {"GET", "/.", 301, "301 Moved Permanently: moved\n", "/"},
      {"GET", "/../etc/passwd", 403, "403 Forbidden: /../etc/passwd\n"},
      {"GET", "/%2e%2e/x", 403, "403 Forbidden: /%2e%2e/x\n"},
      {"GET", "/%2E%2E/%2E%2E/etc/passwd", 403, "403 Forbidden: /%2E%2E/%2E%2E/etc/passwd\n"},
      {"GET", "/.git/config", 403, "403 Forbidden: /.git/config\n"},
      {"GET", "/.hidden", 403, "403 Forbidden: /.hidden\n"},
      {"GET", "/sub/..", 403, "403 Forbidden: /sub/..\n"},
      {"GET", "/...", 403, "403 Forbidden: /...\n"},
      {"GET", "/a%2Fb", 403, "403 Forbidden: /a%2Fb\n"},
      {"GET", "/a%5Cb", 403, "403 Forbidden: /a%5Cb\n"},
      {"GET", "/a\\b", 403, "403 Forbidden: /a\\b\n"},
      {"GET", "/a:b", 403, "403 Forbidden: /a:b\n"},
      {"GET", "/C:%5Cwindows", 403, "403 Forbidden: /C:%5Cwindows\n"},
      {"GET", "/a%00b", 403, "403 Forbidden: /a%00b\n"},
      {"GET", "/link_out.txt", 403, "403 Forbidden: /link_out.txt\n"},
      {"GET", "/dir_out/", 403, "403 Forbidden: /dir_out/\n"},
      {"GET", "/dir_out/secret.txt", 403, "403 Forbidden: /dir_out/secret.txt\n"},
      {"GET", "/fifo", 403, "403 Forbidden: /fifo\n"},
      {"HEAD", "/fifo", 403, "403 Forbidden: /fifo\n"},
      {"GET", "/a%zz", 400, "400 Bad Request: /a%zz\n"},
      {"GET", "/a%2", 400, "400 Bad Request: /a%2\n"},
      {"GET", "/a%", 400, "400 Bad Request: /a%\n"},
      {"GET", "/%C3", 400, "400 Bad Request: /%C3\n"},
      {"GET", "/%C0%AE", 400, "400 Bad Request: /%C0%AE\n"},
      {"GET", "/%C0%AE%C0%AE/etc/passwd", 400, "400 Bad Request: /%C0%AE%C0%AE/etc/passwd\n"},
      {"GET", "*", 400, "400 Bad Request: *\n"},
      {"GET", "", 400, "400 Bad Request: \n"},
      {"GET", "?x", 400, "400 Bad Request: ?x\n"},
      {"GET", "http://example.com/a.txt", 400, "400 Bad Request: http://example.com/a.txt\n"},
      {"GET", "/%252e%252e/a.txt", 404, "404 Not Found: /%252e%252e/a.txt\n"},
      {"GET", "/a+b", 404, "404 Not Found: /a+b\n"},
      {"GET", "/missing", 404, "404 Not Found: /missing\n"},
      {"GET", "/a.txt/x", 404, "404 Not Found: /a.txt/x\n"},
      {"GET", "/publish/dangling", 404, "404 Not Found: /publish/dangling\n"},
      {"GET", "/publish/", 200, "text/html; charset=utf-8"},
      {"POST", "/a.txt", 405, "405 Method Not Allowed: only GET and HEAD are served\n"},
      {"get", "/a.txt", 405, "405 Method Not Allowed: only GET and HEAD are served\n"},
      {"", "", 405, "405 Method Not Allowed: only GET and HEAD are served\n"},
      {"OPTIONS", "*", 405, "405 Method Not Allowed: only GET and HEAD are served\n"},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = respond(tree.root, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Type"), c.body_or_type);
      EXPECT_EQ(r.content_length, body(r).size());
      // Listings are in-memory strings and carry no Last-Modified; only files do.
      if (std::holds_alternative<FileBody>(r.body)) {
        EXPECT_NE(header(r, "Last-Modified"), "<none>");
      }
    } else {
      EXPECT_EQ(body(r), c.body_or_type);
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(r, "Last-Modified"), "<none>");
      // Every row that is not a 200 passes here, so this also shows that errors other than
      // redirects send no Location.
      EXPECT_EQ(header(r, "Location"), c.location.empty() ? "<none>" : c.location);
      EXPECT_EQ(header(r, "Allow"), c.status == 405 ? "GET, HEAD" : "<none>");
    }
    // The 405 rows return before head_only is set, and none of them uses HEAD, so the comparison
    // holds for them too.
    EXPECT_EQ(r.head_only, c.method == "HEAD");
  }
  // Following a link inside the root must give the target's content, and the escapes %20 and %26
  // must reach the name with a space and an ampersand.
  EXPECT_EQ(body(respond(tree.root, "GET", "/link_in.bin")), "alpha\n");
  EXPECT_EQ(body(respond(tree.root, "GET", "/a%20b%26c.txt")), "spaced\n");
}

TEST(Respond, DirectoryIndexIsExact) {
  TestTree tree;
  const auto dir = tree.root / "listing";
  fs::create_directories(dir / "sub");
  testing::put(dir / "b.json", "{\"b\": 1}\n");
  testing::put(dir / "a.txt", "alpha\n");
  testing::put(dir / ".hidden", "h");
  testing::put(dir / "a b&c.txt", "spaced\n");
  testing::put(dir / "<x>\"", "q");
  // 1767225600 is midnight UTC on 1 January 2026, which makes the dates in the expected page
  // fixed. The hidden file needs no stamp because it is not listed.
  for (const char* name : {"b.json", "a.txt", "a b&c.txt", "<x>\"", "sub"}) testing::stamp(dir / name, 1767225600);
  // The query must not show up in the title, which is built from the path alone.
  const Response r = respond(tree.root, "GET", "/listing/?q=<1>");
  ASSERT_EQ(r.status, 200);
  // The directory comes first although "sub" sorts last by name. Then bytes decide: "<" (0x3C) is
  // before "a", and "a b" is before "a.txt". The sizes 1, 7, 6 and 9 are the byte counts written
  // above, while a directory shows "-".
  EXPECT_EQ(body(r),
            "<html>\r\n<head><title>Index of /listing/</title></head>\r\n<body>\r\n"
            "<h1>Index of /listing/</h1><hr><pre><a href=\"../\">../</a>\r\n"
            "<a href=\"sub/\">sub/</a> 01-Jan-2026 00:00 -\r\n"
            "<a href=\"%3Cx%3E%22\">&lt;x&gt;&quot;</a> 01-Jan-2026 00:00 1\r\n"
            "<a href=\"a%20b%26c.txt\">a b&amp;c.txt</a> 01-Jan-2026 00:00 7\r\n"
            "<a href=\"a.txt\">a.txt</a> 01-Jan-2026 00:00 6\r\n"
            "<a href=\"b.json\">b.json</a> 01-Jan-2026 00:00 9\r\n"
            "</pre><hr></body>\r\n</html>\r\n");
  const std::string root_page = body(respond(tree.root, "GET", "/"));
  EXPECT_TRUE(root_page.starts_with(
      "<html>\r\n<head><title>Index of /</title></head>\r\n<body>\r\n<h1>Index of /</h1><hr><pre><a href=\"../\">../</a>\r\n"
      "<a href=\"listing/\">listing/</a>"));
  EXPECT_EQ(root_page.find("hidden"), std::string::npos);
  // EF BF BD is the UTF-8 form of the replacement character, which stands in for a name byte that
  // is not valid UTF-8.
  EXPECT_NE(root_page.find("<a href=\"%EF%BF%BD.bin\">\xEF\xBF\xBD.bin</a>"), std::string::npos);
  // A FIFO is listed like any file even though a request for it gets 403.
  EXPECT_NE(root_page.find("<a href=\"fifo\">fifo</a>"), std::string::npos);
  // Directories precede files, so "sub/" is found before "a.txt" despite the alphabet.
  EXPECT_LT(root_page.find("sub/"), root_page.find("a.txt"));
  EXPECT_LT(root_page.find("a.txt"), root_page.find("b.json"));
}

TEST(Respond, Helpers) {
  EXPECT_EQ(html_escape("a&<b>\"c'"), "a&amp;&lt;b&gt;&quot;c'");
  // The slash is encoded as well, since the function takes one name and not a path. The last
  // letter is two bytes in UTF-8 and so becomes two escapes.
  EXPECT_EQ(percent_encode("a b&c~-._/\xc3\xa9"), "a%20b%26c~-._%2F%C3%A9");
  EXPECT_EQ(content_type("X.PNG"), "image/png");
  EXPECT_EQ(content_type("index.HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("radar.pal"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type("config.cfg"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type("JSON"), "application/json");
  EXPECT_EQ(content_type("a.tar.gz"), "application/gzip");
  EXPECT_EQ(content_type("a."), "application/octet-stream");
  // The third head shows that a target on the following line is not picked up: the search stops at
  // the first "\n", leaving the target empty.
  const std::pair<std::string, RequestLine> lines[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/a"}},
      {"  HEAD\t /b  \r\n", {"HEAD", "/b"}},
      {"GET\r\n/next-line", {"GET", ""}},
      {"", {"", ""}},
      {"\r\n", {"", ""}},
  };
  for (const auto& [head, want] : lines) {
    const auto got = parse_request_line(head);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
  }
  // These statuses have phrases of their own. 500 and the unlisted 418 below both end in the
  // default.
  for (uint16_t s : {200, 301, 400, 403, 404, 405, 408}) EXPECT_NE(reason_phrase(s), "Internal Server Error");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(418), "Internal Server Error");
}

TEST(ResponseWriter, HeadsAndBodies) {
  TestTree tree;
  // Fixes the Last-Modified value so that the whole response can be compared as text.
  testing::stamp(tree.root / "a.txt", 1767225600);
  const std::string get = on_the_wire(respond(tree.root, "GET", "/a.txt"));
  EXPECT_EQ(get,
            "HTTP/1.1 200 OK\r\nServer: mirvok-radar\r\nConnection: close\r\nCache-Control: no-cache\r\n"
            "Content-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\nalpha\n");
  // Dropping the 6 bytes of "alpha\n" must leave exactly the HEAD response, including its
  // Content-Length of 6.
  EXPECT_EQ(on_the_wire(respond(tree.root, "HEAD", "/a.txt")), get.substr(0, get.size() - 6));
  const std::string listing = on_the_wire(respond(tree.root, "GET", "/sub/"));
  const std::string listing_head = on_the_wire(respond(tree.root, "HEAD", "/sub/"));
  // The same rule for a listing: the HEAD response is the beginning of the GET response, and the
  // page follows right after it.
  EXPECT_TRUE(listing.starts_with(listing_head));
  EXPECT_TRUE(listing.substr(listing_head.size()).starts_with("<html>"));
  // The length 53 counts the error line with its newline. In the HEAD case below, 24 is announced
  // for "404 Not Found: /missing\n" although no body follows.
  EXPECT_EQ(on_the_wire(respond(tree.root, "POST", "/")),
            "HTTP/1.1 405 Method Not Allowed\r\nServer: mirvok-radar\r\nConnection: close\r\nCache-Control: "
            "no-cache\r\nContent-Length: 53\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET, HEAD\r\n\r\n"
            "405 Method Not Allowed: only GET and HEAD are served\n");
  EXPECT_EQ(on_the_wire(respond(tree.root, "HEAD", "/missing")),
            "HTTP/1.1 404 Not Found\r\nServer: mirvok-radar\r\nConnection: close\r\nCache-Control: "
            "no-cache\r\nContent-Length: 24\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST(ResponseWriter, LargeFileAndShrinkingFile) {
  TestTree tree;
  const auto big = tree.root / "big.bin";
  {
    // 300000 bytes exceed the 262144 of one step's budget, so the file needs at least two send()
    // calls and must resume at the right offset.
    std::string bytes(300000, '\0');
    // Adding i / 251 keeps the pattern from repeating every 256 bytes, so a lost or doubled block
    // is more likely to show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    testing::put(big, bytes);
  }
  const std::string wire = on_the_wire(respond(tree.root, "GET", "/big.bin"));
  ASSERT_GT(wire.size(), 300000u);
  std::ifstream in(big, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the tail is compared, because the head in front of it varies with the file's time.
  EXPECT_EQ(wire.substr(wire.size() - 300000), file);

  // A sparse file cut short after the response was built: the head promises the old size,
  // the writer stops at the new end and says so.
  const auto sparse = tree.root / "sparse.bin";
  testing::put(sparse, "");
  fs::resize_file(sparse, 1 << 20);
  // Routing must come before the cut: this is where the size 1048576 is fixed and the file opened.
  Response r = respond(tree.root, "GET", "/sparse.bin");
  ASSERT_EQ(r.content_length, 1u << 20);
  fs::resize_file(sparse, 10000);
  Status<std::string> status;
  const std::string cut = on_the_wire(std::move(r), &status);
  // After the 10000 bytes that remain, sendfile reports end of file with bytes still owed, and the
  // writer must turn that into an error.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), sparse.string() + " shrank while being sent");
  EXPECT_NE(cut.find("Content-Length: 1048576\r\n"), std::string::npos);

  // A file that grows is sent only up to the size it had.
  Response g = respond(tree.root, "GET", "/a.txt");
  // The open descriptor sees the new text, but the writer stops at the 6 bytes measured earlier:
  // "alpha " with the space, where the newline used to be.
  testing::put(tree.root / "a.txt", "alpha and more\n");
  EXPECT_TRUE(on_the_wire(std::move(g)).ends_with("\r\n\r\nalpha "));
}

// A component flipped between a directory inside the root and a link out of it, while requests
// run: whatever the timing, no response carries the outside file.
TEST(Respond, ComponentSwappedForLinkNeverLeaks) {
  TestTree tree;
  const auto flip = tree.root / "flip";
  const auto hold = tree.root / "hold";
  fs::create_directories(flip);
  // The outside directory has a file of the same name, so a request that slips through the link
  // would find one and return different content.
  testing::put(flip / "secret.txt", "inside\n");
  // Atomic because one thread sets it while the other polls it.
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      ::rename(flip.c_str(), hold.c_str());
      ::symlink(tree.outside.c_str(), flip.c_str());
      ::unlink(flip.c_str());
      ::rename(hold.c_str(), flip.c_str());
    }
  });
  int served = 0;
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    // The critical moment is after the path is resolved and before it is opened: the open then
    // goes through the new link, and the second look at the descriptor has to answer 403. A 404 is
    // possible too, while "flip" is briefly absent, and is not counted.
    const Response r = respond(tree.root, "GET", "/flip/secret.txt");
    if (r.status == 200) {
      ++served;
      ASSERT_EQ(body(r), "inside\n");
    } else if (r.status == 403) {
      ++refused;
    }
  }
  stop = true;
  flipper.join();
  // Guards against an empty success, where every request was refused and no body was ever
  // compared.
  EXPECT_GT(served, 0);
  // Only recorded, not asserted: how often the swap hits a request depends on timing.
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace mirvok_radar_cli::serve
