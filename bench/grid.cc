// Times the Cartesian gridder on KLBB reflectivity onto 21 × 301 × 301 cells (0 to 10 km,
// ±150 km), Barnes2, with a constant 1500 m radius beside Py-ART's grid_from_radars given the
// same options in the same run, and with the default beam radius. One JSON object per line:
// "case", "gates", "cells", "ms", "threads", "pyart_ms", "ratio".
//   grid [-n RUNS] [--python PY] [--no-pyart] [FILE]
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_map/grid/grid.h"

#include "timing.h"
#include "volume_args.h"

#ifndef MIRVOK_BENCH_GRID_PYART_SCRIPT
// The build may define both paths; these fallbacks are relative, so they hold only from a matching
// working directory.
#define MIRVOK_BENCH_GRID_PYART_SCRIPT "bench/grid_pyart.py"
#endif
#ifndef MIRVOK_SHARED_DATA
#define MIRVOK_SHARED_DATA "../shared/data"
#endif

using namespace mirvok_radar_core::model;
using namespace mirvok_radar_map::grid;


int main(int argc, char** argv) {
  const auto args = mirvok_bench::volume_args(argc, argv, std::string(MIRVOK_SHARED_DATA) + "/nexrad_l2/KLBB20160601_150025_V06");
  const auto volume = mirvok_bench::read_volume(args.file);
  if (!volume) return 1;
  const Volume& v = *volume;
  // Counts the finite DBZH values over all sweeps, for the report only. Sweeps without the field
  // add nothing, and the row buffer is sized anew per sweep because gate counts can differ between
  // sweeps.
  size_t gates = 0;
  for (const Sweep& s : v.sweeps) {
    const Field* f = s.field("DBZH");
    if (f == nullptr) continue;
    std::vector<float> row(f->gates);
    for (uint32_t r = 0; r < f->rows; ++r) {
      (void)f->read_row_values(r, row);
      for (float x : row) gates += std::isfinite(x) ? 1 : 0;
    }
  }
  // Shape and limits go in the order z, y, x, in metres. The same numbers are written out again in
  // the cell count (1,902,621) and in the Py-ART command below, so a change here must be made in
  // all three places or the two sides grid different things.
  GridGeometry g;
  g.shape = {21, 301, 301};
  g.limits = {std::pair{0.0, 10000.0}, std::pair{-150000.0, 150000.0}, std::pair{-150000.0, 150000.0}};
  const std::vector<const Volume*> volumes{&v};
  const std::vector<FieldName> names{FieldName::parse("DBZH")};
  const size_t cells = 21 * 301 * 301;
  const int threads = tbb::this_task_arena::max_concurrency();
  // Pairs our radius setting with the words that ask the Py-ART script for the same one; the two
  // must describe the same radius for the ratio to mean anything.
  struct Case {
    const char* name;
    RoiSpec roi;
    std::string pyart_args;
  };
  for (const Case& c : {Case{"klbb_constant_1500_barnes2", RoiConstant{1500.0f}, "constant 1500"},
                        Case{"klbb_default_beam_barnes2", RoiBeam{1, 1, 1, 1, 1, 250}, "beam"}}) {
    // Only the radius differs between cases; everything else stays at the GridParams defaults.
    GridParams p;
    p.roi = c.roi;
    // The result is destroyed inside the lambda, so each timed run also pays for freeing the grid.
    const double ms = mirvok_bench::time_ms(args.runs, [&] {
      auto r = grid_from_volumes(volumes, names, g, p);
      if (!r) std::fprintf(stderr, "grid: %s\n", r.error().message().c_str());
    });
    // NaN stands for "not measured". It carries through the division below, so with Py-ART
    // switched off both "pyart_ms" and "ratio" print as null.
    double pyart_ms = NAN;
    if (args.with_pyart()) {
      // The script's last line of standard output is its time in milliseconds. The gridded file it
      // is told to write is not read here and is deleted straight after.
      const std::string out = mirvok_radar_base::testing::run_command("PYART_QUIET=1 " + args.python + " " MIRVOK_BENCH_GRID_PYART_SCRIPT " '" + args.file +
                                  "' /tmp/mirvok_bench_grid_pyart.f32 21 301 301 0 10000 -150000 150000 -150000 150000 " +
                                  c.pyart_args + " 2>/dev/null");
      if (const std::string l = mirvok_bench::last_line(out); !l.empty()) pyart_ms = std::atof(l.c_str());
      std::filesystem::remove("/tmp/mirvok_bench_grid_pyart.f32");
      // Empty output leaves NaN and text that is not a number parses as 0. The negated comparison
      // catches both, where a plain "<= 0" would let NaN through.
      if (!(pyart_ms > 0.0)) return mirvok_bench::peer_failed(args);
    }
    // Above 1 means Py-ART took longer: 500 ms against our 100 ms gives 5.0.
    const double ratio = pyart_ms / ms;
    std::printf("%s\n", fmt::format("{{\"case\": \"{}\", \"gates\": {}, \"cells\": {}, \"ms\": {:.1f}, \"threads\": {}, "
                                    "\"pyart_ms\": {}, \"ratio\": {}}}",
                                    c.name, gates, cells, ms, threads,
                                    std::isnan(pyart_ms) ? "null" : fmt::format("{:.1f}", pyart_ms),
                                    std::isnan(ratio) ? "null" : fmt::format("{:.1f}", ratio))
                            .c_str());
    // Shows a finished case while the next one is still running, even when the output goes to a
    // pipe.
    std::fflush(stdout);
  }
  return 0;
}
