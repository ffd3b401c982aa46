// Times decode_tar_volumes on a generated JMA tar of four stations, each one member of two
// sweeps of 1000 gates x 360 radials in 8-bit run-length levels (runs of 1 to 16 gates), and
// the floor of writing the same number of floats. One JSON object per line.
//   jma_decode [-n N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_jma/tar.h"
#include "mirvok_radar_io_jma/test_grib2.h"

#include "timing.h"

namespace {

using mirvok_bench::time_ms;

using namespace mirvok_radar_io_jma::testing;

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  if (argc == 3 && std::strcmp(argv[1], "-n") == 0) runs = std::max(1, std::atoi(argv[2]));
  constexpr uint32_t gates = 1000, radials = 360;
  GridSpec g;
  g.gates = gates;
  g.radials = radials;
  RepresentationSpec r;
  r.points = gates * radials;
  r.max_level_used = 200;
  r.levels.resize(200);
  for (uint16_t k = 0; k < 200; ++k) r.levels[k] = static_cast<uint16_t>(k * 5);
  std::vector<uint32_t> levels(r.points);
  uint64_t s = 12345;
  for (size_t i = 0; i < levels.size();) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const size_t run = 1 + (s >> 60);
    const uint32_t level = static_cast<uint32_t>((s >> 33) % 201);
    for (size_t k = 0; k < run && i < levels.size(); ++k) levels[i++] = level;
  }
  std::vector<Entry> entries;
  const char* ids[] = {"AAA", "BBB", "CCC", "DDD"};
  for (uint16_t st = 0; st < 4; ++st) {
    ProductSpec p;
    p.radials = radials;
    p.id = ids[st];
    p.station_number = static_cast<uint16_t>(47000 + st);
    ProductSpec p2 = p;
    p2.elevation = 150;
    entries.emplace_back(member_name(ids[st]), message({identification(), grid(g), sweep_sections(p, r, levels),
                                                        sweep_sections(p2, r, levels)}));
  }
  const Buf tar = ustar(entries);
  const double points = 4.0 * 2.0 * gates * radials;
  const double ms = time_ms(runs, [&] {
    auto v = mirvok_radar_io_jma::tar::decode_tar_volumes(view(tar), std::nullopt);
    if (!v || v->size() != 4) std::abort();
  });
  std::vector<float> out;
  const double floor_ms = time_ms(runs, [&] {
    out.assign(static_cast<size_t>(points), 1.0f);
    if (out.back() != 1.0f) std::abort();
  });
  fmt::print("{{\"bench\": \"jma_decode\", \"tar_bytes\": {}, \"gates\": {}, \"median_ms\": {:.3f}, "
             "\"mgates_per_s\": {:.1f}, \"fill_floor_ms\": {:.3f}}}\n",
             tar.size(), static_cast<uint64_t>(points), ms, points / ms / 1000.0, floor_ms);
  return 0;
}
