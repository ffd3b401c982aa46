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
using mirvok_radar_base::Status;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view TEXT_HTML = "text/html; charset=utf-8";
constexpr size_t PIECE = 8192;
constexpr uint64_t PROGRESS_BYTES = 64 * 1024;

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out.push_back(piece[i]);
      continue;
    }
    if (i + 2 >= piece.size()) return std::nullopt;
    const int hi = hex_value(piece[i + 1]);
    const int lo = hex_value(piece[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Whether `path` is `root` or lies below it, compared component by component.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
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
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1) return std::nullopt;
  return fs::path(std::string(buffer.data(), static_cast<size_t>(n)));
}

constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

struct Entry {
  std::string name;
  bool dir = false;
  struct stat st {};
};

Response directory_index(Fd dir_fd, std::string_view path) {
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return Response::error(500, os_text(errno));
  (void)dir_fd.release();
  std::vector<Entry> dirs;
  std::vector<Entry> files;
  int failure = 0;
  for (;;) {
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
      page += fmt::format("<a href=\"{0}{1}\">{2}{1}</a> {3} {4}\r\n", percent_encode(e.name), slash,
                          html_escape(e.name), index_date(e.st.st_mtim.tv_sec), size);
    }
  }
  page += "</pre><hr></body>\r\n</html>\r\n";

  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(TEXT_HTML));
  r.content_length = page.size();
  r.body = std::move(page);
  return r;
}

Response route(const fs::path& root, std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return Response::error(400, target);

  std::string built = root.string();
  std::vector<std::string> pieces;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view raw = path.substr(start, end - start);
    start = end + 1;
    auto piece = percent_decode(raw);
    if (!piece || !mirvok_radar_base::is_valid_utf8(*piece)) return Response::error(400, target);
    if (piece->empty() || *piece == ".") continue;
    if (piece->front() == '.') return Response::error(403, target);
    if (piece->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return Response::error(403, target);
    if (!built.ends_with('/')) built.push_back('/');
    built += *piece;
    pieces.push_back(std::move(*piece));
  }

  char* real = ::realpath(built.c_str(), nullptr);
  if (real == nullptr) return Response::error(404, target);
  const fs::path resolved(real);
  std::free(real);
  if (!inside(root, resolved)) return Response::error(403, target);

  // Open what was checked, never through a link in its last component, and look again at what
  // the descriptor names: a component swapped for a link after the check is caught here.
  Fd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ELOOP || error == ENXIO) return Response::error(403, target);
    return Response::error(404, os_text(error));
  }
  const auto opened = opened_path(fd.get());
  if (!opened || !inside(root, *opened)) return Response::error(403, target);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Response::error(404, os_text(errno));

  if (S_ISDIR(st.st_mode)) {
    if (path.ends_with('/')) return directory_index(std::move(fd), path);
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
  r.headers.emplace_back("Content-Type", std::string(content_type(resolved.filename().native())));
  if (auto date = http_date(st.st_mtim.tv_sec)) r.headers.emplace_back("Last-Modified", std::move(*date));
  r.content_length = static_cast<uint64_t>(st.st_size);
  r.body = FileBody{std::move(fd), resolved.native()};
  return r;
}

// Sends on a socket in blocking calls whose send time-out never reaches past the end of the
// current progress window: a window ends after `stall` unless 64 KiB have gone out in it, and
// the next one starts when they have.
class Pacer {
  using Clock = std::chrono::steady_clock;

 public:
  explicit Pacer(const Sink& sink) : sink_(sink), window_start_(Clock::now()) {}

  Status<std::string> send(std::span<iovec> parts) {
    size_t first = 0;
    while (first < parts.size()) {
      if (parts[first].iov_len == 0) {
        ++first;
        continue;
      }
      MIRVOK_TRY(ready());
      msghdr msg{};
      msg.msg_iov = parts.data() + first;
      msg.msg_iovlen = parts.size() - first;
      const ssize_t n = ::sendmsg(sink_.fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the window is checked again
        return fail(os_text(errno));
      }
      advance(static_cast<uint64_t>(n));
      auto left = static_cast<size_t>(n);
      while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (left > 0) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
    return {};
  }

  void advance(uint64_t n) {
    window_bytes_ += n;
    if (window_bytes_ >= PROGRESS_BYTES) {
      window_bytes_ = 0;
      window_start_ = Clock::now();
    }
  }

  // Fails once the window has ended; else makes sure a blocking send cannot outlast it (by more
  // than a few milliseconds, so a fast transfer does not set the time-out on every piece).
  Status<std::string> ready() {
    const auto now = Clock::now();
    const auto window_end = window_start_ + sink_.stall;
    if (now >= window_end) return fail(std::string("the client did not take the response in time"));
    if (timeout_set_ && now + *timeout_set_ <= window_end + std::chrono::milliseconds(5)) return {};
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(window_end - now);
    const auto us = std::max<int64_t>(left.count(), 1);
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(sink_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(os_text(errno));
    timeout_set_ = left;
    return {};
  }

 private:
  const Sink& sink_;
  Clock::time_point window_start_;
  uint64_t window_bytes_ = 0;
  std::optional<std::chrono::microseconds> timeout_set_;
};

iovec part(const void* data, size_t size) { return iovec{const_cast<void*>(data), size}; }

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
    default: return "Internal Server Error";
  }
}

std::string_view content_type(std::string_view file_name) {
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

Status<std::string> write_response(const Sink& sink, const Response& response) {
  Pacer pacer(sink);
  const std::string head = format_head(response);
  if (const auto* bytes = std::get_if<std::string>(&response.body)) {
    std::array<iovec, 2> parts = {part(head.data(), head.size()),
                                  part(bytes->data(), response.head_only ? 0 : bytes->size())};
    return pacer.send(parts);
  }
  {
    std::array<iovec, 1> parts = {part(head.data(), head.size())};
    MIRVOK_TRY(pacer.send(parts));
  }
  if (response.head_only) return {};
  const auto& file = std::get<FileBody>(response.body);
  uint64_t left = response.content_length;
  off_t offset = 0;
  while (left > 0) {
    // The kernel copies from the page cache to the socket; each piece at most 8192 bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, PIECE));
    MIRVOK_TRY(pacer.ready());
    const ssize_t n = ::sendfile(sink.fd, file.fd.get(), &offset, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_text(errno));
    }
    if (n == 0) return fail(fmt::format("{} shrank while being sent", file.path));
    pacer.advance(static_cast<uint64_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace mirvok_radar_cli::serve
