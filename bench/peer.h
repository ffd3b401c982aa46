// Running a benchmark's Python peer script: with no shell, its standard output sent to standard
// error so that the peer's banners stay out of the JSON lines (`run_peer`); or through the shell,
// reading its {"peer_ms": ...} line (`run_peer_ms`); and one JSON result line per case.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#ifndef MIRVOK_BENCH_VENV_PYTHON
#define MIRVOK_BENCH_VENV_PYTHON "build/pypi-venv/bin/python"
#endif

namespace mirvok_bench {

// The interpreter that runs the Py-ART peers when no --python is given: $MIRVOK_PEER_PYTHON,
// else the build's PyPI venv (tools/setup.sh makes build/pypi-venv).
inline std::string default_peer_python() {
  if (const char* p = std::getenv("MIRVOK_PEER_PYTHON"); p != nullptr && *p != '\0') return p;
  return MIRVOK_BENCH_VENV_PYTHON;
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
