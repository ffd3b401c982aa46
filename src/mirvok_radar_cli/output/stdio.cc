/*
 * Nested holders on one thread share a single writer for descriptor 1, while a recursive mutex
 * keeps other threads out. The outermost holder creates the writer and flushes it at the end.
 * Error text bypasses it, going straight to descriptor 2.
 */
#include "mirvok_radar_cli/output/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

namespace mirvok_radar_cli::output {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;

namespace {

struct SharedStdout {
  std::recursive_mutex mutex;
  std::optional<mirvok_radar_base::FdOut> writer;  // set while a holder exists
  size_t depth = 0;                                // nesting of holders on the owning thread
};

SharedStdout& shared() {
  static SharedStdout s;
  return s;
}

}  // namespace

LockedStdout::LockedStdout() : lock_(shared().mutex) {
  SharedStdout& s = shared();
  if (s.depth++ == 0) s.writer.emplace(1);
}

LockedStdout::~LockedStdout() {
  SharedStdout& s = shared();
  // Runs before lock_ is released, since members are destroyed after this body. A flush error is
  // lost here, so callers who need it call flush() first.
  if (--s.depth == 0) {
    (void)s.writer->flush();
    s.writer.reset();
  }
}

Status<std::error_code> LockedStdout::write(std::string_view text) { return shared().writer->write(text); }

Status<std::error_code> LockedStdout::flush() { return shared().writer->flush(); }

Status<std::error_code> StderrOut::write(std::string_view text) {
  (void)out_.flush();
  return write_all(2, text);
}

Status<std::error_code> write_all(int fd, std::string_view text) {
  size_t done = 0;
  // After 4 of 10 bytes, the next call sends the remaining 6.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace mirvok_radar_cli::output
