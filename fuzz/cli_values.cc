// Any bytes through the command line's value readers (sweep lists, clock times, dates, site
// positions), and the same bytes split at NUL as argv for each option record's own command:
// every call returns a value or a refusal, never crashes, loops or grows without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_cli/cmdline/cli.h"

namespace {

using namespace mirvok_radar_cli;

template <class R>
cmdline::CommandSpec bare() {
  cmdline::CommandSpec c;
  c.name = "fuzz";
  return R::declare(std::move(c));
}

template <class R>
void parse_as(const cmdline::CommandSpec& command, const std::vector<std::string>& argv) {
  auto outcome = cmdline::parse_command_line(command, argv);
  if (auto* parsed = std::get_if<cmdline::Parsed>(&outcome)) (void)R::from_matches(parsed->matches);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)SweepList::from_str(text);
  (void)parse_time(text);
  (void)parse_date(text);
  (void)backend::SitePosition::from_str(text);

  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nul = text.find('\0', start);
    argv.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  static const auto process = bare<process::ProcessArgs>();
  static const auto mapping = bare<mapping::MappingArgs>();
  static const auto convert = bare<ConvertArgs>();
  static const auto publish = bare<PublishArgs>();
  static const auto input = bare<InputArgs>();
  parse_as<process::ProcessArgs>(process, argv);
  parse_as<mapping::MappingArgs>(mapping, argv);
  parse_as<ConvertArgs>(convert, argv);
  parse_as<PublishArgs>(publish, argv);
  parse_as<InputArgs>(input, argv);
  return 0;
}
