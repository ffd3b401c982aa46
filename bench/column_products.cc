// Times every column product on a KLBB volume and reports cells per second; composite
// reflectivity beside Py-ART's composite_reflectivity on the same file in the same run. One JSON
// object per line: "case", "cells", "ms", "cells_per_s", "threads", "pyart_ms", "ratio".
//   column_products [-n RUNS] [--python PY] [--no-pyart] [FILE]
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/command_test.h"
#include "mirvok_radar_map/volumetric/products.h"
#include "mirvok_radar_retrieve/volume/products.h"

#include "timing.h"
#include "volume_args.h"

#ifndef MIRVOK_BENCH_COLUMN_PYART_SCRIPT
// Used only when the build sets no path; being relative, it then resolves against the directory
// the program is started from.
#define MIRVOK_BENCH_COLUMN_PYART_SCRIPT "bench/column_products_pyart.py"
#endif
#ifndef MIRVOK_SHARED_DATA
#define MIRVOK_SHARED_DATA "../shared/data"
#endif

using namespace mirvok_radar_core::model;
namespace vol = mirvok_radar_map::volumetric;
namespace rv = mirvok_radar_retrieve::volume;

int main(int argc, char** argv) {
  const auto args = mirvok_bench::volume_args(argc, argv, std::string(MIRVOK_SHARED_DATA) + "/nexrad_l2/KLBB20160601_150025_V06");
  const auto volume = mirvok_bench::read_volume(args.file);
  if (!volume) return 1;
  const Volume& v = *volume;
  // NAN stands for "no Py-ART time": it stays when the peer is switched off, and the CREF line
  // then prints null for both peer fields.
  double pyart_ms = NAN;
  if (args.with_pyart()) {
    const std::string out = mirvok_radar_base::testing::run_command(
        "PYART_QUIET=1 " + args.python + " " MIRVOK_BENCH_COLUMN_PYART_SCRIPT " '" + args.file + "' " + std::to_string(args.runs) + " 2>/dev/null");
    std::istringstream s(mirvok_bench::last_line(out));
    // The script's last line holds a cell count and then its time, so "1000000 35.2" leaves 35.2
    // in pyart_ms. The count is read only to reach the time; a line that doesn't parse ends the
    // program before any case is timed.
    size_t cells = 0;
    if (!(s >> cells >> pyart_ms)) return mirvok_bench::peer_failed(args);
  }
  const int threads = tbb::this_task_arena::max_concurrency();
  struct Case {
    const char* name;
    std::function<std::optional<size_t>()> run;
  };
  // One factor is widened to size_t before multiplying, so the product isn't computed in 32 bits.
  // An absent field stays nullopt.
  const auto cells_of = [](const std::optional<Field>& f) -> std::optional<size_t> {
    if (!f) return std::nullopt;
    return size_t{f->rows} * f->gates;
  };
  // The lambdas hold v and cells_of by reference, so both must outlive this table. Output lines
  // follow its order.
  const std::vector<Case> cases = {
      {"CREF", [&] { return cells_of(vol::composite_reflectivity(v)); }},
      {"ET", [&] { return cells_of(vol::echo_top(v, 18.3f)); }},
      {"VIL", [&] { return cells_of(vol::vil(v)); }},
      {"VILD", [&] { return cells_of(vol::vil_density(v)); }},
      {"POH", [&] { return cells_of(vol::poh(v, 3000.0f)); }},
      {"SHI_MESH_POSH",
       [&]() -> std::optional<size_t> {
         // One call yields the whole hail result, so its cells are counted once, from the shi
         // grid.
         const auto h = vol::hail(v, 3000.0f, 6500.0f);
         if (!h) return std::nullopt;
         return size_t{h->shi.rows} * h->shi.gates;
       }},
      {"EBASE", [&] { return cells_of(rv::echo_boundary(v, false, 18.3f)); }},
      {"ET_volume", [&] { return cells_of(rv::echo_boundary(v, true, 18.3f)); }},
      {"EDEPTH", [&] { return cells_of(rv::echo_depth(v, 18.3f)); }},
      {"HMAX", [&] { return cells_of(rv::height_of_max_reflectivity(v)); }},
      {"LLCREF", [&] { return cells_of(rv::low_level_composite_reflectivity(v, 3000.0f)); }},
  };
  for (const Case& c : cases) {
    std::optional<size_t> cells;
    // Each run overwrites cells, leaving the last run's count. The product's field is destroyed
    // inside c.run(), so freeing it is part of the measured time.
    const double ms = mirvok_bench::time_ms(args.runs, [&] { cells = c.run(); });
    const bool with_pyart = std::string(c.name) == "CREF" && !std::isnan(pyart_ms);
    // 1000000 cells in 50 ms give 20000000 cells_per_s. A product that returned nothing reports 0
    // cells, and a ratio above 1 means Py-ART took longer.
    std::printf("%s\n",
                fmt::format("{{\"case\": \"{}\", \"cells\": {}, \"ms\": {:.1f}, \"cells_per_s\": {:.0f}, \"threads\": {}, "
                            "\"pyart_ms\": {}, \"ratio\": {}}}",
                            c.name, cells.value_or(0), ms, static_cast<double>(cells.value_or(0)) / (ms / 1000.0),
                            threads, with_pyart ? fmt::format("{:.1f}", pyart_ms) : "null",
                            with_pyart ? fmt::format("{:.1f}", pyart_ms / ms) : "null")
                    .c_str());
    std::fflush(stdout);
  }
  return 0;
}
