/*
 * Turns the bodies of two metadata messages into records by running a fixed field table over the
 * bytes. Both decoders first compare the body with the length their table needs, so a short body
 * fails as truncated before the table is applied.
 */
#include "mirvok_radar_io_nexrad/messages/adaptation.h"
#include "mirvok_radar_io_nexrad/messages/performance.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;

mirvok_radar_base::Result<PerformanceMaintenance, NexradError> PerformanceMaintenance::decode(
    Bytes body) {
  // A minimum, not an exact length: a longer body passes.
  if (body.size() < PERFORMANCE_BODY_BYTES) {
    return fail(NexradError::truncated("performance/maintenance data", 0, PERFORMANCE_BODY_BYTES,
                                       body.size()));
  }
  MIRVOK_TRY_ASSIGN(auto values, decode_table(PERFORMANCE_TABLE, body, "performance/maintenance data"));
  return PerformanceMaintenance{std::move(values)};
}

mirvok_radar_base::Result<RdaAdaptationData, NexradError> RdaAdaptationData::decode(Bytes body) {
  if (body.size() < ADAPTATION_BODY_BYTES) {
    return fail(
        NexradError::truncated("RDA adaptation data", 0, ADAPTATION_BODY_BYTES, body.size()));
  }
  // An error from the table returns here, before a record is built.
  MIRVOK_TRY_ASSIGN(auto values, decode_table(ADAPTATION_TABLE, body, "RDA adaptation data"));
  return RdaAdaptationData{std::move(values)};
}

}  // namespace mirvok_radar_io_nexrad::messages
