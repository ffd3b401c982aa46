// Fuzzes the readers of the JSON and CSV radar services: the first byte picks the SMHI area,
// qcvol or day catalogue, the DMI feature collection, the NCI site list or the NCI tar list;
// the rest is the document. What reads is carried on into sites and frame plans.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirvok_radar_data/international/australia_nci.h"
#include "mirvok_radar_data/international/dmi.h"
#include "mirvok_radar_data/international/smhi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_data::international;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      if (auto c = smhi::read_catalog<smhi::AreaCatalog>(text)) (void)smhi::sites_from_area_catalog(*c);
      break;
    }
    case 1: {
      if (auto c = smhi::read_catalog<smhi::QcvolCatalog>(text)) {
        auto plans = smhi::plans_from_file_entries("http://s/api", "a", c->lastFiles, 5);
        if (plans && plans->size() > 5) __builtin_trap();
      }
      break;
    }
    case 2: {
      if (auto c = smhi::read_catalog<smhi::DayCatalog>(text)) {
        for (const auto& e : smhi::newest_unique_entries(c->files)) (void)smhi::key_stamp_time(e.key);
        (void)smhi::plans_from_file_entries("http://s/api", "a", c->files, UINT64_MAX);
      }
      break;
    }
    case 3: {
      if (auto c = dmi::read_feature_collection(text)) {
        (void)dmi::sites_from_features(*c);
        for (const auto& f : c->features) {
          if (auto p = dmi::plan_from_feature("06036", f); p && p->urls.size() != 1) __builtin_trap();
        }
      }
      break;
    }
    case 4: {
      if (auto sites = australia_nci::parse_site_csv(text); sites && sites->empty()) __builtin_trap();
      break;
    }
    default: {
      if (auto frames = australia_nci::parse_tarlist(text, "2")) {
        (void)australia_nci::archive_frames_oldest_first(*frames, 4, "http://s/rq0");
      }
      break;
    }
  }
  return 0;
}
