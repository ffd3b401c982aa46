// Fuzzes the listing readers: the first byte picks the S3 page reader, the dir.list reader, the
// config.cfg reader or the archive key-time readers; the rest is the document or key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirvok_radar_data/level2.h"
#include "mirvok_radar_data/level3.h"
#include "mirvok_radar_data/polling.h"
#include "mirvok_radar_data/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_data;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto page = parse_s3_listing(text);
      if (!page) {
        (void)page.error().message();
        break;
      }
      for (const auto& o : page->objects) {
        (void)level2_object_time_utc(o.key);
        (void)level3::level3_key_time(o.key);
      }
      break;
    }
    case 1: {
      auto entries = polling::parse_dir_list(text);
      if (!entries) (void)entries.error().message();
      else
        for (const auto& e : *entries) (void)polling::is_volume_name(e.name);
      break;
    }
    case 2: {
      auto sites = polling::parse_site_config(text);
      if (!sites) (void)sites.error().message();
      break;
    }
    default:
      (void)level2_object_time_utc(text);
      (void)level3::level3_key_time(text);
      (void)parse_rfc3339(text);
      (void)level3::level3_site_id(text);
      break;
  }
  return 0;
}
