// Times the provider listing readers and the ORD planning and prints one JSON line per case
// ("case", "ms", "peer", "peer_ms", "ratio" = peer_ms / ms):
//   autoindex_16mib:          parse_autoindex of a 16 MiB index page, vs html.parser collecting hrefs;
//   autoindex_hostile_16mib:  a 16 MiB page of an unclosed quote and a value of ampersands, vs html.parser;
//   ord_hour_plans_day:       the hour plans of a day of PVOL and SCAN keys (CPU only, no peer);
//   ord_mixed_search_day:     the mixed reflectivity/velocity search of the same day (no peer).
//   listing_parse [-n N] [--python PYTHON]   (default /usr/bin/python3; "" for no peer)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/ord.h"
#include "peer.h"
#include "timing.h"

namespace {

using namespace mirvok_radar_data;
using namespace mirvok_radar_data::international;

std::optional<double> peer(const std::string& python, const std::string& file, int runs) {
  return mirvok_bench::run_peer_ms(python, std::string(MIRVOK_BENCH_DIR) + "/listing_parse_peer.py",
                                mirvok_bench::shell_quote(file) + " " + std::to_string(runs));
}

void print(const char* name, double ms, const char* peer_name, std::optional<double> peer_ms) {
  mirvok_bench::print_case(name, ms, peer_name, peer_ms);
}

constexpr size_t SIZE = 16 * 1024 * 1024;

// An nginx-style index of ORD-like file names.
std::string index_page() {
  std::string html = "<html>\r\n<head><title>Index of /data/</title></head>\r\n<body>\r\n<h1>Index of /data/</h1><hr><pre>"
                     "<a href=\"../\">../</a>\r\n";
  for (size_t i = 0; html.size() < SIZE; ++i) {
    const std::string name = fmt::format("bejab@20250115T{:04}@0.5_1.5_{}@DBZH_VRADH&amp;x.h5", i % 10000, i);
    html += fmt::format("<a href=\"{}\">{}</a>{:>20} 15-Jan-2025 12:05 {:>12}\r\n", name, name.substr(0, 50), "", i);
  }
  return html + "</pre><hr></body>\r\n</html>\r\n";
}

std::string hostile_page() {
  std::string html = "<a href=\"";
  while (html.size() < SIZE / 2) html += "<a href='f.h5'>";
  html += "<a href='";
  html.append(SIZE - html.size(), '&');
  return html + ";'>";
}

std::string write_temp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// A day of one site: PVOL volumes every 5 minutes; SCAN objects of ten elevations, reflectivity
// and velocity apart, every 5 minutes (the two layouts the stores hold).
std::vector<std::vector<std::string>> day_keys(ord::ObjectKind kind) {
  std::vector<std::vector<std::string>> hours(24);
  for (int h = 0; h < 24; ++h) {
    for (int m = 0; m < 60; m += 5) {
      const std::string stem = fmt::format("2025/01/15/BE/bejab/{}/bejab@20250115T{:02}{:02}", ord::kind_segment(kind), h, m);
      if (kind == ord::ObjectKind::PVOL) {
        hours[h].push_back(stem + "@0.3_0.5_0.9_1.3_1.8_2.4_3.1_4.0_5.0_6.0@DBZH_TH_VRADH_WRADH_ZDR_RHOHV.h5");
      } else {
        for (int e = 0; e < 10; ++e) {
          hours[h].push_back(fmt::format("{}@{}.{}@DBZH_TH.h5", stem, e, 5));
          hours[h].push_back(fmt::format("{}@{}.{}@VRADH_WRADH.h5", stem, e, 5));
        }
      }
    }
  }
  return hours;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string python = "/usr/bin/python3";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-n") runs = std::stoi(argv[i + 1]);
    if (a == "--python") python = argv[i + 1];
  }
  {
    const std::string html = index_page();
    size_t n = 0;
    const double ms = mirvok_bench::time_ms(runs, [&] { n = listing::parse_autoindex(html).size(); });
    if (n == 0) return 1;
    const std::string file = write_temp("listing_parse_index.html", html);
    print("autoindex_16mib", ms, "html.parser", peer(python, file, runs));
  }
  {
    const std::string html = hostile_page();
    const double ms = mirvok_bench::time_ms(runs, [&] { (void)listing::parse_autoindex(html); });
    const std::string file = write_temp("listing_parse_hostile.html", html);
    print("autoindex_hostile_16mib", ms, "html.parser", peer(python, file, runs));
  }
  const auto pvol = day_keys(ord::ObjectKind::PVOL);
  const auto scan = day_keys(ord::ObjectKind::SCAN);
  const auto day = date::sys_days(date::year(2025) / 1 / 15);
  {
    size_t plans = 0;
    const double ms = mirvok_bench::time_ms(runs, [&] {
      plans = 0;
      for (int h = 0; h < 24; ++h) {
        const UtcTime hour{day.time_since_epoch() + std::chrono::hours(h)};
        for (const auto* keys : {&pvol[h], &scan[h]}) {
          const auto kind = keys == &pvol[h] ? ord::ObjectKind::PVOL : ord::ObjectKind::SCAN;
          plans += ord::plans_from_keys_for_hour("http://s/b", "bejab", kind, *keys, hour).value().size();
        }
      }
    });
    if (plans != 2 * 288) return 1;
    print("ord_hour_plans_day", ms, "", std::nullopt);
  }
  {
    std::vector<std::string> all_pvol, all_scan;
    for (int h = 0; h < 24; ++h) {
      all_pvol.insert(all_pvol.end(), pvol[h].begin(), pvol[h].end());
      all_scan.insert(all_scan.end(), scan[h].begin(), scan[h].end());
    }
    const ord::KindKeyList list = {{ord::ObjectKind::PVOL, all_pvol}, {ord::ObjectKind::SCAN, all_scan}};
    size_t plans = 0;
    const double ms = mirvok_bench::time_ms(runs, [&] {
      plans = 0;
      for (const auto& pair : ord::mixed_key_pairs(list)) {
        plans += ord::mixed_ref_velocity_plans_from_keys_inner("http://s/b", "bejab", pair, std::nullopt).value().size();
      }
    });
    if (plans == 0) return 1;
    print("ord_mixed_search_day", ms, "", std::nullopt);
  }
  return 0;
}
