// The download and assembly of one real-time volume (the fetch command's chunks source) from a
// loopback object store that delays each answer, beside curl fetching the same addresses four at a
// time (`curl --parallel --parallel-max 4`) in the same run.
//   fetch_chunks [CHUNK_FOLDER] [--runs N] [--delay-ms MS]
// prints one JSON line: "ms" and "curl_ms" (medians), "peak_rss_mb" (the process's peak over the
// first fetch), "rss_growth_mb" (that peak less the resident size before), "volume_mb", "chunks".
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_cli/fetch/fetch.h"
#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/realtime_volume.h"
#include "mirvok_radar_data/testing/fake_s3.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A "kB" line of /proc/self/status (VmRSS, VmHWM) in MiB.
double status_mib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0.0;
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Runs curl on the config file; false when it does not exit with 0.
bool run_curl(const fs::path& config) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "--silent", "--no-progress-meter", "--show-error", "--fail", "--parallel", "--parallel-max",
             "4", "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = "../shared/data/nexrad_l2_chunks/185";
  int runs = 5;
  int delay_ms = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--delay-ms" && i + 1 < argc) delay_ms = std::atoi(argv[++i]);
    else folder = a;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fmt::print(stderr, "no chunks in {}\n", folder.string());
    return 1;
  }

  std::string joined;
  for (const auto& f : files) joined += read_file(f);
  // The store runs in a child process, so its copies of the chunks and its connection threads
  // stay out of this process's resident size.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  const pid_t store = ::fork();
  if (store == 0) {
    mirvok_radar_data::testing::FakeS3 s3;
    for (const auto& f : files) {
      std::string body = read_file(f);
      s3.put("chunks", "KTLX/185/" + f.filename().string(), {body.size(), std::move(body)});
    }
    s3.set_delay(std::chrono::milliseconds(delay_ms));
    s3.set_object_delay(std::chrono::milliseconds(delay_ms));
    const int port = s3.server().port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) ::pause();
  }
  int port = 0;
  if (store < 0 || ::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  struct StopStore {
    pid_t pid;
    ~StopStore() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_store{store};

  mirvok_radar_data::DataAccessSettings settings;
  settings.bucket_base_template = fmt::format("http://{{bucket}}.localhost:{}", port);
  settings.realtime_chunk_bucket = "chunks";
  mirvok_radar_data::DataAccess access(settings);
  auto volume = mirvok_radar_data::latest_realtime_level2_volume(access, "KTLX");
  if (!volume) {
    fmt::print(stderr, "{}\n", volume.error().message());
    return 1;
  }

  const fs::path work = fs::temp_directory_path() / fmt::format("fetch_chunks_{}", ::getpid());
  fs::remove_all(work);
  fs::create_directories(work / "curl");
  const fs::path config = work / "curl.cfg";
  {
    std::ofstream cfg(config);
    for (const auto& c : volume->chunks) {
      cfg << "url = \"" << mirvok_radar_cli::fetch::object_url(access, settings.realtime_chunk_bucket, c.object.key) << "\"\n";
      cfg << "output = \"" << (work / "curl" / std::string(mirvok_radar_cli::fetch::last_segment(c.object.key))).string()
          << "\"\n";
    }
  }

  const mirvok_radar_cli::ChunksFetchArgs args{"KTLX", work / "ours", false, false};
  // One chunk fetched first builds the shared download client (TLS roots and all).
  if (!mirvok_radar_data::fetch_volume_bytes(access, mirvok_radar_cli::fetch::object_url(
                                                         access, settings.realtime_chunk_bucket, volume->chunks[0].object.key))) {
    fmt::print(stderr, "the first chunk cannot be fetched\n");
    return 1;
  }
  // The peak counts from here over the first run (later runs find the allocator's arenas filled
  // by the earlier ones): the libraries and the client are resident already; writing 5 to
  // clear_refs resets the high-water mark.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const double rss_before = status_mib("VmRSS:");
  double peak = 0.0;
  std::vector<double> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    mirvok_radar_base::StringOut out;
    auto t0 = clock_type::now();
    auto done = mirvok_radar_cli::fetch::assemble(access, *volume, args, out);
    ours.push_back(ms_since(t0));
    if (r == 0) peak = status_mib("VmHWM:");
    if (!done) {
      fmt::print(stderr, "{}\n", done.error().text());
      return 1;
    }
    t0 = clock_type::now();
    if (!run_curl(config)) {
      fmt::print(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(ms_since(t0));
  }
  fs::path written;
  for (const auto& e : fs::directory_iterator(work / "ours")) written = e.path();
  if (read_file(written) != joined) {
    fmt::print(stderr, "the assembled volume differs from the chunks\n");
    return 1;
  }
  fs::remove_all(work);
  fmt::print("{{\"ms\": {:.1f}, \"curl_ms\": {:.1f}, \"peak_rss_mb\": {:.1f}, \"rss_growth_mb\": {:.2f}, "
             "\"volume_mb\": {:.2f}, \"chunks\": {}}}\n",
             median(ours), median(theirs), peak, peak - rss_before, static_cast<double>(joined.size()) / (1024.0 * 1024.0),
             volume->chunks.size());
  return 0;
}
