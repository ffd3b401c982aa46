// Level II record summaries as the openers use them: the summary of records that hold no
// complete volume (built beside the Level II reader), its JSON form, and the choice between the
// router's volume and a summary.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_io_nexrad/summary.h"

namespace mirvok_radar_cli::open {
struct Contents;
}

namespace mirvok_radar_cli::records {

using mirvok_radar_core::model::Instant;
using mirvok_radar_io_nexrad::summary::ascii;
using mirvok_radar_io_nexrad::summary::ElevationRadials;
using mirvok_radar_io_nexrad::summary::RecordSummary;
using mirvok_radar_io_nexrad::summary::summarize;

// The summary's JSON object, keys sorted; optional keys only when set.
[[nodiscard]] nlohmann::json json(const RecordSummary& summary);

// RFC 3339 UTC with "Z": whole seconds, or exactly three decimals (cut to milliseconds).
[[nodiscard]] std::string rfc3339_millis(const Instant& t);

// The router's volume, or a record summary where the input holds Level II records but no
// complete volume: a real-time chunk without volume header, or a volume header without radials.
// Any other failure of the reader is returned as the reader said it.
mirvok_radar_base::Result<open::Contents, std::string> route_or_records(mirvok_radar_base::Bytes bytes,
                                                                         bool with_metadata);

}  // namespace mirvok_radar_cli::records
