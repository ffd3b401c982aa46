/*
 * Turns a request's method and target into a response and puts that response on a socket.
 * respond() admits the method and hands the target to route(), which decodes and checks the path,
 * resolves and opens it below the root, and answers with an open file, a directory listing, a
 * redirect or an error. A file travels inside the Response as an owned descriptor, so nothing is
 * looked up by name again once the checks are done. ResponseWriter formats the head once and then
 * keeps its offsets between send() calls, which the caller repeats until Done or a failure.
 */
#include "mirvok_radar_cli/serve/response.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli::serve {

namespace fs = std::filesystem;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

// The self-check matters because reset() would otherwise close the very descriptor being kept. The
// source is left at -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Going back to -1 makes a second call do nothing; closing the old number twice could hit a
// descriptor opened in the meantime.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view TEXT_HTML = "text/html; charset=utf-8";
// The most one sendfile call is asked to move.
constexpr uint64_t FILE_PIECE = 1 << 20;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly once: "%252e" becomes "%2e", not ".". A "+" stays a plus, and a "%" without two
// hex digits after it gives nullopt.
std::optional<std::string> percent_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out.push_back(piece[i]);
      continue;
    }
    // Both digits must lie inside the piece: in "a%2" the "%" is at 1 and 1 + 2 reaches the size
    // 3, so it is refused.
    if (i + 2 >= piece.size()) return std::nullopt;
    const int hi = hex_value(piece[i + 1]);
    const int lo = hex_value(piece[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Whether `path` is `root` or lies below it, compared component by component.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // Whole components are compared, so /srv/www2 is not inside /srv/www although the text begins
  // the same way.
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The file the descriptor names now, read from the process's descriptor table.
std::optional<fs::path> opened_path(int fd) {
  std::array<char, PATH_MAX + 1> buffer{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  // readlink adds no terminator and cuts silently, so a result that fills all the space offered
  // may be incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1) return std::nullopt;
  return fs::path(std::string(buffer.data(), static_cast<size_t>(n)));
}

constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Empty when the year does not fit the tm. The range checks guard the callers' indexing into DAYS
// and MONTHS.
std::optional<std::tm> utc(time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_wday < 0 || tm.tm_wday > 6) return std::nullopt;
  return tm;
}

// "%a, %d %b %Y %H:%M:%S GMT", independent of the locale.
std::optional<std::string> http_date(time_t t) {
  const auto tm = utc(t);
  if (!tm) return std::nullopt;
  // tm_year counts from 1900, and the LL keeps the sum from overflowing an int. 1767225600 gives
  // "Thu, 01 Jan 2026 00:00:00 GMT".
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", DAYS[static_cast<size_t>(tm->tm_wday)], tm->tm_mday,
                     MONTHS[static_cast<size_t>(tm->tm_mon)], tm->tm_year + 1900LL, tm->tm_hour, tm->tm_min,
                     tm->tm_sec);
}

// "%d-%b-%Y %H:%M", or empty.
std::string index_date(time_t t) {
  const auto tm = utc(t);
  if (!tm) return {};
  return fmt::format("{:02}-{}-{} {:02}:{:02}", tm->tm_mday, MONTHS[static_cast<size_t>(tm->tm_mon)],
                     tm->tm_year + 1900LL, tm->tm_hour, tm->tm_min);
}

// One line of a listing. `name` is the UTF-8 form for display, and `st` describes the entry
// itself, not what a link points to.
struct Entry {
  std::string name;
  bool dir = false;
  struct stat st {};
};

// Lists through the descriptor that route() checked rather than through a path, so the listing is
// of that same directory.
Response directory_index(Fd dir_fd, std::string_view path) {
  DIR* dir = ::fdopendir(dir_fd.get());
  // On failure the Fd still owns the descriptor and closes it; on success the DIR takes it over,
  // hence the release that follows.
  if (dir == nullptr) return Response::error(500, os_text(errno));
  (void)dir_fd.release();
  std::vector<Entry> dirs;
  std::vector<Entry> files;
  // Holds the error apart from errno, which closedir may overwrite before it is reported.
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    std::string name = mirvok_radar_base::utf8_lossy(std::as_bytes(std::span(raw.data(), raw.size())));
    if (name.starts_with('.')) continue;
    Entry entry;
    // The raw d_name is used because the converted name may not exist on disk. With links not
    // followed, a dangling link still gets its line, and a link to a directory is listed among the
    // files.
    if (::fstatat(::dirfd(dir), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = errno;
      break;
    }
    entry.name = std::move(name);
    entry.dir = S_ISDIR(entry.st.st_mode);
    (entry.dir ? dirs : files).push_back(std::move(entry));
  }
  ::closedir(dir);
  if (failure != 0) return Response::error(500, os_text(failure));

  // Names compare by bytes, so "a b" precedes "a.txt" (space 0x20, dot 0x2E). Two raw names can
  // convert to the same text; the stable sort leaves those in the order they were read.
  const auto by_name = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  std::stable_sort(dirs.begin(), dirs.end(), by_name);
  std::stable_sort(files.begin(), files.end(), by_name);

  const std::string title = html_escape(path);
  std::string page = fmt::format(
      "<html>\r\n<head><title>Index of {0}</title></head>\r\n<body>\r\n<h1>Index of {0}</h1><hr><pre><a "
      "href=\"../\">../</a>\r\n",
      title);
  for (const auto* list : {&dirs, &files}) {
    for (const Entry& e : *list) {
      const std::string_view slash = e.dir ? "/" : "";
      const std::string size = e.dir ? std::string("-") : fmt::format("{}", static_cast<uint64_t>(e.st.st_size));
      // The name is encoded twice over: percent-encoded for the link, entity-escaped for the text.
      // The slash after a directory spares the client the redirect that route() would answer with.
      page += fmt::format("<a href=\"{0}{1}\">{2}{1}</a> {3} {4}\r\n", percent_encode(e.name), slash,
                          html_escape(e.name), index_date(e.st.st_mtim.tv_sec), size);
    }
  }
  page += "</pre><hr></body>\r\n</html>\r\n";

  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(TEXT_HTML));
  // The size has to be read before the page is moved away.
  r.content_length = page.size();
  r.body = std::move(page);
  return r;
}

// The steps go from text to disk: cut the query, check each piece, resolve links, compare with the
// root, open, then compare again. Only a path that passes all the text checks reaches the file
// system.
Response route(const fs::path& root, std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return Response::error(400, target);

  std::string built = root.string();
  std::vector<std::string> pieces;
  // "/sub/" yields the pieces "", "sub" and ""; the empty ones are skipped, so repeated and
  // trailing slashes do not change the file that is looked up.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view raw = path.substr(start, end - start);
    start = end + 1;
    // Splitting comes before decoding, so an encoded slash cannot create a new component; it stays
    // in its piece and is refused below.
    auto piece = percent_decode(raw);
    if (!piece || !mirvok_radar_base::is_valid_utf8(*piece)) return Response::error(400, target);
    if (piece->empty() || *piece == ".") continue;
    // Tested on the decoded piece, so this stops "..", "%2e%2e" and hidden names alike.
    if (piece->front() == '.') return Response::error(403, target);
    // The length 4 is given because the set contains a NUL, where a plain literal would end. A NUL
    // in the piece would cut short the path handed to realpath.
    if (piece->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return Response::error(403, target);
    if (!built.ends_with('/')) built.push_back('/');
    built += *piece;
    pieces.push_back(std::move(*piece));
  }

  // realpath follows every link and needs the target to exist, so a link leading out of the root
  // shows its true place to the inside() test.
  char* real = ::realpath(built.c_str(), nullptr);
  if (real == nullptr) return Response::error(404, target);
  const fs::path resolved(real);
  std::free(real);
  if (!inside(root, resolved)) return Response::error(403, target);

  // Open what was checked, never through a link in its last component, and look again at what
  // the descriptor names: a component swapped for a link after the check is caught here.
  Fd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, before later calls can change it. ELOOP means the last component is now a
    // link; ENXIO is what opening a socket gives.
    const int error = errno;
    if (error == ELOOP || error == ENXIO) return Response::error(403, target);
    return Response::error(404, os_text(error));
  }
  const auto opened = opened_path(fd.get());
  if (!opened || !inside(root, *opened)) return Response::error(403, target);
  // Type, size and time come from the open descriptor, so they belong to the file that will be
  // sent.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Response::error(404, os_text(errno));

  if (S_ISDIR(st.st_mode)) {
    // The links in a listing are relative: from "/sub", "inner.txt" would lead to "/inner.txt".
    // Hence the redirect to the form with a slash.
    if (path.ends_with('/')) return directory_index(std::move(fd), path);
    // Rebuilt from the decoded pieces instead of echoing the target: "//sub" sent back as it came
    // would be read as a host name. With no pieces, as for "/.", it is "/".
    std::string location = "/";
    for (const auto& piece : pieces) location += percent_encode(piece) + "/";
    Response r = Response::error(301, "moved");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  // Only regular files: a FIFO or device would block the connection's thread.
  if (!S_ISREG(st.st_mode)) return Response::error(403, target);

  Response r;
  r.status = 200;
  // The resolved name decides the type, so a link gets the type of its target.
  r.headers.emplace_back("Content-Type", std::string(content_type(resolved.filename().native())));
  if (auto date = http_date(st.st_mtim.tv_sec)) r.headers.emplace_back("Last-Modified", std::move(*date));
  r.content_length = static_cast<uint64_t>(st.st_size);
  r.body = FileBody{std::move(fd), resolved.native()};
  return r;
}

}  // namespace

Response Response::error(uint16_t status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(TEXT_PLAIN));
  std::string body = fmt::format("{} {}: {}\n", status, reason_phrase(status), message);
  r.content_length = body.size();
  r.body = std::move(body);
  return r;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

std::string_view content_type(std::string_view file_name) {
  // "a.tar.gz" gives "gz", "json" gives itself, and "a." gives an empty extension that falls
  // through to the default.
  std::string ext(file_name.substr(file_name.rfind('.') == std::string_view::npos ? 0 : file_name.rfind('.') + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "gz") return "application/gzip";
  if (ext == "cfg" || ext == "txt" || ext == "pal" || ext == "list") return TEXT_PLAIN;
  if (ext == "htm" || ext == "html") return TEXT_HTML;
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

// The single quote passes unchanged, so the result suits text and double-quoted attributes only.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // char may be signed, and a byte such as 0xC3 would then give a negative index into HEX.
    // Unsigned, it gives 12 and 3, "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

RequestLine parse_request_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  RequestLine r;
  // One loop fills both fields. A "\r" counts as space, and words after the second, such as the
  // version, are ignored.
  std::string* words[] = {&r.method, &r.target};
  size_t i = 0;
  for (std::string* word : words) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    word->assign(line.substr(start, i - start));
  }
  return r;
}

Response respond(const fs::path& root, std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") {
    Response r = Response::error(405, "only GET and HEAD are served");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  Response r = route(root, target);
  // Set after routing, so HEAD does all the work of GET and reports the same status, headers and
  // length.
  r.head_only = method == "HEAD";
  return r;
}

std::string format_head(const Response& response) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nServer: mirvok-radar\r\nConnection: close\r\nCache-Control: no-cache\r\nContent-Length: "
      "{}\r\n",
      response.status, reason_phrase(response.status), response.content_length);
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// head_ is built from response_ after the move, which relies on response_ being declared first.
// file_left_ stays 0 for HEAD and in-memory bodies, so send() then skips the file loop.
ResponseWriter::ResponseWriter(Response response) : response_(std::move(response)), head_(format_head(response_)) {
  if (!response_.head_only && std::holds_alternative<FileBody>(response_.body)) file_left_ = response_.content_length;
}

// Can be called again after Blocked or More and resumes from the stored offsets. `budget` limits
// only the file bytes of this one call, and `sent` grows even when the call ends in a failure.
Result<ResponseWriter::Progress, std::string> ResponseWriter::send(int fd, uint64_t budget, uint64_t& sent) {
  const auto* bytes = std::get_if<std::string>(&response_.body);
  const size_t body_size = bytes != nullptr && !response_.head_only ? bytes->size() : 0;
  // The head and an in-memory body go out together; before a file body the head is held back
  // (MSG_MORE) so that it leaves in one segment with the file's first bytes.
  while (head_sent_ < head_.size() || bytes_sent_ < body_size) {
    std::array<iovec, 2> parts = {
        iovec{head_.data() + head_sent_, head_.size() - head_sent_},
        iovec{bytes != nullptr ? const_cast<char*>(bytes->data()) + bytes_sent_ : nullptr, body_size - bytes_sent_}};
    msghdr msg{};
    // A head already sent in full is left out, so the message starts with the rest of the body.
    msg.msg_iov = parts[0].iov_len > 0 ? parts.data() : parts.data() + 1;
    msg.msg_iovlen = parts[0].iov_len > 0 ? 2 : 1;
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process; this way it is an ordinary error.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (file_left_ > 0 ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::Blocked;
      return fail(os_text(errno));
    }
    auto done = static_cast<size_t>(n);
    sent += done;
    // One call may cover both parts: with 200 bytes of head left and 250 taken, 200 count for the
    // head and 50 for the body.
    const size_t head_part = std::min(done, head_.size() - head_sent_);
    head_sent_ += head_part;
    bytes_sent_ += done - head_part;
  }
  const auto* file = std::get_if<FileBody>(&response_.body);
  uint64_t spent = 0;
  while (file_left_ > 0) {
    if (spent >= budget) return Progress::More;
    const auto want = static_cast<size_t>(std::min<uint64_t>({file_left_, FILE_PIECE, budget - spent}));
    // sendfile advances file_offset_ by what it moved, so a short or blocked call needs no
    // correction before the next.
    const ssize_t n = ::sendfile(fd, file->fd.get(), &file_offset_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::Blocked;
      return fail(os_text(errno));
    }
    // End of file with bytes still owed: the length is already announced and cannot be met, and
    // looping on would never finish.
    if (n == 0) return fail(fmt::format("{} shrank while being sent", file->path));
    file_left_ -= static_cast<uint64_t>(n);
    spent += static_cast<uint64_t>(n);
    sent += static_cast<uint64_t>(n);
  }
  return Progress::Done;
}

}  // namespace mirvok_radar_cli::serve
