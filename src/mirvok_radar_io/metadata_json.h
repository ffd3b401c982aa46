// The JSON form of a volume's format metadata: an object with the single key "nexrad" for the
// NEXRAD Level II metadata, nothing for any other format.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/value_sink.h"
#include "mirvok_radar_io/router.h"

namespace mirvok_radar_io {

using mirvok_radar_base::ValueSink;

// Walks the JSON form of the format metadata into `sink`; false (nothing walked) when the
// metadata has none.
bool visit_format_metadata(const FormatMetadata& metadata, ValueSink& sink);

// Every record of the metadata rendered from its field list: an object with its "@type" and a
// key per field; variants as {variant: value}, unknown codes as {"Unknown": code}.
[[nodiscard]] nlohmann::json nexrad_metadata_json(const mirvok_radar_io_nexrad::passthrough::NexradMetadata& metadata);

[[nodiscard]] std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata);

}  // namespace mirvok_radar_io
