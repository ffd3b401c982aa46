// Summaries of Level II records that hold no complete volume (a real-time chunk other than the
// first of a volume): the volume header's name, site and time, the messages of each type that
// decoded, the Message 31 radials per elevation number and the decode errors met.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_core/model/instant.h"

namespace mirvok_radar_io_nexrad::summary {

using mirvok_radar_core::model::Instant;

inline constexpr size_t MAX_ERROR_TEXTS = 20;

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
};

// Printable text of a fixed-width header field: bytes 0x21..0x7E kept, others blanks, trimmed.
[[nodiscard]] std::string ascii(mirvok_radar_base::Bytes bytes);

// The records of `bytes` summarised through the message walker; none when the message stream
// cannot be prepared (a compression failure, LDM records past their limit).
[[nodiscard]] std::optional<RecordSummary> summarize(mirvok_radar_base::Bytes bytes);

}  // namespace mirvok_radar_io_nexrad::summary
