// Requests and wall time of latest_realtime_level2_volume against a loopback chunk bucket whose
// every answer is delayed (50 ms by default): a cold call, then warm calls within 0.9 s, within
// 10 s and after 10 s (the clock seam moves time; the delay is real). One JSON line per call:
// "case", "complete", "requests", "ms".
//   realtime_latency [--delay-ms N]
#include <chrono>
#include <cstdio>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_data/realtime_volume.h"
#include "mirvok_radar_data/testing/fake_s3.h"

using namespace mirvok_radar_data;
using namespace std::chrono;

int main(int argc, char** argv) {
  int delay_ms = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--delay-ms") delay_ms = std::stoi(argv[i + 1]);
  }
  for (bool complete : {true, false}) {
    testing::FakeS3 s3;
    for (int id : {183, 184, 185}) {
      const int n = id == 185 ? 49 : 20;
      for (int c = 1; c <= n; ++c) {
        const char kind = c == 1 ? 'S' : (c == n && (complete || id != 185)) ? 'E' : 'I';
        s3.put("chunks", fmt::format("TORD/{}/20260811-22{}00-{:03}-{}", id, 40 + (id - 183) * 9, c, kind), 30000);
      }
    }
    s3.set_delay(milliseconds(delay_ms));
    auto clock = std::make_shared<testing::ManualClock>(
        time_point_cast<nanoseconds>(date::sys_days(date::year(2026) / 8 / 11) + hours(23) + minutes(2)));
    DataAccessSettings s;
    s.bucket_base_template = s3.base_template();
    s.realtime_chunk_bucket = "chunks";
    DataAccess access(s, clock);
    const std::pair<const char*, milliseconds> calls[] = {
        {"cold", milliseconds(0)}, {"warm_0.5s", milliseconds(500)}, {"warm_5s", milliseconds(4500)},
        {"warm_11s", milliseconds(6000)}};
    for (const auto& [name, advance] : calls) {
      clock->advance(advance);
      const int before = s3.server().requests();
      const auto start = steady_clock::now();
      auto v = latest_realtime_level2_volume(access, "tord");
      const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
      if (!v) return 1;
      fmt::print("{{\"case\": \"{}_{}\", \"complete\": {}, \"requests\": {}, \"ms\": {:.1f}}}\n",
                 complete ? "complete" : "partial", name, v->complete, s3.server().requests() - before, ms);
    }
  }
  return 0;
}
