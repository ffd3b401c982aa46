// The whole command `build/bin/mirvok-radar info --json FILE`, from process start to exit,
// beside a Python process that reads the same file with Py-ART and prints its sweep table
// (bench/info_report_pyart.py), run alternately in one run of this program.
//   cli_info [--runs N] FILE...   one JSON line per file: "file", "ms", "pyart_ms" (both whole
//                                 processes, medians of N runs) and "pyart_read_ms" (the
//                                 script's own figure for reading and printing)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>


#include "mirvok_radar_base/json_writer.h"
#include "peer.h"
#include "timing.h"

extern char** environ;

namespace {

// Runs argv with standard output into `out_fd` (or /dev/null when -1) and standard error to
// /dev/null; the wall time in milliseconds, or -1 when it does not exit with status 0.
double run_ms(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The Py-ART script's whole-process time and the figure it prints last on standard output.
std::pair<double, double> pyart_run(const std::string& path) {
  FILE* captured = std::tmpfile();
  if (captured == nullptr) return {-1, -1};
  const double ms = run_ms({mirvok_bench::peer_python(), MIRVOK_SOURCE_DIR "/bench/info_report_pyart.py", path},
                           fileno(captured));
  std::rewind(captured);
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, captured)) > 0) text.append(buf, n);
  std::fclose(captured);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t last = text.rfind('\n');
  const double read_ms = text.empty() ? -1 : std::atof(text.substr(last == std::string::npos ? 0 : last + 1).c_str());
  return {ms, read_ms < 0 ? -1 : read_ms};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: cli_info [--runs N] FILE...\n");
    return 2;
  }
  const std::string launcher = MIRVOK_BINARY_DIR "/bin/mirvok-radar";
  mirvok_bench::require_peer(mirvok_bench::peer_python(), "pyart");
  for (const auto& file : files) {
    std::vector<double> ours, theirs, theirs_read;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(run_ms({launcher, "info", "--json", file}, -1));
      const auto [ms, read_ms] = pyart_run(file);
      theirs.push_back(ms);
      theirs_read.push_back(read_ms);
    }
    nlohmann::json line = {{"file", file}, {"ms", mirvok_bench::median(ours)}};
    // Py-ART has no reader for some inputs: its figure is null then.
    const double pyart = mirvok_bench::median(theirs);
    const double pyart_read = mirvok_bench::median(theirs_read);
    line["pyart_ms"] = pyart < 0 || pyart_read < 0 ? nlohmann::json(nullptr) : nlohmann::json(pyart);
    line["pyart_read_ms"] = pyart_read < 0 ? nlohmann::json(nullptr) : nlohmann::json(pyart_read);
    std::printf("%s\n", mirvok_radar_base::json_compact(line).c_str());
    std::fflush(stdout);
  }
  return 0;
}
