// The info report on real files: open + file_info + write_text, the field statistics beside a
// raw read_row loop over the same gates, and Py-ART reading the file and printing the table.
//   info_report FILE...            one JSON line per file
//   info_report --record FILE      the info record (pretty JSON)
//   info_report --text FILE        its text form
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/info/info.h"
#include "mirvok_radar_cli/info/text.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/summary/metadata.h"
#include "peer.h"
#include "timing.h"

namespace cli = mirvok_radar_cli;
namespace m = mirvok_radar_core::model;

namespace {

// Shared by every open in this program, so the printed records and the timed runs treat a file
// alike.
const cli::open::OpenSettings SETTINGS{std::nullopt, false, true};

int print(const char* path, bool text) {
  auto input = cli::open::open_path(path, SETTINGS);
  if (!input) {
    std::fprintf(stderr, "%s\n", input.error().text().c_str());
    return 1;
  }
  const auto record = cli::info::file_info(*input);
  mirvok_radar_base::StringOut out;
  // Both forms go into the same memory buffer; the JSON gets its closing newline added here.
  if (text) (void)cli::info::write_text(record, out);
  else (void)out.write(mirvok_radar_base::json_pretty(record) + "\n");
  std::fwrite(out.text().data(), 1, out.text().size(), stdout);
  return 0;
}

// Py-ART's milliseconds on the file; -1 where Py-ART has no reader for it.
double pyart_ms(const std::string& path) {
  // The script runs as a separate process and its last printed figure is the result; a missing
  // figure becomes -1.
  return mirvok_bench::run_peer_last_figure(mirvok_bench::peer_python(), MIRVOK_SOURCE_DIR "/bench/info_report_pyart.py", path)
      .value_or(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--record") return print(argv[2], false);
  if (argc == 3 && std::string(argv[1]) == "--text") return print(argv[2], true);
  // Checked before any timing starts. The --record and --text modes have returned by now, so they
  // work without Py-ART.
  mirvok_bench::require_peer(mirvok_bench::peer_python(), "pyart");
  for (int a = 1; a < argc; ++a) {
    const std::string path = argv[a];
    // Each run includes opening the file, building the record and formatting it. The text goes to
    // memory, so terminal output isn't timed.
    const double info_ms = mirvok_bench::time_ms(5, [&] {
      auto input = cli::open::open_path(path, SETTINGS);
      if (!input) return;
      const auto record = cli::info::file_info(*input);
      mirvok_radar_base::StringOut out;
      (void)cli::info::write_text(record, out);
    });
    // Opened again outside the timer; it has to outlive the field pointers collected below.
    auto input = cli::open::open_path(path, SETTINGS);
    double stats_ns = 0, raw_ns = 0;
    uint64_t gates = 0;
    if (input) {
      // Gathered beforehand so that both loops visit the same fields and neither pays for walking
      // the volumes.
      std::vector<const m::Field*> fields;
      for (const auto& ref : input->volumes()) {
        for (const auto& s : ref.volume->sweeps) {
          for (const auto& f : s.fields) {
            fields.push_back(&f);
            // Widened before multiplying, so the product can't wrap at 32 bits.
            gates += uint64_t{f.rows} * f.gates;
          }
        }
      }
      // Writes to a volatile must take place, which stops the compiler from dropping loops whose
      // results are otherwise unused.
      volatile double sink = 0;
      const double stats_ms = mirvok_bench::time_ms(5, [&] {
        for (const auto* f : fields) sink = sink + cli::summary::gate_stats(*f).sum;
      });
      const double raw_ms = mirvok_bench::time_ms(5, [&] {
        // One buffer serves all fields and is resized to each field's gate count before its rows
        // are read.
        std::vector<m::GateReading> row;
        for (const auto* f : fields) {
          row.resize(f->gates);
          // Summing in a local keeps the volatile access to one update per field, outside the
          // inner loop.
          double s = 0;
          for (uint32_t r = 0; r < f->rows; ++r) {
            f->read_row(r, row);
            for (const auto& g : row) s += static_cast<double>(g.value);
          }
          sink = sink + s;
        }
      });
      // With no gates both figures stay 0 instead of dividing by zero.
      if (gates > 0) {
        // Milliseconds to nanoseconds per gate: 2 ms over 1,000,000 gates is 2 ns.
        stats_ns = stats_ms * 1e6 / static_cast<double>(gates);
        raw_ns = raw_ms * 1e6 / static_cast<double>(gates);
      }
    }
    std::printf("{\"file\": \"%s\", \"info_ms\": %.3f, \"stats_ns_per_gate\": %.3f, \"raw_ns_per_gate\": %.3f, "
                "\"pyart_ms\": %.1f}\n",
                path.c_str(), info_ms, stats_ns, raw_ns, pyart_ms(path));
    // Shows each file's line as soon as it is ready, even when the output goes to a pipe.
    std::fflush(stdout);
  }
  return 0;
}
