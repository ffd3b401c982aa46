// Times decode_message on each Level III file named on the command line (the median of N rounds
// over the file in memory) and prints one JSON line per file: "file", "ms" and "metpy_ms", the
// time of MetPy's Level3File on the same file measured in the same run by
// bench/level3_read_metpy.py under the peer interpreter (--python, default the PyPI venv;
// --no-metpy leaves "metpy_ms" null).
//   level3_read [-n N] [--python PYTHON] [--no-metpy] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/level3.h"
#include "mirvok_radar_io_level3/records.h"
#include "peer.h"

namespace {

using Clock = std::chrono::steady_clock;

using mirvok_bench::shell_quote;

// "metpy_ms" per file from the yardstick script's JSON lines.
std::map<std::string, double> metpy_times(const std::string& python, int rounds, const std::vector<std::string>& files) {
  std::string cmd = shell_quote(python) + " " + shell_quote(std::string(MIRVOK_BENCH_DIR) + "/level3_read_metpy.py") +
                    fmt::format(" -n {}", rounds);
  for (const auto& f : files) cmd += " " + shell_quote(f);
  std::map<std::string, double> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    const size_t f = s.find("\"file\": \"");
    const size_t m = s.find("\"metpy_ms\": ");
    if (f == std::string::npos || m == std::string::npos) continue;
    const size_t end = s.find('"', f + 9);
    out[s.substr(f + 9, end - f - 9)] = std::stod(s.substr(m + 12));
  }
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  std::string python = mirvok_bench::peer_python();
  bool with_metpy = true;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else if (a == "--no-metpy") {
      with_metpy = false;
    } else {
      files.push_back(a);
    }
  }
  if (with_metpy) mirvok_bench::require_peer(python, "metpy");
  const auto metpy = with_metpy ? metpy_times(python, rounds, files) : std::map<std::string, double>{};
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto view = std::as_bytes(std::span<const char>(bytes));
    std::vector<double> times;
    bool ok = true;
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms this thread's bzip2 decoder
      const auto start = Clock::now();
      auto m = mirvok_radar_io_level3::decode_message(view);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ok = ok && m.has_value();
      if (r > 0) times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    const auto it = metpy.find(path);
    std::printf("%s\n", fmt::format("{{\"file\": {}, \"ms\": {:.4f}, \"metpy_ms\": {}{}}}", mirvok_radar_io_level3::records::quote(path),
                                    times[times.size() / 2], it == metpy.end() ? "null" : fmt::format("{:.4f}", it->second),
                                    ok ? "" : ", \"error\": true")
                            .c_str());
  }
  return 0;
}
