// Running a benchmark's Python peer script: with no shell, its standard output sent to standard
// error so that the peer's banners stay out of the JSON lines (`run_peer`); or through the shell,
// reading its {"peer_ms": ...} line (`run_peer_ms`); and one JSON result line per case. The peer
// interpreter is `peer_python()`; a bench whose peer cannot run stops with `require_peer`.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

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

// True when `python script args...` exits with 0.
inline bool run_peer(const std::string& python, const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {python, script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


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
