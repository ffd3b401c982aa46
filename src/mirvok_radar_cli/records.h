// Level II record summaries: what the records of a Level II stream hold when the reader can
// complete no volume from them (a real-time chunk other than the first of a volume).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"

namespace mirvok_radar_cli::open {
struct Contents;
}

namespace mirvok_radar_cli::records {

using mirvok_radar_core::model::Instant;

struct ElevationRadials {
  uint8_t elevation_number = 0;
  float elevation_deg = 0.0f;
  uint64_t radials = 0;
  float first_azimuth_deg = 0.0f;
  float last_azimuth_deg = 0.0f;
  Instant first_time;
  Instant last_time;
  std::vector<std::string> moments;
  std::vector<uint8_t> radial_statuses;
};

struct RecordSummary {
  std::optional<std::string> tape;
  std::optional<std::string> site;
  std::optional<Instant> header_time;
  uint64_t record_bytes = 0;
  std::map<uint8_t, uint64_t> messages;
  std::vector<ElevationRadials> elevations;
  std::vector<std::string> errors;
  uint64_t more_errors = 0;

  [[nodiscard]] uint64_t message_total() const;
  [[nodiscard]] nlohmann::json json() const;
};

// Printable text of a fixed-width header field: bytes 0x21..0x7E kept, others blanks, trimmed.
[[nodiscard]] std::string ascii(mirvok_radar_base::Bytes bytes);

// RFC 3339 UTC with "Z": whole seconds, or exactly three decimals (cut to milliseconds).
[[nodiscard]] std::string rfc3339_millis(const Instant& t);

// The records of `bytes` summarised; none when no summary can be built or nothing decodes.
[[nodiscard]] std::optional<RecordSummary> summarize(mirvok_radar_base::Bytes bytes);

// The router's volume, or a record summary where the router gives no usable Level II volume.
mirvok_radar_base::Result<open::Contents, std::string> route_or_records(mirvok_radar_base::Bytes bytes,
                                                                         bool with_metadata);

}  // namespace mirvok_radar_cli::records
