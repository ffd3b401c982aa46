// Test helper: runs a body in a child process whose files may grow to at most `bytes` (writes
// beyond fail with EFBIG, as on a full disk) and returns the text the body returned.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace mirvok_radar_cli::testing {

inline std::string with_file_size_limit(rlim_t bytes, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    std::string text = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body() : "setrlimit failed";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);  // the body's objects are gone by now; nothing else runs
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

}  // namespace mirvok_radar_cli::testing
