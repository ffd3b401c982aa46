// Times the grid command's document: KLBB reflectivity gridded onto 41 × 401 × 401 cells (0 to
// 20 km, ±200 km, default beam radius), written compact with sorted keys into an atomic file the
// way the grid command writes it, beside Python's json.dumps of the same arrays in the same run.
// Prints one JSON object: "cells", "document_mb", "grid_mb" (the grid's own float arrays),
// "rss_mb" (resident before writing: the volume and the grid), "ms" (into the atomic file, synced
// and renamed), "text_ms" (the text alone, as json.dumps makes a string), "peak_rss_mb" (the
// resident peak while writing), and json.dumps's "ms" and "peak_rss_mb".
//   mapping [-n RUNS] [--python PY] [--no-pyart] [FILE]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_cli/mapping/mapping.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "peer.h"
#include "timing.h"
#include "volume_args.h"

#ifndef MIRVOK_BENCH_MAPPING_SCRIPT
#define MIRVOK_BENCH_MAPPING_SCRIPT "bench/mapping_json_dumps.py"
#endif
#ifndef MIRVOK_SHARED_DATA
#define MIRVOK_SHARED_DATA "../shared/data"
#endif

namespace {

namespace fs = std::filesystem;
using namespace mirvok_radar_cli;

// VmHWM or VmRSS of this process in MB.
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
  }
  return NAN;
}

// Starts a new peak: the kernel sets VmHWM back to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class FileText final : public mirvok_radar_base::TextOut {
 public:
  explicit FileText(output::AtomicFile& f) : f_(f) {}
  mirvok_radar_base::Status<std::error_code> write(std::string_view t) override {
    return f_.write(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  }

 private:
  output::AtomicFile& f_;
};

// Counts the text and keeps nothing: the document alone, as json.dumps makes a string.
class CountText final : public mirvok_radar_base::TextOut {
 public:
  size_t bytes = 0;
  mirvok_radar_base::Status<std::error_code> write(std::string_view t) override {
    bytes += t.size();
    return {};
  }
};

template <class T>
void dump(const fs::path& p, const std::vector<T>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = mirvok_bench::volume_args(argc, argv, std::string(MIRVOK_SHARED_DATA) + "/nexrad_l2/KLBB20160601_150025_V06", "numpy");
  const auto volume = mirvok_bench::read_volume(args.file);
  if (!volume) return 1;
  mapping::GridOptions o;
  o.fields = {"DBZH"};
  o.shape = {41, 401, 401};
  o.limits_m = {{{0.0, 20000.0}, {-200000.0, 200000.0}, {-200000.0, 200000.0}}};
  const mapping::Volume* volumes[] = {&*volume};
  auto grid = mapping::grid(volumes, o);
  if (!grid) {
    std::fprintf(stderr, "grid: %s\n", grid.error().text().c_str());
    return 1;
  }
  const auto units = mapping::grid_units(volumes, *grid);
  const fs::path dir = fs::temp_directory_path() / ("mirvok_bench_mapping_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path doc = dir / "grid.json";
  const double rss_before = status_mb("VmRSS:");
  reset_peak();
  const double ms = mirvok_bench::time_ms(args.runs, [&] {
    auto file = output::AtomicFile::create(doc, true);
    FileText sink(*file);
    mirvok_radar_base::JsonStream json(sink, false);
    mapping::write_grid_document(json, *grid, units);
    if (!json.finish() || !std::move(*file).commit()) std::fprintf(stderr, "writing failed\n");
  });
  const double peak = status_mb("VmHWM:");
  const double text_ms = mirvok_bench::time_ms(args.runs, [&] {
    CountText sink;
    mirvok_radar_base::JsonStream json(sink, false);
    mapping::write_grid_document(json, *grid, units);
    (void)json.finish();
  });
  const size_t cells = grid->roi.size();
  const double grid_mb = static_cast<double>(cells * sizeof(float) * (grid->fields.size() + 1)) / 1e6;
  const double document_mb = static_cast<double>(fs::file_size(doc)) / 1e6;

  std::string peer = "null";
  if (args.with_pyart()) {
    dump(dir / "DBZH.f32", grid->fields[0].values);
    dump(dir / "roi.f32", grid->roi);
    dump(dir / "x.f64", grid->x);
    dump(dir / "y.f64", grid->y);
    dump(dir / "z.f64", grid->z);
    dump(dir / "origin.f64", std::vector<double>(grid->origin.begin(), grid->origin.end()));
    const std::string out = mirvok_radar_base::testing::run_command(
        mirvok_bench::shell_quote(args.python) + " " + mirvok_bench::shell_quote(MIRVOK_BENCH_MAPPING_SCRIPT) + " " +
        mirvok_bench::shell_quote(dir.string()) + " " + std::to_string(args.runs) + " 2>&1");
    if (const std::string l = mirvok_bench::last_line(out); l.rfind('{', 0) == 0) peer = l;
    if (peer == "null") {
      fs::remove_all(dir);
      return mirvok_bench::peer_failed(args);
    }
  }
  fs::remove_all(dir);
  fmt::print("{{\"case\": \"klbb_grid_41x401x401_document\", \"cells\": {}, \"document_mb\": {:.1f}, \"grid_mb\": {:.1f}, "
             "\"rss_mb\": {:.1f}, \"ms\": {:.1f}, \"text_ms\": {:.1f}, \"peak_rss_mb\": {:.1f}, \"threads\": {}, "
             "\"json_dumps\": {}}}\n",
             cells, document_mb, grid_mb, rss_before, ms, text_ms, peak, tbb::this_task_arena::max_concurrency(), peer);
  return 0;
}
