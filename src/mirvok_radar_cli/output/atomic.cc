#include "mirvok_radar_cli/output/atomic.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::output {

using mirvok_radar_base::fail;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

CliError io(const fs::path& path, std::error_code e) { return CliError::io_error(open::path_text(path), e); }

}  // namespace

fs::path temporary_path_for(const fs::path& target, uint64_t counter, TemporaryName style) {
  const fs::path file = target.filename();
  std::string name = file.empty() || file == "." || file == ".." ? std::string("output") : open::path_text(file);
  if (style == TemporaryName::Tmp) return target.parent_path() / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter);
  return target.parent_path() / fmt::format(".{}.partial-{}-{}", name, ::getpid(), counter);
}

mirvok_radar_base::Result<AtomicFile, CliError> AtomicFile::create(const fs::path& target, bool force) {
  std::error_code ec;
  if (!force && fs::exists(target, ec)) {
    return fail(CliError::of(CliError::Kind::Usage, fmt::format("{} exists (pass --force to replace it)", open::path_text(target))));
  }
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(io(parent, ec));
  }
  return open_temporary(target, TemporaryName::Partial);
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
    if (fd >= 0) return AtomicFile(temporary, target, fd);
    if (errno != EEXIST || attempt >= 15) return fail(io(temporary, last_error()));
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)), fd_(other.fd_), committed_(other.committed_),
      buffer_(std::move(other.buffer_)) {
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
    committed_ = true;
  }
}

mirvok_radar_base::Status<std::error_code> AtomicFile::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

mirvok_radar_base::Status<std::error_code> AtomicFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  if (buffer_.capacity() < BUFFER_BYTES) buffer_.reserve(BUFFER_BYTES);
  while (!bytes.empty()) {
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
  if (fd_ < 0) return fail(io(temporary_, std::make_error_code(std::errc::bad_file_descriptor)));
  if (auto f = flush(); !f) return fail(io(temporary_, f.error()));
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(io(temporary_, last_error()));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(io(temporary_, last_error()));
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
