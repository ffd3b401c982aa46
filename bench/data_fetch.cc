// The data access from the command line, for the Python oracle tests (no fetch command exists
// yet); prints JSON lines.
//   data_fetch sites
//   data_fetch volume URL OUT
//   data_fetch level2 TEMPLATE BUCKET SITE YYYY-MM-DD
//   data_fetch level3 TEMPLATE BUCKET SITE PRODUCT YYYY-MM-DD
//   data_fetch realtime TEMPLATE BUCKET SITE OUT     (the newest volume, chunks joined into OUT)
// TEMPLATE is a bucket base address with "{bucket}" for the bucket name.
#include <cstdio>
#include <fstream>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/level3.h"
#include "mirvok_radar_data/realtime_volume.h"

namespace {

using namespace mirvok_radar_data;

int fail(const DataSourceError& e) {
  fmt::print(stderr, "{}\n", e.message());
  return 1;
}

date::year_month_day day_of(const std::string& s) {
  return date::year(std::stoi(s.substr(0, 4))) / std::stoi(s.substr(5, 2)) / std::stoi(s.substr(8, 2));
}

void print_objects(const std::vector<S3Object>& objects) {
  for (const auto& o : objects) {
    const std::string modified =
        o.last_modified ? fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(o.last_modified->time_since_epoch()).count())
                        : "null";
    fmt::print("{{\"key\": \"{}\", \"size\": {}, \"last_modified\": {}}}\n", o.key, o.size, modified);
  }
}

DataAccessSettings settings_for(const std::string& base, const std::string& bucket) {
  DataAccessSettings s;
  s.bucket_base_template = base;
  s.level2_archive_bucket = s.level3_archive_bucket = s.realtime_chunk_bucket = bucket;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  if (a[0] == "sites") {
    for (const auto& s : fallback_sites()) {
      fmt::print("{{\"id\": \"{}\", \"latitude\": {}, \"longitude\": {}}}\n", s.id, *s.latitude, *s.longitude);
    }
    return 0;
  }
  if (a[0] == "volume" && a.size() == 3) {
    DataAccess access;
    auto bytes = fetch_volume_bytes(access, a[1]);
    if (!bytes) return fail(bytes.error());
    std::ofstream(a[2], std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    return 0;
  }
  if (a[0] == "level2" && a.size() == 5) {
    DataAccess access(settings_for(a[1], a[2]));
    auto objects = level2_objects_for_date(access, a[3], day_of(a[4]));
    if (!objects) return fail(objects.error());
    print_objects(*objects);
    return 0;
  }
  if (a[0] == "level3" && a.size() == 6) {
    DataAccess access(settings_for(a[1], a[2]));
    auto objects = level3::level3_objects_for_date(access, a[3], a[4], day_of(a[5]));
    if (!objects) return fail(objects.error());
    print_objects(*objects);
    return 0;
  }
  if (a[0] == "realtime" && a.size() == 5) {
    DataAccess access(settings_for(a[1], a[2]));
    auto v = latest_realtime_level2_volume(access, a[3]);
    if (!v) return fail(v.error());
    std::ofstream out(a[4], std::ios::binary);
    for (const auto& c : v->chunks) {
      auto bytes = fetch_volume_bytes(access, access.settings().bucket_root_url(a[2]) + "/" + c.object.key);
      if (!bytes) return fail(bytes.error());
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    fmt::print("{{\"volume_id\": {}, \"complete\": {}, \"chunks\": {}, \"total_size\": {}}}\n", v->volume_id,
               v->complete, v->chunks.size(), v->total_size);
    return 0;
  }
  return 2;
}
