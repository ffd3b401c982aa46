// Runs the bench command's body on the files named, for comparing its figures with
// bench/level2_read in one run until the dispatcher calls it.
//   bench_command [-n N] [--warmup N] [--threads N] [--metadata] [--json] FILE...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/bench/bench.h"

int main(int argc, char** argv) {
  mirvok_radar_cli::BenchArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-n" && has_value) args.iterations = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--warmup" && has_value) args.warmup = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--threads" && has_value) args.threads = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--metadata") args.metadata = true;
    else if (a == "--json") args.json = true;
    else args.files.emplace_back(a);
  }
  mirvok_radar_base::FdOut out(1);
  auto r = mirvok_radar_cli::bench::run(args, out);
  (void)out.flush();
  if (r) return 0;
  std::fprintf(stderr, "mirvok-radar: %s\n", r.error().text().c_str());
  return r.error().exit_status();
}
