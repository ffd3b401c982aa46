// The checks run on every decoded volume by validate: model invariants, the FM301 view, name,
// location, time, Level II metadata problems, and per sweep its rays, angles, range and fields.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"

namespace mirvok_radar_cli::validate {

struct Findings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// `now` is the current UTC time (the clock is the caller's, so tests can set it).
[[nodiscard]] Findings check_volume(const mirvok_radar_core::model::Volume& volume,
                                    const mirvok_radar_io::FormatMetadata& format_metadata,
                                    const mirvok_radar_core::model::Instant& now);

// The plausible physical values of a quantity, both ends included; none for the quantities
// that are never compared.
[[nodiscard]] std::optional<std::pair<float, float>> plausible_range(mirvok_radar_core::model::Quantity quantity);

// The current UTC time from the system clock.
[[nodiscard]] mirvok_radar_core::model::Instant utc_now();

}  // namespace mirvok_radar_cli::validate
