// The JSON form of a volume's format metadata: an object with the single key "nexrad" for the
// NEXRAD Level II metadata, nothing for any other format.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mirvok_radar_io/router.h"

namespace mirvok_radar_io {

// Receives the format metadata's JSON form depth first: a value, or an array or object opened,
// filled and closed; inside an object each value follows its key.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void integer(int64_t v) = 0;
  virtual void unsigned_integer(uint64_t v) = 0;
  virtual void real(double v) = 0;
  virtual void text(std::string_view v) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
};

// Walks the JSON form of the format metadata into `sink`; false (nothing walked) when the
// metadata has none.
bool visit_format_metadata(const FormatMetadata& metadata, ValueSink& sink);

// Every record of the metadata rendered from its field list: an object with its "@type" and a
// key per field; variants as {variant: value}, unknown codes as {"Unknown": code}.
[[nodiscard]] nlohmann::json nexrad_metadata_json(const mirvok_radar_io_nexrad::passthrough::NexradMetadata& metadata);

[[nodiscard]] std::optional<nlohmann::json> format_metadata_json(const FormatMetadata& metadata);

}  // namespace mirvok_radar_io
