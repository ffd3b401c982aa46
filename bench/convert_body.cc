// Runs the convert body on the command line's inputs, for the Python oracle tests until the
// command line exists: prints the standard-output text, the notes go to standard error, and the
// exit status is the error's.
//   convert_body --to FORMAT --output PATH [--site SITE] [--force] [--gzip] [--chunks] [--split-scan-cycles]
//                [--position LAT,LON,HEIGHT] [--drop-negative-range-gates] INPUT...
#include <cstdio>
#include <string>

#include "mirvok_radar_cli/convert/convert.h"

namespace be = mirvok_radar_cli::backend;
namespace cv = mirvok_radar_cli::convert;

int main(int argc, char** argv) {
  cv::ConvertOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--to" && i + 1 < argc) {
      const auto f = be::parse_output_format(argv[++i]);
      if (!f) {
        std::fprintf(stderr, "mirvok-radar: unknown format %s\n", argv[i]);
        return 2;
      }
      o.to = *f;
    } else if (a == "--output" && i + 1 < argc) {
      o.output = argv[++i];
    } else if (a == "--position" && i + 1 < argc) {
      auto p = be::SitePosition::from_str(argv[++i]);
      if (!p) {
        std::fprintf(stderr, "mirvok-radar: %s\n", p.error().c_str());
        return 2;
      }
      o.edit.position = *p;
    } else if (a == "--site" && i + 1 < argc) {
      o.site = argv[++i];
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--gzip") {
      o.gzip = true;
    } else if (a == "--chunks") {
      o.chunks = true;
    } else if (a == "--split-scan-cycles") {
      o.edit.split_scan_cycles = true;
    } else if (a == "--drop-negative-range-gates") {
      o.level2.drop_negative_range_gates = true;
    } else {
      o.inputs.emplace_back(a);
    }
  }
  std::string out;
  const auto backends = be::Backends::builtin();
  auto done = cv::run(o, backends, out);
  if (!done) {
    std::fprintf(stderr, "mirvok-radar: %s\n", done.error().text().c_str());
    return done.error().exit_status();
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
