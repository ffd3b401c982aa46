// The fetch command with the data-access settings pointed elsewhere, for the Python tests that
// run it against moto and scripted servers on loopback:
//   fetch_cli [--set KEY=VALUE]... SOURCE ARGS...
// runs `mirvok-radar fetch SOURCE ARGS...`; KEY is one of bucket_base_template,
// level2_archive_bucket, realtime_chunk_bucket, level3_archive_bucket, ord_live_base,
// ord_archive_base, jma_base, lombardia_base, kaia_root, meteoromania_base. A failure is printed
// as "mirvok-radar: {}" on standard error and gives the command's exit status.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/cmdline/cli.h"
#include "mirvok_radar_cli/fetch/fetch.h"

int main(int argc, char** argv) {
  using mirvok_radar_data::DataAccessSettings;
  DataAccessSettings settings;
  const std::map<std::string, std::string DataAccessSettings::*> keys = {
      {"bucket_base_template", &DataAccessSettings::bucket_base_template},
      {"level2_archive_bucket", &DataAccessSettings::level2_archive_bucket},
      {"realtime_chunk_bucket", &DataAccessSettings::realtime_chunk_bucket},
      {"level3_archive_bucket", &DataAccessSettings::level3_archive_bucket},
      {"ord_live_base", &DataAccessSettings::ord_live_base},
      {"ord_archive_base", &DataAccessSettings::ord_archive_base},
      {"jma_base", &DataAccessSettings::jma_base},
      {"lombardia_base", &DataAccessSettings::lombardia_base},
      {"kaia_root", &DataAccessSettings::kaia_root},
      {"meteoromania_base", &DataAccessSettings::meteoromania_base},
  };
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]) == "--set"; i += 2) {
    const std::string pair = argv[i + 1];
    const size_t eq = pair.find('=');
    const auto key = keys.find(pair.substr(0, eq));
    if (eq == std::string::npos || key == keys.end()) {
      fmt::print(stderr, "unknown setting {}\n", pair);
      return 2;
    }
    settings.*(key->second) = pair.substr(eq + 1);
  }
  std::vector<std::string> words = {"mirvok-radar", "fetch"};
  for (; i < argc; ++i) words.emplace_back(argv[i]);
  auto parsed = mirvok_radar_cli::parse_cli(words);
  if (auto* printed = std::get_if<mirvok_radar_cli::cmdline::Printed>(&parsed)) {
    fmt::print(printed->to_stderr ? stderr : stdout, "{}", printed->text);
    return printed->status;
  }
  auto* fetch = std::get_if<mirvok_radar_cli::FetchArgs>(&std::get<mirvok_radar_cli::Cli>(parsed).chosen.args);
  if (fetch == nullptr) return 2;
  mirvok_radar_data::DataAccess access(settings);
  mirvok_radar_base::FdOut out(1);
  auto r = mirvok_radar_cli::fetch::run(std::move(*fetch), out, access);
  (void)out.flush();
  if (!r) {
    fmt::print(stderr, "mirvok-radar: {}\n", r.error().text());
    return r.error().exit_status();
  }
  return 0;
}
