// Running a benchmark's Python peer script: with no shell, its standard output sent to standard
// error so that the peer's banners stay out of the JSON lines (`run_peer`); kept up to answer a
// line at a time (`PeerSession`); or through the shell,
// reading its {"peer_ms": ...} line (`run_peer_ms`); and one JSON result line per case. The peer
// interpreter is `peer_python()`; a bench whose peer cannot run stops with `require_peer`.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mirvok_bench {

// The interpreter of the peer readers (Py-ART, MetPy, xradar, matplotlib): $MIRVOK_PEER_PYTHON,
// else the PyPI venv that tools/setup.sh makes in the build folder.
inline std::string peer_python() {
  const char* env = std::getenv("MIRVOK_PEER_PYTHON");
  return env && *env ? std::string(env) : std::string(MIRVOK_PEER_PYTHON_DEFAULT);
}

// The --python option when one was given, else peer_python().
inline std::string peer_python(const std::string& option) {
  return option.empty() ? peer_python() : option;
}

// `python script args...` as execv takes it: `argv` points into `words`, so it is not copied.
struct PeerCommand {
  std::vector<std::string> words;
  std::vector<char*> argv;
  PeerCommand(const std::string& python, const std::string& script, const std::vector<std::string>& args)
      : words{python, script} {
    words.insert(words.end(), args.begin(), args.end());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
  }
  PeerCommand(const PeerCommand&) = delete;
  PeerCommand& operator=(const PeerCommand&) = delete;
};

// Waits for child `pid`: true when it exited with 0.
inline bool exited_cleanly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when `python script args...` exits with 0.
inline bool run_peer(const std::string& python, const std::string& script, const std::vector<std::string>& args) {
  PeerCommand command(python, script, args);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execv(command.argv[0], command.argv.data());
    _exit(127);
  }
  return exited_cleanly(pid);
}


// A peer script that stays up and answers a line at a time: `ask` writes one line to its
// standard input and reads the one it answers on its standard output. The script's other output
// is its own business (it sends it to standard error). Without a shell; the script is ended by
// closing its input.
class PeerSession {
 public:
  PeerSession(const std::string& python, const std::string& script, const std::vector<std::string>& args) {
    PeerCommand command(python, script, args);
    // A peer that dies leaves a closed pipe: writing to it then fails rather than ending the bench.
    std::signal(SIGPIPE, SIG_IGN);
    int to_peer[2] = {-1, -1}, from_peer[2] = {-1, -1};
    if (pipe(to_peer) != 0) return;
    if (pipe(from_peer) != 0) {
      close(to_peer[0]);
      close(to_peer[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_peer[0], STDIN_FILENO);
      dup2(from_peer[1], STDOUT_FILENO);
      for (const int fd : {to_peer[0], to_peer[1], from_peer[0], from_peer[1]}) close(fd);
      execv(command.argv[0], command.argv.data());
      _exit(127);
    }
    close(to_peer[0]);
    close(from_peer[1]);
    if (pid_ < 0) {
      close(to_peer[1]);
      close(from_peer[0]);
      return;
    }
    to_ = fdopen(to_peer[1], "w");
    from_ = fdopen(from_peer[0], "r");
  }
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;
  ~PeerSession() { finish(); }

  // The peer's answer to `line` (without its newline); none when the peer is gone.
  std::optional<std::string> ask(const std::string& line) {
    if (to_ == nullptr || from_ == nullptr) return std::nullopt;
    if (std::fprintf(to_, "%s\n", line.c_str()) < 0 || std::fflush(to_) != 0) return std::nullopt;
    std::string answer;
    char buf[256];
    while (std::fgets(buf, sizeof buf, from_) != nullptr) {
      answer += buf;
      // A line that begins with a NUL byte adds nothing to `answer`.
      if (!answer.empty() && answer.back() == '\n') {
        answer.pop_back();
        return answer;
      }
    }
    return std::nullopt;
  }

  // Ends the peer's input and waits for it: true when it exited with 0.
  bool finish() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
    if (pid_ <= 0) return false;
    const pid_t pid = pid_;
    pid_ = -1;
    return exited_cleanly(pid);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};


inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Stops the bench with status 3 when `python` cannot import `modules` ("pyart", "metpy, numpy"):
// a figure without its peer would look like a result.
inline void require_peer(const std::string& python, const std::string& modules) {
  const std::string cmd = shell_quote(python) + " -c " + shell_quote("import " + modules) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr,
               "the peer interpreter {} cannot import {}: run tools/setup.sh (it makes the PyPI venv), set "
               "MIRVOK_PEER_PYTHON, or give --python\n",
               python, modules);
    std::exit(3);
  }
}

// `python script args` (args already quoted); none without a python or a "peer_ms" line.
inline std::optional<double> run_peer_ms(const std::string& python, const std::string& script, const std::string& args) {
  if (python.empty()) return std::nullopt;
  const std::string cmd = shell_quote(python) + " " + shell_quote(script) + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[512];
  std::optional<double> out;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    const size_t at = s.find("\"peer_ms\": ");
    if (at != std::string::npos) out = std::stod(s.substr(at + 11));
  }
  pclose(p);
  return out;
}

// The figure a peer script prints on its last line of standard output (Py-ART prints a banner
// before it); none when the script fails or prints nothing.
inline std::optional<double> run_peer_last_figure(const std::string& python, const std::string& script,
                                                  const std::string& arg) {
  const std::string cmd = shell_quote(python) + " " + shell_quote(script) + " " + shell_quote(arg) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  const size_t last = text.rfind('\n');
  return std::atof(text.substr(last == std::string::npos ? 0 : last + 1).c_str());
}

// {"case", "ms", "peer", "peer_ms", "ratio" = peer_ms / ms}; an empty peer name prints null.
inline void print_case(const char* name, double ms, const char* peer_name, std::optional<double> peer_ms) {
  const std::string peer = peer_name[0] ? fmt::format("\"{}\"", peer_name) : std::string("null");
  if (peer_ms) {
    fmt::print("{{\"case\": \"{}\", \"ms\": {:.3f}, \"peer\": {}, \"peer_ms\": {:.3f}, \"ratio\": {:.2f}}}\n", name, ms,
               peer, *peer_ms, *peer_ms / ms);
  } else {
    fmt::print("{{\"case\": \"{}\", \"ms\": {:.3f}, \"peer\": {}, \"peer_ms\": null, \"ratio\": null}}\n", name, ms, peer);
  }
  std::fflush(stdout);
}

}  // namespace mirvok_bench
