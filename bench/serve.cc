// The static file server under wrk, against `python3 -m http.server` on the same tree in the same
// run. One JSON line per case and connection count: both servers' req/s, p50 and p99 (ms), and
// the ratio of the req/s (ours / python's):
//   dir.list (a small text file), index (a directory of 200 entries), 404, 5mb (a 5 MB file),
//   each at c=8 and c=200, with "Connection: close" as both servers close after one request.
//   serve_bench [-d SECONDS] [--python PYTHON]
// With --serve it is only the server, for the tests:
//   serve_bench --serve DIR [--bind B] [--max-requests N] [--max-connections N]
//               [--read-ms N] [--head-ms N] [--send-ms N]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/serve/server.h"

namespace {

namespace fs = std::filesystem;
using namespace mirvok_radar_cli;

int serve_only(int argc, char** argv) {
  ServeArgs args;
  serve::ServeConfig config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--serve") args.dir = value;
    else if (flag == "--bind") args.bind = value;
    else if (flag == "--max-requests") args.max_requests = std::stoull(value);
    else if (flag == "--max-connections") args.max_connections = static_cast<uint32_t>(std::stoul(value));
    else if (flag == "--read-ms") config.read_timeout = std::chrono::milliseconds(std::stoll(value));
    else if (flag == "--head-ms") config.head_deadline = std::chrono::milliseconds(std::stoll(value));
    else if (flag == "--send-ms") config.send_timeout = std::chrono::milliseconds(std::stoll(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  mirvok_radar_base::FdOut out(STDOUT_FILENO);
  auto done = serve::run(args, out, config);
  if (!done) {
    std::fprintf(stderr, "mirvok-radar: %s\n", done.error().text().c_str());
    return done.error().exit_status();
  }
  return 0;
}

struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long errors = 0;
};

double to_ms(const std::string& text) {
  const double v = std::stod(text);
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

std::optional<Figures> wrk(const std::string& url, int connections, int seconds) {
  const int threads = std::min(connections, 4);
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency -H 'Connection: close' '{}' 2>&1", threads,
                                      connections, seconds, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  Figures f;
  bool seen = false;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    const std::string s(line);
    char unit[32];
    double v = 0;
    long a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(line, "Requests/sec: %lf", &v) == 1) {
      f.rps = v;
      seen = true;
    } else if (std::sscanf(line, " 50%% %31s", unit) == 1) {
      f.p50_ms = to_ms(unit);
    } else if (std::sscanf(line, " 99%% %31s", unit) == 1) {
      f.p99_ms = to_ms(unit);
    } else if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d) == 4) {
      f.errors += a + b + c + d;
    } else if (std::sscanf(line, " Non-2xx or 3xx responses: %ld", &a) == 1) {
      (void)a;  // the 404 case
    }
  }
  ::pclose(p);
  if (!seen) return std::nullopt;
  return f;
}

uint16_t free_port() {
  auto l = serve::listen_on("127.0.0.1:0");
  if (!l) return 0;
  const std::string a = serve::local_address(l->get());
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

bool wait_for(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    const std::string cmd = fmt::format("curl -s -o /dev/null 'http://127.0.0.1:{}/dir.list'", port);
    if (std::system(cmd.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string json(const std::optional<Figures>& f) {
  if (!f) return "null";
  return fmt::format("{{\"rps\": {:.0f}, \"p50_ms\": {:.3f}, \"p99_ms\": {:.3f}, \"errors\": {}}}", f->rps, f->p50_ms,
                     f->p99_ms, f->errors);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve_only(argc, argv);
  int seconds = 3;
  std::string python = MIRVOK_BENCH_PYTHON;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-d") seconds = std::stoi(argv[i + 1]);
    if (flag == "--python") python = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string tmpl = (fs::temp_directory_path() / "mirvok-serve-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "dir.list") << "KTLX20260101_000000_V06.AR2V.GZ\nKTLX20260101_000500_V06.AR2V.GZ\n";
  fs::create_directories(dir / "index");
  for (int i = 0; i < 200; ++i) std::ofstream(dir / "index" / fmt::format("KTLX20260101_{:06}_V06.AR2V.GZ", i * 5)) << i;
  {
    std::ofstream big(dir / "5mb.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (int i = 0; i < 5; ++i) big << block;
  }

  // Ours, in this process; its log goes where python's goes (nowhere).
  auto listener = serve::listen_on("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  const std::string ours_addr = serve::local_address(listener->get());
  serve::ServeConfig config;
  config.root = fs::canonical(dir);
  config.log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::thread([l = std::move(*listener), &config]() mutable { serve::serve(std::move(l), config); }).detach();

  const uint16_t py_port = free_port();
  const pid_t py = ::fork();
  if (py == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string port = std::to_string(py_port);
    ::execl(python.c_str(), python.c_str(), "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(),
            port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool python_up = wait_for(py_port);

  const std::pair<const char*, const char*> cases[] = {
      {"dir.list", "/dir.list"}, {"index", "/index/"}, {"404", "/missing"}, {"5mb", "/5mb.bin"}};
  for (const auto& [name, path] : cases) {
    for (const int c : {8, 200}) {
      const auto ours = wrk(fmt::format("http://{}{}", ours_addr, path), c, seconds);
      const auto theirs =
          python_up ? wrk(fmt::format("http://127.0.0.1:{}{}", py_port, path), c, seconds) : std::nullopt;
      const std::string ratio = ours && theirs && theirs->rps > 0 ? fmt::format("{:.2f}", ours->rps / theirs->rps) : "null";
      fmt::print("{{\"case\": \"{}\", \"connections\": {}, \"ours\": {}, \"python\": {}, \"ratio\": {}}}\n", name, c,
                 json(ours), json(theirs), ratio);
      std::fflush(stdout);
    }
  }
  ::kill(py, SIGTERM);
  ::waitpid(py, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::_Exit(0);  // the server thread never returns
}
