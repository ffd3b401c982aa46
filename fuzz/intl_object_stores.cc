// Fuzzes the object-store providers' name handling: the first byte picks an S3-style page read
// into FMI sites and PVOL keys and GeoSphere frames, or lines taken as start keys for the
// listing address; the rest is the document or the lines. Each case checks what must hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/fmi.h"
#include "mirvok_radar_data/international/geosphere.h"
#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/s3_style_url.h"

namespace {

// Returns at least one line, empty for empty text, and at most 4000; whatever follows the last
// line taken is dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && out.size() < 4000) {
    const size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Serves both selectors, so the same rules are held against keys from a parsed page and against
// raw lines that no page reader has filtered.
void check_keys(const std::vector<std::string>& keys) {
  using namespace mirvok_radar_data::international;
  const auto plans = geosphere::recent_plans("http://s/datahub", keys, 5);
  if (plans.size() > 5) __builtin_trap();
  for (size_t i = 0; i < plans.size(); ++i) {
    const auto& p = plans[i];
    if (p.merge || p.urls.size() != 1 || !p.identity.starts_with("WXRHOF_") || !p.identity.ends_with(".hdf") ||
        p.identity.find('/') != std::string::npos || !p.urls[0].starts_with("http://s/datahub/")) {
      __builtin_trap();
    }
    // Strictly rising addresses prove two things at once: the plans are in order and none repeats,
    // even when the input lists a key twice.
    if (i > 0 && !(plans[i - 1].urls[0] < p.urls[0])) __builtin_trap();
  }
  for (const auto& k : keys) {
    // The test runs one way: an accepted key must have this ending, but a key with the ending may
    // still be refused.
    if (fmi::is_pvol_key(k, "fianj") && !k.ends_with("_fianj_PVOL.h5")) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_data::international;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto page = parse_s3_style_listing(text);
    if (!page) return 0;
    auto sites = fmi::sites_from_prefixes(page->prefixes);
    fmi::sort_unique_sites(sites);
    for (size_t i = 0; i < sites.size(); ++i) {
      if (sites[i].id.empty() || sites[i].id.find('/') != std::string::npos) __builtin_trap();
      // With strict order required after sort_unique_sites, two equal ids trap just as a wrong
      // order does.
      if (i > 0 && !(sites[i - 1].id < sites[i].id)) __builtin_trap();
    }
    check_keys(page->keys);
  } else {
    const auto lines = lines_of(text);
    check_keys(lines);
    for (const auto& key : lines) {
      const std::string url = s3_style_listing_url("http://s/b", "p/", '/', key);
      const size_t at = url.find("&start-after=");
      // The parameter must be present for every key, including the empty one that a blank line
      // gives.
      if (at == std::string::npos) __builtin_trap();
      // "&start-after=" is 13 characters long, so the value starts right after the equals sign and
      // runs to the end of the address.
      const std::string_view value = std::string_view(url).substr(at + 13);
      // These characters would change how the query is read: a raw & starts another parameter and
      // # ends the query. As the value runs to the end, a parameter placed after this one would
      // trap too.
      if (value.find_first_of("&#+ ?=") != std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
