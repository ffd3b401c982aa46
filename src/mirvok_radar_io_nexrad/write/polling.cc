/*
 * Publishes encoded radar volumes into a directory tree that clients poll, with one folder per
 * site under a root and a dir.list in each folder giving the size and name of the files kept. A
 * volume is encoded and named, and then, under an exclusive lock on the site folder, the list is
 * read, extended and trimmed, the new file written, the oldest files deleted and the list written
 * back. Every file is replaced through a temporary file and a rename, so pollers that take no lock
 * never read a half-written one. Failures travel back as a PublishError and end the publish at
 * that step.
 */
#include "mirvok_radar_io_nexrad/write/polling.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/text.h"

namespace mirvok_radar_io_nexrad::write::polling {

namespace {

using mirvok_radar_base::fail;


IoFailure errno_failure(int e) { return {std::error_code(e, std::generic_category()), std::strerror(e)}; }
IoFailure code_failure(const std::error_code& ec) { return {ec, ec.message()}; }

PublishError invalid_site(std::string_view site) {
  PublishError e;
  e.kind = PublishError::Kind::InvalidSite;
  e.text = std::string(site);
  return e;
}

PublishError invalid_name(std::string_view name) {
  PublishError e;
  e.kind = PublishError::Kind::InvalidFileName;
  e.text = std::string(name);
  return e;
}

// The cast to unsigned char matters: std::toupper is undefined for negative values, which plain
// char can hold for UTF-8 bytes.
std::string upper_ascii(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// A file's text up to MAX_LIST_BYTES; none when it does not exist.
mirvok_radar_base::Result<std::optional<std::string>, PublishError> read_capped(const fs::path& path) {
  // A missing parent folder also gives ENOENT, so a site that has never published reads as "no
  // list" and not as a failure.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error(path, errno_failure(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return fail(io_error(path, errno_failure(e)));
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit; a file of exactly
    // MAX_LIST_BYTES is still accepted.
    if (text.size() + static_cast<size_t>(n) > MAX_LIST_BYTES) {
      ::close(fd);
      return fail(io_error(path, {std::make_error_code(std::errc::file_too_large),
                                  fmt::format("file exceeds the {}-byte limit", MAX_LIST_BYTES)}));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

mirvok_radar_base::Status<PublishError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(dir, code_failure(ec)));
  return {};
}

// True only when the whole value equals the site, despite the name: for site "KTL" the line "Site:
// KTLX" does not match, while "Site:KTL" without a space does. The comparison is case-sensitive.
bool starts_with_site_key(std::string_view line, std::string_view site) {
  const std::string_view t = trim_unicode_space(line);
  if (t.size() < 5 || !t.starts_with("Site:")) return false;
  return trim_unicode_space(t.substr(5)) == site;
}

// Parses an unsigned decimal with an optional leading "+", without overflow.
std::optional<uint64_t> parse_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. With v = 1844674407370955161 the
    // digit 5 passes and gives exactly UINT64_MAX, while the digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// The kind decides which fields carry meaning: write for Write, text for the two invalid names,
// path and source for Io, and text, keep and path for Outdated. Code that builds an error must
// fill the fields its kind reads here.
std::string PublishError::message() const {
  switch (kind) {
    case Kind::Write:
      return write.message();
    case Kind::InvalidSite:
      return fmt::format("site {} must be 1 to 4 characters from [A-Za-z0-9_] and not a device name (CON, NUL, COM1, ...)",
                         mirvok_radar_base::quoted(text));
    case Kind::InvalidFileName:
      return fmt::format(
          "file name {} must be 1 to 255 bytes without path separators, control characters or any of <>:\"|?*, must not "
          "end in a dot or space or be a device name (CON, NUL, COM1, ...), and must not be dir.list",
          mirvok_radar_base::quoted(text));
    case Kind::Io:
      return fmt::format("{}: {}", path.string(), source.message);
    case Kind::Outdated:
      return fmt::format("{} is older than the {} newest files kept in {}; publishing it would delete it at once",
                         mirvok_radar_base::quoted(text), keep, path.string());
  }
  return {};
}

PublishError io_error(const fs::path& path, IoFailure error) {
  PublishError e;
  e.kind = PublishError::Kind::Io;
  e.path = path;
  e.source = std::move(error);
  return e;
}

// Blocks until the current holder lets go; there is no timeout. The lock sits on the folder
// itself, so the folder must already exist and no lock file appears among the published ones. The
// kernel drops it when the descriptor closes, also when the process dies.
mirvok_radar_base::Result<DirectoryLock, PublishError> DirectoryLock::take(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(dir, errno_failure(errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return fail(io_error(dir, errno_failure(e)));
  }
  return DirectoryLock(fd);
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, less trailing spaces, so "con.txt" and "NUL .ar2v"
  // are both reserved. A name starting with a dot leaves an empty base and is not reserved.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (base.empty()) return false;
  const std::string up = upper_ascii(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  if (up.size() >= 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    const std::string_view rest = std::string_view(up).substr(3);
    // Exactly one digit: COM1 is reserved, COM10 is not.
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // The superscript digits ¹, ² and ³, each two bytes in UTF-8, which is why the length test
    // above allows more than four bytes.
    if (rest == "\xc2\xb9" || rest == "\xc2\xb2" || rest == "\xc2\xb3") return true;
  }
  return false;
}

// The site becomes a folder name under the root and a line in the configuration files. Without
// separators, dots or spaces in it, it can neither lead outside the root nor split a line.
mirvok_radar_base::Status<PublishError> check_site(std::string_view site) {
  const bool chars_ok = std::all_of(site.begin(), site.end(), [](char c) {
    return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
  if (site.empty() || site.size() > 4 || !chars_ok || reserved_device_name(site)) return fail(invalid_site(site));
  return {};
}

bool valid_file_name(std::string_view name) {
  const std::string up = upper_ascii(name);
  // Compared in upper case, so "Dir.List" is refused too; a volume under that name could replace
  // the list on a file system that ignores case.
  if (up == "DIR.LIST" || up == "DIR.LIST.TMP") return false;
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*' || c == '"') {
      return false;
    }
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !reserved_device_name(name);
}

// Writes all bytes to a temporary file, syncs it, then renames it over the path. The sync must
// come before the rename, or a crash could leave the final name pointing at incomplete data. On
// failure the temporary file is unlinked and an existing file at the path stays as it was.
mirvok_radar_base::Status<PublishError> write_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()));
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    // Placed in the target's own folder because rename works only within one file system. The
    // random part keeps concurrent writers apart, and O_EXCL turns a clash into EEXIST, which
    // draws another name, up to 64 times.
    tmp = dir / fmt::format(".{}.{:016x}.tmp", path.filename().string(), rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return fail(io_error(tmp, errno_failure(errno)));
  }
  if (fd < 0) return fail(io_error(tmp, errno_failure(EEXIST)));
  // Takes the error code by value, so the caller's errno is captured before close and unlink can
  // change it.
  const auto abandon = [&](const fs::path& where, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return io_error(where, errno_failure(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked for, so the loop continues from the count already
    // done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(abandon(tmp, errno));
    }
    if (n == 0) return fail(abandon(tmp, EIO));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(abandon(tmp, errno));
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time after a failed close, since its number may
    // already belong to another file; -1 makes abandon skip it.
    fd = -1;
    return fail(abandon(tmp, errno));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(abandon(path, errno));
  // Make the rename itself durable; a folder that cannot be synced does not undo the publish.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Reads lines of the form "size name" and skips those it cannot parse, so one damaged line does
// not lose the rest. The split is at the first white space only: "120 a b.ar2v" gives size 120 and
// the name "a b.ar2v".
std::vector<DirListEntry> parse_dir_list(std::string_view text) {
  std::vector<DirListEntry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space(line);
    size_t cut = 0;
    while (cut < line.size() && space_at_start(line.substr(cut)) == 0) ++cut;
    if (cut == line.size()) continue;
    const auto size = parse_size(line.substr(0, cut));
    const std::string_view name = trim_unicode_space(line.substr(cut));
    if (!size || name.empty()) continue;
    out.push_back({std::string(name), *size});
  }
  return out;
}

std::string format_dir_list(const std::vector<DirListEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += fmt::format("{} {}\n", e.size, e.name);
  return out;
}

// Replaces {site} first, then the % fields, and appends the extension. For site KTLX at 2024-03-05
// 07:08:09, "{site}%Y%m%d_%H%M%S" gives "KTLX20240305_070809.ar2v". The result is not validated
// here; publish_named does that.
std::string volume_file_name(std::string_view name_format, std::string_view site,
                             const mirvok_radar_core::model::Instant& time, bool gzip) {
  std::string pattern;
  for (size_t i = 0; i < name_format.size();) {
    if (name_format.substr(i).starts_with("{site}")) {
      pattern += site;
      i += 6;
    } else {
      pattern += name_format[i++];
    }
  }
  const auto ymd = time.date();
  const struct {
    int year;
    unsigned month, day, hour, minute, second;
  } civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          time.hour(), time.minute(), time.second()};
  std::string name;
  bool ok = true;
  for (size_t i = 0; i < pattern.size() && ok; ++i) {
    if (pattern[i] != '%') {
      name += pattern[i];
      continue;
    }
    if (i + 1 >= pattern.size()) {
      ok = false;
      break;
    }
    switch (pattern[++i]) {
      case 'Y': name += fmt::format("{:04}", civil.year); break;
      case 'm': name += fmt::format("{:02}", civil.month); break;
      case 'd': name += fmt::format("{:02}", civil.day); break;
      case 'H': name += fmt::format("{:02}", civil.hour); break;
      case 'M': name += fmt::format("{:02}", civil.minute); break;
      case 'S': name += fmt::format("{:02}", civil.second); break;
      case '%': name += '%'; break;
      default: ok = false;
    }
  }
  // An unknown field or a lone % at the end discards the whole pattern, not just that field, and
  // the built-in name is used: "KTLX20240305_070809_V06" for the same example.
  if (!ok) {
    name = fmt::format("{}{:04}{:02}{:02}_{:02}{:02}{:02}_V06", site, civil.year, civil.month, civil.day, civil.hour,
                       civil.minute, civil.second);
  }
  return name + (gzip ? ".ar2v.gz" : ".ar2v");
}

// Returns an empty list when dir.list does not exist. It takes no lock itself, so a caller that
// means to change the list must already hold the folder's DirectoryLock, as publish_named does.
mirvok_radar_base::Result<std::vector<DirListEntry>, PublishError> PollingDirectory::entries() const {
  MIRVOK_TRY(check_site(site));
  const fs::path list = root / site / "dir.list";
  MIRVOK_TRY_ASSIGN(auto text, read_capped(list));
  if (!text) return std::vector<DirListEntry>{};
  if (!is_utf8(*text)) {
    return fail(io_error(list, {std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"}));
  }
  return parse_dir_list(*text);
}

// Makes sure both configuration files under the root name the site, appending a line where it is
// absent. Running it again changes nothing, because a file that already lists the site is not
// rewritten.
mirvok_radar_base::Status<PublishError> PollingDirectory::list_site() const {
  MIRVOK_TRY(check_site(site));
  MIRVOK_TRY(create_dirs(root));
  for (const char* file : {"config.cfg", "grlevel2.cfg"}) {
    const fs::path path = root / file;
    MIRVOK_TRY_ASSIGN(auto read, read_capped(path));
    // Only a newly created config.cfg starts with the ListFile line; an existing one is kept as
    // found.
    std::string text = read ? std::move(*read) : (std::string_view(file) == "config.cfg" ? "ListFile: dir.list\n" : "");
    bool listed = false;
    std::string_view rest = text;
    while (!rest.empty() && !listed) {
      const size_t nl = rest.find('\n');
      listed = starts_with_site_key(rest.substr(0, nl), site);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (listed) continue;
    // Without this, a last line lacking its newline would run together with the new Site line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "Site: " + site + "\n";
    MIRVOK_TRY(write_atomic(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  }
  return {};
}

// Works out the list after adding a file, touching nothing on disk. The returned entries still
// include the ones to drop, as the first `drop` elements, so the caller can delete their files
// before erasing them.
mirvok_radar_base::Result<Listing, PublishError> PollingDirectory::listing_with(std::vector<DirListEntry> list,
                                                                              const std::string& name,
                                                                              uint64_t size) const {
  // Publishing an existing name again replaces its entry, so it is not counted twice against the
  // limit.
  std::erase_if(list, [&](const DirListEntry& e) { return e.name == name; });
  list.push_back({name, size});
  // Age is judged by name, not by file time, so trimming removes the oldest files only if names
  // sort in time order, as zero-padded dates do within one prefix.
  std::stable_sort(list.begin(), list.end(), [](const DirListEntry& a, const DirListEntry& b) { return a.name < b.name; });
  // A keep of 0 counts as 1, so the newest file always stays.
  const size_t keep_n = std::max<size_t>(keep, 1);
  const size_t drop = list.size() > keep_n ? list.size() - keep_n : 0;
  // The oldest names fall out first: refuse a file that would fall out as soon as it is listed.
  for (size_t i = 0; i < drop; ++i) {
    if (list[i].name == name) {
      PublishError e;
      e.kind = PublishError::Kind::Outdated;
      e.text = name;
      e.path = root / site;
      e.keep = keep_n;
      return fail(std::move(e));
    }
  }
  return Listing{std::move(list), drop};
}

mirvok_radar_base::Result<Outcome, PublishError> PollingDirectory::publish_named(const std::string& name,
                                                                                 std::span<const uint8_t> bytes) const {
  MIRVOK_TRY(check_site(site));
  if (!valid_file_name(name)) return fail(invalid_name(name));
  const fs::path dir = root / site;
  MIRVOK_TRY(create_dirs(dir));
  // Publishers of one site take turns: reading dir.list, trimming and writing it back is one step.
  MIRVOK_TRY_ASSIGN(auto turn, DirectoryLock::take(dir));
  // Must be read after the lock is taken; a list read earlier could miss another publisher's entry
  // and erase it on writing back.
  MIRVOK_TRY_ASSIGN(auto listed, entries());
  // Comes before any file is written, so an outdated volume is refused without leaving a file
  // behind.
  MIRVOK_TRY_ASSIGN(auto listing, listing_with(std::move(listed), name, bytes.size()));
  auto& list = listing.entries;
  const size_t drop = listing.drop;
  const fs::path path = dir / name;
  // The volume goes in before dir.list names it, so a poller is not sent to a file that does not
  // exist yet.
  MIRVOK_TRY(write_atomic(path, bytes));
  Outcome out{path, name, bytes.size(), {}};
  for (size_t i = 0; i < drop; ++i) {
    out.removed.push_back(list[i].name);
    // These names come from the text of dir.list, so one such as "../x" must not reach unlink. It
    // still leaves the list and is reported as removed.
    if (!valid_file_name(list[i].name)) continue;
    const fs::path old = dir / list[i].name;
    // A file already gone is fine: an earlier publish may have deleted it and then failed before
    // writing the list back.
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return fail(io_error(old, errno_failure(errno)));
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  const std::string text = format_dir_list(list);
  MIRVOK_TRY(write_atomic(dir / "dir.list", {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  // Comes last, so the site is announced only once its dir.list is in place. The folder lock is
  // still held here, until the function returns.
  if (update_site_config) MIRVOK_TRY(list_site());
  return out;
}

mirvok_radar_base::Result<Outcome, PublishError> PollingDirectory::publish_volume(const model::Volume& volume,
                                                                                  const PlanSource& source,
                                                                                  const WriteOptions& options) const {
  // Encoding comes first, so a volume that cannot be written creates no folder and changes no
  // list.
  auto encoded = encode_to_bytes(volume, source, options);
  if (!encoded) {
    PublishError e;
    e.kind = PublishError::Kind::Write;
    e.write = std::move(encoded.error());
    return fail(std::move(e));
  }
  MIRVOK_TRY(check_site(site));
  const auto& bytes = encoded->first;
  // The file name is built from the header time, so without one there is no name to publish under,
  // and this is reported as an invalid empty name.
  if (!encoded->second.header_time) return fail(invalid_name(""));
  // Looks for the two gzip signature bytes in the output itself, so the extension follows what was
  // actually written and not the options.
  const bool gzip = bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
  return publish_named(volume_file_name(name_format, site, *encoded->second.header_time, gzip), bytes);
}

}  // namespace mirvok_radar_io_nexrad::write::polling
