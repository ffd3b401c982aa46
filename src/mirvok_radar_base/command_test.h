// Test helper: runs a shell command (an oracle script) and answers its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace mirvok_radar_base::testing {

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace mirvok_radar_base::testing
