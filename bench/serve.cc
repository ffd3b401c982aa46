// The static file server under wrk, beside nginx serving the same tree in the same run.
//   serve_bench [-d SECONDS] [-c CONNECTIONS] [--nginx PATH] [--help]
// One JSON line per file (1kb, 4mb) and connection mode (keep-alive as wrk asks by default, or
// "Connection: close"): both servers' req/s, p50 and p99 (ms), socket errors and non-2xx answers,
// and the ratio of the req/s (ours / nginx's); then one line per file with the time curl takes
// to fetch it from each server alone (best of five, ms) and whether the bytes are the file's.
// Our server answers one request per connection, so under keep-alive wrk reconnects to it.
// Both servers use every processor the process may run on (run it under taskset to compare on
// fewer). wrk's connections all come from one address, so ours lets one address have every slot
// and the whole wait queue.
// With --serve it is only the server, for the tests:
//   serve_bench --serve DIR [--bind B] [--max-requests N] [--max-connections N]
//               [--read-ms N] [--head-ms N] [--send-ms N] [--stall-ms N] [--loops N]
//               [--max-waiting N] [--max-head-readers N] [--head-readers-per-address N]
//               [--slots-per-address N]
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

constexpr const char* USAGE =
    "usage: serve_bench [-d SECONDS] [-c CONNECTIONS] [--nginx PATH]\n"
    "       serve_bench --serve DIR [--bind B] [--max-requests N] [--max-connections N] [--read-ms N]\n"
    "                   [--head-ms N] [--send-ms N] [--stall-ms N] [--loops N] [--max-waiting N]\n"
    "                   [--max-head-readers N] [--head-readers-per-address N] [--slots-per-address N]\n";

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
    else if (flag == "--stall-ms") config.stall_timeout = std::chrono::milliseconds(std::stoll(value));
    else if (flag == "--loops") config.loops = std::stoul(value);
    else if (flag == "--max-waiting") config.max_waiting = std::stoul(value);
    else if (flag == "--max-head-readers") config.max_head_readers = std::stoul(value);
    else if (flag == "--head-readers-per-address") config.head_readers_per_address = std::stoul(value);
    else if (flag == "--slots-per-address") config.slots_per_address = std::stoul(value);
    else {
      std::fprintf(stderr, "unknown option %s\n%s", flag.c_str(), USAGE);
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
  long non_2xx = 0;
};

double to_ms(const std::string& text) {
  const double v = std::stod(text);
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

std::optional<Figures> wrk(const std::string& url, int connections, int seconds, bool keep_alive) {
  const int threads = std::min(connections, 4);
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency {} '{}' 2>&1", threads, connections, seconds,
                                      keep_alive ? "" : "-H 'Connection: close'", url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  Figures f;
  bool seen = false;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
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
      f.non_2xx = a;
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
    const std::string cmd = fmt::format("curl -s -o /dev/null 'http://127.0.0.1:{}/1kb.bin'", port);
    if (std::system(cmd.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The best of five single fetches by curl, in ms, and whether every one gave the file's bytes.
std::pair<double, bool> curl_fetch(const std::string& url, const fs::path& file, const fs::path& scratch) {
  double best = -1;
  bool same = true;
  for (int i = 0; i < 5; ++i) {
    const std::string cmd =
        fmt::format("curl -s -o '{}' -w '%{{time_total}}' '{}' && cmp -s '{}' '{}'", scratch.string(), url,
                    scratch.string(), file.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, false};
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    same = ::pclose(p) == 0 && same;
    if (seconds >= 0 && (best < 0 || seconds * 1000 < best)) best = seconds * 1000;
  }
  return {best, same};
}

std::string json(const std::optional<Figures>& f) {
  if (!f) return "null";
  return fmt::format("{{\"rps\": {:.0f}, \"p50_ms\": {:.3f}, \"p99_ms\": {:.3f}, \"errors\": {}, \"non_2xx\": {}}}",
                     f->rps, f->p50_ms, f->p99_ms, f->errors, f->non_2xx);
}

pid_t start_nginx(const std::string& exe, const fs::path& prefix, const fs::path& root, uint16_t port) {
  std::ofstream(prefix / "nginx.conf") << fmt::format(
      "daemon off; worker_processes auto; user root; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
      "  client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0};\n"
      "  scgi_temp_path {0};\n"
      "  server {{ listen 127.0.0.1:{1} backlog=128; root {2}; }} }}\n",
      prefix.string(), port, root.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string conf = (prefix / "nginx.conf").string();
    const std::string err = (prefix / "error.log").string();
    ::execl(exe.c_str(), exe.c_str(), "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve_only(argc, argv);
  int seconds = 10;
  int connections = 500;
  std::string nginx = "/usr/sbin/nginx";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(USAGE, stderr);
      return 2;
    }
    if (flag == "-d") seconds = std::stoi(argv[++i]);
    else if (flag == "-c") connections = std::stoi(argv[++i]);
    else if (flag == "--nginx") nginx = argv[++i];
    else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string tmpl = (fs::temp_directory_path() / "mirvok-serve-bench-XXXXXX").string();
  const fs::path dir = fs::canonical(::mkdtemp(tmpl.data()));
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::pair<const char*, size_t> files[] = {{"1kb.bin", 1024}, {"4mb.bin", 4 << 20}};
  for (const auto& [name, size] : files) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4093);
    std::ofstream(root / name, std::ios::binary) << bytes;
  }

  // Ours, in this process; its log goes where nginx's access log goes (nowhere).
  auto listener = serve::listen_on("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  const std::string ours_addr = serve::local_address(listener->get());
  serve::ServeConfig config;
  config.root = root;
  config.log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  config.slots_per_address = config.max_connections + config.max_waiting;
  std::thread([l = std::move(*listener), &config]() mutable { serve::serve(std::move(l), config); }).detach();

  const uint16_t nginx_port = free_port();
  const pid_t nginx_pid = start_nginx(nginx, dir, root, nginx_port);
  const bool nginx_up = wait_for(nginx_port);
  if (!nginx_up) std::fprintf(stderr, "nginx did not start (%s); its figures are null\n", nginx.c_str());

  for (const auto& [name, size] : files) {
    for (const bool keep_alive : {true, false}) {
      const auto ours = wrk(fmt::format("http://{}/{}", ours_addr, name), connections, seconds, keep_alive);
      const auto theirs =
          nginx_up ? wrk(fmt::format("http://127.0.0.1:{}/{}", nginx_port, name), connections, seconds, keep_alive)
                   : std::nullopt;
      const std::string ratio =
          ours && theirs && theirs->rps > 0 ? fmt::format("{:.2f}", ours->rps / theirs->rps) : "null";
      fmt::print(
          "{{\"file\": \"{}\", \"keep_alive\": {}, \"connections\": {}, \"ours\": {}, \"nginx\": {}, \"ratio\": {}}}\n",
          name, keep_alive, connections, json(ours), json(theirs), ratio);
      std::fflush(stdout);
    }
  }
  for (const auto& [name, size] : files) {
    const auto [ours_ms, ours_same] = curl_fetch(fmt::format("http://{}/{}", ours_addr, name), root / name, dir / "got");
    const auto [nginx_ms, nginx_same] =
        nginx_up ? curl_fetch(fmt::format("http://127.0.0.1:{}/{}", nginx_port, name), root / name, dir / "got")
                 : std::pair<double, bool>{-1, false};
    fmt::print("{{\"file\": \"{}\", \"curl_ms\": {{\"ours\": {:.3f}, \"nginx\": {:.3f}}}, \"same_bytes\": "
               "{{\"ours\": {}, \"nginx\": {}}}}}\n",
               name, ours_ms, nginx_ms, ours_same, nginx_same);
    std::fflush(stdout);
  }
  ::kill(nginx_pid, SIGTERM);
  ::waitpid(nginx_pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::_Exit(0);  // the server thread never returns
}
