#include "mirvok_radar_cli/output/atomic.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::output {

using mirvok_radar_base::fail;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

CliError io(const fs::path& path, std::error_code e) { return CliError::io_error(open::shown_path(path), e); }

// The process id in a temporary name of `target`'s, in either form; none for any other name.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  auto digits = [](std::string_view& s) -> std::optional<uint64_t> {
    size_t n = 0;
    uint64_t v = 0;
    while (n < s.size() && n < 19 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<uint64_t>(s[n++] - '0');
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return v;
  };
  if (!entry.starts_with('.') || !entry.substr(1).starts_with(name)) return std::nullopt;
  std::string_view rest = entry.substr(1 + name.size());
  std::optional<uint64_t> pid;
  if (rest.starts_with(".partial-")) {
    rest.remove_prefix(9);
    pid = digits(rest);
    if (!pid || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    if (!digits(rest) || !rest.empty()) return std::nullopt;
  } else if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    pid = digits(rest);
    if (!pid || !rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    if (!digits(rest) || rest != ".tmp") return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (*pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Removes the temporary files of `target` that a writer killed before its commit or discard left
// behind: a file counts as stale when the process its name gives is gone and nobody holds the
// lock every open temporary file carries. A live writer, here or on another host sharing the
// folder, keeps its lock; a pid that was reused keeps its file, which is then left alone.
void remove_stale_temporaries(const fs::path& target, const fs::path& own) {
  const fs::path file = target.filename();
  if (file.empty() || file == "." || file == "..") return;
  const std::string name = file.string();
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    const auto owner = temporary_owner(entry, name);
    if (!owner || entry == own.filename().native()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

bool names_a_directory(const fs::path& path) {
  const auto& text = path.native();
  if (!text.empty() && text.back() == '/') return true;
  if (const fs::path last = path.filename(); last == "." || last == "..") return true;
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string directory_refusal(std::string_view shown) {
  return fmt::format("{} names a directory: give the path of the file to write", shown);
}

mirvok_radar_base::Status<CliError> refuse_directory_output(const fs::path& output, std::string_view hint) {
  if (!names_a_directory(output)) return {};
  std::string message = "--output " + directory_refusal(open::shown_path(output));
  if (!hint.empty()) message += fmt::format(" {}", hint);
  return fail(CliError::of(CliError::Kind::Usage, std::move(message)));
}

fs::path temporary_path_for(const fs::path& target, uint64_t counter, TemporaryName style) {
  const fs::path file = target.filename();
  std::string name = file.empty() || file == "." || file == ".." ? std::string("output") : file.native();
  if (style == TemporaryName::Tmp) return target.parent_path() / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter);
  return target.parent_path() / fmt::format(".{}.partial-{}-{}", name, ::getpid(), counter);
}

mirvok_radar_base::Result<AtomicFile, CliError> AtomicFile::create(const fs::path& target, bool force) {
  std::error_code ec;
  if (!force && fs::exists(target, ec)) {
    return fail(CliError::of(CliError::Kind::Usage, fmt::format("{} exists (pass --force to replace it)", open::shown_path(target))));
  }
  // The directories made here, deepest first, go again with a file that is never committed.
  std::vector<fs::path> made;
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    for (fs::path d = parent; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
      made.push_back(d);
      if (d == d.parent_path()) break;
    }
    fs::create_directories(parent, ec);
    if (ec) {
      remove_made(made);
      return fail(io(parent, ec));
    }
  }
  auto file = open_temporary(target, TemporaryName::Partial);
  if (!file) {
    remove_made(made);
    return file;
  }
  file->made_ = std::move(made);
  return file;
}

void AtomicFile::remove_made(const std::vector<fs::path>& made) noexcept {
  // Only an empty directory goes: one that something else wrote into meanwhile stays.
  for (const auto& d : made) ::rmdir(d.c_str());
}

mirvok_radar_base::Result<AtomicFile, CliError> AtomicFile::create_beside(const fs::path& target) {
  return open_temporary(target, TemporaryName::Tmp);
}

mirvok_radar_base::Result<AtomicFile, CliError> AtomicFile::open_temporary(const fs::path& target, TemporaryName style) {
  // Exclusive creation without following links: a file or link planted under the temporary name
  // is never written through; such a name is skipped for the next one. The counter gives every
  // call its own name, so two threads writing one target never share a temporary file.
  for (int attempt = 0;; ++attempt) {
    const fs::path temporary = temporary_path_for(target, NEXT.fetch_add(1), style);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The lock marks the file as held until this object closes it; a later write to the same
      // target removes what a killed writer left only when no one holds it.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      remove_stale_temporaries(target, temporary);
      return AtomicFile(temporary, target, fd);
    }
    // The message names the target: the hidden temporary name means nothing to the caller.
    if (errno != EEXIST || attempt >= 15) return fail(io(target, last_error()));
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)), fd_(other.fd_), committed_(other.committed_),
      buffer_(std::move(other.buffer_)), written_(other.written_), queued_(other.queued_), made_(std::move(other.made_)) {
  other.fd_ = -1;
  other.committed_ = true;  // nothing left for the moved-from object to remove
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!committed_ && !temporary_.empty()) {
    ::unlink(temporary_.c_str());
    remove_made(made_);
    committed_ = true;
  }
}

mirvok_radar_base::Status<std::error_code> AtomicFile::write_out(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<size_t>(n);
  }
  written_ += bytes.size();
  // Start writing back what a large file has so far, so that the sync at the commit finds most
  // of it on its way already; errors show at that sync.
  if (written_ - queued_ >= WRITEBACK_BYTES) {
    (void)::sync_file_range(fd_, static_cast<off_t>(queued_), static_cast<off_t>(written_ - queued_),
                            SYNC_FILE_RANGE_WRITE);
    queued_ = written_;
  }
  return {};
}

mirvok_radar_base::Status<std::error_code> AtomicFile::flush() {
  MIRVOK_TRY(write_out(buffer_));
  buffer_.clear();
  return {};
}

mirvok_radar_base::Status<std::error_code> AtomicFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  if (buffer_.capacity() < BUFFER_BYTES) buffer_.reserve(BUFFER_BYTES);
  while (!bytes.empty()) {
    // A long piece goes out as it is, without passing through the buffer.
    if (buffer_.empty() && bytes.size() >= BUFFER_BYTES) return write_out(bytes);
    const size_t n = std::min(bytes.size(), BUFFER_BYTES - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buffer_.size() == BUFFER_BYTES) MIRVOK_TRY(flush());
  }
  return {};
}

mirvok_radar_base::Result<fs::path, CliError> AtomicFile::commit() && { return finish(true); }

mirvok_radar_base::Result<fs::path, CliError> AtomicFile::commit_new() && { return finish(false); }

namespace {

// Renames without replacing: RENAME_NOREPLACE, or on a file system without it a hard link
// (which fails on an existing name) and the removal of the temporary name.
int rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

mirvok_radar_base::Result<fs::path, CliError> AtomicFile::finish(bool replace) {
  if (fd_ < 0) return fail(io(target_, std::make_error_code(std::errc::bad_file_descriptor)));
  if (auto f = flush(); !f) return fail(io(target_, f.error()));
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(io(target_, last_error()));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(io(target_, last_error()));
  // rename replaces the target in one step; the old target is never removed first, so a failed
  // rename leaves it as it was (the temporary file is removed when this object goes).
  const int renamed = replace ? ::rename(temporary_.c_str(), target_.c_str()) : rename_new(temporary_, target_);
  if (renamed != 0) return fail(io(target_, last_error()));
  committed_ = true;
  // The rename itself reaches storage with the directory.
  const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return target_;
}

mirvok_radar_base::Status<CliError> write_file_atomically(const fs::path& target, std::span<const uint8_t> bytes) {
  MIRVOK_TRY_ASSIGN(auto file, AtomicFile::create(target, true));
  if (auto w = file.write(bytes); !w) return fail(io(target, w.error()));
  MIRVOK_TRY(std::move(file).commit());
  return {};
}

std::string human_bytes(uint64_t count) {
  if (count < 1000) return fmt::format("{} B", count);
  static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(count) / 1000.0;
  size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(UNITS)) {
    value /= 1000.0;
    ++unit;
  }
  if (value < 10.0) return fmt::format("{:.2f} {}", value, UNITS[unit]);
  if (value < 100.0) return fmt::format("{:.1f} {}", value, UNITS[unit]);
  return fmt::format("{:.0f} {}", value, UNITS[unit]);
}

}  // namespace mirvok_radar_cli::output
