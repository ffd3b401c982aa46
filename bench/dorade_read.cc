// Times the DORADE decode of each sweep file named on the command line (append and finish of a
// one-sweep volume), beside the floor of touching every byte once. One JSON object per file.
//   dorade_read [-n N] FILE...
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_dorade/builder.h"

#include "timing.h"

int main(int argc, char** argv) {
  int runs = 20;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
    runs = std::stoi(argv[2]);
    first = 3;
  }
  for (int a = first; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const mirvok_radar_base::Bytes bytes(reinterpret_cast<const std::byte*>(file.data()), file.size());
    size_t rays = 0;
    bool ok = true;
    const double decode_ms = mirvok_bench::time_ms(runs, [&] {
      mirvok_radar_io_dorade::DoradeVolumeBuilder b;
      ok = b.append(bytes).has_value();
      if (!ok) return;
      auto v = std::move(b).finish();
      ok = v.has_value();
      rays = ok ? v->provenance.decoded_ray_count : 0;
    });
    volatile long sink = 0;
    const double floor_ms = mirvok_bench::time_ms(runs, [&] {
      sink = std::accumulate(file.begin(), file.end(), 0L);
    });
    std::printf("%s\n", fmt::format(R"({{"file":"{}","bytes":{},"rays":{},"ok":{},"decode_ms":{:.3f},"read_floor_ms":{:.3f},"mb_per_s":{:.1f}}})",
                                    argv[a], file.size(), rays, ok, decode_ms, floor_ms,
                                    static_cast<double>(file.size()) / 1e3 / decode_ms)
                            .c_str());
  }
  return 0;
}
