// Which field of a sweep becomes which Message 31 moment, with the gate geometry a moment block
// can carry and the thresholds a Level II source left on its fields.
#pragma once

#include <cstdint>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_io_nexrad/write/coding.h"
#include "mirvok_radar_io_nexrad/write/options.h"

namespace mirvok_radar_io_nexrad::write {

inline constexpr uint32_t MAX_MOMENT_GATES = 16384;
inline constexpr int MAX_RANGE_M = 32767;

// One written moment of one sweep; refers to the volume's field, which outlives the plan.
struct MomentPlan {
  FieldEncoding encoding;
  const model::Field* field = nullptr;
  uint32_t first_gate = 0;  // gates left out before the radar
  uint16_t first_gate_m = 0;
  uint16_t gate_spacing_m = 1;
  uint16_t gate_count = 0;
  uint16_t tover = 0;
  int16_t snr_threshold = 0;
  Moment moment = Moment::Ref;
  uint8_t control_flags = 0;

  // Whether the field holds data for the ray.
  [[nodiscard]] bool has_ray(size_t ray) const;
  // The gates the ray's moment block holds: `gate_count`, except for a field holding Level II
  // codes in wider storage (read from rays shorter than their field): its rays are written as
  // long as they were read, without the no-data gates that end them, since the format has no
  // code for no data. (Other fields keep the full count: peers take a cut's gate count from its
  // first radial and read every radial with it.)
  [[nodiscard]] uint16_t ray_gates(size_t ray) const;
};

// The match rank of a field for a moment (lower is better); none when it matches no moment.
[[nodiscard]] std::optional<uint8_t> match_rank(const model::Field& field, Moment moment);

// The moments of one sweep in moment order; skipped fields go into the summary.
mirvok_radar_base::Result<std::vector<MomentPlan>, WriteError> plan_moments(size_t sweep_index,
                                                                            const model::Sweep& sweep,
                                                                            const WriteOptions& options,
                                                                            WriteSummary& summary);

}  // namespace mirvok_radar_io_nexrad::write
