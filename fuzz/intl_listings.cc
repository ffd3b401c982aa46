// Fuzzes the international listing readers: the first byte picks the S3-style page reader, the
// directory-index reader, ORD key parsing with hour planning, the KAIA answer reader, or the
// Lombardia or ANM index grouping; the rest is the document or, for the ORD case, a site code
// line followed by one key per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/kaia.h"
#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/lombardia.h"
#include "mirvok_radar_data/international/meteoromania.h"
#include "mirvok_radar_data/international/ord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_data;
  using namespace mirvok_radar_data::international;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Remainder 2 has no case of its own and reaches the ORD branch through default.
  switch (data[0] % 6) {
    case 0: {
      auto page = parse_s3_style_listing(text);
      if (page) (void)ord::sites_from_prefixes(page->prefixes);
      break;
    }
    case 1: {
      for (const auto& e : listing::parse_autoindex(text)) {
        if (e.name.empty() || e.name.find('/') != std::string::npos) __builtin_trap();
      }
      break;
    }
    case 3: {
      // The site is fixed, so the input controls only the answer text. Plans are built only from
      // an answer that reads.
      auto page = kaia::entries_from_query_json(kaia::radar_sites()[0], "http://s/l", text);
      if (page) (void)kaia::entries_to_plans(page->entries, 3);
      break;
    }
    case 4: {
      const auto& site = lombardia::lombardia_sites()[0];
      const auto files = lombardia::parse_lombardia_product_files(site, text);
      for (const auto& stamp : lombardia::common_stamps(files)) {
        // The stamps are drawn from the same file list that frame_plan searches, so a stamp
        // without a plan means the two steps disagree about what a complete frame is.
        if (!lombardia::frame_plan("http://s/Volumi/", site, files, stamp)) __builtin_trap();
      }
      break;
    }
    case 5: {
      const auto groups = meteoromania::group_entries("BAR", text);
      // A fixed time in place of the clock makes the result depend on the input alone, so a
      // failing input fails again when replayed.
      const UtcTime now{std::chrono::seconds(1'714'564'800)};
      (void)meteoromania::plans_from_groups(groups, meteoromania::anchor_stamps(groups, 4, now), "http://s/radar/BAR",
                                            "BAR");
      break;
    }
    default: {
      std::vector<std::string> lines;
      size_t start = 0;
      // The test uses <= so that even an empty text yields one empty line, which lines.front()
      // below relies on. It also means "A\n" gives "A" and an empty line. The cap of 2000 bounds
      // the work done on input made mostly of newlines.
      while (start <= text.size() && lines.size() < 2000) {
        const size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      const std::string site = lines.front();
      const std::vector<std::string> keys(lines.begin() + 1, lines.end());
      const auto files = ord::parse_ord_files_for_site(keys, site);
      // files.front() below needs at least one parsed key, so a site code that matches none ends
      // the case here.
      if (files.empty()) break;
      // Taking the hour from a parsed file means the planner is asked about an hour that has data;
      // an hour picked from raw bytes would seldom match a key.
      const UtcTime hour = ord::truncate_to_utc_hour(files.front().time);
      // Both kinds receive the full key list, so each planner also meets keys that belong to the
      // other kind.
      const ord::KindKeyList list = {{ord::ObjectKind::PVOL, keys}, {ord::ObjectKind::SCAN, keys}};
      (void)ord::archive_plans_for_hour_from_kind_keys("http://s/b", site, hour, list);
      (void)ord::mixed_candidate_from_kind_keys("http://s/b", site, list);
      for (const auto kind : {ord::ObjectKind::PVOL, ord::ObjectKind::SCAN}) {
        // A kind without an anchor is skipped. Otherwise the anchor drives both the choice of
        // files and the plan, so the same value must go to both calls.
        if (auto anchor = ord::select_frame_anchor(files, kind)) {
          (void)ord::plan_candidate_from_chosen_files("http://s/b", site, kind, *anchor,
                                                      ord::choose_files_for_anchor(files, kind, *anchor));
        }
      }
      break;
    }
  }
  return 0;
}
