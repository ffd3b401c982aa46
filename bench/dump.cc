// The dump and validate reports on real files, beside Py-ART reading the file and dumping every
// field's data with json.dumps.
//   dump FILE...                        one JSON line per file (dump --json --data to /dev/null,
//                                       peak memory, validate, Py-ART)
//   dump --json FILE | --text FILE      the dump document without data
//   dump --data FILE                    the dump document with data (JSON)
//   dump --phases FILE...               per file the median milliseconds and the fastest of
//                                       opening, building the document and writing the sorted
//                                       compact text with data
//   dump --fm301 FLAVOR json|text FILE  the FM301 tree dump
//   dump --validate PATH...             validate's text report (--validate-json: its JSON)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/dump/command.h"
#include "mirvok_radar_cli/dump/document.h"
#include "mirvok_radar_cli/validate/run.h"
#include "peer.h"
#include "timing.h"

namespace cli = mirvok_radar_cli;

namespace {

int report(mirvok_radar_base::Status<cli::CliError> r) {
  if (r) return 0;
  std::fprintf(stderr, "%s\n", r.error().text().c_str());
  return r.error().exit_status();
}

// Py-ART's milliseconds on the file; -1 where Py-ART has no reader for it.
double pyart_ms(const std::string& path) {
  return mirvok_bench::run_peer_last_figure(mirvok_bench::peer_python(), MIRVOK_SOURCE_DIR "/bench/dump_pyart.py", path)
      .value_or(-1);
}

// Counts what the dump writes without keeping it.
class CountingOut final : public mirvok_radar_base::TextOut {
 public:
  mirvok_radar_base::Status<std::error_code> write(std::string_view text) override {
    bytes += text.size();
    return {};
  }
  uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  mirvok_radar_base::FdOut out(1);
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "--json" || mode == "--text" || mode == "--data") && argc == 3) {
    cli::dump::DumpArgs a;
    a.file = argv[2];
    a.json = mode != "--text";
    a.data = mode == "--data";
    return report(cli::dump::run(a, out));
  }
  if (mode == "--fm301" && argc == 5) {
    cli::dump::DumpArgs a;
    a.fm301 = true;
    a.flavor = std::string(argv[2]) == "wmo" ? cli::dump::Fm301Flavor::Wmo : cli::dump::Fm301Flavor::Xradar;
    a.json = std::string(argv[3]) == "json";
    a.file = argv[4];
    return report(cli::dump::run(a, out));
  }
  if (mode == "--validate" || mode == "--validate-json") {
    cli::validate::ValidateArgs a;
    a.json = mode == "--validate-json";
    for (int i = 2; i < argc; ++i) a.paths.emplace_back(argv[i]);
    a.recursive = true;
    return report(cli::validate::run(a, out));
  }
  if (mode == "--phases") {
    const cli::open::OpenSettings settings{std::nullopt, false, true};
    for (int i = 2; i < argc; ++i) {
      // Each phase's fastest run (the machine may be shared).
      double open_ms = 1e300, make_ms = 1e300, text_ms = 1e300;
      size_t chars = 0;
      const double total = mirvok_bench::time_ms(7, [&] {
        using clock = std::chrono::steady_clock;
        const auto a = clock::now();
        auto in = cli::open::open_path(argv[i], settings);
        if (!in) return;
        const auto b = clock::now();
        cli::dump::Selection sel;
        sel.data = true;
        auto doc = cli::dump::Document::make(*in, sel);
        if (!doc) return;
        const auto c = clock::now();
        mirvok_radar_base::TextBuffer text;
        cli::dump::write_sorted_json(*doc, text);
        const auto d = clock::now();
        const auto ms = [](auto x, auto y) { return std::chrono::duration<double, std::milli>(y - x).count(); };
        open_ms = std::min(open_ms, ms(a, b));
        make_ms = std::min(make_ms, ms(b, c));
        text_ms = std::min(text_ms, ms(c, d));
        chars = text.size();
      });
      (void)out.write(fmt::format("{{\"file\": \"{}\", \"ms\": {:.2f}, \"open_ms\": {:.2f}, \"make_ms\": {:.2f}, "
                                  "\"text_ms\": {:.2f}, \"chars\": {}}}\n",
                                  argv[i], total, open_ms, make_ms, text_ms, chars));
    }
    (void)out.flush();
    return 0;
  }
  mirvok_bench::require_peer(mirvok_bench::peer_python(), "pyart");
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    const cli::open::OpenSettings settings{std::nullopt, false, true};
    auto input = cli::open::open_path(path, settings);
    if (!input) continue;
    uint64_t gates = 0;
    for (const auto& ref : input->volumes()) {
      for (const auto& s : ref.volume->sweeps) {
        for (const auto& f : s.fields) gates += uint64_t{f.rows} * f.gates;
      }
    }
    uint64_t bytes = 0;
    const double ms = mirvok_bench::time_ms(3, [&] {
      auto in = cli::open::open_path(path, settings);
      cli::dump::Selection sel;
      sel.data = true;
      auto doc = cli::dump::Document::make(*in, sel);
      const int fd = ::open("/dev/null", O_WRONLY);
      mirvok_radar_base::FdOut null_out(fd);
      (void)cli::dump::write_json(*doc, null_out);
      (void)null_out.flush();
      ::close(fd);
    });
    {
      cli::dump::Selection sel;
      sel.data = true;
      CountingOut counting;
      (void)cli::dump::write_json(*cli::dump::Document::make(*input, sel), counting);
      bytes = counting.bytes;
    }
    cli::validate::ValidateArgs va;
    va.paths.emplace_back(path);
    mirvok_radar_base::StringOut sink;
    const double validate_ms = mirvok_bench::time_ms(3, [&] { (void)cli::validate::run(va, sink); });
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const std::string line = fmt::format(
        "{{\"file\": \"{}\", \"gates\": {}, \"bytes\": {}, \"ms\": {:.1f}, \"mb_per_s\": {:.1f}, \"peak_rss_mb\": {:.1f}, "
        "\"validate_ms\": {:.1f}, \"pyart_ms\": {:.1f}}}\n",
        path, gates, bytes, ms, ms > 0 ? static_cast<double>(bytes) / 1e6 / (ms / 1000.0) : 0.0,
        static_cast<double>(ru.ru_maxrss) / 1024.0, validate_ms, pyart_ms(path));
    (void)out.write(line);
    (void)out.flush();
  }
  return 0;
}
