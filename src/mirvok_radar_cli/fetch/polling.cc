// The polling source: a polling server's sites, a site's dir.list, and its newest volumes, with
// every request to the server at least the interval after the previous one.
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/fetch/fetch.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/fetch/sources.h"

namespace mirvok_radar_cli::fetch {

using drivers::written;
using mirvok_radar_base::fail;
namespace polling_data = mirvok_radar_data::polling;

// 1500 ms splits into 1 second and 500,000,000 ns, giving 1,500,000,000 ns. The limit is tested by
// division before multiplying, so the product cannot wrap, and the rest is below one second, so
// subtracting it from the maximum cannot wrap either.
Pace Pace::from_millis(uint64_t interval_ms) {
  using std::chrono::nanoseconds;
  constexpr uint64_t MAX_NS = static_cast<uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
  const uint64_t seconds = interval_ms / 1000;
  const uint64_t rest_ns = (interval_ms % 1000) * 1'000'000;
  // Whole seconds and the rest as nanoseconds, held at the largest duration when they pass it.
  const uint64_t ns = seconds > (MAX_NS - rest_ns) / 1'000'000'000 ? MAX_NS : seconds * 1'000'000'000 + rest_ns;
  Pace p;
  p.interval = nanoseconds(static_cast<nanoseconds::rep>(ns));
  return p;
}

// Call this right before each request. With no earlier call recorded it returns at once; otherwise
// it sleeps for what is left of the interval, so 400 ms into a 1500 ms interval it sleeps 1100 ms.
void Pace::wait() {
  using clock = std::chrono::steady_clock;
  if (last) {
    const auto now = clock::now();
    const std::chrono::nanoseconds elapsed = now > *last ? std::chrono::nanoseconds(now - *last) : std::chrono::nanoseconds(0);
    if (elapsed < interval) std::this_thread::sleep_for(interval - elapsed);
  }
  // Read again after the sleep, so the next interval counts from the moment this call returns, and
  // the time the request takes counts towards it.
  last = clock::now();
}

namespace {

// The site becomes part of URLs and a directory name, so slashes and dots are refused. The ranges
// are spelled out, so the locale has no say.
bool plain_site(std::string_view site) {
  for (char c : site) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}


}  // namespace

Status<CliError> polling(DataAccess& access, const PollingFetchArgs& a, TextOut& out) {
  // One `Pace` serves all requests of this run; a second one would not know when the last request
  // went out.
  Pace pace = Pace::from_millis(a.interval_ms);
  if (!a.site) {
    pace.wait();
    auto sites = polling_data::fetch_site_config(access, a.url);
    if (!sites) return fail(failed(sites.error()));
    for (const auto& s : *sites) MIRVOK_TRY(written(out.write(fmt::format("{}\n", s))));
    return {};
  }
  const std::string& site = *a.site;
  if (!plain_site(site))
    return fail(CliError::of(CliError::Kind::Usage, fmt::format("site `{}` must be letters, digits, `_` or `-`", site)));
  pace.wait();
  auto listed = polling_data::fetch_dir_list(access, a.url, site);
  if (!listed) return fail(failed(listed.error()));
  const std::string list_url = polling_data::dir_list_url(a.url, site);
  if (listed->empty()) return fail(failed(fmt::format("{}: empty dir.list", list_url)));
  if (a.list) {
    for (const auto& e : *listed) MIRVOK_TRY(written(out.write(fmt::format("{:>10}  {}\n", e.size, e.name))));
    return {};
  }
  // These pointers refer to entries inside `listed`, which must stay unchanged while they are in
  // use.
  std::vector<const polling_data::DirListEntry*> volumes;
  for (const auto& e : *listed) {
    if (polling_data::is_volume_name(e.name)) volumes.push_back(&e);
  }
  if (volumes.empty()) return fail(failed(fmt::format("{}: no volume listed", list_url)));
  const fs::path directory = a.output / site;
  // Takes the tail of the list, relying on the newest volumes standing last: 10 volumes and a
  // count of 3 start at index 7. The comparison keeps the unsigned subtraction from wrapping when
  // fewer are listed.
  const size_t first = volumes.size() > a.count ? volumes.size() - a.count : 0;
  for (size_t i = first; i < volumes.size(); ++i) {
    const auto& e = *volumes[i];
    const fs::path path = directory / e.name;
    std::error_code ec;
    // A file is kept only when its size equals the listed one; otherwise it is fetched again.
    // Skipping comes before the wait, so files on disk cost no delay.
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == e.size && !ec) {
      MIRVOK_TRY(written(out.write(fmt::format("have  {}\n", open::shown_path(path)))));
      continue;
    }
    pace.wait();
    MIRVOK_TRY_ASSIGN(const fs::path got,
                      download(access, polling_data::site_file_url(a.url, site, e.name), directory, e.name, std::nullopt, out));
    // A size that differs from the listing is only noted, and the downloaded file is kept.
    const uint64_t length = fs::file_size(got, ec);
    if (!ec && length != e.size)
      MIRVOK_TRY(written(out.write(fmt::format("note: dir.list said {} bytes; the file had changed to {}\n", e.size, length))));
  }
  return {};
}

}  // namespace mirvok_radar_cli::fetch
