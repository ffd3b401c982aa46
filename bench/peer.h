// The Python yardstick side of the benchmark programs: run a peer script, read its
// {"peer_ms": ...} line, and print one JSON result line per case.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace mirvok_bench {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `python script args` (args already quoted); none without a python or a "peer_ms" line.
inline std::optional<double> run_peer(const std::string& python, const std::string& script, const std::string& args) {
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
