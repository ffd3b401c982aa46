#include "mirvok_radar_io/metadata_json.h"

#if __has_include("mirvok_radar_io_nexrad/passthrough/fm301_attrs.h")
#define MIRVOK_HAVE_LEVEL2_METADATA 1
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#else
#define MIRVOK_HAVE_LEVEL2_METADATA 0
#endif

namespace mirvok_radar_io {

std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata) {
  if (!metadata.nexrad) return std::nullopt;
  nlohmann::json record = nlohmann::json::object();
  record["@type"] = "NexradMetadata";
#if MIRVOK_HAVE_LEVEL2_METADATA
  record["errors"] = metadata.nexrad->errors;
#endif
  nlohmann::json out = nlohmann::json::object();
  out["nexrad"] = std::move(record);
  return out;
}

}  // namespace mirvok_radar_io
