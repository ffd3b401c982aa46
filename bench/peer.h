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

namespace mirvok_bench {

// The Python that runs a peer script: the --python option when given, else $MIRVOK_PEER_PYTHON,
// else the venv that tools/setup.sh makes in the build folder (NumPy 2 and the PyPI peers).
inline std::string peer_python(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("MIRVOK_PEER_PYTHON"); env != nullptr && env[0] != '\0') return env;
#ifdef MIRVOK_BENCH_VENV_PYTHON
  return MIRVOK_BENCH_VENV_PYTHON;
#else
  return "build/pypi-venv/bin/python";
#endif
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
