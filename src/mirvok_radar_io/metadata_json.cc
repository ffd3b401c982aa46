#include "mirvok_radar_io/metadata_json.h"

#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"

namespace mirvok_radar_io {

std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata) {
  if (!metadata.nexrad) return std::nullopt;
  nlohmann::json record = metadata.nexrad_json ? nlohmann::json::parse(*metadata.nexrad_json, nullptr, false)
                                               : nlohmann::json::object();
  if (!record.is_object()) record = nlohmann::json::object();
  record["@type"] = "NexradMetadata";
  if (!record.contains("errors")) record["errors"] = metadata.nexrad->errors;
  nlohmann::json out = nlohmann::json::object();
  out["nexrad"] = std::move(record);
  return out;
}

}  // namespace mirvok_radar_io
